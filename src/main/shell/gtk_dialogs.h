// Native dialogs: the file and folder choosers behind the pickers, and the
// message box the page uses for errors. The choosers are asked for on a
// blocking thread and shown on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "main/core/commands.h"

namespace zarvin::shell {

class GtkDialogs : public DialogProvider {
 public:
  // `parent` is read on the main thread each time a dialog opens.
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::vector<std::optional<std::filesystem::path>> pick_files(
      const std::optional<std::filesystem::path>& start_dir) override;
  std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>& start_dir) override;

 private:
  std::function<GtkWindow*()> parent_;
};

// Answers a picker from a fixed choice when one is preset, else asks the real
// dialogs; for automated tests of the window.
class PresetDialogs : public DialogProvider {
 public:
  PresetDialogs(DialogProvider& real, std::optional<std::vector<std::filesystem::path>> files,
                std::optional<std::optional<std::filesystem::path>> folder)
      : real_(real), files_(std::move(files)), folder_(std::move(folder)) {}

  std::vector<std::optional<std::filesystem::path>> pick_files(
      const std::optional<std::filesystem::path>& start_dir) override;
  std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>& start_dir) override;

 private:
  DialogProvider& real_;
  std::optional<std::vector<std::filesystem::path>> files_;
  std::optional<std::optional<std::filesystem::path>> folder_;
};

// A modal message box over `parent` with one button, labelled `button` (the
// toolkit's "OK" when none is given); `done` runs when it is closed. Main
// thread only. `kind` is "info", "warning" or "error" (anything else shows
// as "info").
void show_message_box(GtkWindow* parent, const std::string& text,
                      const std::optional<std::string>& title,
                      const std::optional<std::string>& kind,
                      const std::optional<std::string>& button, std::function<void()> done);

}  // namespace zarvin::shell
