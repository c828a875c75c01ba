#include "extractor/output_naming.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "base/utf8_text.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// ---------------------------------------------------------------------------
// Decoding the raw name bytes

struct DecodeCase {
  const char* label;
  std::string raw;
  std::string expected;
};

const DecodeCase kDecodeCases[] = {
    {"plain UTF-8", "docs/readme.txt", "docs/readme.txt"},
    {"UTF-8 Persian, white space trimmed", "  \xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4.pdf\t",
     "\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4.pdf"},
    {"Unicode white space trimmed (NBSP, ideographic space)",
     "\xC2\xA0\xE3\x80\x80name.txt\xE2\x80\xAF", "name.txt"},
    {"NUL padding", std::string("movie.mp4") + std::string(20, '\0'), "movie.mp4"},
    {"all NULs stay the whole name", std::string(5, '\0'), std::string(5, '\0')},
    {"empty name", "", ""},
    {"UTF-16LE by mark, trailing U+0000 dropped",
     std::string("\xFF\xFE"
                 "a\0.\0t\0x\0t\0\0\0\0\0",
                 16),
     "a.txt"},
    {"UTF-16LE by mark, final odd byte ignored",
     std::string("\xFF\xFE"
                 "A\0B",
                 5),
     "A"},
    {"UTF-16LE by mark, unpaired surrogate",
     std::string("\xFF\xFE=\xD8"
                 "A\0",
                 6),
     "\xEF\xBF\xBD"
     "A"},
    {"UTF-16LE by mark, surrogate pair", std::string("\xFF\xFE=\xD8\x00\xDE", 6),
     "\xF0\x9F\x98\x80"},
    {"UTF-16LE by mark, Arabic and trimmed", std::string("\xFF\xFE \x00\x33\x06\x44\x06 \x00", 10),
     "\xD8\xB3\xD9\x84"},
    {"windows-1256 Arabic that is not UTF-8", "\xD3\xE1\xC7\xE3.txt",
     "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85.txt"},
    // The bytes the older vendor tables left unmapped: pe, tcheh, jeh, gaf,
    // keheh, ZWNJ, ZWJ, heh doachashmee, yeh barree.
    {"windows-1256 upper bytes as WHATWG maps them", "\x81\x8D\x8E\x90\x98\x9D\x9E\xAA\xFF",
     "\xD9\xBE\xDA\x86\xDA\x98\xDA\xAF\xDA\xA9\xE2\x80\x8C\xE2\x80\x8D\xDA\xBE\xDB\x92"},
    {"windows-1256 candidate is not trimmed", " \xD3 ", " \xD8\xB3 "},
    {"only the valid UTF-8 segments are candidates", std::string("abc\0\xFF\xFE", 6), "abc"},
    {"tie between segments goes to the later", std::string("abc\0xyz", 7), "xyz"},
    {"higher-scoring segment wins", std::string("\xD8\xB3\0abc", 6), "\xD8\xB3"},
    {"UTF-16BE with ASCII is split at its NULs", std::string("\xFE\xFF\0A\0B", 6), "B"},
    {"UTF-16BE by mark without NULs", "\xFE\xFF\x06\x33\x06\x44", "\xD8\xB3\xD9\x84"},
    {"UTF-8 mark on an invalid segment", "\xEF\xBB\xBF\xD8\xB3\xFF", "\xD8\xB3\xEF\xBF\xBD"},
    // FF FE inside a later segment goes through the WHATWG decoder: the lone
    // lead surrogate and the odd byte after it give a single U+FFFD.
    {"WHATWG UTF-16LE lone surrogate then odd byte",
     std::string("\x80\0\xFF\xFE\x33\x06\x44\x06\x27\x06\x45\x06=\xD8"
                 "A",
                 15),
     "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\xEF\xBF\xBD"},
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_record_name(bytes_of(c.raw)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Names, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// ---------------------------------------------------------------------------
// limit_name

struct LimitCase {
  const char* label;
  std::string name;
  std::string suffix;
  std::string expected;
};

const LimitCase kLimitCases[] = {
    {"short name unchanged", "report.pdf", "", "report.pdf"},
    {"255 bytes unchanged", repeat("a", 251) + ".mkv", "", repeat("a", 251) + ".mkv"},
    {"short name numbered", "report.pdf", "_2", "report_2.pdf"},
    {"numbered keeps only the last extension", "archive.tar.gz", "_3", "archive.tar_3.gz"},
    {"no extension", "README", "_2", "README_2"},
    {"leading dot is no extension", ".bashrc", "_2", ".bashrc_2"},
    {"trailing dot is no extension", "name.", "_2", "name._2"},
    {"300 bytes cut to 255 keeping .mkv", repeat("a", 296) + ".mkv", "", repeat("a", 251) + ".mkv"},
    {"300 bytes numbered keeps .mkv after the number", repeat("a", 296) + ".mkv", "_2",
     repeat("a", 249) + "_2.mkv"},
    // 2-byte letters: byte 251 is the middle of a letter, so the cut backs off.
    {"multi-byte letters never cut", repeat("\xD8\xA8", 150) + ".mkv", "",
     repeat("\xD8\xA8", 125) + ".mkv"},
    {"3-byte letters never cut", "a" + repeat("\xE2\x82\xAC", 100), "",
     "a" + repeat("\xE2\x82\xAC", 84)},
    {"cut end loses trailing spaces", repeat("x", 250) + "     " + repeat("z", 45), "",
     repeat("x", 250)},
    {"cut end loses trailing dots", repeat("x", 253) + ".." + repeat("y", 300), "",
     repeat("x", 253)},
    {"extension of 250 bytes is kept", "aaaaaaaaaa." + repeat("e", 250), "",
     "aaaa." + repeat("e", 250)},
    {"extension too long with a suffix is part of the stem", "aaaaaaaaaa." + repeat("e", 250), "_2",
     ("aaaaaaaaaa." + repeat("e", 250)).substr(0, 253) + "_2"},
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.label; }

class LimitNameTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitNameTest, Limits) {
  const LimitCase& c = GetParam();
  const std::string limited = limit_name(c.name, c.suffix);
  EXPECT_EQ(limited, c.expected) << c.label;
  EXPECT_LE(limited.size(), 255u) << c.label;
  EXPECT_TRUE(is_valid_utf8(limited)) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Names, LimitNameTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return "case" + std::to_string(info.index);
                         });

