#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zarvin {
namespace {

TEST(Status, OkCarriesNothingAndStaysOkThroughPrefixes) {
  const Status ok;
  EXPECT_TRUE(ok.is_ok());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");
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
  EXPECT_NE(named, s);
}

}  // namespace
}  // namespace zarvin
