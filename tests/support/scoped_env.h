// Sets (or only saves) an environment variable for one scope and restores it
// on scope exit.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace zarvin::testing {

class ScopedEnv {
 public:
  // Saves the variable; the test may change it freely.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
  // Saves the variable and sets it to `value`, or unsets it.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zarvin::testing
