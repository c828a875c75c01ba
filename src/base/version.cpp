/*
 * Gives the build's version as numbers and as static text.
 */
#include "base/version.h"

#define ZARVIN_TEXT(x) #x
// Expands its arguments before # quotes them; direct quoting would yield the macro names.
#define ZARVIN_VERSION_TEXT(a, b, c) ZARVIN_TEXT(a) "." ZARVIN_TEXT(b) "." ZARVIN_TEXT(c)

namespace zarvin {

AppVersion app_version() {
  return {ZARVIN_VERSION_MAJOR, ZARVIN_VERSION_MINOR, ZARVIN_VERSION_PATCH};
}

std::string_view app_version_text() {
  return ZARVIN_VERSION_TEXT(ZARVIN_VERSION_MAJOR, ZARVIN_VERSION_MINOR, ZARVIN_VERSION_PATCH);
}

}  // namespace zarvin
