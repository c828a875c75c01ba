/*
 * Registers with SQLite a file system whose files live in one already open folder and are reached
 * through FileOps. SQLite opens a path, x_open reduces it to its last component and builds an
 * IndexFile in memory SQLite supplies, and the later reads, writes, locks and shared memory calls
 * find their way back through that object to the shared Context. Failed disk calls add to the
 * Context's counter, while lock conflicts do not. A connection has to pick this file system by
 * name(), and must be closed before the IndexFileVfs is destroyed, since its open files point into
 * the Context.
 */
#include "extractor/index_file_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_ops.h"

namespace zarvin {

// Lives on the heap at a fixed address, because SQLite keeps pointers to `vfs` and `name`, and
// each open file keeps one to the whole struct.
struct IndexFileVfs::Context {
  FileOps* ops = nullptr;
  int folder = -1;
  sqlite3_vfs* real = nullptr;  // the system's VFS: time, randomness, sleep
  std::string name;
  sqlite3_vfs vfs{};
  std::atomic<uint64_t> failures{0};
};

namespace {

using Context = IndexFileVfs::Context;

// The lock bytes of the database file and of its shared memory, as SQLite's
// own VFS places them.
constexpr uint64_t kPendingByte = 0x40000000;
// SQLite's layout is 512 bytes from 1 GiB: one pending, one reserved, then 510 shared. Other
// programs using SQLite's own VFS on the same file only respect these locks if the numbers match.
constexpr uint64_t kReservedByte = kPendingByte + 1;
constexpr uint64_t kSharedFirst = kPendingByte + 2;
constexpr uint64_t kSharedSize = 510;
constexpr uint64_t kShmLockBase = 120;
// With SQLite's 8 lock slots at bytes 120 to 127, this is byte 128, just past them.
constexpr uint64_t kShmDeadManSwitch = kShmLockBase + SQLITE_SHM_NLOCK;
constexpr uint64_t kShmPage = 4096;

// SQLite allocates the memory (szOsFile bytes) and knows only `base`, so x_open constructs this
// object in place and x_close, or a failed x_open, must run its destructor by hand.
struct IndexFile {
  sqlite3_file base;  // first: all SQLite sees
  Context* context = nullptr;
  std::string leaf;
  int fd = -1;
  // The strongest database lock held through this file, in SQLite's ascending order of levels;
  // x_lock and x_unlock compare against it.
  int lock = SQLITE_LOCK_NONE;
  // A new log or journal: its name is made durable with its first sync.
  bool sync_folder = false;
  int shm_fd = -1;
  // Set by the first map call after the shared memory is opened; region i is mapped at i *
  // region_size.
  size_t region_size = 0;
  std::vector<void*> regions;
};

// The cast holds only because `base` is the first member of IndexFile.
IndexFile& file_of(sqlite3_file* f) { return *reinterpret_cast<IndexFile*>(f); }
Context& context_of(sqlite3_vfs* vfs) { return *static_cast<Context*>(vfs->pAppData); }
FileOps& ops_of(const IndexFile& f) { return *f.context->ops; }

// SQLite names files by path; they are all in the folder, by their last
// component.
std::string leaf_of(const char* path) {
  // "/data/out/index.db" gives "index.db", and a path with no slash is used whole.
  const std::string_view p(path);
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// A call of the disk failed: counted, so that the index can tell a failing
// disk from a damaged file.
int failed(const IndexFile& f, int code) {
  f.context->failures.fetch_add(1, std::memory_order_relaxed);
  return code;
}

// Must directly follow the failed lock call, as it reads errno. A lock held by someone else is
// normal, so it gives SQLITE_BUSY and is not counted.
int busy_or(const IndexFile& f, int code) {
  return errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : failed(f, code);
}

// Can be called again, or with nothing mapped: the list is emptied and the descriptor reset, so
// nothing is released twice.
void unmap_shm(IndexFile& f) {
  for (void* region : f.regions) ops_of(f).unmap(region, f.region_size);
  f.regions.clear();
  if (f.shm_fd >= 0) ops_of(f).close(f.shm_fd);
  f.shm_fd = -1;
}

int x_close(sqlite3_file* file) {
  IndexFile& f = file_of(file);
  unmap_shm(f);
  if (f.fd >= 0) ops_of(f).close(f.fd);
  f.~IndexFile();
  return SQLITE_OK;
}

// Loops because one read may return less than asked. Reaching the end of the file is not counted
// as a disk failure: SQLite expects it, for instance on a new, empty database.
int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  IndexFile& f = file_of(file);
  auto* at = static_cast<uint8_t*>(out);
  size_t left = static_cast<size_t>(amount);
  uint64_t pos = static_cast<uint64_t>(offset);
  while (left > 0) {
    const ssize_t n = ops_of(f).read_at(f.fd, at, left, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(f, SQLITE_IOERR_READ);
    if (n == 0) {
      // SQLite wants the rest zeroed on a short read.
      std::memset(at, 0, left);
      return SQLITE_IOERR_SHORT_READ;
    }
    at += n;
    pos += static_cast<uint64_t>(n);
    left -= static_cast<size_t>(n);
  }
  return SQLITE_OK;
}

// Returns the SQLite code without counting it, so that each caller can count the failure once,
// under the code it reports.
int write_all_at(FileOps& ops, int fd, const void* data, size_t size, uint64_t offset) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ops.write_at(fd, at, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing is treated as a full disk; trying again could loop forever.
      if (n == 0) errno = ENOSPC;
      return errno == ENOSPC || errno == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return SQLITE_OK;
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  IndexFile& f = file_of(file);
  const int rc = write_all_at(ops_of(f), f.fd, data, static_cast<size_t>(amount),
                              static_cast<uint64_t>(offset));
  return rc == SQLITE_OK ? rc : failed(f, rc);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  IndexFile& f = file_of(file);
  if (ops_of(f).truncate(f.fd, static_cast<uint64_t>(size)) != 0)
    return failed(f, SQLITE_IOERR_TRUNCATE);
  return SQLITE_OK;
}

int x_sync(sqlite3_file* file, int flags) {
  IndexFile& f = file_of(file);
  const bool data_only = (flags & SQLITE_SYNC_DATAONLY) != 0;
  if ((data_only ? ops_of(f).data_sync(f.fd) : ops_of(f).full_sync(f.fd)) != 0)
    return failed(f, SQLITE_IOERR_FSYNC);
  // The file's contents go first, then the folder entry. Without the second sync a power cut could
  // lose the name of a journal whose bytes are already on disk.
  if (f.sync_folder) {
    f.sync_folder = false;
    if (ops_of(f).full_sync(f.context->folder) != 0) return failed(f, SQLITE_IOERR_DIR_FSYNC);
  }
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  IndexFile& f = file_of(file);
  struct stat st;
  if (ops_of(f).stat_fd(f.fd, &st) != 0) return failed(f, SQLITE_IOERR_FSTAT);
  *size = st.st_size;
  return SQLITE_OK;
}

// Locks only go up here, one SQLite level at a time: shared, reserved, then exclusive. Asking for
// a level already held, or a lower one, does nothing.
int x_lock(sqlite3_file* file, int level) {
  IndexFile& f = file_of(file);
  FileOps& ops = ops_of(f);
  if (f.lock >= level) return SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    // The pending byte keeps new readers out while a writer waits.
    if (ops.lock_range(f.fd, F_RDLCK, kPendingByte, 1) != 0) return busy_or(f, SQLITE_IOERR_LOCK);
    const bool got = ops.lock_range(f.fd, F_RDLCK, kSharedFirst, kSharedSize) == 0;
    // The unlock below may overwrite errno, which busy_or still needs to tell a conflict from a
    // failure.
    const int err = errno;
    ops.lock_range(f.fd, F_UNLCK, kPendingByte, 1);
    errno = err;
    if (!got) return busy_or(f, SQLITE_IOERR_LOCK);
    f.lock = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  if (level == SQLITE_LOCK_RESERVED) {
    if (ops.lock_range(f.fd, F_WRLCK, kReservedByte, 1) != 0) return busy_or(f, SQLITE_IOERR_LOCK);
    f.lock = SQLITE_LOCK_RESERVED;
    return SQLITE_OK;
  }
  // Exclusive, by way of pending.
  if (f.lock < SQLITE_LOCK_PENDING) {
    // From here no new reader can pass the shared step above, while those already reading may
    // finish.
    if (ops.lock_range(f.fd, F_WRLCK, kPendingByte, 1) != 0) return busy_or(f, SQLITE_IOERR_LOCK);
    f.lock = SQLITE_LOCK_PENDING;
  }
  if (level == SQLITE_LOCK_EXCLUSIVE) {
    // Fails while any reader still holds its shared range. The level then stays at pending, so a
    // retry skips the step above and waits only for the remaining readers.
    if (ops.lock_range(f.fd, F_WRLCK, kSharedFirst, kSharedSize) != 0)
      return busy_or(f, SQLITE_IOERR_LOCK);
    f.lock = SQLITE_LOCK_EXCLUSIVE;
  }
  return SQLITE_OK;
}

// Goes down to shared or to none; a call for the current level or a higher one does nothing.
int x_unlock(sqlite3_file* file, int level) {
  IndexFile& f = file_of(file);
  FileOps& ops = ops_of(f);
  if (f.lock <= level) return SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    // The shared range is turned from a write lock into a read lock before the pending byte is
    // freed, so another writer cannot get in between.
    if (f.lock == SQLITE_LOCK_EXCLUSIVE &&
        ops.lock_range(f.fd, F_RDLCK, kSharedFirst, kSharedSize) != 0) {
      return failed(f, SQLITE_IOERR_RDLOCK);
    }
    ops.lock_range(f.fd, F_UNLCK, kPendingByte, 2);  // pending and reserved
    f.lock = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  // Start 0 with length 0 is the POSIX way to name the whole file, so one call drops the pending,
  // reserved and shared bytes together.
  if (ops.lock_range(f.fd, F_UNLCK, 0, 0) != 0) return failed(f, SQLITE_IOERR_UNLOCK);
  f.lock = SQLITE_LOCK_NONE;
  return SQLITE_OK;
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  IndexFile& f = file_of(file);
  // This file's own lock is known from its level; only a lower level needs to ask about other
  // holders.
  if (f.lock >= SQLITE_LOCK_RESERVED) {
    *out = 1;
    return SQLITE_OK;
  }
  const int held = ops_of(f).lock_conflicts(f.fd, F_WRLCK, kReservedByte, 1);
  if (held < 0) return failed(f, SQLITE_IOERR_CHECKRESERVEDLOCK);
  *out = held;
  return SQLITE_OK;
}

// Tells SQLite that no control code is handled here, so it falls back on its defaults.
int x_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int x_sector_size(sqlite3_file*) { return 4096; }
// Promises that a write cut short by a power loss does not damage bytes outside its range, which
// spares SQLite extra padding in the log.
int x_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

// The shared memory of the log: "<database>-shm" beside it. The first to map
// it (no other holds the dead man's switch) starts it empty.
int open_shm(IndexFile& f) {
  FileOps& ops = ops_of(f);
  const std::string name = f.leaf + "-shm";
  f.shm_fd = ops.open_read_write(f.context->folder, name.c_str(), true);
  if (f.shm_fd < 0) return failed(f, SQLITE_CANTOPEN);
  int rc = SQLITE_OK;
  // Getting the write lock proves nobody else has the memory in use, so whatever is left in the
  // file is stale and is cut away. If another holds the byte, the contents are live and stay.
  if (ops.lock_range(f.shm_fd, F_WRLCK, kShmDeadManSwitch, 1) == 0) {
    if (ops.truncate(f.shm_fd, 0) != 0) rc = SQLITE_IOERR_SHMOPEN;
  } else if (errno != EAGAIN) {
    rc = SQLITE_IOERR_LOCK;
  }
  // Turns the write lock into a read lock, or takes one beside the other users. It is kept as long
  // as shm_fd is open and stops a later opener from emptying the file under this one.
  if (rc == SQLITE_OK && ops.lock_range(f.shm_fd, F_RDLCK, kShmDeadManSwitch, 1) != 0)
    rc = busy_or(f, SQLITE_IOERR_LOCK);
  if (rc != SQLITE_OK) {
    unmap_shm(f);
    if (rc != SQLITE_BUSY) failed(f, rc);
  }
  return rc;
}

// Makes region number `region` available, opening the shared memory file on first use and mapping
// every lower region still missing as well.
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  IndexFile& f = file_of(file);
  FileOps& ops = ops_of(f);
  *out = nullptr;
  if (f.shm_fd < 0) {
    if (const int rc = open_shm(f); rc != SQLITE_OK) return rc;
    f.region_size = static_cast<size_t>(size);
  }
  const size_t wanted = static_cast<size_t>(region) + 1;
  if (f.regions.size() < wanted) {
    struct stat st;
    if (ops.stat_fd(f.shm_fd, &st) != 0) return failed(f, SQLITE_IOERR_SHMSIZE);
    const uint64_t need = wanted * f.region_size;
    if (static_cast<uint64_t>(st.st_size) < need) {
      // Success with a null pointer: SQLite reads this as a region that does not exist yet.
      if (!extend) return SQLITE_OK;
      // A byte in each new page, so that a full disk shows here and not as
      // a fault when the memory is touched.
      for (uint64_t page = static_cast<uint64_t>(st.st_size) / kShmPage; page < need / kShmPage;
           ++page) {
        // For an empty file and one region of 32768 bytes, pages 0 to 7 are touched by writes at
        // offsets 4095, 8191 and so on to 32767, which also brings the file to its full size.
        const int rc = write_all_at(ops, f.shm_fd, "", 1, page * kShmPage + kShmPage - 1);
        if (rc != SQLITE_OK)
          return failed(f, rc == SQLITE_FULL ? SQLITE_FULL : SQLITE_IOERR_SHMSIZE);
      }
    }
    while (f.regions.size() < wanted) {
      // Earlier mappings are left where they are, because SQLite keeps using the addresses it was
      // given. With regions of 32768 bytes, the third starts at 65536.
      void* at = ops.map_shared(f.shm_fd, f.regions.size() * f.region_size, f.region_size);
      if (!at) return failed(f, SQLITE_IOERR_SHMMAP);
      f.regions.push_back(at);
    }
  }
  *out = f.regions[static_cast<size_t>(region)];
  return SQLITE_OK;
}

// Slot `offset` is byte 120 + offset, so offset 3 with n 1 locks byte 123. No level is recorded
// here: SQLite tracks which slots it holds.
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  IndexFile& f = file_of(file);
  const short type = (flags & SQLITE_SHM_UNLOCK)   ? F_UNLCK
                     : (flags & SQLITE_SHM_SHARED) ? F_RDLCK
                                                   : F_WRLCK;
  if (ops_of(f).lock_range(f.shm_fd, type, kShmLockBase + static_cast<uint64_t>(offset),
                           static_cast<uint64_t>(n)) != 0) {
    return busy_or(f, SQLITE_IOERR_SHMLOCK);
  }
  return SQLITE_OK;
}

// A full fence, so that this thread's accesses to the shared log index before and after it keep
// their order as other connections see them.
void x_shm_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

int x_shm_unmap(sqlite3_file* file, int remove) {
  IndexFile& f = file_of(file);
  unmap_shm(f);
  // Only the name goes; a process that still has the file mapped keeps its memory.
  if (remove) ops_of(f).unlink(f.context->folder, (f.leaf + "-shm").c_str());
  return SQLITE_OK;
}

// Version 2 adds the four shared memory calls that the write-ahead log needs. The two null entries
// belong to version 3 (memory-mapped reads), so SQLite does not call them.
const sqlite3_io_methods kMethods = {
    2,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    nullptr,
    nullptr,
};

// pMethods stays null until everything has worked. SQLite calls x_close only when it is set, so
// each failure path here must undo its own work.
int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  // Temporary files are kept in memory (temp_store): there is no name here.
  if (!name) return SQLITE_CANTOPEN;
  Context& context = context_of(vfs);
  auto* f = new (file) IndexFile{};
  f->context = &context;
  f->leaf = leaf_of(name);
  FileOps& ops = *context.ops;
  const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
  f->fd = (flags & SQLITE_OPEN_READONLY)
              ? ops.open_existing(context.folder, f->leaf.c_str())
              : ops.open_read_write(context.folder, f->leaf.c_str(), create);
  struct stat st;
  if (f->fd >= 0 && (ops.stat_fd(f->fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ops.close(f->fd);
    f->fd = -1;
  }
  if (f->fd < 0) {
    // A file that is not there is an ordinary answer, not a sign of a failing disk.
    if (errno != ENOENT) context.failures.fetch_add(1, std::memory_order_relaxed);
    f->~IndexFile();
    return SQLITE_CANTOPEN;
  }
  f->sync_folder =
      create && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL));
  // The name goes at once, while the open descriptor keeps the contents usable until x_close.
  if (flags & SQLITE_OPEN_DELETEONCLOSE) ops.unlink(context.folder, f->leaf.c_str());
  if (out_flags) *out_flags = flags;
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_folder) {
  Context& context = context_of(vfs);
  if (context.ops->unlink(context.folder, leaf_of(name).c_str()) != 0) {
    // SQLite has its own code for a file already gone and may accept it, so it is kept apart from
    // real failures and not counted.
    if (errno == ENOENT) return SQLITE_IOERR_DELETE_NOENT;
    context.failures.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_IOERR_DELETE;
  }
  if (sync_folder && context.ops->full_sync(context.folder) != 0) {
    context.failures.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_IOERR_DIR_FSYNC;
  }
  return SQLITE_OK;
}

