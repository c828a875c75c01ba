/*
 * Checks the folder index and its two digest helpers against real files in temporary folders, and
 * the bad databases among them are made with plain file writes or SQLite itself. Most index tests
 * follow one path: files or rows are laid down, the index is opened, and its entries, lookups and
 * notes are compared with what lies on disk. Opening is where rows and folder are brought into
 * agreement; current() looks at the file again, while find() gives the stored row as it is.
 * Uncommitted rows hold a write lock, so tests that open a second index beside a live one depend
 * on when commit() is called.
 */
#include "extractor/folder_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extractor/sha256.h"
#include "support/file_helpers.h"
#include "support/recording.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// SHA-256 of "abc" and of nothing (FIPS 180-2 test vectors).
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Serves two cases: a plain hash that was fed nothing, and the piece digest of an empty file,
// which has no piece hashes to feed.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The piece digest of "abc": SHA-256 of its one piece's SHA-256.
constexpr const char* kAbcPieces =
    "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358";

// Sets the access time too, and would stamp a link itself, not its target. A failed ASSERT here
// returns only from this helper: the test is marked failed but runs on.
void set_mtime(const fs::path& p, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct Opened {
  std::vector<std::string> notes;
  bool ok = false;
};

// Lines handed to the callback are copied into strings, so tests can compare them after open() has
// returned. Without a cut argument no name is marked as cut short.
Opened open_index(FolderIndex& index, const fs::path& dir, const FolderIndex::MarkedCut& cut = {}) {
  Opened o;
  o.ok = index.open(
      dir, [&](std::string_view line) { o.notes.emplace_back(line); }, cut);
  return o;
}

// Keeps the order entries() gives and does not sort, so the comparisons below also pin that order:
// by name, not by when a file was made.
std::vector<std::string> names(const FolderIndex& index) {
  std::vector<std::string> out;
  for (const auto& e : index.entries()) out.push_back(e.name);
  return out;
}

TEST(Sha256, KnownDigestsInPiecesAndFromAFile) {
  Sha256 h;
  EXPECT_EQ(h.hex_digest(), kEmpty);
  const std::string abc = "abc";
  // Split after the first byte, so the right digest needs update() to carry a partly filled block
  // over to the next call. It also needs the digest of nothing, taken just before, to have left no
  // state behind.
  h.update({reinterpret_cast<const uint8_t*>(abc.data()), 1});
  h.update({reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2});
  EXPECT_EQ(h.hex_digest(), kAbc);
  // The hash starts over after a digest.
  h.update({reinterpret_cast<const uint8_t*>(abc.data()), 3});
  EXPECT_EQ(h.hex_digest(), kAbc);

  testing::TempDir dir;
  write_file(dir / "f", "abc");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(piece_digest_of_file(fd), std::optional<std::string>(kAbcPieces));
  ::close(fd);
}

// Known answers, worked out apart from this code: nothing is the SHA-256 of
// no piece; a file over two pieces is the SHA-256 of its three pieces'
// SHA-256s, whether read from a file or added in one go.
TEST(PieceDigest, KnownDigestsFromAFileAndFromBytes) {
  std::vector<uint8_t> bytes(2 * kDigestPiece + 1000);
  // The expected three-piece digest holds only for these bytes: 3, 10, 17 and so on, wrapping at
  // 256. Changing the formula, the extra 1000 bytes or kDigestPiece means working that constant
  // out anew.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  constexpr const char* kThreePieces =
      "acd59c31df18ef5384d237db9abaacc45bf224a14c012de6b7b2b13873a585fb";
  testing::TempDir dir;
  const struct {
    size_t size;
    const char* digest;
  } cases[] = {{0, kEmpty}, {bytes.size(), kThreePieces}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    PieceDigest d;
    // With size 0 this must add no piece at all. Counting one empty piece would hash that piece's
    // SHA-256 and give something other than kEmpty.
    d.add_pieces({bytes.data(), c.size});
    EXPECT_EQ(d.hex_digest(), c.digest);
    testing::write_bytes(dir / "f", {bytes.data(), c.size});
    const int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(piece_digest_of_file(fd), std::optional<std::string>(c.digest));
    ::close(fd);
  }
}

// Of the eight names laid down, three become entries. The report's name is bookkeeping only at the
// top of the folder, part files are left out at any depth, and a link is left out even though its
// target is listed.
TEST(FolderIndex, NewIndexKnowsTheFolderButNotItsOwnBookkeeping) {
  testing::TempDir dir;
  fs::create_directories(dir / "sub");
  write_file(dir / "a.txt", "abc");
  write_file(dir / "sub" / "b.bin", "0123456789");
  write_file(dir / "zarvin-extraction-report.json", "{}");
  write_file(dir / "sub" / "zarvin-extraction-report.json", "kept: only the top one is the report");
  write_file(dir / ".zarvin-incomplete.jsonl", "");
  write_file(dir / ".zarvin-part-1-0", "part");
  write_file(dir / "sub" / ".zarvin-part-1-1", "part");
  fs::create_symlink("a.txt", dir / "link.txt");

  FolderIndex index;
  // The predicate is asked with names relative to the folder, such as sub/b.bin, and a yes turns
  // into complete being false in the new row. That no note follows shows that a folder without an
  // index is a normal start, not a rebuild.
  const Opened o =
      open_index(index, dir.path(), [](std::string_view n) { return n == "sub/b.bin"; });
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.notes.empty());
  EXPECT_TRUE(fs::is_regular_file(dir / ".zarvin" / "index.sqlite"));
  EXPECT_EQ(names(index),
            (std::vector<std::string>{"a.txt", "sub/b.bin", "sub/zarvin-extraction-report.json"}));
  const auto a = index.find("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 3u);
  EXPECT_TRUE(a->digest.empty()) << "nothing is hashed before a record of its name arrives";
  EXPECT_TRUE(a->complete);
  EXPECT_FALSE(index.find("sub/b.bin")->complete);
  EXPECT_FALSE(index.find("link.txt"));
}

TEST(FolderIndex, CurrentHashesOnceAndAgainOnlyAfterAChange) {
  testing::TempDir dir;
  write_file(dir / "a.txt", "abc");
  set_mtime(dir / "a.txt", 1'000'000);
  FolderIndex index;
  ASSERT_TRUE(open_index(index, dir.path()).ok);

  auto first = index.current("a.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->digest, kAbcPieces);
  EXPECT_EQ(index.find("a.txt")->digest, kAbcPieces) << "the hash is remembered";

  // Same size, same time: the row is trusted, even though the bytes changed
  // (what a hand cannot do without changing the time).
  write_file(dir / "a.txt", "xyz");
  // The write moved the time to now. Putting it back makes both the size, 3, and the time match
  // the row again, so the old digest comes back for the new bytes.
  set_mtime(dir / "a.txt", 1'000'000);
  EXPECT_EQ(index.current("a.txt")->digest, kAbcPieces);

  // Another time: hashed again.
  set_mtime(dir / "a.txt", 2'000'000);
  const auto again = index.current("a.txt");
  ASSERT_TRUE(again);
  EXPECT_NE(again->digest, kAbcPieces);
  // Hashing again renews the digest in the row but keeps when the file was first seen.
  EXPECT_EQ(again->first_seen_ms, first->first_seen_ms);

  fs::remove(dir / "a.txt");
  EXPECT_FALSE(index.current("a.txt"));
  EXPECT_FALSE(index.current("never.txt"));
}

TEST(FolderIndex, ReopeningNoticesHandChanges) {
  testing::TempDir dir;
  for (const char* n : {"kept", "edited", "deleted"}) write_file(dir / n, n);
  {
    FolderIndex index;
    ASSERT_TRUE(open_index(index, dir.path()).ok);
    // Every file gets a digest here, so an empty one after reopening means that open() cleared it,
    // not that it was never worked out. The scope then ends without a commit(), and the digest of
    // "kept" must still be there later.
    for (const char* n : {"kept", "edited", "deleted"}) ASSERT_TRUE(index.current(n));
  }
  // Grows from 6 to 22 bytes, so the change shows by size even if both writes fell on the same
  // clock tick.
  write_file(dir / "edited", "edited by hand, longer");
  fs::remove(dir / "deleted");
  write_file(dir / "added", "added by hand");

  FolderIndex index;
  const Opened o = open_index(index, dir.path());
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.notes.empty());
  EXPECT_EQ(names(index), (std::vector<std::string>{"added", "edited", "kept"}));
  EXPECT_FALSE(index.find("kept")->digest.empty());
  EXPECT_TRUE(index.find("edited")->digest.empty()) << "to be hashed again when needed";
  EXPECT_EQ(index.find("edited")->size, 22u);
  EXPECT_TRUE(index.find("added")->digest.empty());
}

TEST(FolderIndex, PutKeepsFirstSeenAndRemoveForgets) {
  testing::TempDir dir;
  FolderIndex index;
  ASSERT_TRUE(open_index(index, dir.path()).ok);
  // In order: name, size, time, digest, complete, first seen, last seen, declared size, known from
  // start. No such file exists on disk: put() and find() work on rows alone.
  FolderEntry e{"x/y.bin", 10, 5, kAbc, false, 100, 100, 40, 7};
  ASSERT_TRUE(index.put(e));
  EXPECT_EQ(index.find("x/y.bin"), e);
  e.size = 20;
  e.complete = true;
  e.first_seen_ms = 300;
  e.last_seen_ms = 300;
  e.declared_size = 20;
  e.known_from_start = 20;
  ASSERT_TRUE(index.put(e));
  const auto row = index.find("x/y.bin");
  ASSERT_TRUE(row);
  // The second put() offered 300 for both seen times. The row keeps 100 as first seen, takes 300
  // as last seen, and takes the other changed fields as given.
  EXPECT_EQ(*row, (FolderEntry{"x/y.bin", 20, 5, kAbc, true, 100, 300, 20, 20}));
  ASSERT_TRUE(index.remove("x/y.bin"));
  EXPECT_FALSE(index.find("x/y.bin"));
}

// The index names files below its folder only: rows that lead out of it
// (a crafted or damaged index) are dropped when it is opened, and the files
// they point at are never looked at, let alone hashed.
TEST(FolderIndex, RowsLeadingOutOfTheFolderAreDroppedAndNeverFollowed) {
  testing::TempDir dir;
  const fs::path out = dir / "out";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(out / "sub");
  fs::create_directories(elsewhere);
  write_file(elsewhere / "x", "abc");
  write_file(out / "sub" / "kept.txt", "abc");
  fs::create_directory_symlink(elsewhere, out / "planted");
  fs::create_directories(out / "real");
  fs::create_directory_symlink(elsewhere, out / "real" / "deeper");
  const std::string outside_abs = (elsewhere / "x").string();
  // Ways out of the folder: a parent step, an absolute path, a link used as a folder, such a link
  // below a real folder, and a parent step hidden behind a real one. The last two stay inside but
  // spell sub/kept.txt differently, which would give one file several rows.
  const std::vector<std::string> bad = {
      "../elsewhere/x",        outside_abs,      "planted/x",    "real/deeper/x",
      "sub/../../elsewhere/x", "./sub/kept.txt", "sub//kept.txt"};
  {
    FolderIndex index;
    ASSERT_TRUE(open_index(index, out).ok);
    struct stat st;
    ASSERT_EQ(::stat((elsewhere / "x").c_str(), &st), 0);
    // The rows carry the true size, time and digest of the file outside. A lookup that followed
    // planted/x would find a perfect match and return it, so only a check of the path itself can
    // make current() give nothing.
    const int64_t mtime =
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    for (const std::string& name : bad) {
      // put() takes any name as it comes; the refusal lies in current() and in the next open().
      ASSERT_TRUE(index.put(FolderEntry{name, 3, mtime, kAbcPieces, true, 1, 1, 3, 3}));
    }
    // Even before the index is opened again, a lookup never leaves the folder.
    for (const std::string& name : bad) EXPECT_FALSE(index.current(name)) << name;
  }

  FolderIndex index;
  ASSERT_TRUE(open_index(index, out).ok);
  EXPECT_EQ(names(index), std::vector<std::string>{"sub/kept.txt"});
  for (const std::string& name : bad) EXPECT_FALSE(index.current(name)) << name;
  const auto rows = read_folder_index(out);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().name, "sub/kept.txt");
  EXPECT_EQ(read_file(elsewhere / "x"), "abc");
}

