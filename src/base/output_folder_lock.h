// One run at a time in an output folder: every run holds an exclusive
// advisory lock (flock) on a file in the folder's hidden entry for as long
// as it runs. The lock belongs to the open file, so a run that dies, however
// it dies, leaves nothing that blocks the next one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/folder_layout.h"

namespace zarvin {

class FileOps;

// What a run that finds the lock taken ends with; fixed English, which the
// window recognises and says in its own language.
inline constexpr std::string_view kOutputFolderBusy =
    "Another run is writing into this output folder";

class OutputFolderLock {
 public:
  enum class Result {
    Held,         // this run holds the folder
    Busy,         // another run holds it
    Unavailable,  // no lock could be made (no folder, no hidden entry): see `why`
  };

  OutputFolderLock();
  // `ops` (which must outlive the lock) makes every call to the disk.
  explicit OutputFolderLock(FileOps& ops);
  // Releases the lock; see `acquire`.
  ~OutputFolderLock();
  OutputFolderLock(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(const OutputFolderLock&) = delete;

  // Creates `output_dir` when missing and takes its lock without waiting.
  // `leave_no_trace`: when the lock is released, a hidden entry that holds
  // nothing but the lock file is removed (a default-mode run leaves the
  // folder as it would without the lock, and clears what a killed one left).
  Result acquire(const std::filesystem::path& output_dir, bool leave_no_trace);
  void release();
  bool held() const { return lock_ >= 0; }
  const std::string& why() const { return why_; }

 private:
  void close(int& fd);

  FileOps& ops_;
  int root_ = -1;
  int memory_ = -1;
  int lock_ = -1;
  bool remove_memory_ = false;
  std::string why_;
};

}  // namespace zarvin
