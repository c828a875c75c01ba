// The store's seam to the disk: every call it makes on file contents and names
// goes through one overridable object.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zarvin {

// The raw calls through which the store touches file contents and names.
// Each behaves like the system call: -1 with errno set on failure. Names are
// single components in the folder open as `dir`, so that a folder swapped for
// a link between two calls cannot lead a call elsewhere.
// Tests replace single calls to cause faults a real disk rarely shows.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Opens the folder `relative` (components separated by "/") below `dir`,
  // failing with ELOOP at a link and with EXDEV on a way out of `dir`;
  // ENOSYS when the system cannot resolve that way (the caller then walks).
  virtual int open_folder_beneath(int dir, const char* relative);
  // Opens the folder `name` in `dir`, failing (ELOOP or ENOTDIR) when `name`
  // is a link.
  virtual int open_folder(int dir, const char* name);
  // Creates the folder `name` in `dir` with mode 0777.
  virtual int make_folder(int dir, const char* name);
  // Creates `name` in `dir` for writing with mode 0666, failing if the name
  // exists (a link included).
  virtual int create_exclusive(int dir, const char* name);
  virtual ssize_t write(int fd, const void* data, size_t size);
  // Starts writing the file's dirty data to the device without waiting, so
  // that the full sync at the end has little left to wait for. Best effort.
  virtual void start_writeback(int fd);
  // Waits for the file's data (not necessarily its metadata) to reach the
  // device; used along the way so that the full sync at the end is short.
  virtual int data_sync(int fd);
  // Pushes the file's data through to the storage device.
  virtual int full_sync(int fd);
  virtual int close(int fd);
  // Moves `from` to `to`, both in `dir`, replacing a file at `to`.
  virtual int rename(int dir, const char* from, const char* to);
  // Removes the file `name` in `dir`.
  virtual int unlink(int dir, const char* name);

  // The operating system's calls.
  static FileOps& system();
};

}  // namespace zarvin
