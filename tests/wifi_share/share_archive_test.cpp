/*
 * Builds zip archives from files in a temporary folder and checks their bytes against several
 * independent readers. Files become members with archive_members, members become a layout of known
 * length with ShareArchive::of, and write_share_archive then sends any byte range of it through a
 * callback. Checksums come from a function the caller passes in, and are accepted only for the
 * version of the file found when the members were listed. The tests cover names and flags, ranges,
 * entity tags, early ends and random shares read by outside tools.
 */
#include "wifi_share/share_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "http_test_client.h"
#include "zip_readers.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

// Reads a whole zip from memory as a stream, front to back, the way a reader
// that never sees the central directory does: name -> bytes, in order.
std::vector<std::pair<std::string, std::string>> unpack_streaming(const std::string& zip) {
  // Kept as a list rather than a map, so that the order of the entries and repeated names stay
  // visible to the comparison.
  std::vector<std::pair<std::string, std::string>> entries;
  // The reader turns names into the locale's charset; UTF-8 keeps them whole.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_read_new();
  // Only the streaming zip reader is enabled. The seeking one would use the central directory and
  // could hide a faulty local header.
  archive_read_support_format_zip_streamable(a);
  // The reader works on the string's own memory, so zip must stay alive and unchanged until the
  // reader is freed.
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  // An entry that comes with a warning is still read. The end of the archive and real errors both
  // end the loop, and an archive broken halfway then shows up as missing entries.
  for (int r; (r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
    std::string body;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      body.append(buf, static_cast<size_t>(n));
    // The read loop stops at zero or below: zero is the end of the entry, a negative value an
    // error.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    const char* name = archive_entry_pathname_utf8(e);
    // The name belongs to the entry, which the next header read reuses, so it is copied here.
    entries.emplace_back(name != nullptr ? name : "(no name)", body);
  }
  archive_read_free(a);
  return entries;
}

// Zip numbers are little-endian: the bytes 00 08 give 0x0800. The casts to uint8_t keep a byte of
// 0x80 or more from being sign-extended where char is signed. Both at and at + 1 must lie inside
// the string.
uint16_t u16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// The general-purpose flags and method of every local file header.
std::vector<std::pair<uint16_t, uint16_t>> local_header_flags(const std::string& zip) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  // Finds headers by their signature alone, without following sizes, so it suits only archives
  // whose file contents don't hold these four bytes. The flags lie 6 bytes and the method 8 bytes
  // after the start of the signature.
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4)) {
    out.emplace_back(u16(zip, at + 6), u16(zip, at + 8));
  }
  return out;
}

// A stop flag that is never set, for calls that must run to their end.
const std::atomic<bool> kNever{false};

// Checksums read from the disk on the spot, for the version the member was
// found as.
std::optional<uint32_t> disk_checksum(const ArchiveMember& m) {
  std::optional<TakenChecksum> taken = checksum_file(m.path, kNever);
  // A checksum of a newer version is withheld; with it the header would describe bytes other than
  // those the archive was laid out for.
  if (!taken || taken->stamp != m.stamp) return std::nullopt;
  return taken->crc;
}

// Collects the pieces of one range into a string and hands the outcome back through the reference.
// On an early end the string holds what had been sent until then, which the tests use to see where
// the writer stopped.
std::string write_range(const ShareArchive& archive, uint64_t first, uint64_t length,
                        ArchiveOutcome& outcome, const MemberChecksum& checksums = disk_checksum) {
  std::string zip;
  outcome = write_share_archive(
      archive, first, length, checksums,
      [&](std::string_view b) {
        // No piece may be larger than 64 KiB, so the 70003-byte film has to arrive in at least
        // two.
        EXPECT_LE(b.size(), 65536u);
        zip.append(b);
        // True asks for more; false means the reader has gone.
        return true;
      },
      kNever);
  return zip;
}

std::string write_whole(const ShareArchive& archive, ArchiveOutcome& outcome) {
  return write_range(archive, 0, archive.length(), outcome);
}