// ---------------------------------------------------------------------------
// Case mapping

TEST(UnicodeCaseTest, FullMappings) {
  struct Case {
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"Report.PDF", "report.pdf", "REPORT.PDF"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE", "\xC3\x80\xC3\x89\xC3\x8E"},
      // Sharp s and the fi ligature grow on upper-casing; dotted I grows on lowering.
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"\xEF\xAC\x81le", "\xEF\xAC\x81le", "FILE"},
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
      // Deseret: four-byte letters.
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
      // Capital sigma lowers to the final form at the end of a word only.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},
      {"\xCE\x91\xCE\xA3_1.txt", "\xCE\xB1\xCF\x82_1.txt", "\xCE\x91\xCE\xA3_1.TXT"},
      // Apostrophes and full stops are skipped when looking for the next letter.
      {"\xCE\x91\xCE\xA3.txt", "\xCE\xB1\xCF\x83.txt", "\xCE\x91\xCE\xA3.TXT"},
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1", "\xCE\x91\xCE\xA3'\xCE\x91"},
      // Scripts without case and invalid bytes pass through.
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",
       "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
      {"A\xFF"
       "b\xC3",
       "a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
  }
}

TEST(DisplayNameTest, BackslashesBecomeSlashes) {
  EXPECT_EQ(display_name(fs::path("docs/sub/a.txt")), "docs/sub/a.txt");
  EXPECT_EQ(display_name(fs::path("a\\b/c")), "a/b/c");
}

// ---------------------------------------------------------------------------
// Output paths against a real output folder

class OutputNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    out_ = root_ / "out";
    fs::create_directory(out_);
    naming_.configure(out_, fs::canonical(out_), {});
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  std::string derive(std::string_view raw) {
    return display_name(naming_.derive_output_name(bytes_of(raw)));
  }

  testing::TempDir temp_{"zarvin-naming"};
  fs::path root_;
  fs::path out_;
  OutputNaming naming_;
};

