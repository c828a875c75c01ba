/*
 * Wraps the real file calls so that each one can be numbered, refused or followed by a simulated
 * power cut. An override takes the mutex, asks begin() whether to go ahead, saves the old state if
 * it is about to change something, makes the real call and finishes with end(). The saved state is
 * a copy of a folder's names or a file's data, taken before the first change since the last sync
 * and dropped by a successful sync. What is still saved at a cut is what restore_after_cut works
 * from, with hard links in the stash keeping removed files reachable.
 */
#include "support/fault_file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zarvin::testing {

namespace fs = std::filesystem;

namespace {

// Device and inode identify a file whatever it is called, so a renamed file keeps its stash name:
// device 5, inode 131 gives "5-131".
std::string stash_name(dev_t dev, ino_t ino) {
  return std::to_string(static_cast<uint64_t>(dev)) + "-" +
         std::to_string(static_cast<uint64_t>(ino));
}

// Reads with pread from its own offset, which leaves the descriptor's position alone. An
// interrupted read is retried; another error ends the loop and returns what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  uint64_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return out;
}

// The character after the root must be a slash, or a sibling would match: "/out/a" is below
// "/out", "/out2" is not.
bool below(const std::string& path, const std::string& root) {
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

// The variable only has to exist to turn tracing on; its value is not looked at.
FaultFileOps::FaultFileOps(fs::path stash)
    : stash_dir_(std::move(stash)), trace_(std::getenv("ZARVIN_FAULT_TRACE") != nullptr) {
  fs::create_directories(stash_dir_);
  stash_fd_ = ::open(stash_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removing the stash drops only its extra links, so files that still have a name elsewhere stay.
// The error_code form keeps remove_all from throwing for a file system error inside a destructor.
FaultFileOps::~FaultFileOps() {
  if (stash_fd_ >= 0) ::close(stash_fd_);
  std::error_code ec;
  fs::remove_all(stash_dir_, ec);
}

uint64_t FaultFileOps::calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

uint64_t FaultFileOps::last_call(const std::string& what) const {
  MutexLock lock(mutex_);
  const auto it = last_calls_.find(what);
  return it == last_calls_.end() ? 0 : it->second;
}

// Calls are numbered from 1, so 0 matches none. The match is exact: a number already passed has no
// effect, and a second request replaces the first.
void FaultFileOps::fail_call(uint64_t call, int error) {
  MutexLock lock(mutex_);
  fail_call_ = call;
  fail_error_ = error;
}

void FaultFileOps::fail_allocations_from(uint64_t call, int error) {
  MutexLock lock(mutex_);
  // Zero means "not set" in begin(), so a request from call 0 is raised to 1 and the disk is full
  // from the start.
  full_from_ = std::max<uint64_t>(call, 1);
  full_error_ = error;
}

void FaultFileOps::cut_power_after(uint64_t call, Cut cut) {
  MutexLock lock(mutex_);
  cut_after_ = call;
  cut_ = cut;
}

bool FaultFileOps::power_cut() const {
  MutexLock lock(mutex_);
  return dead_;
}

// A refused call still gets a number and an entry in last_calls_. A cut takes precedence over the
// chosen failing call, and that over the full disk, so after a cut the error is EIO whatever else
// was requested.
bool FaultFileOps::begin(const char* what, bool allocates) {
  ++calls_;
  last_calls_[what] = calls_;
  if (trace_)
    std::fprintf(stderr, "call %llu: %s\n", static_cast<unsigned long long>(calls_), what);
  int error = 0;
  if (dead_) {
    error = EIO;
  } else if (calls_ == fail_call_) {
    error = fail_error_;
  } else if (allocates && full_from_ != 0 && calls_ >= full_from_) {
    error = full_error_;
  }
  if (error == 0) return true;
  // The caller returns at once on false without calling end() itself, so a cut set for this very
  // number has to be applied here. errno is set last, for the caller to read.
  end();
  errno = error;
  return false;
}

void FaultFileOps::end() {
  // Runs after the real call, so with a cut after call 5, call 5 takes full effect and call 6 is
  // the first to fail.
  if (cut_after_ != 0 && calls_ == cut_after_) dead_ = true;
}

// Where the next write() will land. In append mode that is the end of the file whatever the
// current offset says; if no offset can be had, 0 is used.
uint64_t FaultFileOps::position(int fd) const {
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st;
  if (flags >= 0 && (flags & O_APPEND) && ::fstat(fd, &st) == 0)
    return static_cast<uint64_t>(st.st_size);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<uint64_t>(at);
}

bool FaultFileOps::allocates_at(int fd, uint64_t offset, uint64_t size) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return true;
  // st_blocks counts units of 512 bytes. With 8 blocks the file holds 4096 bytes: 100 bytes at
  // 3996 end exactly there and need nothing new, while 100 bytes at 4000 end at 4100 and do.
  return offset + size > static_cast<uint64_t>(st.st_blocks) * 512;
}

// Accepts the result of a failed open and then does nothing, so callers need not check first. An
// entry left under the same descriptor number is overwritten.
void FaultFileOps::track(int fd, const std::string& path, bool folder) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  open_[fd] = Open{path, {st.st_dev, st.st_ino}, folder || S_ISDIR(st.st_mode)};
}

// An absolute name stands alone, and a `dir` that is not tracked counts as the current folder.
// With `dir` opened as "/out", "docs" gives "/out/docs" and "." gives "/out".
std::string FaultFileOps::path_in(int dir, const char* name) const {
  if (name[0] == '/') return name;
  const auto it = open_.find(dir);
  std::string base = it != open_.end() ? it->second.path : fs::current_path().string();
  if (std::string_view(name) == ".") return base;
  return base + "/" + name;
}

void FaultFileOps::changed(const std::string& path) { changed_.insert(path); }

// Makes a hard link, not a copy: the stash name and the run's names share one inode, so later
// writes show through both. The link also keeps the inode from being reused while its key is in
// the maps.
std::string FaultFileOps::stash(Key key, int fd, int dir, const char* name) {
  std::string kept = stash_name(key.first, key.second);
  if (stashed_.contains(key)) return kept;
  int rc;
  if (fd >= 0) {
    // The link is made from the descriptor through /proc, which needs no folder or name;
    // AT_SYMLINK_FOLLOW makes linkat link the open file rather than the /proc entry.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    rc = ::linkat(AT_FDCWD, self.c_str(), stash_fd_, kept.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = ::linkat(dir, name, stash_fd_, kept.c_str(), 0);
  }
  if (rc == 0 || errno == EEXIST) stashed_.insert(key);
  return kept;
}

// Must run before the real change. Later changes before the next sync return early, since a second
// snapshot would replace the synced names with unsynced ones.
void FaultFileOps::names_change(int dir) {
  const auto it = open_.find(dir);
  if (it == open_.end() || unsynced_names_.contains(it->second.key)) return;
  Names names;
  names.path = it->second.path;
  std::vector<DirectoryEntry> entries;
  // Goes straight to the real calls, so the snapshot uses up no call numbers and cannot be
  // refused.
  real_.list_folder(dir, &entries);
  for (const DirectoryEntry& e : entries) {
    struct stat st;
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const Key key{st.st_dev, st.st_ino};
    names.entries[e.name] = Entry{key, S_ISDIR(st.st_mode)};
    // Any of these files may be removed or replaced before the next sync, and by then it would be
    // too late to link it.
    if (S_ISREG(st.st_mode)) stash(key, -1, dir, e.name.c_str());
  }
  unsynced_names_[it->second.key] = std::move(names);
}

// Must run before the real write or truncation, as it copies the whole file as it stands. A file
// that already has a saved copy is left alone, so the copy stays the synced one.
void FaultFileOps::data_change(int fd) {
  const auto it = open_.find(fd);
  if (it == open_.end() || it->second.folder || unsynced_data_.contains(it->second.key)) return;
  const std::string kept = stash(it->second.key, fd, -1, nullptr);
  // Opened afresh through the stash because `fd` may be open for writing only, which pread would
  // refuse.
  const int reader = ::openat(stash_fd_, kept.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return;
  Synced synced;
  synced.data = read_all(reader);
  struct stat st;
  if (::fstat(reader, &st) == 0) synced.mtime = st.st_mtim;
  ::close(reader);
  unsynced_data_[it->second.key] = std::move(synced);
}

// Names are put back first, and only for LoseUnsynced; file data is then rewritten for both kinds
// of cut. Without a cut nothing happens.
void FaultFileOps::restore_after_cut() {
  MutexLock lock(mutex_);
  if (!dead_) return;
  if (cut_ == Cut::LoseUnsynced) {
    // Deepest first: a folder that its parent's names then drop is set
    // right to no purpose, but harmlessly.
    std::vector<const Names*> folders;
    for (const auto& [key, names] : unsynced_names_) folders.push_back(&names);
    // A folder's path is longer than that of a folder holding it, so ordering by length is enough
    // to reach the inner one first.
    std::sort(folders.begin(), folders.end(),
              [](const Names* a, const Names* b) { return a->path.size() > b->path.size(); });
    for (const Names* names : folders) {
      const int dir = ::open(names->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      std::vector<DirectoryEntry> now;
      real_.list_folder(dir, &now);
      for (const DirectoryEntry& e : now) {
        struct stat st;
        if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto was = names->entries.find(e.name);
        // The name alone is not enough. If "a" was inode 10 and a rename put inode 11 there, the
        // keys differ: "a" is removed here, and the loop below links inode 10 back.
        if (was != names->entries.end() && was->second.key == Key{st.st_dev, st.st_ino}) continue;
        if (S_ISDIR(st.st_mode)) {
          std::error_code ec;
          fs::remove_all(fs::path(names->path) / e.name, ec);
        } else {
          ::unlinkat(dir, e.name.c_str(), 0);
        }
      }
      for (const auto& [name, entry] : names->entries) {
        struct stat st;
        // What is still present passed the key check above, so only missing names are made again.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        // Folders are not linked into the stash, so a missing one is made anew and empty.
        if (entry.folder) {
          ::mkdirat(dir, name.c_str(), 0777);
        } else {
          const std::string kept = stash_name(entry.key.first, entry.key.second);
          ::linkat(stash_fd_, kept.c_str(), dir, name.c_str(), 0);
        }
      }
      ::close(dir);
    }
  }
  for (const auto& [key, synced] : unsynced_data_) {
    const std::string kept = stash_name(key.first, key.second);
    // Reached through the stash, so a file is found even if the run renamed or removed it.
    // Rewriting it in place changes the inode that all its names share.
    const int fd = ::openat(stash_fd_, kept.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    std::string data = synced.data;
    struct timespec mtime = synced.mtime;
    if (cut_ == Cut::KeepNamesTearData) {
      const std::string now = read_all(fd);
      struct stat st;
      if (::fstat(fd, &st) == 0) mtime = st.st_mtim;
      // With 100 synced bytes and 300 now, 100 + 200 / 2 = 200 bytes are kept. They come from the
      // current contents, so overwritten bytes within the first 100 stay overwritten. A file that
      // has become shorter gets its synced data back.
      if (now.size() >= data.size())
        data = now.substr(0, data.size() + (now.size() - data.size()) / 2);
    }
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, data.data(), data.size(), 0) >= 0) {
      // Set after the write, which would otherwise leave the present time as the modification
      // time. The access time is left as it is.
      const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
      ::futimens(fd, times);
    }
    ::close(fd);
  }
  // What the disk holds now is the new starting point. dead_ stays set, so this object goes on
  // refusing calls; a later run needs another one.
  unsynced_names_.clear();
  unsynced_data_.clear();
}

// Recorded paths may be resolved or just as given, depending on how the folder was reached, so
// each is tested against both forms of the root. The result is sorted and without duplicates, as
// changed_ is a set.
std::vector<std::string> FaultFileOps::changed_outside(const fs::path& root) const {
  MutexLock lock(mutex_);
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  std::vector<std::string> out;
  for (const std::string& path : changed_) {
    if (!below(path, real_root.string()) && !below(path, root.string())) out.push_back(path);
  }
  return out;
}

int FaultFileOps::make_folder_path(const fs::path& path) {
  MutexLock lock(mutex_);
  if (!begin("make_folder_path", true)) return -1;
  // The path may not exist yet, so it is only made absolute and tidied as text. It is recorded
  // before the call, whether or not that succeeds.
  changed(fs::absolute(path).lexically_normal().string());
  const int rc = real_.make_folder_path(path);
  end();
  return rc;
}

int FaultFileOps::open_root(const fs::path& path) {
  MutexLock lock(mutex_);
  if (!begin("open_root")) return -1;
  const int fd = real_.open_root(path);
  std::error_code ec;
  // Names opened later are built on this path by path_in, so resolving links here lets
  // changed_outside compare real locations. An empty path stands for the current folder.
  const fs::path resolved = fs::weakly_canonical(path.empty() ? fs::path(".") : path, ec);
  track(fd, ec ? fs::absolute(path).string() : resolved.string(), true);
  end();
  return fd;
}

std::optional<fs::path> FaultFileOps::canonical(const fs::path& path) {
  MutexLock lock(mutex_);
  if (!begin("canonical")) return std::nullopt;
  auto out = real_.canonical(path);
  end();
  return out;
}

int FaultFileOps::open_folder_beneath(int dir, const char* relative) {
  MutexLock lock(mutex_);
  if (!begin("open_folder_beneath")) return -1;
  const int fd = real_.open_folder_beneath(dir, relative);
  track(fd, path_in(dir, relative), true);
  end();
  return fd;
}

int FaultFileOps::open_folder(int dir, const char* name) {
  MutexLock lock(mutex_);
  if (!begin("open_folder")) return -1;
  const int fd = real_.open_folder(dir, name);
  track(fd, path_in(dir, name), true);
  end();
  return fd;
}

int FaultFileOps::make_folder(int dir, const char* name) {
  MutexLock lock(mutex_);
  if (!begin("make_folder", true)) return -1;
  // Has to come before the folder is made, or the new name would be saved as one the disk already
  // had.
  names_change(dir);
  changed(path_in(dir, name));
  const int rc = real_.make_folder(dir, name);
  end();
  return rc;
}

int FaultFileOps::stat_fd(int fd, struct stat* st) {
  MutexLock lock(mutex_);
  if (!begin("stat_fd")) return -1;
  const int rc = real_.stat_fd(fd, st);
  end();
  return rc;
}

int FaultFileOps::stat_at(int dir, const char* name, struct stat* st, bool follow) {
  MutexLock lock(mutex_);
  // The name is part of the label, so last_call("stat_at x") finds the call for one particular
  // file. Opening for writing, renaming and unlinking are labelled in the same way.
  if (!begin(("stat_at " + std::string(name)).c_str())) return -1;
  const int rc = real_.stat_at(dir, name, st, follow);
  end();
  return rc;
}

// Shared by the three opens that may create a file. The real open is passed in as `call` so that
// it runs under the mutex, between the look at the old state and the recording of the new.
int FaultFileOps::open_for_writing(int dir, const char* name, bool creates,
                                   const std::function<int()>& call) {
  MutexLock lock(mutex_);
  if (!begin(("open for writing " + std::string(name)).c_str())) return -1;
  struct stat st;
  // Asked before the open, because afterwards the name exists either way. A link counts as an
  // existing name, even one that points nowhere.
  const bool is_new = creates && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0;
  if (is_new) names_change(dir);
  const int fd = call();
  if (fd >= 0) {
    track(fd, path_in(dir, name), false);
    if (is_new) {
      // A new name in `dir`, and a file whose synced data is none.
      changed(path_in(dir, name));
      const Key key = open_[fd].key;
      stash(key, fd, -1, nullptr);
      // The empty entry also makes data_change return early on the first write. If the folder is
      // synced but 10 written bytes are not, a LoseUnsynced cut leaves the name with 0 bytes, and
      // KeepNamesTearData leaves 0 + 10 / 2 = 5.
      Synced none;
      if (::fstat(fd, &st) == 0) none.mtime = st.st_mtim;
      unsynced_data_[key] = none;
    }
  }
  end();
  return fd;
}

int FaultFileOps::create_exclusive(int dir, const char* name) {
  return open_for_writing(dir, name, true, [&] { return real_.create_exclusive(dir, name); });
}

int FaultFileOps::open_append(int dir, const char* name) {
  return open_for_writing(dir, name, true, [&] { return real_.open_append(dir, name); });
}

int FaultFileOps::open_read_write(int dir, const char* name, bool create) {
  return open_for_writing(dir, name, create,
                          [&] { return real_.open_read_write(dir, name, create); });
}

int FaultFileOps::open_existing(int dir, const char* name) {
  MutexLock lock(mutex_);
  if (!begin("open_existing")) return -1;
  const int fd = real_.open_existing(dir, name);
  track(fd, path_in(dir, name), false);
  end();
  return fd;
}

ssize_t FaultFileOps::read(int fd, void* data, size_t size) {
  MutexLock lock(mutex_);
  if (!begin("read")) return -1;
  const ssize_t n = real_.read(fd, data, size);
  end();
  return n;
}

ssize_t FaultFileOps::read_at(int fd, void* data, size_t size, uint64_t offset) {
  MutexLock lock(mutex_);
  if (!begin("read_at")) return -1;
  const ssize_t n = real_.read_at(fd, data, size, offset);
  end();
  return n;
}

ssize_t FaultFileOps::write(int fd, const void* data, size_t size) {
  MutexLock lock(mutex_);
  // The position is read before the write moves it; together with the size it tells whether the
  // write needs new blocks.
  if (!begin("write", allocates_at(fd, position(fd), size))) return -1;
  data_change(fd);
  if (const auto it = open_.find(fd); it != open_.end()) changed(it->second.path);
  const ssize_t n = real_.write(fd, data, size);
  end();
  return n;
}

ssize_t FaultFileOps::write_at(int fd, const void* data, size_t size, uint64_t offset) {
  MutexLock lock(mutex_);
  if (!begin("write_at", allocates_at(fd, offset, size))) return -1;
  data_change(fd);
  if (const auto it = open_.find(fd); it != open_.end()) changed(it->second.path);
  const ssize_t n = real_.write_at(fd, data, size, offset);
  end();
  return n;
}

int FaultFileOps::truncate(int fd, uint64_t size) {
  MutexLock lock(mutex_);
  // Not counted as an allocation, so a full disk does not refuse it, even when the file grows.
  if (!begin("truncate")) return -1;
  data_change(fd);
  if (const auto it = open_.find(fd); it != open_.end()) changed(it->second.path);
  const int rc = real_.truncate(fd, size);
  end();
  return rc;
}

int FaultFileOps::reserve(int fd, uint64_t size) {
  MutexLock lock(mutex_);
  // Measured from the start of the file: reserving no more than the blocks already held passes on
  // a full disk. No data is saved, as this is not treated as a change of contents.
  if (!begin("reserve", allocates_at(fd, 0, size))) return -1;
  const int rc = real_.reserve(fd, size);
  end();
  return rc;
}

int FaultFileOps::lock_range(int fd, short type, uint64_t start, uint64_t length) {
  MutexLock lock(mutex_);
  if (!begin("lock_range")) return -1;
  const int rc = real_.lock_range(fd, type, start, length);
  end();
  return rc;
}

int FaultFileOps::lock_conflicts(int fd, short type, uint64_t start, uint64_t length) {
  MutexLock lock(mutex_);
  if (!begin("lock_conflicts")) return -1;
  const int rc = real_.lock_conflicts(fd, type, start, length);
  end();
  return rc;
}

// Stores through the returned memory do not pass through this class, so they get no number and no
// saved copy.
void* FaultFileOps::map_shared(int fd, uint64_t offset, size_t size) {
  MutexLock lock(mutex_);
  if (!begin("map_shared")) return nullptr;
  void* at = real_.map_shared(fd, offset, size);
  end();
  return at;
}

int FaultFileOps::unmap(void* address, size_t size) {
  MutexLock lock(mutex_);
  // Counted but not refused, even after a cut, so mappings can still be released. No label is
  // recorded for last_call.
  ++calls_;
  const int rc = real_.unmap(address, size);
  end();
  return rc;
}

void FaultFileOps::start_writeback(int fd) {
  MutexLock lock(mutex_);
  // Starting write-back promises nothing about the disk, so the saved copies stay and a cut can
  // still lose the data.
  if (!begin("start_writeback")) return;
  real_.start_writeback(fd);
  end();
}

int FaultFileOps::data_sync(int fd) {
  MutexLock lock(mutex_);
  if (!begin("data_sync")) return -1;
  const int rc = real_.data_sync(fd);
  // Only a sync that succeeded drops the saved state; after a failed one a cut still takes the
  // changes back. The key is the inode, so a sync through one descriptor covers writes made
  // through another.
  if (const auto it = open_.find(fd); rc == 0 && it != open_.end()) {
    if (it->second.folder) {
      unsynced_names_.erase(it->second.key);
    } else {
      unsynced_data_.erase(it->second.key);
    }
  }
  end();
  return rc;
}

int FaultFileOps::full_sync(int fd) {
  MutexLock lock(mutex_);
  if (!begin("full_sync")) return -1;
  const int rc = real_.full_sync(fd);
  // Same bookkeeping as data_sync: a folder's descriptor settles its names, a file's descriptor
  // its data.
  if (const auto it = open_.find(fd); rc == 0 && it != open_.end()) {
    if (it->second.folder) {
      unsynced_names_.erase(it->second.key);
    } else {
      unsynced_data_.erase(it->second.key);
    }
  }
  end();
  return rc;
}

int FaultFileOps::sync_file_system(int fd) {
  MutexLock lock(mutex_);
  if (!begin("sync_file_system")) return -1;
  const int rc = real_.sync_file_system(fd);
  if (rc == 0) {
    // A flush covers the whole file system, so every saved state goes, whichever descriptor was
    // passed.
    unsynced_names_.clear();
    unsynced_data_.clear();
  }
  end();
  return rc;
}

int FaultFileOps::close(int fd) {
  MutexLock lock(mutex_);
  // Counted, but never refused: a dead machine holds no descriptors either.
  ++calls_;
  // Only the descriptor is forgotten. The saved states are kept by inode, so closing a file
  // without a sync does not make its data count as on the disk.
  open_.erase(fd);
  const int rc = real_.close(fd);
  end();
  return rc;
}

int FaultFileOps::duplicate(int fd) {
  MutexLock lock(mutex_);
  if (!begin("duplicate")) return -1;
  const int copy = real_.duplicate(fd);
  // The copy shares the path and key, so writes and syncs through it are booked to the same file.
  if (const auto it = open_.find(fd); copy >= 0 && it != open_.end()) open_[copy] = it->second;
  end();
  return copy;
}

int FaultFileOps::list_folder(int dir, std::vector<DirectoryEntry>* entries) {
  MutexLock lock(mutex_);
  if (!begin("list_folder")) {
    // Emptied so that a caller reusing the vector does not take entries from an earlier listing
    // for this one.
    entries->clear();
    return -1;
  }
  const int rc = real_.list_folder(dir, entries);
  end();
  return rc;
}

void FaultFileOps::earlier_runs_are_gone() {
  MutexLock lock(mutex_);
  earlier_runs_gone_ = true;
}

bool FaultFileOps::process_is_gone(pid_t pid) {
  MutexLock lock(mutex_);
  ++calls_;
  // The flag covers this process's own id only; for another id the system is asked. Like close,
  // the call is counted but not refused.
  const bool gone = (earlier_runs_gone_ && pid == ::getpid()) || real_.process_is_gone(pid);
  end();
  return gone;
}

int FaultFileOps::rename(int dir, const char* from, const char* to) {
  MutexLock lock(mutex_);
  if (!begin(("rename " + std::string(from) + " " + to).c_str())) return -1;
  // Both names are in `dir`, so one snapshot covers them. It also links a file that `to` already
  // names, which the rename would otherwise destroy for good.
  names_change(dir);
  changed(path_in(dir, from));
  changed(path_in(dir, to));
  const int rc = real_.rename(dir, from, to);
  end();
  return rc;
}

int FaultFileOps::unlink(int dir, const char* name) {
  MutexLock lock(mutex_);
  if (!begin(("unlink " + std::string(name)).c_str())) return -1;
  // The snapshot's hard link keeps the file's data alive after its last name is gone, so a cut can
  // bring it back.
  names_change(dir);
  changed(path_in(dir, name));
  const int rc = real_.unlink(dir, name);
  end();
  return rc;
}

}  // namespace zarvin::testing
