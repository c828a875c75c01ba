/*
 * Checks which names resolve to a canonical path under a base folder and which give nullopt, using
 * a real temporary tree whose links stay inside the base, leave it or stand for it.
 */
#include "wifi_share/shared_path.h"

#include <gtest/gtest.h>

#include "wifi_share/http_test_client.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

class ResolveSharedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path() / "out";
    test::write_file(base_ / "file.txt", "f");
    test::write_file(base_ / "a" / "b.txt", "b");
    test::write_file(tmp_.path() / "outside.txt", "o");
    // A relative target is read from the link's own folder, so this link leads to base_/file.txt.
    fs::create_symlink("file.txt", base_ / "inside-link");
    fs::create_directory_symlink("a", base_ / "dir-link");
    fs::create_symlink(tmp_.path() / "outside.txt", base_ / "outside-link");
    fs::create_directory_symlink(base_, tmp_.path() / "out-alias");
    // Must follow the writes, since canonical throws when the path does not exist.
    canonical_ = fs::canonical(base_);
  }
  test::TempDir tmp_;
  fs::path base_;
  fs::path canonical_;
};

TEST_F(ResolveSharedPath, ResolvesNamesInsideTheBase) {
  struct Case {
    const char* name;
    const char* expected;  // relative to the canonical base
  } cases[] = {
      {"file.txt", "file.txt"},
      {"a/b.txt", "a/b.txt"},
      {"a//b.txt", "a/b.txt"},
      {"a/./b.txt", "a/b.txt"},
      {"a/b.txt/", "a/b.txt"},
      {"a/.", "a"},
      {"a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_shared_path(base_, c.name), canonical_ / c.expected) << c.name;
  }
  // The empty name gives the base itself, while "." is refused below.
  EXPECT_EQ(resolve_shared_path(base_, ""), canonical_);
  // A base reached through a link is itself canonicalized first.
  EXPECT_EQ(resolve_shared_path(tmp_.path() / "out-alias", "a/b.txt"), canonical_ / "a/b.txt");
}

TEST_F(ResolveSharedPath, RefusesEscapesLinksAndMissingNames) {
  const char* cases[] = {
      "/file.txt",      "./file.txt",    ".",           "..",
      "../outside.txt", "a/../file.txt", "a/b.txt/..",  "inside-link",
      "dir-link/b.txt", "outside-link",  "missing.txt", "a/missing/b.txt",
  };
  for (const char* name : cases) EXPECT_EQ(resolve_shared_path(base_, name), std::nullopt) << name;
  EXPECT_EQ(resolve_shared_path(tmp_.path() / "no-such-folder", "file.txt"), std::nullopt);
}

}  // namespace
}  // namespace zarvin
