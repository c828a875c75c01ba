// zarvin-extractor: the application window.
//
//   zarvin-extractor [--automation] [RECORDING...]
//
// Recordings named here (a file manager's "Open with" passes them) join the
// window's list of recordings as if picked.
// --automation lets WebKitWebDriver drive the window (for the end-to-end
// tests). With it, these environment variables are read as well:
//   ZARVIN_TEST_PICK_FILES   the file picker's answer, one path a line
//                            (empty: the dialog was cancelled)
//   ZARVIN_TEST_PICK_FOLDER  the folder picker's answer (empty: cancelled)
//   ZARVIN_TEST_OPENER       the program that opens paths and URLs
// A picker without its variable shows the real dialog.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "base/version.h"
#include "main/core/app_state.h"
#include "main/shell/shell.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

constexpr const char kUsage[] =
    "Usage: zarvin-extractor [RECORDING...]\n"
    "\n"
    "Opens the Zarvin Extractor window. Recordings named here appear in its list\n"
    "of recordings as if picked with \"Add files\".\n"
    "\n"
    "  -h, --help         show this help\n"
    "      --version      print the version\n"
    "      --automation   let WebKitWebDriver drive the window (for tests)\n";

}  // namespace

int main(int argc, char** argv) {
  zarvin::shell::ShellConfig config;
  bool only_paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty()) continue;
    if (only_paths || arg.size() < 2 || arg[0] != '-') {
      // The page gets absolute paths, as the picker gives them.
      std::error_code ec;
      std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(arg), ec);
      config.launch_files.push_back(ec ? std::filesystem::path(arg) : path.lexically_normal());
    } else if (arg == "--") {
      only_paths = true;
    } else if (arg == "--automation") {
      config.automation = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::puts(std::string(zarvin::app_version_text()).c_str());
      return 0;
    } else {
      std::fprintf(stderr, "zarvin-extractor: unknown option %s\n\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (config.automation) {
    if (auto files = env("ZARVIN_TEST_PICK_FILES")) {
      std::vector<std::filesystem::path> paths;
      std::istringstream lines(*files);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) paths.emplace_back(line);
      }
      config.preset_files = std::move(paths);
    }
    if (auto folder = env("ZARVIN_TEST_PICK_FOLDER")) {
      config.preset_folder = folder->empty() ? std::optional<std::filesystem::path>()
                                             : std::optional<std::filesystem::path>(*folder);
    }
    if (auto opener = env("ZARVIN_TEST_OPENER")) config.opener_program = *opener;
  }

  // Never destroyed: a running extraction keeps using it until the process
  // ends. The shell stops the share before returning.
  auto* state = new zarvin::AppState();
  const int status = zarvin::shell::run_shell(*state, config);
  std::fflush(nullptr);
  _exit(status);
}
