// Replacing a file in one step: the bytes go to a temporary file beside the
// target, are synchronised to the storage device, and the temporary file is
// renamed onto the target. Readers see the old file or the whole new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/file_ops.h"
#include "base/folder_layout.h"
#include "base/status.h"

namespace zarvin {

// ".zarvin-report-<pid>-<sequence>.tmp"; the sequence is process-wide and
// advances on every call, so two writes never share a name.
std::string next_report_temp_name();

// Writes `bytes` to `target` atomically, through `ops`; on failure the
// system's error. A failure never leaves the temporary file. The new name is
// durable when it returns: whatever the caller drops once the file is there
// (the marks of cut files the report names) cannot outlive it in a power cut.
[[nodiscard]] Status write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                      FileOps& ops = FileOps::system());

// Takes consecutive pieces of a text; false stops the producer.
using TextSink = std::function<bool(std::string_view)>;
// The same for a text handed over piece by piece (buffered here), so that it
// never has to be held whole. `produce` returns false when it stopped early.
[[nodiscard]] Status write_atomically(const std::filesystem::path& target,
                                      const std::function<bool(const TextSink&)>& produce,
                                      FileOps& ops = FileOps::system());

}  // namespace zarvin
