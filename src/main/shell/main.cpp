// zarvin-extractor: the application window.
//
//   zarvin-extractor [--automation]
//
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
#include <cstring>
#include <sstream>

#include "main/core/app_state.h"
#include "main/shell/shell.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  zarvin::shell::ShellConfig config;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      config.automation = true;
    } else {
      std::fprintf(stderr, "usage: zarvin-extractor [--automation]\n");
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
