// Command line of zarvin-extract.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarvin::cli {

struct CliOptions {
  std::string output_dir;
  std::vector<std::string> recordings;
  bool json = false;
  bool quiet = false;
  bool share = false;
  std::optional<std::string> bind_address;
  bool help = false;
  bool version = false;
};

// Parses argv; on a usage error returns nothing and sets `error`.
std::optional<CliOptions> parse_cli(int argc, const char* const* argv, std::string& error);

extern const char kUsage[];

}  // namespace zarvin::cli
