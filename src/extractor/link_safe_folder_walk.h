// Opens a record's folder below the output folder, creating what is missing,
// one component at a time and never through a link: a folder that is
// swapped for a link while the run goes on is refused, or the folder that
// was really there is kept open and written into.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "extractor/output_failure_texts.h"

namespace zarvin {

class FileOps;

inline constexpr const char* kLeavesOutputFolder = failure_text::kLeavesOutputFolder.data();

struct OpenedFolder {
  int fd = -1;        // the folder, owned by the caller; -1 on failure
  std::string error;  // why it could not be opened (the system's text)
};

// `relative_folder` below the folder open as `root` (which stays open); an
// empty one is `root` itself, as a descriptor of its own.
OpenedFolder open_folder_below(FileOps& ops, int root,
                               const std::filesystem::path& relative_folder);

// The same walk to a folder that must already be there, creating nothing:
// the folder's descriptor, or -1 with errno set (ELOOP at a link, EXDEV for
// a way out of `root`).
int open_existing_folder_below(FileOps& ops, int root,
                               const std::filesystem::path& relative_folder);

// Whether `relative` (with "/") names a path below the folder: not empty,
// not absolute, and without "." or ".." or empty components.
bool is_path_below(std::string_view relative);

}  // namespace zarvin
