/*
 * Maps each operation to a system call, repeating many of them on EINTR and leaving the reason for
 * a failure in errno. Since errno is the only error channel, clean-up calls must not overwrite it.
 * Entries are opened relative to an open folder descriptor with O_NOFOLLOW, and descriptors are
 * marked close-on-exec so that a child program does not inherit them. Where a platform lacks a
 * call, its branch uses the nearest equivalent or fails with an errno the caller can test.
 */
#include "base/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/process_alive.h"

namespace zarvin {

namespace fs = std::filesystem;

// `create_directories` reports through `ec`, which is copied to errno to match the other calls. A
// folder already there leaves `ec` clear, so it counts as success.
int FileOps::make_folder_path(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!ec) return 0;
  errno = ec.value();
  return -1;
}

int FileOps::open_root(const fs::path& path) {
  // An empty path stands for the current folder, as open("") would fail with ENOENT.
  return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::optional<fs::path> FileOps::canonical(const fs::path& path) {
  std::error_code ec;
  // Every component must exist for this to succeed, so it cannot resolve a folder that is yet to
  // be created.
  fs::path resolved = fs::canonical(path.empty() ? fs::path(".") : path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

int FileOps::stat_at(int dir, const char* name, struct stat* st, bool follow) {
  return ::fstatat(dir, name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int FileOps::stat_fd(int fd, struct stat* st) { return ::fstat(fd, st); }

int FileOps::open_existing(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileOps::sync_file_system(int fd) {
#if defined(__linux__)
  return ::syncfs(fd);
#elif defined(__APPLE__)
  return full_sync(fd);
#else
  ::sync();
  (void)fd;
  return 0;
#endif
}

bool FileOps::file_system_sync_covers_data() const {
#ifdef __APPLE__
  return false;
#else
  return true;
#endif
}

int FileOps::open_folder_beneath(int dir, const char* relative) {
#if defined(__linux__) && defined(SYS_openat2)
  // Zeroed because openat2 rejects a non-zero mode when no file is being created.
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN means that a rename or mount elsewhere kept the kernel from proving that a ".." stayed
  // beneath `dir`, so the lookup is simply repeated.
  do {
    fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // Refused by a filter, or unknown to an older kernel: the caller walks.
  if (fd < 0 && (errno == EPERM || errno == E2BIG || errno == EINVAL)) errno = ENOSYS;
  return static_cast<int>(fd);
#else
  (void)dir;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

int FileOps::open_folder(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileOps::make_folder(int dir, const char* name) { return ::mkdirat(dir, name, 0777); }

int FileOps::create_exclusive(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileOps::open_append(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_CREAT | O_APPEND | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileOps::open_read_write(int dir, const char* name, bool create) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// This call and the three after it hand back the system's result unchanged: a short count or an
// EINTR is left to the caller.
ssize_t FileOps::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

ssize_t FileOps::read_at(int fd, void* data, size_t size, uint64_t offset) {
  return ::pread(fd, data, size, static_cast<off_t>(offset));
}

ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t FileOps::write_at(int fd, const void* data, size_t size, uint64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}

int FileOps::truncate(int fd, uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int FileOps::reserve(int fd, uint64_t size) {
#ifdef __linux__
  int rc;
  do {
    // With KEEP_SIZE, reserving 1000 bytes for an empty file still leaves its size at 0. A `size`
    // of 0 fails with EINVAL.
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (rc == -1 && errno == EINTR);
  return rc;
#else
  (void)fd;
  (void)size;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

namespace {

// A `length` of 0 covers everything from `start` to the end of the file, however far it grows. The
// other fields stay zero, which the open-file lock commands require of `l_pid`.
struct flock lock_of(short type, uint64_t start, uint64_t length) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(start);
  l.l_len = static_cast<off_t>(length);
  return l;
}

}  // namespace

int FileOps::lock_range(int fd, short type, uint64_t start, uint64_t length) {
  struct flock l = lock_of(type, start, length);
#ifdef F_OFD_SETLK
  const int command = F_OFD_SETLK;
#else
  // These locks belong to the process: two opens within it do not conflict, and closing any
  // descriptor of the file drops them all.
  const int command = F_SETLK;
#endif
  int rc;
  do {
    rc = ::fcntl(fd, command, &l);
  } while (rc == -1 && errno == EINTR);
  // POSIX lets a conflict show up as either error; callers need to test only for EAGAIN.
  if (rc == -1 && errno == EACCES) errno = EAGAIN;
  return rc;
}

int FileOps::lock_conflicts(int fd, short type, uint64_t start, uint64_t length) {
  struct flock l = lock_of(type, start, length);
#ifdef F_OFD_GETLK
  const int command = F_OFD_GETLK;
#else
  const int command = F_GETLK;
#endif
  if (::fcntl(fd, command, &l) != 0) return -1;
  // The kernel overwrites `l` with the lock in the way, or sets only its type to F_UNLCK when the
  // requested lock could be placed.
  return l.l_type == F_UNLCK ? 0 : 1;
}

void* FileOps::map_shared(int fd, uint64_t offset, size_t size) {
  // `offset` must be a multiple of the page size, and `fd` must be open for both reading and
  // writing.
  void* at =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  // mmap signals failure with MAP_FAILED, which is not a null pointer.
  return at == MAP_FAILED ? nullptr : at;
}

int FileOps::unmap(void* address, size_t size) { return ::munmap(address, size); }

void FileOps::start_writeback(int fd) {
#ifdef __linux__
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

int FileOps::data_sync(int fd) {
  int rc;
  do {
#ifdef __APPLE__
    rc = ::fsync(fd);
#else
    rc = ::fdatasync(fd);
#endif
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int FileOps::full_sync(int fd) {
  int rc;
#ifdef __APPLE__
  // fsync on macOS leaves the data in the drive's cache; only this reaches
  // the medium.
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
#else
  do {
    rc = ::fsync(fd);
  } while (rc == -1 && errno == EINTR);
#endif
  return rc;
}

// Not repeated on EINTR: Linux has already freed the descriptor by then, and a second close could
// hit a file another thread has just opened under the same number.
int FileOps::close(int fd) { return ::close(fd); }

int FileOps::duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int FileOps::list_folder(int dir, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  // `fdopendir` takes over the descriptor it is given and `closedir` closes it, so a duplicate is
  // used to keep `dir` open.
  const int own = duplicate(dir);
  if (own < 0) return -1;
  DIR* folder = ::fdopendir(own);
  if (!folder) {
    const int err = errno;
    ::close(own);
    errno = err;
    return -1;
  }
  // The duplicate shares its offset with `dir`: read from the start.
  ::rewinddir(folder);
  // `readdir` returns null both at the end and on an error, and only a changed errno tells them
  // apart. It is therefore cleared before every call.
  errno = 0;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      DirectoryEntry::Type type = DirectoryEntry::Type::Unknown;
      switch (entry->d_type) {
        case DT_DIR:
          type = DirectoryEntry::Type::Folder;
          break;
        case DT_REG:
          type = DirectoryEntry::Type::Regular;
          break;
        case DT_UNKNOWN:
          break;
        // The type is that of the name itself, so a symbolic link lands here even when it points
        // to a folder.
        default:
          type = DirectoryEntry::Type::Other;
          break;
      }
      entries->push_back({std::string(name), type});
    }
    errno = 0;
  }
  // Saved before `closedir`, which may change errno.
  const int err = errno;
  ::closedir(folder);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// The qualifier selects the free function; without it the method would call itself.
bool FileOps::process_is_gone(pid_t pid) { return zarvin::process_is_gone(pid); }

int FileOps::rename(int dir, const char* from, const char* to) {
  return ::renameat(dir, from, dir, to);
}

int FileOps::unlink(int dir, const char* name) { return ::unlinkat(dir, name, 0); }

int FileOps::remove_folder(int dir, const char* name) {
  return ::unlinkat(dir, name, AT_REMOVEDIR);
}

int FileOps::open_lock_file(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// LOCK_NB makes a held lock fail at once, and that error ends the loop; only an interrupted call
// is repeated.
int FileOps::lock_exclusive(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked;
}

FileOps& FileOps::system() {
  // Built at the first call and shared by all callers; the class has no data members, so threads
  // have no state in it to contend for.
  static FileOps ops;
  return ops;
}

}  // namespace zarvin
