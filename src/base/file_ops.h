// The one seam through which the engine, its folder index and the report
// touch the disk: file contents, names, folders and flushes, with the
// platforms' differences inside. Tests replace it to fail single calls or
// cut the power at any of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarvin {

// A name in a folder, as a folder listing gives it.
struct DirectoryEntry {
  enum class Type { Folder, Regular, Other, Unknown };
  std::string name;
  Type type = Type::Unknown;  // Unknown: the file system does not say
};

// Each call behaves like the system call: -1 with errno set on failure. Names
// are single components in the folder open as `dir`, so that a folder swapped
// for a link between two calls cannot lead a call elsewhere.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates the folder `path` and its missing parents (the chosen output
  // folder, which may be reached through links); 0 when it exists afterwards.
  virtual int make_folder_path(const std::filesystem::path& path);
  // Opens the folder `path` as named, links included.
  virtual int open_root(const std::filesystem::path& path);
  // `path` with every link resolved, or nothing when it cannot be.
  virtual std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);
  // Opens the folder `relative` (components separated by "/") below `dir`,
  // failing with ELOOP at a link and with EXDEV on a way out of `dir`;
  // ENOSYS when the system cannot resolve that way (the caller then walks).
  virtual int open_folder_beneath(int dir, const char* relative);
  // Opens the folder `name` in `dir`, failing (ELOOP or ENOTDIR) when `name`
  // is a link.
  virtual int open_folder(int dir, const char* name);
  // Creates the folder `name` in `dir` with mode 0777.
  virtual int make_folder(int dir, const char* name);
  // What the open file `fd` is.
  virtual int stat_fd(int fd, struct stat* st);
  // What `name` in `dir` is (`dir` may be AT_FDCWD with a path), with a final
  // link followed or not.
  virtual int stat_at(int dir, const char* name, struct stat* st, bool follow);
  // Creates `name` in `dir` for writing with mode 0666, failing if the name
  // exists (a link included).
  virtual int create_exclusive(int dir, const char* name);
  // Opens the existing file `name` in `dir` for reading, never through a
  // link and without waiting on a FIFO.
  virtual int open_existing(int dir, const char* name);
  // Opens `name` in `dir` for appending, creating it with mode 0666 when it
  // is missing; never through a link.
  virtual int open_append(int dir, const char* name);
  // Opens `name` in `dir` for reading and writing, creating it with mode
  // 0666 when `create` is set and it is missing; never through a link.
  virtual int open_read_write(int dir, const char* name, bool create);
  virtual ssize_t read(int fd, void* data, size_t size);
  // Reads at `offset` without moving the file's position.
  virtual ssize_t read_at(int fd, void* data, size_t size, uint64_t offset);
  virtual ssize_t write(int fd, const void* data, size_t size);
  // Writes at `offset` without moving the file's position.
  virtual ssize_t write_at(int fd, const void* data, size_t size, uint64_t offset);
  // Cuts or extends the file to `size` bytes.
  virtual int truncate(int fd, uint64_t size);
  // Gives the file blocks on the disk for its first `size` bytes without
  // changing its size, so that writing them later needs no new block (on a
  // full disk, say). EOPNOTSUPP where the file system cannot.
  virtual int reserve(int fd, uint64_t size);
  // Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) an advisory lock on `length`
  // bytes at `start` of the open file `fd`, without waiting (EAGAIN while
  // another holds a conflicting one). Where the system can, the lock belongs
  // to this open file, not to the process: two opens in one process take
  // turns as two processes do, and closing one leaves the other's locks.
  virtual int lock_range(int fd, short type, uint64_t start, uint64_t length);
  // Whether another open file holds a lock on those bytes that conflicts
  // with `type`: 1 or 0, or -1 with errno set.
  virtual int lock_conflicts(int fd, short type, uint64_t start, uint64_t length);
  // Maps `size` bytes at `offset` of `fd` to memory shared with every other
  // mapping of the file; nullptr with errno set on failure.
  virtual void* map_shared(int fd, uint64_t offset, size_t size);
  virtual int unmap(void* address, size_t size);
  // Starts writing the file's dirty data to the device without waiting, so
  // that the full sync at the end has little left to wait for. Best effort.
  virtual void start_writeback(int fd);
  // Waits for the file's data (not necessarily its metadata) to reach the
  // device; used along the way so that the full sync at the end is short.
  virtual int data_sync(int fd);
  // Pushes the file's data through to the storage device.
  virtual int full_sync(int fd);
  // Pushes everything written to the file system that holds `fd` through to
  // the device: one flush for many files. Where there is no such flush
  // (macOS), a full sync of `fd` itself, which makes a folder's names
  // durable.
  virtual int sync_file_system(int fd);
  // Whether `sync_file_system` also makes the data of the files on it
  // durable; false where each file needs a full sync of its own (macOS:
  // fsync leaves the data in the drive's cache, and nothing flushes a whole
  // file system).
  virtual bool file_system_sync_covers_data() const;
  virtual int close(int fd);
  // Another descriptor of what `fd` is open on (closed on exec).
  virtual int duplicate(int fd);
  // Every name in the folder open as `dir` but "." and "..", in the
  // folder's order; `dir` stays open and unread. On failure `entries`
  // holds the names read before it.
  virtual int list_folder(int dir, std::vector<DirectoryEntry>* entries);
  // Whether no process `pid` exists (this process is never gone).
  virtual bool process_is_gone(pid_t pid);
  // Moves `from` to `to`, both in `dir`, replacing a file at `to`.
  virtual int rename(int dir, const char* from, const char* to);
  // Removes the file `name` in `dir`.
  virtual int unlink(int dir, const char* name);
  // Removes the empty folder `name` in `dir`.
  virtual int remove_folder(int dir, const char* name);
  // Opens `name` in `dir` for reading and writing, creating it with mode
  // 0666 when it is missing; never through a link.
  virtual int open_lock_file(int dir, const char* name);
  // Takes the exclusive advisory lock (flock) of the open file `fd` without
  // waiting: EWOULDBLOCK while another open file holds it. It goes when the
  // last descriptor of that open file is closed, with its process too.
  virtual int lock_exclusive(int fd);

  // Whether calls may come from several threads at once (the store's
  // background writing, flushing and closing). One that counts calls to
  // reproduce a fault at the Nth says no: the store then makes every call
  // on the run's thread, in the same order each time.
  virtual bool allows_threads() const { return true; }

  // The operating system's calls.
  static FileOps& system();
};

}  // namespace zarvin