// Whatever lies where the index should be, the run gets an index that
// agrees with the folder, and a note says it was rebuilt.
TEST(FolderIndex, ABadIndexFileIsRebuiltFromTheFolder) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below can capture nothing and must work from the
    // path alone.
    void (*make)(const fs::path& file);
    const char* reason;  // part of the note
  };
  const Case cases[] = {
      {"garbage bytes",
       [](const fs::path& f) {
         write_file(f, std::string(8192, '\x5a') + "not a database at all");
       },
       "file is not a database"},
      {"zero length", [](const fs::path& f) { write_file(f, ""); }, "the index file is empty"},
      {"a foreign SQLite file",
       [](const fs::path& f) {
         // A sound database that even has a table called files, but with other columns: finding
         // that table must not be enough to accept it.
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(
             sqlite3_exec(db, "CREATE TABLE files(name TEXT); INSERT INTO files VALUES('ghost');",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
         sqlite3_close(db);
       },
       "not this folder's index"},
      {"an index cut in the middle",
       [](const fs::path& f) {
         {
           FolderIndex index;
           // Two steps up from .zarvin/index.sqlite is the folder being indexed.
           ASSERT_TRUE(index.open(f.parent_path().parent_path(), [](std::string_view) {}));
           for (int i = 0; i < 2000; ++i) {
             index.put(FolderEntry{"ghost-" + std::to_string(i), 1, 1, kAbc, true, 1, 1});
           }
         }
         const std::string whole = read_file(f);
         // More than 8192 bytes leaves a half longer than 4096, so the loop below has bytes to
         // damage.
         ASSERT_GT(whole.size(), 8192u);
         std::string cut = whole.substr(0, whole.size() / 2);
         // The first 4096 bytes stay as they were, SQLite's header among them, so the file still
         // starts like a database and the damage lies further in.
         for (size_t i = 4096; i < cut.size(); i += 97) cut[i] = static_cast<char>(cut[i] ^ 0x55);
         write_file(f, cut);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    write_file(dir / "a.txt", "abc");
    fs::create_directories(dir / ".zarvin");
    const fs::path file = dir / ".zarvin" / "index.sqlite";
    c.make(file);

    FolderIndex index;
    const Opened o = open_index(index, dir.path());
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(names(index), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(index.current("a.txt")->digest, kAbcPieces);
    ASSERT_EQ(o.notes.size(), 1u);
    EXPECT_TRUE(o.notes[0].starts_with("{\"type\":\"folderIndexRebuilt\",\"reason\":\""))
        << o.notes[0];
    EXPECT_NE(o.notes[0].find(c.reason), std::string::npos) << o.notes[0];
    // And it stays good: the next open notes nothing.
    index.commit();
    FolderIndex next;
    const Opened again = open_index(next, dir.path());
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(again.notes.empty());
  }
}

TEST(FolderIndex, AnIndexAnotherRunWritesIsLeftAloneNotRebuilt) {
  testing::TempDir dir;
  write_file(dir / "a.txt", "abc");
  FolderIndex writer;
  ASSERT_TRUE(open_index(writer, dir.path()).ok);
  ASSERT_TRUE(writer.put(FolderEntry{"b.txt", 1, 1, kAbc, true, 1, 1}));  // holds the write lock

  FolderIndex other;
  // A locked index must not be taken for a damaged one: rebuilding it would throw away the row the
  // writer has yet to commit.
  const Opened o = open_index(other, dir.path());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.notes, std::vector<std::string>{"{\"type\":\"folderIndexBusy\"}"});

  // The writer's index is whole and its rows are kept.
  ASSERT_TRUE(writer.commit());
  // The writer still finds b.txt because find() does not look at the disk. The open that follows
  // does compare with the folder, and drops it.
  EXPECT_TRUE(writer.find("b.txt").has_value());
  FolderIndex later;
  const Opened again = open_index(later, dir.path());
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.notes.empty());
  EXPECT_EQ(names(later), std::vector<std::string>{"a.txt"});  // b.txt is not on disk
}

// The window reads the index of a chosen folder: it never makes one, never
// mends one, and sees what a run has committed while it still writes.
TEST(FolderIndex, ReadingWritesNothing) {
  testing::TempDir dir;
  write_file(dir / "a.txt", "abc");
  EXPECT_FALSE(read_folder_index(dir.path()));
  EXPECT_FALSE(fs::exists(dir / ".zarvin"));

  {
    FolderIndex writer;
    ASSERT_TRUE(open_index(writer, dir.path()).ok);
    ASSERT_TRUE(writer.put(FolderEntry{"late.bin", 7, 1, kAbc, false, 1, 2}));
    ASSERT_TRUE(writer.commit());
    // Read while the writer is still open. late.bin has no file on disk and is listed all the
    // same, so this reader gives the committed rows without checking them against the folder.
    const auto rows = read_folder_index(dir.path());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].name, "a.txt");
    EXPECT_EQ((*rows)[1], (FolderEntry{"late.bin", 7, 1, kAbc, false, 1, 2}));
  }

  const fs::path file = dir / ".zarvin" / "index.sqlite";
  const std::pair<const char*, std::string> bad[] = {
      {"garbage", std::string(8192, '\x5a')},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : bad) {
    write_file(file, bytes);
    EXPECT_FALSE(read_folder_index(dir.path())) << what;
    // Comparing the bytes shows that a refused file was neither mended nor replaced.
    EXPECT_EQ(read_file(file), bytes) << what << ": left for the next update run to rebuild";
  }
  fs::remove(file);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE files(name TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(read_folder_index(dir.path())) << "a foreign database";
}

TEST(FolderIndex, AFolderThatCannotHoldTheIndexIsNoFailure) {
  testing::TempDir dir;
  // A regular file holds the name, so the index's folder cannot be made. Calls on the index that
  // did not open must still answer, with nothing found and nothing stored.
  write_file(dir / ".zarvin", "a file where the folder would be");
  FolderIndex index;
  const Opened o = open_index(index, dir.path());
  EXPECT_FALSE(o.ok);
  EXPECT_FALSE(index.is_open());
  EXPECT_FALSE(index.find("anything"));
  EXPECT_FALSE(index.put(FolderEntry{"a", 1, 1, "", true, 1, 1}));
}

}  // namespace
}  // namespace zarvin
