// The outcome of an operation that can fail: ok, or a kind and the message the
// user sees. Cheap when ok (no allocation); a failure carries its text as it
// will be shown, so that callers pass it on instead of rewording it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zarvin {

class Status {
 public:
  enum class Kind : uint8_t {
    kOk,
    // Reading or writing failed: the system refused a call (`os_error()`
    // holds its errno) or a guard refused the path.
    kIoError,
  };

  Status() = default;

  static Status ok() { return Status(); }
  static Status io_error(std::string message, int os_error = 0) {
    return Status(Kind::kIoError, std::move(message), os_error);
  }
  // The system's text for `errno_value`: "No such file or directory (os error 2)".
  static Status from_errno(int errno_value);

  bool is_ok() const { return kind_ == Kind::kOk; }
  explicit operator bool() const { return is_ok(); }
  Kind kind() const { return kind_; }
  // Empty when ok.
  const std::string& message() const { return message_; }
  int os_error() const { return os_error_; }

  // The same failure with `prefix` put before its message ("writing x: ..."),
  // or with `suffix` after it.
  Status with_prefix(std::string_view prefix) const;
  Status with_suffix(std::string_view suffix) const;

  bool operator==(const Status&) const = default;

 private:
  Status(Kind kind, std::string message, int os_error = 0)
      : kind_(kind), message_(std::move(message)), os_error_(os_error) {}

  Kind kind_ = Kind::kOk;
  std::string message_;
  int os_error_ = 0;
};

}  // namespace zarvin
