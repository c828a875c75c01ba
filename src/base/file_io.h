// Plain file-system calls shared by every layer, retried on EINTR and with
// their failures as Status.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"

namespace zarvin {

// Whether `path` names a folder, links followed; false when it cannot be
// looked at.
bool is_folder(const std::filesystem::path& path);

// Writes all of `data` to `fd`; false with errno set when the system refuses
// any part of it (EIO when a write makes no progress).
bool write_all(int fd, std::string_view data);
// Writes `line` and a line end to `fd` in one call where the system takes it
// whole (so that a killed process leaves whole lines), without copying the
// line; as write_all otherwise.
bool write_line(int fd, std::string_view line);

// The whole content of the file at `path`; the operating system's error
// text when it cannot be opened or read.
StatusOr<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents (mode 0777 before the umask); a
// folder already there is fine. The operating system's error text otherwise.
Status create_dir_all(const std::filesystem::path& dir);

}  // namespace zarvin