int x_access(sqlite3_vfs* vfs, const char* name, int, int* out) {
  Context& context = context_of(vfs);
  struct stat st;
  // An empty log or memory file counts as none, as with SQLite's own VFS.
  *out = context.ops->stat_at(context.folder, leaf_of(name).c_str(), &st, false) == 0 &&
         (!S_ISREG(st.st_mode) || st.st_size > 0);
  return SQLITE_OK;
}

// The name is passed on unchanged, since leaf_of later drops any folder part anyway.
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  sqlite3_snprintf(size, out, "%s", name);
  return SQLITE_OK;
}

// Passes `real`, not `vfs`: the system's function expects its own structure. The sleep and time
// calls below do the same.
int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* real = context_of(vfs).real;
  return real->xRandomness(real, n, out);
}

int x_sleep(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* real = context_of(vfs).real;
  return real->xSleep(real, microseconds);
}

int x_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* real = context_of(vfs).real;
  return real->xCurrentTime(real, out);
}

int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* real = context_of(vfs).real;
  // The integer clock exists only from version 2 of the VFS structure, so the version is checked
  // before the field is read.
  if (real->iVersion >= 2 && real->xCurrentTimeInt64) return real->xCurrentTimeInt64(real, out);
  // Otherwise the Julian day is turned into milliseconds: 2440587.5 * 86400000 = 210866760000000,
  // the start of 1970.
  double day = 0;
  const int rc = real->xCurrentTime(real, &day);
  *out = static_cast<sqlite3_int64>(day * 86400000.0);
  return rc;
}

