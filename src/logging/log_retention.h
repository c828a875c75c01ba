// Pruning of the log folder: sessions (a ".jsonl" log and a ".report.json"
// copy sharing one "session-..." stem) are kept newest first while both the
// count and the size limits hold; the others are deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zarvin {

inline constexpr size_t kRetainedSessions = 30;
inline constexpr uint64_t kRetainedBytes = 209'715'200;

// Returns the error texts: the folder's listing error alone, or one
// "<path>: <error>" per file that could not be removed.
std::vector<std::string> apply_log_retention(const std::filesystem::path& log_dir);

}  // namespace zarvin
