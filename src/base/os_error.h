// Operating-system failures as the user sees them:
// "<description> (os error <n>)".
#pragma once

#include <string>
#include <system_error>

namespace zarvin {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

}  // namespace zarvin
