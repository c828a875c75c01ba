/*
 * Pins down how Status and StatusOr carry success or failure while they are built, wrapped and
 * unwrapped. A failure has a kind and a text, plus an errno when it came from the system; prefixes
 * and suffixes change only the text. StatusOr is tried with a value, a failure and a move-only
 * type, and last in a death test.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>

namespace zarvin {
namespace {

TEST(Status, OkCarriesNothingAndStaysOkThroughPrefixes) {
  const Status ok;
  EXPECT_TRUE(ok.is_ok());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");
  // Added text is dropped on success, so a caller can prefix a result without testing it first.
  EXPECT_EQ(ok.with_prefix("Could not read: "), Status::ok());
  EXPECT_EQ(ok.with_suffix("; more"), Status::ok());
}

TEST(Status, FailureKeepsItsTextKindAndErrno) {
  const Status s = Status::from_errno(ENOENT);
  EXPECT_FALSE(s.is_ok());
  EXPECT_EQ(s.kind(), Status::Kind::kIoError);
  EXPECT_EQ(s.os_error(), ENOENT);
  EXPECT_EQ(s.message(), "No such file or directory (os error 2)");

  const Status named = s.with_prefix("Could not open recording \"a.ts\": ").with_suffix(" (late)");
  EXPECT_EQ(named.message(),
            "Could not open recording \"a.ts\": No such file or directory (os error 2) (late)");
  EXPECT_EQ(named.os_error(), ENOENT);
  // Both have the same errno, so equality must look at the text as well.
  EXPECT_NE(named, s);
}

TEST(Status, ErrorCodesOfTheSystemReadAsErrnoAndOthersKeepTheirText) {
  // This code is in the generic category and the next in the system category; both must come out
  // as plain errno failures.
  EXPECT_EQ(
      Status::from_error_code(std::make_error_code(std::errc::resource_unavailable_try_again)),
      Status::from_errno(EAGAIN));
  EXPECT_EQ(Status::from_error_code(std::error_code(EIO, std::system_category())),
            Status::from_errno(EIO));
  // Numbers in the future category are not errno values, so only the message is kept, as an I/O
  // error.
  const std::error_code other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(Status::from_error_code(other), Status::io_error(other.message()));
}

TEST(Status, PrefixesAndSuffixesKeepTheKind) {
  for (const Status& s : {Status::io_error("no"), Status::invalid_argument("no"),
                          Status::failed_precondition("no"), Status::unavailable("no")}) {
    EXPECT_FALSE(s.is_ok());
    const Status said = s.with_prefix("cannot share: ").with_suffix(".");
    EXPECT_EQ(said.kind(), s.kind());
    EXPECT_EQ(said.message(), "cannot share: no.");
  }
}

TEST(StatusOr, HoldsTheValueOrTheFailure) {
  const StatusOr<std::string> value = std::string("token");
  ASSERT_TRUE(value.is_ok());
  EXPECT_EQ(value.status(), Status::ok());
  EXPECT_EQ(*value, "token");
  EXPECT_EQ(value->size(), 5u);

  const StatusOr<std::string> failed = Status::invalid_argument("data too long");
  EXPECT_FALSE(failed.is_ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_EQ(failed.status(), Status::invalid_argument("data too long"));

  // Move-only values move in and out.
  StatusOr<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned.is_ok());
  // The move matters: a unique_ptr cannot be copied, so `value()` has to hand it out of an
  // expiring StatusOr.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

TEST(StatusOrDeathTest, AskingAFailureForItsValueStopsWithItsMessage) {
  const StatusOr<int> failed = Status::unavailable("No Wi-Fi sharing port is available");
  // The statement runs in a child process, and the text is matched against what that process
  // writes to stderr as it dies.
  EXPECT_DEATH((void)failed.value(), "No Wi-Fi sharing port is available");
}

}  // namespace
}  // namespace zarvin
