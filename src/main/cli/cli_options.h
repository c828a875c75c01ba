// Command line of zarvin-extract.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace zarvin::cli {

struct CliOptions {
  std::string output_dir;
  std::vector<std::string> recordings;
  bool json = false;
  bool quiet = false;
  bool share = false;
  bool rebuild = true;
  bool update = false;
  std::optional<std::string> bind_address;
  bool help = false;
  bool version = false;
};

// Parses argv; a usage error is an invalid argument whose message says what is wrong.
StatusOr<CliOptions> parse_cli(int argc, const char* const* argv);

extern const char kUsage[];

}  // namespace zarvin::cli
