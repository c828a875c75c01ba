// The application's version, taken from the build (the project version in
// CMake) so that it is written in one place.
#pragma once

#include <string_view>

namespace zarvin {

struct AppVersion {
  unsigned major;
  unsigned minor;
  unsigned patch;
};

AppVersion app_version();

// "2.1.0".
std::string_view app_version_text();

}  // namespace zarvin
