// Shows a file selected in its folder through the desktop's file manager:
// the org.freedesktop.FileManager1 interface on the session bus, which the
// common Linux file managers offer (and which starts one where none runs).
// Where nothing on the bus answers, the folder is opened instead.
#pragma once

#include <string>

#include "main/core/commands.h"

namespace zarvin::shell {

class FileManagerOpener : public Opener {
 public:
  // `fallback` opens what this one is given and the folders that no file
  // manager could show. `bus_address` is a D-Bus address; empty for the
  // user's session bus.
  explicit FileManagerOpener(Opener& fallback, std::string bus_address = {})
      : fallback_(fallback), bus_address_(std::move(bus_address)) {}

  Status open(const std::string& target) override { return fallback_.open(target); }
  Status show_in_folder(const std::string& path) override;

 private:
  // Whether a file manager took the request.
  bool show_items(const std::string& path) const;

  Opener& fallback_;
  std::string bus_address_;
};

}  // namespace zarvin::shell
