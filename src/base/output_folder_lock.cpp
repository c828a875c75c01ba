#include "base/output_folder_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/file_ops.h"
#include "base/folder_layout.h"
#include "base/os_error.h"

namespace zarvin {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is still what `name` in `dir` names: a lock file that the run
// before removed as it ended locks nothing.
bool still_named(FileOps& ops, int dir, const char* name, int fd) {
  struct stat named;
  struct stat opened;
  return ops.stat_at(dir, name, &named, false) == 0 && ops.stat_fd(fd, &opened) == 0 &&
         same_file(named, opened);
}

// Whether the folder open as `dir` holds the lock file and nothing else:
// the entry a default-mode run made, or one a killed run left behind.
bool holds_only_the_lock(FileOps& ops, int dir) {
  std::vector<DirectoryEntry> entries;
  if (ops.list_folder(dir, &entries) != 0) return false;
  for (const DirectoryEntry& entry : entries) {
    if (entry.name != kFolderLockName) return false;
  }
  return true;
}

}  // namespace

OutputFolderLock::OutputFolderLock() : OutputFolderLock(FileOps::system()) {}

OutputFolderLock::OutputFolderLock(FileOps& ops) : ops_(ops) {}

OutputFolderLock::~OutputFolderLock() { release(); }

void OutputFolderLock::close(int& fd) {
  if (fd >= 0) ops_.close(fd);
  fd = -1;
}

OutputFolderLock::Result OutputFolderLock::acquire(const std::filesystem::path& output_dir,
                                                   bool leave_no_trace) {
  release();
  ops_.make_folder_path(output_dir);
  // The chosen folder may be reached through links; below it none is followed.
  root_ = ops_.open_root(output_dir);
  if (root_ < 0) {
    why_ = os_error_text(errno);
    return Result::Unavailable;
  }
  const std::string memory(kFolderMemoryName);
  const std::string name(kFolderLockName);
  // A run ending beside this one may remove the entry or the file between
  // two steps: a few tries find the state it left.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (ops_.make_folder(root_, memory.c_str()) != 0 && errno != EEXIST) {
      why_ = os_error_text(errno);
      return Result::Unavailable;
    }
    memory_ = ops_.open_folder(root_, memory.c_str());
    if (memory_ < 0) {
      if (errno == ENOENT) continue;
      why_ = os_error_text(errno);
      return Result::Unavailable;
    }
    lock_ = ops_.open_lock_file(memory_, name.c_str());
    if (lock_ < 0) {
      const int err = errno;
      close(memory_);
      if (err == ENOENT) continue;
      why_ = os_error_text(err);
      return Result::Unavailable;
    }
    if (ops_.lock_exclusive(lock_) != 0) {
      const int err = errno;
      close(lock_);
      close(memory_);
      if (err == EWOULDBLOCK) return Result::Busy;
      why_ = os_error_text(err);
      return Result::Unavailable;
    }
    if (still_named(ops_, memory_, name.c_str(), lock_) &&
        still_named(ops_, root_, memory.c_str(), memory_)) {
      remove_memory_ = leave_no_trace;
      return Result::Held;
    }
    close(lock_);
    close(memory_);
  }
  why_ = "the lock file kept changing";
  return Result::Unavailable;
}

void OutputFolderLock::release() {
  if (lock_ >= 0 && remove_memory_ && holds_only_the_lock(ops_, memory_)) {
    // Removed while still held, so that no run can lock the file on its way
    // out; a run that opened it meanwhile sees it gone and makes its own.
    const std::string memory(kFolderMemoryName);
    const std::string name(kFolderLockName);
    ops_.unlink(memory_, name.c_str());
    ops_.remove_folder(root_, memory.c_str());  // only when nothing else is there
  }
  remove_memory_ = false;
  close(lock_);
  close(memory_);
  close(root_);
}

}  // namespace zarvin