// Five shared files, one of them never written to disk and one marked incomplete. Each test gets a
// new folder and list, so it may rewrite, remove or add files freely.
class ShareArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = tmp_.path() / "out";
    test::write_file(out_ / "فیلم کوتاه.mp4", std::string(70000, '\x5a') + "end");
    test::write_file(out_ / "docs" / "Report 1.pdf", "%PDF-1.4 body");
    test::write_file(out_ / "empty.txt", "");
    test::write_file(out_ / "سند ناقص.bin", "half");
    // The sizes match the bytes written above, such as 70000 + 3 for the film. The backslash path
    // is found in the docs folder and appears with a forward slash in the archive.
    files_ = {{"فیلم کوتاه.mp4", 70003, false},
              {"docs\\Report 1.pdf", 13, false},
              {"empty.txt", 0, false},
              {"gone.txt", 3, false},
              {"سند ناقص.bin", 4, true}};
  }

  // Looks at the disk anew on each call. A test that needs the old versions of the files must keep
  // the returned archive instead of calling this again.
  ShareArchive archive() { return *ShareArchive::of(archive_members(out_, files_)); }

  test::TempDir tmp_;
  fs::path out_;
  std::vector<ExtractedFile> files_;
};

TEST_F(ShareArchiveTest, HoldsEveryFileStoredWithUtf8NamesAndTheIncompleteList) {
  const ShareArchive all = archive();
  ArchiveOutcome outcome;
  const std::string zip = write_whole(all, outcome);
  ASSERT_EQ(outcome, ArchiveOutcome::Complete);
  // The length is worked out from the layout before a byte is written, so it has to match exactly
  // what the writer sends.
  EXPECT_EQ(all.length(), zip.size());

  // The list of incomplete files comes first, the rest follow in shared order, and gone.txt has no
  // entry.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INCOMPLETE.txt", incomplete_list_text(std::vector<std::string>{"سند ناقص.bin"})},
      {"فیلم کوتاه.mp4", std::string(70000, '\x5a') + "end"},
      {"docs/Report 1.pdf", "%PDF-1.4 body"},
      {"empty.txt", ""},
      {"سند ناقص.bin", "half"},
  };
  EXPECT_EQ(unpack_streaming(zip), expected);
  EXPECT_NE(expected[0].second.find("سند ناقص.bin\n"), std::string::npos);
  // The missing file's place in the shared list is kept for its checksum.
  EXPECT_EQ(all.members()[4].source, 4u);

  // Every name carries the UTF-8 flag; no entry has a data descriptor.
  const auto flags = local_header_flags(zip);
  ASSERT_EQ(flags.size(), expected.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    const auto [bits, method] = flags[i];
    // Compared as a whole value: bit 11 (UTF-8 names) must be set, and bit 3 (data descriptor) and
    // the others clear.
    EXPECT_EQ(bits, 0x0800) << expected[i].first;
    EXPECT_EQ(method, 0) << expected[i].first << " is stored";
  }
}

TEST_F(ShareArchiveTest, WithoutIncompleteFilesThereIsNoList) {
  // Takes away the only incomplete file. Four are left, of which gone.txt is not on disk, so three
  // members remain.
  files_.pop_back();
  const std::vector<ArchiveMember> members = archive_members(out_, files_);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.front().name, "فیلم کوتاه.mp4");
}

TEST_F(ShareArchiveTest, ASharedFileNamedLikeTheListKeepsItsName) {
  test::write_file(out_ / "INCOMPLETE.txt", "mine");
  files_.push_back({"INCOMPLETE.txt", 4, false});
  const std::vector<ArchiveMember> members = archive_members(out_, files_);
  // The generated list gives way and takes another name, but keeps its place at the front.
  EXPECT_EQ(members.front().name, "INCOMPLETE_2.txt");
  EXPECT_EQ(members.back().name, "INCOMPLETE.txt");
}

