#include "base/output_folder_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/folder_layout.h"
#include "base/os_error.h"

namespace zarvin {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is still what `name` in `dir` names: a lock file that the run
// before removed as it ended locks nothing.
bool still_named(int dir, const char* name, int fd) {
  struct stat named;
  struct stat opened;
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         same_file(named, opened);
}

// Whether the folder open as `dir` holds the lock file and nothing else:
// the entry a default-mode run made, or one a killed run left behind.
bool holds_only_the_lock(int dir) {
  const int fd = ::dup(dir);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  bool only = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != kFolderLockName) only = false;
  }
  ::closedir(listing);
  return only;
}

}  // namespace

OutputFolderLock::~OutputFolderLock() { release(); }

OutputFolderLock::Result OutputFolderLock::acquire(const std::filesystem::path& output_dir,
                                                   bool leave_no_trace) {
  release();
  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  // The chosen folder may be reached through links; below it none is followed.
  root_.reset(
      ::open(output_dir.empty() ? "." : output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_.valid()) {
    why_ = os_error_text(errno);
    return Result::Unavailable;
  }
  const std::string memory(kFolderMemoryName);
  const std::string name(kFolderLockName);
  // A run ending beside this one may remove the entry or the file between
  // two steps: a few tries find the state it left.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::mkdirat(root_.get(), memory.c_str(), 0777) != 0 && errno != EEXIST) {
      why_ = os_error_text(errno);
      return Result::Unavailable;
    }
    memory_.reset(
        ::openat(root_.get(), memory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!memory_.valid()) {
      if (errno == ENOENT) continue;
      why_ = os_error_text(errno);
      return Result::Unavailable;
    }
    lock_.reset(
        ::openat(memory_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!lock_.valid()) {
      if (errno == ENOENT) continue;
      why_ = os_error_text(errno);
      memory_.reset();
      return Result::Unavailable;
    }
    int locked;
    do {
      locked = ::flock(lock_.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int err = errno;
      lock_.reset();
      memory_.reset();
      if (err == EWOULDBLOCK) return Result::Busy;
      why_ = os_error_text(err);
      return Result::Unavailable;
    }
    if (still_named(memory_.get(), name.c_str(), lock_.get()) &&
        still_named(root_.get(), memory.c_str(), memory_.get())) {
      remove_memory_ = leave_no_trace;
      return Result::Held;
    }
    lock_.reset();
    memory_.reset();
  }
  why_ = "the lock file kept changing";
  return Result::Unavailable;
}

void OutputFolderLock::release() {
  if (lock_.valid() && remove_memory_ && holds_only_the_lock(memory_.get())) {
    // Removed while still held, so that no run can lock the file on its way
    // out; a run that opened it meanwhile sees it gone and makes its own.
    const std::string memory(kFolderMemoryName);
    const std::string name(kFolderLockName);
    ::unlinkat(memory_.get(), name.c_str(), 0);
    ::unlinkat(root_.get(), memory.c_str(), AT_REMOVEDIR);  // only when nothing else is there
  }
  remove_memory_ = false;
  lock_.reset();
  memory_.reset();
  root_.reset();
}

}  // namespace zarvin