TEST_F(OutputNamingTest, SanitisesComponents) {
  struct Case {
    std::string raw, expected;
  };
  const Case cases[] = {
      {"docs/../a:b.txt", "docs/a_b.txt"},
      {"../../etc/passwd", "etc/passwd"},
      {"/abs/./path", "abs/path"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a/ /b", "a/b"},
      {"q*u?o\"t<e>|.txt", "q_u_o_t_e__.txt"},
      {"tab\there.txt", "tab_here.txt"},
      {"  report .pdf. . ", "report .pdf"},
      {"\xE3\x80\x80\xD8\xB3.txt\xC2\xA0", "\xD8\xB3.txt"},
      {std::string(5, '\0'), "_____"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"AUX", "_AUX"},
      {"auxiliary.txt", "auxiliary.txt"},
      {"con.txt", "_con.txt"},
      {"docs/Lpt9.log", "docs/_Lpt9.log"},
      {"com10.txt", "com10.txt"},
      {".con", ".con"},
      {"con .txt", "con .txt"},
      {"nul.", "_nul"},
  };
  for (const Case& c : cases) {
    OutputNaming naming;
    naming.configure(out_, fs::canonical(out_), {});
    EXPECT_EQ(display_name(naming.derive_output_name(bytes_of(c.raw))), c.expected) << c.raw;
  }
}

TEST_F(OutputNamingTest, NamesWithNothingLeftAreNumberedUnnamed) {
  EXPECT_EQ(derive("..."), "unnamed_1");
  EXPECT_EQ(derive(" / . \\ .. /"), "unnamed_2");
  // No lookup for these: the same empty name gets a new output each time.
  EXPECT_EQ(derive("..."), "unnamed_3");
  // A record literally named like a generated name maps onto it.
  EXPECT_EQ(derive("unnamed_2"), "unnamed_2");
}

TEST_F(OutputNamingTest, UnnamedSkipsNamesOnDisk) {
  touch(out_ / "unnamed_1");
  EXPECT_EQ(derive(""), "unnamed_2");
  EXPECT_EQ(derive(""), "unnamed_3");
}

TEST_F(OutputNamingTest, OverlongDotsAndSpacesVanish) {
  // Cutting this piece to 255 bytes leaves only dots and spaces; it must not
  // become an empty component naming the output folder itself.
  EXPECT_EQ(derive("." + repeat(" ", 300) + "x"), "unnamed_1");
  EXPECT_EQ(derive("docs/." + repeat(" ", 300) + "x"), "docs");
}

TEST_F(OutputNamingTest, NumbersPastFilesFromAnEarlierRun) {
  touch(out_ / "report.pdf");
  EXPECT_EQ(derive("report.pdf"), "report_2.pdf");
  touch(out_ / "report_2.pdf");  // written by the store meanwhile
  EXPECT_EQ(derive("report.pdf"), "report_2.pdf");
  // Trimming makes this the same decoded name; the trailing dot does not.
  EXPECT_EQ(derive("  report.pdf"), "report_2.pdf");
  EXPECT_EQ(derive("report.pdf."), "report_3.pdf");
}

TEST_F(OutputNamingTest, NumbersPastEarlierAssignmentsIgnoringCase) {
  EXPECT_EQ(derive("a:b.txt"), "a_b.txt");
  EXPECT_EQ(derive("a?b.txt"), "a_b_2.txt");
  EXPECT_EQ(derive("A*B.TXT"), "A_B_3.TXT");
  EXPECT_EQ(derive("a:b.txt"), "a_b.txt");
}

TEST_F(OutputNamingTest, ReservesTheReportNameAtTheTopOnly) {
  for (const char* raw : {"zarvin-extraction-report.json", "ZARVIN-Extraction-Report.JSON"}) {
    OutputNaming naming;
    naming.configure(out_, fs::canonical(out_), {});
    const std::string expected = std::string(raw).replace(std::string(raw).size() - 5, 0, "_2");
    EXPECT_EQ(display_name(naming.derive_output_name(bytes_of(raw))), expected);
  }
  EXPECT_EQ(derive("docs/zarvin-extraction-report.json"), "docs/zarvin-extraction-report.json");
}

TEST_F(OutputNamingTest, NumberedLongNameKeepsItsExtension) {
  // Two names that differ only beyond the cut share the cut name.
  const std::string first = repeat("a", 260) + "X" + repeat("a", 35) + ".mkv";
  const std::string second = repeat("a", 260) + "Y" + repeat("a", 35) + ".mkv";
  EXPECT_EQ(derive(first), repeat("a", 251) + ".mkv");
  EXPECT_EQ(derive(second), repeat("a", 249) + "_2.mkv");
}

TEST_F(OutputNamingTest, DanglingSymlinkCountsAsTaken) {
  fs::create_symlink(root_ / "nowhere", out_ / "ghost.txt");
  EXPECT_TRUE(naming_.is_taken("ghost.txt"));
  EXPECT_EQ(derive("ghost.txt"), "ghost_2.txt");
}

TEST_F(OutputNamingTest, InputRecordingFoundThroughItsCanonicalPath) {
  // The recording sits in rec/, reached from the output folder through a
  // link; the name differs only in case, so nothing exists at the joined path
  // on a case-sensitive disk, yet writing there would hit the recording on a
  // case-insensitive one.
  fs::create_directory(root_ / "rec");
  const fs::path recording = root_ / "rec" / "\xC3\x9Cnterwegs.ts";
  touch(recording);
  fs::create_directory_symlink(root_ / "rec", out_ / "link");
  naming_.configure(out_, fs::canonical(out_), {unicode_lower(fs::canonical(recording).string())});

  EXPECT_TRUE(naming_.is_taken("link/\xC3\xBCNTERWEGS.TS"));
  EXPECT_EQ(derive("link/\xC3\xBCNTERWEGS.TS"), "link/\xC3\xBCNTERWEGS_2.TS");
  EXPECT_FALSE(naming_.is_taken("link/other.ts"));
}

TEST_F(OutputNamingTest, InputRecordingUnderTheCanonicalOutputFolder) {
  // The output folder is known by its canonical form from the start of the
  // run; a path under it that is a recording is taken even when the folder
  // as given no longer leads there.
  naming_.configure(out_, fs::path("/elsewhere/out"), {"/elsewhere/out/rec.ts"});
  EXPECT_TRUE(naming_.is_taken("REC.ts"));
  EXPECT_EQ(derive("Rec.TS"), "Rec_2.TS");

  naming_.configure(out_, std::nullopt, {"/elsewhere/out/rec.ts"});
  EXPECT_FALSE(naming_.is_taken("rec.ts"));
}

}  // namespace
}  // namespace zarvin