TEST_F(ShareArchiveTest, EveryRangeIsThatSliceOfTheWholeArchive) {
  const ShareArchive all = archive();
  ArchiveOutcome outcome;
  const std::string whole = write_whole(all, outcome);
  ASSERT_EQ(outcome, ArchiveOutcome::Complete);
  // The fixed seed repeats the same 300 ranges in each run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 300; ++i) {
    const uint64_t first = random() % whole.size();
    // Every third range may run to the end of the archive; the others are at most 200 bytes, short
    // enough to begin and end inside a header or the central directory. As first is below the
    // size, the divisor is at least 1 and so is the length.
    const uint64_t length =
        1 + random() %
                (i % 3 == 0 ? whole.size() - first : std::min<uint64_t>(200, whole.size() - first));
    EXPECT_EQ(write_range(all, first, length, outcome), whole.substr(first, length))
        << first << "+" << length;
    EXPECT_EQ(outcome, ArchiveOutcome::Complete);
  }
  // Past the end there is nothing; a length past the end stops there.
  EXPECT_EQ(write_range(all, whole.size(), 10, outcome), "");
  // Only 3 of the 10 bytes asked for exist, and just those are sent.
  EXPECT_EQ(write_range(all, whole.size() - 3, 10, outcome), whole.substr(whole.size() - 3));
}

TEST_F(ShareArchiveTest, TheEntityTagFollowsNamesSizesAndFileVersions) {
  const std::string tag = archive().etag();
  // HTTP entity tags carry their quotes as part of the value.
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(archive().etag(), tag);
  // Rewritten with the same bytes: another version of the file.
  test::write_file(out_ / "docs" / "Report 1.pdf", "%PDF-1.4 body");
  const std::string rewritten = archive().etag();
  // The name and size are as before, so the change in the tag comes from the file's stamp.
  EXPECT_NE(rewritten, tag);
  fs::remove(out_ / "empty.txt");
  EXPECT_NE(archive().etag(), rewritten);
}

TEST_F(ShareArchiveTest, EndsEarlyWhenStoppedRefusedOrAFileChanged) {
  const ShareArchive all = archive();
  const uint64_t length = all.length();

  // A stop seen between pieces: no central directory follows.
  std::string zip;
  std::atomic<bool> stop{false};
  // The callback accepts its first piece but sets the flag, which the writer must notice before it
  // finishes.
  EXPECT_EQ(write_share_archive(
                all, 0, length, disk_checksum,
                [&](std::string_view b) {
                  zip.append(b);
                  stop = true;
                  return true;
                },
                stop),
            ArchiveOutcome::Cut);
  EXPECT_LT(zip.size(), length);
  // This signature starts the end record of a zip. Without it a reader can tell that the archive
  // was cut.
  EXPECT_EQ(zip.find("PK\x05\x06"), std::string::npos);

  // The reader gone: the writer hands over nothing more.
  size_t calls = 0;
  EXPECT_EQ(write_share_archive(
                all, 0, length, disk_checksum,
                [&](std::string_view) {
                  ++calls;
                  return false;
                },
                kNever),
            ArchiveOutcome::Cut);
  // One refusal is final: the writer must not try again with the next piece.
  EXPECT_EQ(calls, 1u);

  // No checksum to be had for a file (its pass could not read it): cut at its header.
  ArchiveOutcome outcome;
  auto none_for_the_film = [](const ArchiveMember& m) -> std::optional<uint32_t> {
    if (m.name == "فیلم کوتاه.mp4") return std::nullopt;
    return disk_checksum(m);
  };
  zip = write_range(all, 0, length, outcome, none_for_the_film);
  EXPECT_EQ(outcome, ArchiveOutcome::FileChanged);
  // Member 0, the list of incomplete files, is sent whole. The film is member 1 and not even its
  // header goes out, since that would need the checksum.
  EXPECT_EQ(zip.size(), all.layout().header_offset(1));

  // A file rewritten after it was found, even with the same size: its
  // checksum is of another version, and its bytes are not read either.
  test::write_file(out_ / "docs" / "Report 1.pdf", "%PDF-1.4 BODY");
  // The archive was laid out before the rewrite and still holds the old stamp, so disk_checksum
  // gives nothing for member 2 and the output ends right before its header.
  zip = write_whole(all, outcome);
  EXPECT_EQ(outcome, ArchiveOutcome::FileChanged);
  EXPECT_EQ(zip.size(), all.layout().header_offset(2));
  // This range starts inside the file's data, where no header asks for a checksum. The change must
  // be noticed all the same, before any byte is sent.
  zip = write_range(all, all.layout().data_offset(2), 5, outcome);
  EXPECT_EQ(outcome, ArchiveOutcome::FileChanged);
  EXPECT_EQ(zip, "");
}

