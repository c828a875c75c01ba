// Recordings for tests: runs of the recording generator
// (zarvin-tsgen). The generator's path comes from the test program, which has
// it as ZARVIN_TSGEN.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace zarvin::testing {

struct ProgramResult {
  int exit_code = -1;  // the exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and standard error, interleaved
};

// Runs `program` with `args` (no shell) and waits for it.
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

struct Recording {
  std::vector<std::filesystem::path> files;  // the recording's files, in order
  nlohmann::json manifest;
};

// Runs the generator with `args` plus "-o <dir>/<name> --manifest
// <dir>/manifest.json" and returns the files it wrote and its manifest.
// Throws std::runtime_error with the generator's output when it fails.
Recording make_recording(const std::filesystem::path& tsgen, const std::filesystem::path& dir,
                         const std::vector<std::string>& args,
                         std::string_view name = "recording.ts");

std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace zarvin::testing
