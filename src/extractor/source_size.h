// A recording's size from its metadata, links followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarvin {

// Nothing when the metadata cannot be read.
std::optional<uint64_t> source_size(const std::filesystem::path& p);

}  // namespace zarvin
