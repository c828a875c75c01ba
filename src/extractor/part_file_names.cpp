#include "extractor/part_file_names.h"

#include <unistd.h>

#include <cerrno>

#include "base/file_ops.h"
#include "base/folder_layout.h"
#include "base/path_text.h"

namespace zarvin {

namespace {

// The longest path, with its terminating NUL, that the system's calls take:
// a file whose full path is longer can be written through folder handles but
// opened by no ordinary program.
constexpr size_t kPathMax = 4096;
constexpr int kNameAttempts = 100;

}  // namespace

void PartFileNames::configure(size_t folder_length) {
  prefix_ = std::string(kPartFilePrefix) + std::to_string(::getpid()) + "-";
  folder_length_ = folder_length;
}

int PartFileNames::create(FileOps& ops, int dir, std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = prefix_ + std::to_string(next_number_++);
    const int fd = ops.create_exclusive(dir, name.c_str());
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

PartFileNames::Length PartFileNames::check(const std::filesystem::path& relative) const {
  const std::string text = path_text(relative);
  const size_t slash = text.rfind('/');
  const size_t folder = folder_length_ + (slash == std::string::npos ? 0 : 1 + slash);
  const size_t file = folder_length_ + 1 + text.size();
  // The part file's number may have up to 20 digits.
  const size_t part = folder + 1 + prefix_.size() + 20;
  if (folder >= kPathMax) return Length::FolderTooLong;
  if (file >= kPathMax || part >= kPathMax) return Length::FileTooLong;
  return Length::Fits;
}

}  // namespace zarvin
