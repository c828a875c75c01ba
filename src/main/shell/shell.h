// The window shell: one GTK window holding a web view that shows the built-in
// front end, the bridge between the page and the commands, and the runtime
// the commands run on. The page's files (page_scheme), the events sent to it
// (window_events), the window's remembered state (window_state) and
// automation (automation) each have a file of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/core/app_state.h"
#include "main/core/bridge_protocol.h"

namespace zarvin::shell {

inline constexpr const char* kApplicationId = "app.zarvin.Extractor";
inline constexpr const char* kProgramName = "zarvin-extractor";

struct ShellConfig {
  // Lets a WebDriver (WebKitWebDriver) drive the window.
  bool automation = false;
  // Automated tests only: fixed answers for the pickers (a preset empty list
  // or empty folder is a cancelled dialog).
  std::optional<std::vector<std::filesystem::path>> preset_files;
  std::optional<std::optional<std::filesystem::path>> preset_folder;
  // The program that opens paths and URLs with the system's default handler.
  std::string opener_program = "xdg-open";
  // Recordings named on the command line, absolute; the page asks for them
  // once it has started and lists them as if picked.
  std::vector<std::filesystem::path> launch_files;
};

// Opens the window and runs until it is closed; the share is stopped on the
// way out. Returns the exit status (1 when the window system cannot be
// reached, after a message on standard error).
int run_shell(AppState& state, const ShellConfig& config);

}  // namespace zarvin::shell
