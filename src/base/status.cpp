/*
 * Builds failures from system error codes, rewords them as copies that keep kind and errno, and
 * ends the program when a missing value is asked for.
 */
#include "base/status.h"

#include <cstdio>
#include <cstdlib>

#include "base/os_error.h"

namespace zarvin {

Status Status::from_errno(int errno_value) {
  return io_error(os_error_text(errno_value), errno_value);
}

Status Status::from_error_code(const std::error_code& ec) {
  // Numbers from other categories are not errno values, so os_error stays 0 for them.
  const bool system =
      ec.category() == std::system_category() || ec.category() == std::generic_category();
  return io_error(os_error_text(ec), system ? ec.value() : 0);
}

Status Status::with_prefix(std::string_view prefix) const {
  // An ok status passes through unchanged, so its message stays empty.
  if (is_ok()) return *this;
  std::string message(prefix);
  message += message_;
  return Status(kind_, std::move(message), os_error_);
}

Status Status::with_suffix(std::string_view suffix) const {
  if (is_ok()) return *this;
  return Status(kind_, message_ + std::string(suffix), os_error_);
}

void status_or_has_no_value(const Status& status) {
  std::fprintf(stderr, "a value was asked of a failure: %s\n", status.message().c_str());
  std::abort();
}

}  // namespace zarvin