// Shares of random files through every reader a phone or a desktop may use:
// Java's ZipInputStream on standard input, Python's zipfile, unzip, bsdtar
// and 7z, each byte for byte.
TEST(ShareArchiveReaders, RandomSharesReadByteForByte) {
  const std::vector<std::string> names = {
      "فیلم کوتاه.mp4",        "a note.txt", "empty.bin",        "پوشه/زیر پوشه/سند.pdf",
      "folder/inner file.dat", "x",          "نام با فاصله.apk", "UPPER lower 1.ZIP",
      "docs/Report 1.pdf",     "ناقص.bin"};
  std::mt19937_64 random(11);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test::TempDir tmp;
    const fs::path out = tmp.path() / "out";
    std::vector<ExtractedFile> files;
    std::vector<std::string> picked = names;
    std::shuffle(picked.begin(), picked.end(), random);
    // Keeps 2 to 10 of the ten names, so resize never adds an empty one.
    picked.resize(2 + random() % (names.size() - 1));
    for (const std::string& name : picked) {
      // About a third of the files stay under 100 bytes. The others range up to 300000, which
      // takes many of them past the 64 KiB piece limit.
      const std::size_t size = name == "empty.bin" ? 0
                               : random() % 3 == 0 ? random() % 100
                                                   : random() % 300000;
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      test::write_file(out / name, bytes);
      // About one file in four is marked incomplete, so rounds may come with or without the
      // generated list.
      files.push_back({name, size, random() % 4 == 0});
    }
    const std::optional<ShareArchive> all = ShareArchive::of(archive_members(out, files));
    ASSERT_TRUE(all);
    ArchiveOutcome outcome;
    const std::string zip_bytes = write_whole(*all, outcome);
    ASSERT_EQ(outcome, ArchiveOutcome::Complete);
    const fs::path zip = tmp.path() / "all.zip";
    test::write_file(zip, zip_bytes);

    std::string expected;
    std::vector<std::string> entry_names;
    for (const ArchiveMember& m : all->members()) {
      // The generated list has no file behind it: its path is empty and its bytes are in text.
      const std::string bytes = m.path.empty() ? m.text : test::file_bytes(m.path);
      expected += test::entry_line(m.name, bytes);
      entry_names.push_back(m.name);
    }
    const test::CommandResult java = test::java_stream_list(zip, tmp.path() / "classes");
    EXPECT_EQ(java.status, 0) << java.out;
    // One line for each entry in archive order, so both the order and the bytes must match.
    EXPECT_EQ(java.out, expected);
    const test::CommandResult python = test::python_list(zip);
    EXPECT_EQ(python.status, 0) << python.out;
    EXPECT_EQ(python.out, expected);
    const test::CommandResult tested = test::run_command("unzip -tq " + test::quoted(zip));
    EXPECT_EQ(tested.status, 0) << tested.out;
    struct Extractor {
      // Also the name of the folder under tmp that the command extracts into. The comparison below
      // builds its path from the label, so the two must stay the same.
      const char* label;
      std::string command;  // into the folder "x"
    } extractors[] = {
        {"unzip", "unzip -q " + test::quoted(zip) + " -d " + test::quoted(tmp.path() / "unzip")},
        {"bsdtar", "mkdir " + test::quoted(tmp.path() / "bsdtar") + " && bsdtar -xf " +
                       test::quoted(zip) + " -C " + test::quoted(tmp.path() / "bsdtar")},
        {"7z", "7z x -bd -y -o" + test::quoted(tmp.path() / "7z") + " " + test::quoted(zip) +
                   " >/dev/null"},
    };
    for (const Extractor& x : extractors) {
      const test::CommandResult r = test::run_command(x.command);
      EXPECT_EQ(r.status, 0) << x.label << ": " << r.out;
      // The entry names are passed along to put the extracted files in archive order, the order in
      // which expected was built.
      EXPECT_EQ(test::extracted_list(tmp.path() / x.label, entry_names), expected) << x.label;
    }
  }
}

}  // namespace
}  // namespace zarvin
