// The names of a run's part files, "{prefix}{pid}-{n}" beside the final
// name, and the limit the longest full path sets on records' names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zarvin {

class FileOps;

class PartFileNames {
 public:
  // This process's names, below an output folder whose absolute path is
  // `folder_length` bytes long.
  void configure(size_t folder_length);
  // Numbers start over (no part file of this run is left).
  void start_over() { next_number_ = 0; }
  // Creates a part file under the next free number in the folder open as
  // `dir`; -1 with errno set (EEXIST when no number was free) on failure.
  int create(FileOps& ops, int dir, std::string& name);

  enum class Length { Fits, FolderTooLong, FileTooLong };
  // Whether the full path of `relative` below the output folder, of its
  // folder or of a part file beside it, is too long for other programs to
  // open.
  Length check(const std::filesystem::path& relative) const;

 private:
  std::string prefix_;  // ".zarvin-part-<pid>-"
  size_t folder_length_ = 0;
  uint64_t next_number_ = 0;
};

}  // namespace zarvin
