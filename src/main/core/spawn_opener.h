// Opening a file, folder or URL with the system's default handler.
#pragma once

#include <string>
#include <utility>

#include "base/status.h"

namespace zarvin {

// Hands a file, folder or URL to the system's default handler.
class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the opener program with `target` as its only argument, without a
  // shell and without waiting for it. The operating system's error when the
  // program cannot be started; unavailable when it ends at once in failure.
  virtual Status open(const std::string& target) = 0;
  // Shows the folder that holds the file `path`, with the file selected
  // where the desktop can do that. This one opens the folder.
  virtual Status show_in_folder(const std::string& path);
};

// The platform's opener: `program` (found on PATH) with one argument, started
// by posix_spawn with every descriptor above 2 closed; a detached thread reaps
// it so that no zombie is left and nobody waits.
class SpawnOpener : public Opener {
 public:
  explicit SpawnOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open(const std::string& target) override;

 private:
  std::string program_;
};

}  // namespace zarvin
