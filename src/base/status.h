// The outcome of an operation that can fail: ok, or a kind and the message the
// user sees. Cheap when ok (no allocation); a failure carries its text as it
// will be shown, so that callers pass it on instead of rewording it.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace zarvin {

class Status {
 public:
  enum class Kind : uint8_t {
    kOk,
    // Reading or writing failed: the system refused a call (`os_error()`
    // holds its errno) or a guard refused the path.
    kIoError,
    // The request cannot be served as asked: an unknown option or command, an
    // argument of the wrong type, an address on no interface, a text too long
    // for a QR code.
    kInvalidArgument,
    // The request is sound but the present state refuses it: a run is going
    // on, sharing must stop first, there are no files to share.
    kFailedPrecondition,
    // Something the request needs is taken or ran out: every share port,
    // memory for a picture, an application to open a link with.
    kUnavailable,
  };

  Status() = default;

  static Status ok() { return Status(); }
  static Status io_error(std::string message, int os_error = 0) {
    return Status(Kind::kIoError, std::move(message), os_error);
  }
  static Status invalid_argument(std::string message) {
    return Status(Kind::kInvalidArgument, std::move(message));
  }
  static Status failed_precondition(std::string message) {
    return Status(Kind::kFailedPrecondition, std::move(message));
  }
  static Status unavailable(std::string message) {
    return Status(Kind::kUnavailable, std::move(message));
  }
  // The system's text for `errno_value`: "No such file or directory (os error 2)".
  static Status from_errno(int errno_value);
  // As from_errno for the system's codes; other categories keep their own text.
  static Status from_error_code(const std::error_code& ec);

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

// Prints `status` and aborts: StatusOr::value() was asked of a failure.
[[noreturn]] void status_or_has_no_value(const Status& status);

// A value, or the failed Status that says why there is none. Built from either
// implicitly, so that a function returns `value` or `Status::...(text)`.
template <typename T>
class StatusOr {
 public:
  // `status` must be a failure: an ok StatusOr always holds a value. (An ok
  // one is a bug; it stands as a failure that says so, never as a value.)
  StatusOr(Status status) : status_(std::move(status)) {
    assert(!status_.is_ok());
    if (status_.is_ok()) status_ = Status::invalid_argument("no value was given");
  }
  template <typename U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Status> &&
           !std::is_same_v<std::remove_cvref_t<U>, StatusOr> && std::is_constructible_v<T, U&&>)
      StatusOr(U&& value)
      : value_(std::forward<U>(value)) {}

  bool is_ok() const { return value_.has_value(); }
  explicit operator bool() const { return is_ok(); }
  // Ok when there is a value.
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  // The value; asking a failure for one ends the program with its message.
  T& value() & { return (check(), *value_); }
  const T& value() const& { return (check(), *value_); }
  T&& value() && { return (check(), std::move(*value_)); }
  // Unchecked: only after is_ok().
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  void check() const {
    if (!value_) status_or_has_no_value(status_);
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace zarvin
