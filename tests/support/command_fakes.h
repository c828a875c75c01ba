// Stand-ins for the dialogs and the opener that the commands and the bridge
// call: fixed answers, and a record of what they were asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/core/commands.h"

namespace zarvin::testing {

class FakeDialogs : public DialogProvider {
 public:
  std::vector<std::optional<std::filesystem::path>> pick_files(
      const std::optional<std::filesystem::path>& start) override {
    file_starts.push_back(start);
    return files;
  }
  std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>& start) override {
    folder_starts.push_back(start);
    return folder;
  }

  std::vector<std::optional<std::filesystem::path>> files;
  std::optional<std::filesystem::path> folder;
  std::vector<std::optional<std::filesystem::path>> file_starts;
  std::vector<std::optional<std::filesystem::path>> folder_starts;
};

class FakeOpener : public Opener {
 public:
  Status open(const std::string& target) override {
    opened.push_back(target);
    return result;
  }
  std::vector<std::string> opened;
  Status result;
};

}  // namespace zarvin::testing
