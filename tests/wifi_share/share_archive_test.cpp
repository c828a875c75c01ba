#include "wifi_share/share_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "http_test_client.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

// Reads a whole zip from memory through its central directory: name -> bytes, in
// archive order.
std::vector<std::pair<std::string, std::string>> unpack(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> entries;
  // The reader turns names into the locale's charset; UTF-8 keeps them whole.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);  // stored entries with data descriptors need the central directory
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // A warning only says the name does not fit the C locale; it is read as UTF-8.
  for (int r; (r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
    std::string body;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    const char* name = archive_entry_pathname_utf8(e);
    entries.emplace_back(name != nullptr ? name : "(no name)", body);
  }
  archive_read_free(a);
  return entries;
}

uint16_t u16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// The general-purpose flags and method of every local file header.
std::vector<std::pair<uint16_t, uint16_t>> local_header_flags(const std::string& zip) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
    out.emplace_back(u16(zip, at + 6), u16(zip, at + 8));
  }
  return out;
}

std::string write_to_string(std::span<const ArchiveMember> members, ArchiveOutcome& outcome) {
  std::string zip;
  const std::atomic<bool> stop{false};
  outcome = write_share_archive(members, [&](std::string_view b) {
    zip.append(b);
    return true;
  }, stop);
  return zip;
}

class ShareArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = tmp_.path() / "out";
    test::write_file(out_ / "فیلم کوتاه.mp4", std::string(70000, '\x5a') + "end");
    test::write_file(out_ / "docs" / "Report 1.pdf", "%PDF-1.4 body");
    test::write_file(out_ / "empty.txt", "");
    test::write_file(out_ / "سند ناقص.bin", "half");
    files_ = {{"فیلم کوتاه.mp4", 70003, false},
              {"docs\\Report 1.pdf", 13, false},
              {"empty.txt", 0, false},
              {"gone.txt", 3, false},
              {"سند ناقص.bin", 4, true}};
  }

  test::TempDir tmp_;
  fs::path out_;
  std::vector<ExtractedFile> files_;
};

TEST_F(ShareArchiveTest, HoldsEveryFileStoredWithUtf8NamesAndTheIncompleteList) {
  const std::vector<ArchiveMember> members = archive_members(out_, files_);
  ArchiveOutcome outcome;
  const std::string zip = write_to_string(members, outcome);
  ASSERT_EQ(outcome, ArchiveOutcome::Complete);
  EXPECT_EQ(share_archive_length(members), zip.size());

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INCOMPLETE.txt", incomplete_list_text(std::vector<std::string>{"سند ناقص.bin"})},
      {"فیلم کوتاه.mp4", std::string(70000, '\x5a') + "end"},
      {"docs/Report 1.pdf", "%PDF-1.4 body"},
      {"empty.txt", ""},
      {"سند ناقص.bin", "half"},
  };
  EXPECT_EQ(unpack(zip), expected);
  EXPECT_NE(expected[0].second.find("سند ناقص.bin\n"), std::string::npos);

  // Names beyond ASCII carry the UTF-8 flag (ASCII reads the same either way).
  const auto flags = local_header_flags(zip);
  ASSERT_EQ(flags.size(), expected.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    const auto [bits, method] = flags[i];
    const std::string& name = expected[i].first;
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
      EXPECT_EQ(bits & 0x0800, 0x0800) << name;
    }
    EXPECT_EQ(method, 0) << name << " is stored";
  }
}

TEST_F(ShareArchiveTest, WithoutIncompleteFilesThereIsNoList) {
  files_.pop_back();
  const std::vector<ArchiveMember> members = archive_members(out_, files_);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.front().name, "فیلم کوتاه.mp4");
}

TEST_F(ShareArchiveTest, ASharedFileNamedLikeTheListKeepsItsName) {
  test::write_file(out_ / "INCOMPLETE.txt", "mine");
  files_.push_back({"INCOMPLETE.txt", 4, false});
  const std::vector<ArchiveMember> members = archive_members(out_, files_);
  EXPECT_EQ(members.front().name, "INCOMPLETE_2.txt");
  EXPECT_EQ(members.back().name, "INCOMPLETE.txt");
}

TEST_F(ShareArchiveTest, EndsEarlyWhenStoppedRefusedOrAFileChanged) {
  const std::vector<ArchiveMember> members = archive_members(out_, files_);
  const uint64_t length = *share_archive_length(members);

  // A stop seen between pieces: no central directory follows.
  std::string zip;
  std::atomic<bool> stop{false};
  EXPECT_EQ(write_share_archive(members, [&](std::string_view b) {
              zip.append(b);
              if (zip.size() > 1000) stop = true;
              return true;
            }, stop),
            ArchiveOutcome::Cut);
  EXPECT_LT(zip.size(), length);
  EXPECT_EQ(zip.find("PK\x05\x06"), std::string::npos);

  // The reader gone: the writer hands over nothing more.
  size_t calls_after_refusal = 0;
  bool refused = false;
  stop = false;
  EXPECT_EQ(write_share_archive(members, [&](std::string_view) {
              if (refused) ++calls_after_refusal;
              refused = true;
              return false;
            }, stop),
            ArchiveOutcome::Cut);
  EXPECT_EQ(calls_after_refusal, 0u);

  // A file that shrank after the length was announced.
  test::write_file(out_ / "docs" / "Report 1.pdf", "%PDF");
  ArchiveOutcome outcome;
  zip = write_to_string(members, outcome);
  EXPECT_EQ(outcome, ArchiveOutcome::FileChanged);
  EXPECT_LT(zip.size(), length);
}

TEST(ShareArchiveLength, MatchesTheWrittenArchiveAcrossTheZip64Thresholds) {
  // Generated entries only: their layout is what a file of that size gets.
  auto entries = [](size_t count, size_t size) {
    std::vector<ArchiveMember> members(count);
    for (size_t i = 0; i < count; ++i) {
      members[i].name = "پوشه/" + std::to_string(i) + " x.bin";
      members[i].text = std::string(size, 'q');
      members[i].size = size;
    }
    return members;
  };
  struct Case {
    size_t count;
    size_t size;
    bool zip64_end;
  } cases[] = {{1, 10, false}, {65535, 0, false}, {65536, 0, true}};
  for (const Case& c : cases) {
    const std::vector<ArchiveMember> members = entries(c.count, c.size);
    ArchiveOutcome outcome;
    const std::string zip = write_to_string(members, outcome);
    ASSERT_EQ(outcome, ArchiveOutcome::Complete);
    EXPECT_EQ(share_archive_length(members), zip.size()) << c.count;
    // The ZIP64 end of central directory record.
    EXPECT_EQ(zip.find("PK\x06\x06") != std::string::npos, c.zip64_end) << c.count;
    if (c.count > 1) {
      EXPECT_EQ(unpack(zip).size(), c.count);
    }
  }
}

TEST(ArchiveLengthCacheTest, MeasuresOnceForTheSameMembers) {
  std::vector<ArchiveMember> members(1);
  members[0].name = "a.txt";
  members[0].text = "abc";
  members[0].size = 3;
  ArchiveLengthCache cache;
  const std::optional<uint64_t> first = cache.length_of(members);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.length_of(members), first);
  members[0].text = "abcd";
  members[0].size = 4;
  EXPECT_EQ(cache.length_of(members), *first + 1);  // one more data byte, same layout
}

}  // namespace
}  // namespace zarvin
