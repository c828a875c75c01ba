#include "base/status.h"

#include "base/os_error.h"

namespace zarvin {

Status Status::from_errno(int errno_value) {
  return io_error(os_error_text(errno_value), errno_value);
}

Status Status::with_prefix(std::string_view prefix) const {
  if (is_ok()) return *this;
  std::string message(prefix);
  message += message_;
  return Status(kind_, std::move(message), os_error_);
}

Status Status::with_suffix(std::string_view suffix) const {
  if (is_ok()) return *this;
  return Status(kind_, message_ + std::string(suffix), os_error_);
}

}  // namespace zarvin