int x_get_last_error(sqlite3_vfs*, int, char*) { return 0; }

std::atomic<uint64_t> g_vfs_count{0};

}  // namespace

IndexFileVfs::IndexFileVfs(FileOps& ops, int folder) : context_(std::make_unique<Context>()) {
  // Has to come first: before SQLite is initialized there may be no default VFS to find.
  sqlite3_initialize();
  context_->ops = &ops;
  context_->folder = folder;
  context_->real = sqlite3_vfs_find(nullptr);
  // SQLite looks file systems up by name, so each instance gets its own, starting with
  // "zarvin-index-1"; several folders can then be open at the same time.
  context_->name = "zarvin-index-" + std::to_string(g_vfs_count.fetch_add(1) + 1);
  sqlite3_vfs& v = context_->vfs;
  v.iVersion = 2;
  // Tells SQLite how much memory to provide for x_open to build an IndexFile in.
  v.szOsFile = static_cast<int>(sizeof(IndexFile));
  v.mxPathname = 512;
  v.zName = context_->name.c_str();
  v.pAppData = context_.get();
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_get_last_error;
  v.xCurrentTimeInt64 = x_current_time_int64;
  // The 0 leaves the system's VFS as the default, so other databases in the process are
  // unaffected.
  sqlite3_vfs_register(&v, 0);
}

// Unregisters while the Context still exists; the member is freed only after this body, so
// SQLite's list never holds a dangling entry.
IndexFileVfs::~IndexFileVfs() { sqlite3_vfs_unregister(&context_->vfs); }

const char* IndexFileVfs::name() const { return context_->name.c_str(); }

// A running total that is never reset: compare the values before and after an operation to learn
// whether the disk failed during it.
uint64_t IndexFileVfs::failures() const {
  return context_->failures.load(std::memory_order_relaxed);
}

}  // namespace zarvin
