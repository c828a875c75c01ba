// Update mode over whole runs into one folder: the same recording twice,
// new and changed files, a file completed by a later recording, hand
// changes between runs and a damaged index.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/output_folder_lock.h"
#include "extractor/folder_index.h"
#include "extractor/sha256.h"
#include "support/file_helpers.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::PacketWriter;
using testing::TempDir;

// Each recording built here carries its records on this one PID, which fits the 13 bits a packet
// header has for it (at most 8191).
constexpr uint16_t kPid = 6530;

// One entry of a recording. The order in the list is the order in the stream, and listing an entry
// twice makes a carousel repeat.
struct Record {
  std::string name;
  Bytes body;
};

// A recording of `records` in order; the stream ends `cut` bytes before the
// end of the last one.
fs::path make_recording(const fs::path& path, const std::vector<Record>& records, size_t cut = 0) {
  PacketWriter w;
  for (size_t i = 0; i < records.size(); ++i) {
    Bytes bytes = testing::record_bytes(records[i].name, records[i].body);
    // Only the last record loses its tail, so those before it stay whole. The trimmed bytes come
    // off the end of the body: 70,000 bytes with a cut of 1,000 leave 69,000. `cut` must not
    // exceed the record's length, or the unsigned subtraction wraps to a huge size.
    if (i + 1 == records.size()) bytes.resize(bytes.size() - cut);
    w.data(kPid, bytes);
  }
  testing::write_bytes(path, w.bytes());
  return path;
}

// Runs with the rebuild off and update mode on, so what these tests see comes from update mode
// alone. `notes`, if given, collects the notes of the run.
EventList run_update(const fs::path& recording, const fs::path& out,
                     std::vector<std::string>* notes = nullptr) {
  return testing::run_engine_events({recording}, out, nullptr, {}, BatchLimits{}, false, true,
                                    notes);
}

// Relies on Finished being the last event of a run; std::get throws if another kind stands there.
// The reference points into `events`, so the list must outlive it.
const event::Finished& finished(const EventList& events) {
  return std::get<event::Finished>(events.back());
}

// The output files, without the folder's own bookkeeping and report.
std::vector<std::string> outputs(const fs::path& out) {
  std::vector<std::string> files;
  for (const std::string& f : testing::list_files(out)) {
    if (!f.starts_with(".zarvin") && f != "zarvin-extraction-report.json") files.push_back(f);
  }
  return files;
}

std::string sha_of(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  std::string digest = piece_digest_of_file(fd).value_or("");
  ::close(fd);
  return digest;
}

// What shows that a file was left alone: writing it in place moves the modification time, and
// putting a new file in its place changes the inode. Comparing bytes alone would miss a rewrite
// with equal content.
struct Identity {
  ino_t inode;
  int64_t mtime_ns;
  bool operator==(const Identity&) const = default;
};
std::map<std::string, Identity> identities(const fs::path& out) {
  std::map<std::string, Identity> ids;
  for (const std::string& f : outputs(out)) {
    struct stat st;
    ::stat((out / f).c_str(), &st);
    // Seconds are widened to 64 bits before scaling, then the nanoseconds are added: 2 s and 5 ns
    // give 2,000,000,005. The index's mtime_ns is checked against the same sum.
    ids[f] = {st.st_ino,
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return ids;
}

// The index as stored, read past FolderIndex (whose opening would set it
// right): every output file has a row with its size and time, no row is left
// over, and a hash that is there is the file's.
::testing::AssertionResult index_agrees(const fs::path& out) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((out / ".zarvin/index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return ::testing::AssertionFailure() << "no index";
  }
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT name,size,mtime_ns,digest FROM files ORDER BY name", -1, &s,
                     nullptr);
  std::vector<std::string> rows;
  std::string problems;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const std::string sha = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    rows.push_back(name);
    struct stat st;
    if (::lstat((out / name).c_str(), &st) != 0) {
      problems += name + ": no file; ";
      continue;
    }
    if (static_cast<uint64_t>(sqlite3_column_int64(s, 1)) != static_cast<uint64_t>(st.st_size) ||
        sqlite3_column_int64(s, 2) !=
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) {
      problems += name + ": size or time differ; ";
    }
    if (!sha.empty() && sha != sha_of(out / name)) problems += name + ": another hash; ";
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  std::sort(rows.begin(), rows.end());
  if (rows != outputs(out)) problems += "rows are not the files; ";
  if (!problems.empty()) return ::testing::AssertionFailure() << problems;
  return ::testing::AssertionSuccess();
}

// Names stay in the order of the events, which follows the stream and not the alphabet; expected
// lists must be written that way.
std::vector<std::string> names_of_already(const EventList& events) {
  std::vector<std::string> names;
  for (const auto& e : testing::events_of<event::AlreadyInFolder>(events)) names.push_back(e.name);
  return names;
}

// A completed file is not always a written one: a carousel repeat, or a damaged copy that lost to
// the file in the folder, is listed here too.
std::vector<std::string> completed_names(const EventList& events) {
  std::vector<std::string> names;
  for (const auto& e : testing::events_of<event::FileCompleted>(events)) names.push_back(e.name);
  return names;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder. The
// three bodies differ in size and in pattern, so a mix-up between them shows.
class UpdateMode : public ::testing::Test {
 protected:
  Bytes doc = testing::pattern_bytes(3000, 1);
  Bytes video = testing::pattern_bytes(70000, 2);
  Bytes notes = testing::pattern_bytes(500, 3);
  TempDir dir{"zarvin-update"};
  // Built from `dir`, so it has to be declared after it.
  fs::path out = dir / "out";
};

// Four runs share one folder, and each expectation builds on what the runs before it left there.
TEST_F(UpdateMode, TheSameRecordingTwiceWritesNothingTheSecondTime) {
  // The carousel sends doc.pdf twice.
  const fs::path a = make_recording(
      dir / "a.ts",
      {{"doc.pdf", doc}, {"video.mp4", video}, {"sub/notes.txt", notes}, {"doc.pdf", doc}});
  const EventList first = run_update(a, out);
  ASSERT_EQ(outputs(out), (std::vector<std::string>{"doc.pdf", "sub/notes.txt", "video.mp4"}));
  EXPECT_EQ(finished(first).counters.alreadyInFolder, 0u);
  EXPECT_TRUE(index_agrees(out));
  const auto before = identities(out);

  const EventList second = run_update(a, out);
  // Each name comes once although doc.pdf is in the recording twice. The four records divide into
  // three found in the folder and one skipped repeat, which the counters below confirm.
  ASSERT_EQ(names_of_already(second),
            (std::vector<std::string>{"doc.pdf", "video.mp4", "sub/notes.txt"}));
  EXPECT_EQ(testing::events_of<event::AlreadyInFolder>(second).front(),
            (event::AlreadyInFolder{"doc.pdf", 3000}));
  // Only the carousel's repeat of doc.pdf, kept as in any run.
  EXPECT_EQ(completed_names(second), std::vector<std::string>{"doc.pdf"});
  EXPECT_EQ(finished(second).counters.alreadyInFolder, 3u);
  EXPECT_EQ(finished(second).counters.skipped_repeats, 1u);
  EXPECT_TRUE(finished(second).files.empty());
  EXPECT_EQ(identities(out), before) << "no file was written again";
  EXPECT_TRUE(index_agrees(out));

  // A third recording: doc.pdf as before, video.mp4 with other bytes of the
  // same size, notes.txt of another size, and a new file.
  const Bytes video2 = testing::pattern_bytes(70000, 20);
  const Bytes notes2 = testing::pattern_bytes(700, 30);
  const Bytes fresh = testing::pattern_bytes(1234, 4);
  const fs::path c = make_recording(
      dir / "c.ts",
      {{"doc.pdf", doc}, {"video.mp4", video2}, {"sub/notes.txt", notes2}, {"new.txt", fresh}});
  const EventList third = run_update(c, out);
  EXPECT_EQ(names_of_already(third), std::vector<std::string>{"doc.pdf"});
  // A different body under a taken name gets a number before its extension and stays in its
  // subfolder. The equal size of video2 shows that size alone does not decide a match.
  EXPECT_EQ(completed_names(third),
            (std::vector<std::string>{"video_2.mp4", "sub/notes_2.txt", "new.txt"}));
  EXPECT_EQ(outputs(out),
            (std::vector<std::string>{"doc.pdf", "new.txt", "sub/notes.txt", "sub/notes_2.txt",
                                      "video.mp4", "video_2.mp4"}));
  EXPECT_EQ(testing::read_bytes(out / "video.mp4"), video);
  EXPECT_EQ(testing::read_bytes(out / "video_2.mp4"), video2);
  EXPECT_EQ(testing::read_bytes(out / "sub/notes.txt"), notes);
  EXPECT_EQ(testing::read_bytes(out / "sub/notes_2.txt"), notes2);
  EXPECT_EQ(testing::read_bytes(out / "new.txt"), fresh);
  EXPECT_TRUE(index_agrees(out));

  // And once more: every version is now in the folder.
  const EventList fourth = run_update(c, out);
  // A record is matched against the numbered versions too: the one named video.mp4 is reported as
  // video_2.mp4, the file that holds its bytes. Without that, each further run would add another
  // copy.
  EXPECT_EQ(names_of_already(fourth),
            (std::vector<std::string>{"doc.pdf", "video_2.mp4", "sub/notes_2.txt", "new.txt"}));
  EXPECT_TRUE(completed_names(fourth).empty());
}

TEST_F(UpdateMode, AWholeCopyCompletesWhatAnEarlierRunLeftCut) {
  const fs::path cut =
      make_recording(dir / "cut.ts", {{"doc.pdf", doc}, {"video.mp4", video}}, 1000);
  run_update(cut, out);
  const Bytes left = testing::read_bytes(out / "video.mp4");
  // The cut reaches only video.mp4, the last record: 70,000 - 1,000 = 69,000 bytes remain. The
  // steps below depend on this starting length.
  ASSERT_EQ(left.size(), video.size() - 1000);
  EXPECT_TRUE(index_agrees(out));

  // A shorter damaged copy does not replace it.
  const fs::path shorter = make_recording(dir / "shorter.ts", {{"video.mp4", video}}, 5000);
  const EventList second = run_update(shorter, out);
  // The event describes the file that stays, 69,000 of 70,000 bytes and still truncated, not the
  // 65,000 bytes the new copy brought.
  EXPECT_EQ(testing::events_of<event::FileCompleted>(second),
            (std::vector<event::FileCompleted>{{"video.mp4", left.size(), video.size(), true}}));
  EXPECT_EQ(testing::read_bytes(out / "video.mp4"), left);

  // A whole one does, in place.
  const fs::path whole = make_recording(dir / "whole.ts", {{"video.mp4", video}});
  const EventList third = run_update(whole, out);
  // Promoted carries the old and the new length, 69,000 and 70,000, and comes along with the usual
  // FileCompleted. The name stays video.mp4, with no numbered file beside it.
  EXPECT_EQ(testing::events_of<event::Promoted>(third),
            (std::vector<event::Promoted>{{"video.mp4", left.size(), video.size(), false}}));
  EXPECT_EQ(testing::events_of<event::FileCompleted>(third),
            (std::vector<event::FileCompleted>{{"video.mp4", video.size(), video.size(), false}}));
  EXPECT_EQ(testing::read_bytes(out / "video.mp4"), video);
  EXPECT_EQ(outputs(out), (std::vector<std::string>{"doc.pdf", "video.mp4"}));
  EXPECT_TRUE(index_agrees(out));

  // From then on it is in the folder, whole; a damaged copy leaves it be.
  EXPECT_EQ(names_of_already(run_update(whole, out)), std::vector<std::string>{"video.mp4"});
  run_update(shorter, out);
  EXPECT_EQ(testing::read_bytes(out / "video.mp4"), video);
  EXPECT_EQ(outputs(out), (std::vector<std::string>{"doc.pdf", "video.mp4"}));
}

TEST_F(UpdateMode, DamagedCopiesOfALaterRecordingCompleteACutFileWithWhatItKnew) {
  // Like run_update, but with the rebuild as a choice and the folder as a parameter; update mode
  // stays on.
  const auto run = [&](const fs::path& recording, bool rebuild, const fs::path& folder) {
    return testing::run_engine_events({recording}, folder, nullptr, {}, BatchLimits{}, rebuild,
                                      true);
  };
  // Monday: the recording ends 30,000 bytes before the end of the file.
  const fs::path cut = make_recording(dir / "cut.ts", {{"video.mp4", video}}, 30000);
  // Tuesday: the whole record, but a packet near its start is lost. Alone,
  // neither copy is whole; what Monday's copy holds before its cut covers
  // Tuesday's loss and places the rest.
  PacketWriter w;
  w.data(kPid, testing::record_bytes("video.mp4", video));
  Bytes packets = w.bytes();
  const size_t lost_packet = 60;  // about 11,000 bytes into the body
  // Takes out one whole 188-byte packet, bytes 11,280 to 11,467 of the stream, so the packets
  // after it stay aligned. The loss must lie inside the 40,000 body bytes that Monday's copy kept,
  // or nothing could fill it.
  packets.erase(packets.begin() + lost_packet * 188, packets.begin() + (lost_packet + 1) * 188);
  const fs::path damaged = dir / "damaged.ts";
  testing::write_bytes(damaged, packets);

  for (const bool rebuild : {true, false}) {
    SCOPED_TRACE(rebuild ? "with the rebuild" : "keeping the best single copy");
    // Each mode gets its own folder, since a file completed in the first pass would spoil the
    // second.
    const fs::path folder = dir / (rebuild ? "with" : "without");
    run(cut, rebuild, folder);
    ASSERT_EQ(testing::read_bytes(folder / "video.mp4").size(), video.size() - 30000);
    const EventList tuesday = run(damaged, rebuild, folder);
    const auto completed = testing::events_of<event::FileCompleted>(tuesday);
    ASSERT_EQ(completed.size(), 1u);
    if (rebuild) {
      EXPECT_FALSE(completed[0].truncated);
      // Two sources: the cut file already in the folder and the damaged copy from this recording.
      EXPECT_EQ(completed[0].rebuilt_from.value, 2u);
      EXPECT_EQ(
          testing::events_of<event::Promoted>(tuesday),
          (std::vector<event::Promoted>{{"video.mp4", video.size() - 30000, video.size(), false}}));
      EXPECT_EQ(testing::read_bytes(folder / "video.mp4"), video);
    } else {
      // The longer damaged copy replaces the shorter one, still cut.
      EXPECT_TRUE(completed[0].truncated);
      EXPECT_NE(testing::read_bytes(folder / "video.mp4"), video);
    }
    EXPECT_EQ(outputs(folder), std::vector<std::string>{"video.mp4"});
    EXPECT_TRUE(index_agrees(folder));
  }

  // Only the file the index describes gives its bytes: one changed by hand
  // since (here: its start) gives none; it is the hand's file now, which a
  // damaged copy never replaces.
  const fs::path edited = dir / "edited";
  run(cut, true, edited);
  Bytes left = testing::read_bytes(edited / "video.mp4");
  // Flipping all the bits of one byte is sure to change it, while the length stays at 40,000.
  left[100] ^= 0xFF;
  testing::write_bytes(edited / "video.mp4", left);
  const EventList after_edit = run(damaged, true, edited);
  EXPECT_TRUE(testing::events_of<event::Promoted>(after_edit).empty());
  EXPECT_EQ(testing::read_bytes(edited / "video.mp4"), left);
  // The damaged copy is not kept under a numbered name either.
  EXPECT_EQ(outputs(edited), std::vector<std::string>{"video.mp4"});
}

// Covers a file deleted, one edited and one added by hand between two runs of the same recording.
TEST_F(UpdateMode, HandChangesBetweenRuns) {
  const fs::path a =
      make_recording(dir / "a.ts", {{"doc.pdf", doc}, {"notes.txt", notes}, {"video.mp4", video}});
  run_update(a, out);
  fs::remove(out / "doc.pdf");
  std::string edited(notes.size(), 'e');  // same size, other bytes
  testing::write_file(out / "notes.txt", edited);
  testing::write_file(out / "mine.txt", "put here by hand");

  const EventList second = run_update(a, out);
  EXPECT_EQ(names_of_already(second), std::vector<std::string>{"video.mp4"});
  // doc.pdf gets its old name back because that name is free again. The edited notes.txt no longer
  // matches its record and holds the name, so the recorded body goes to notes_2.txt.
  EXPECT_EQ(completed_names(second), (std::vector<std::string>{"doc.pdf", "notes_2.txt"}));
  EXPECT_EQ(testing::read_bytes(out / "doc.pdf"), doc) << "a file deleted by hand comes back";
  EXPECT_EQ(testing::read_file(out / "notes.txt"), edited)
      << "a file edited by hand is not overwritten";
  EXPECT_EQ(testing::read_bytes(out / "notes_2.txt"), notes);
  EXPECT_EQ(testing::read_file(out / "mine.txt"), "put here by hand");
  // This also requires rows for mine.txt and for notes.txt as edited, so the index must have taken
  // in the changes made by hand.
  EXPECT_TRUE(index_agrees(out));
}

// The index's digest of a file is memory; a comparison with its bytes is
// evidence. Where they disagree the bytes win: the record is another
// version and the file the folder holds is kept as it is.
TEST_F(UpdateMode, AFileWhoseBytesDifferIsAnotherVersionWhateverTheIndexRemembers) {
  const Bytes other = testing::pattern_bytes(doc.size(), 9);
  struct Case {
    const char* what;
    // Changes the folder after the first run; returns what doc.bin holds then.
    Bytes (*change)(const fs::path& out, const Bytes& doc, const Bytes& other);
  };
  const Case cases[] = {
      {"restored from a backup with the old time",
       [](const fs::path& out, const Bytes&, const Bytes& other) {
         struct stat st;
         ::stat((out / "doc.bin").c_str(), &st);
         testing::write_bytes(out / "doc.bin", other);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (out / "doc.bin").c_str(), times, 0);
         return other;
       }},
      {"an index row whose digest is not the file's",
       [](const fs::path& out, const Bytes& doc, const Bytes& other) {
         // The folder holds `other` under the name; its row, whole and of its
         // size and time, claims the digest of `doc`.
         struct stat st;
         testing::write_bytes(out / "doc.bin", other);
         ::stat((out / "doc.bin").c_str(), &st);
         sqlite3* db = nullptr;
         sqlite3_open((out / ".zarvin/index.sqlite").c_str(), &db);
         PieceDigest d;
         d.add_pieces(doc);
         const std::string sql =
             "UPDATE files SET size=" + std::to_string(st.st_size) + ",mtime_ns=" +
             std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                            st.st_mtim.tv_nsec) +
             ",complete=1,digest='" + d.hex_digest() + "' WHERE name='doc.bin'";
         sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return other;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir here{"zarvin-update"};
    const fs::path folder = here / "out";
    const fs::path a = make_recording(here / "a.ts", {{"doc.bin", doc}, {"notes.txt", notes}});
    run_update(a, folder);
    const Bytes held = c.change(folder, doc, other);

    const EventList second = run_update(a, folder);
    EXPECT_EQ(names_of_already(second), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(completed_names(second), std::vector<std::string>{"doc_2.bin"});
    EXPECT_EQ(testing::read_bytes(folder / "doc.bin"), held) << "the file in the folder is kept";
    EXPECT_EQ(testing::read_bytes(folder / "doc_2.bin"), doc) << "the broadcast bytes are kept";
    EXPECT_TRUE(index_agrees(folder));

    // From then on both versions are known for what they hold.
    const EventList third = run_update(a, folder);
    EXPECT_EQ(names_of_already(third), (std::vector<std::string>{"doc_2.bin", "notes.txt"}));
    EXPECT_TRUE(completed_names(third).empty());
    EXPECT_EQ(outputs(folder), (std::vector<std::string>{"doc.bin", "doc_2.bin", "notes.txt"}));
  }
}

// A folder that default-mode runs filled knows its cut files from their
// reports: the first update-mode run takes them as cut, not whole, and a
// whole copy completes them in place, as in a folder always updated.
TEST_F(UpdateMode, ACutFileAReportNamesIsCompletedInPlaceByTheFirstUpdate) {
  const Bytes c11 = testing::pattern_bytes(40000, 11);
  struct Case {
    const char* what;
    const char* report;   // where the report that names the file cut is kept
    int64_t size_change;  // of the size the report gives, from the file's
    bool completed;
  };
  const Case cases[] = {
      {"the latest report", "zarvin-extraction-report.json", 0, true},
      {"a report of the history", ".zarvin/reports/20260101T000000Z-1.json", 0, true},
      {"a report of another size: changed since", "zarvin-extraction-report.json", 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir here{"zarvin-update"};
    const fs::path folder = here / "out";
    const fs::path cut = make_recording(here / "cut.ts", {{"c11.bin", c11}}, 1000);
    const EventList first = testing::run_engine_events({cut}, folder);
    ASSERT_EQ(finished(first).files,
              (std::vector<ExtractedFile>{{"c11.bin", c11.size() - 1000, true}}));
    const std::string row =
        R"({"name":"c11.bin","declared_size":40000,"final_size":)" +
        std::to_string(static_cast<int64_t>(c11.size()) - 1000 + c.size_change) +
        R"(,"truncated":true,"missing_bytes":1000})";
    fs::create_directories((folder / c.report).parent_path());
    testing::write_file(folder / c.report, R"({"files":[)" + row + "]}");

    const fs::path whole = make_recording(here / "whole.ts", {{"c11.bin", c11}});
    const EventList second = run_update(whole, folder);
    if (c.completed) {
      EXPECT_EQ(testing::events_of<event::Promoted>(second),
                (std::vector<event::Promoted>{{"c11.bin", c11.size() - 1000, c11.size(), false}}));
      EXPECT_EQ(outputs(folder), std::vector<std::string>{"c11.bin"});
      EXPECT_EQ(testing::read_bytes(folder / "c11.bin"), c11);
      const auto rows = read_folder_index(folder);
      ASSERT_TRUE(rows);
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_TRUE(rows->front().complete);
      EXPECT_EQ(names_of_already(run_update(whole, folder)), std::vector<std::string>{"c11.bin"});
    } else {
      // The file is not the one the report saw: it is kept, the copy is
      // another version.
      EXPECT_EQ(completed_names(second), std::vector<std::string>{"c11_2.bin"});
      EXPECT_EQ(testing::read_bytes(folder / "c11.bin").size(), c11.size() - 1000);
      EXPECT_EQ(testing::read_bytes(folder / "c11_2.bin"), c11);
    }
    EXPECT_TRUE(index_agrees(folder));
  }
}

// Whatever a hand does to the folder between two update-mode runs, no
// broadcast byte is lost (each record's bytes are in the folder, under its
// name or a numbered version of it) and nothing the hand made is
// overwritten; a run after that writes nothing more.
TEST_F(UpdateMode, HandChangesBetweenRunsLoseNoBroadcastByteAndOverwriteNoHandsWork) {
  const Bytes fresh = testing::pattern_bytes(900, 5);
  const std::vector<Record> records = {
      {"doc.pdf", doc}, {"notes.txt", notes}, {"video.mp4", video}, {"new.txt", fresh}};
  // What the hand left: a name and what is there (a file's bytes, or for a
  // folder or a link, what is in it or where it points).
  struct Left {
    std::string name;
    std::string what;
  };
  struct Case {
    const char* change;
    // Changes the folder the first run filled; returns what must stay.
    std::vector<Left> (*apply)(const fs::path& out, const fs::path& elsewhere);
  };
  const auto time_of = [](const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  };
  static decltype(time_of) keep_time = time_of;
  const Case cases[] = {
      {"deleted",
       [](const fs::path& out, const fs::path&) {
         fs::remove(out / "doc.pdf");
         return std::vector<Left>{};
       }},
      {"edited, the time kept",
       [](const fs::path& out, const fs::path&) {
         const struct timespec old = keep_time(out / "doc.pdf");
         const std::string mine(3000, 'e');
         testing::write_file(out / "doc.pdf", mine);
         const struct timespec times[2] = {old, old};
         ::utimensat(AT_FDCWD, (out / "doc.pdf").c_str(), times, 0);
         return std::vector<Left>{{"doc.pdf", mine}};
       }},
      {"edited, the time changed",
       [](const fs::path& out, const fs::path&) {
         const std::string mine(3000, 'f');
         testing::write_file(out / "doc.pdf", mine);
         const struct timespec times[2] = {{12345, 0}, {12345, 0}};
         ::utimensat(AT_FDCWD, (out / "doc.pdf").c_str(), times, 0);
         return std::vector<Left>{{"doc.pdf", mine}};
       }},
      {"truncated",
       [](const fs::path& out, const fs::path&) {
         fs::resize_file(out / "video.mp4", 20000);
         return std::vector<Left>{{"video.mp4", testing::read_file(out / "video.mp4")}};
       }},
      {"replaced by a folder",
       [](const fs::path& out, const fs::path&) {
         fs::remove(out / "doc.pdf");
         fs::create_directory(out / "doc.pdf");
         testing::write_file(out / "doc.pdf" / "inside.txt", "kept inside");
         return std::vector<Left>{{"doc.pdf/inside.txt", "kept inside"}};
       }},
      {"replaced by a link",
       [](const fs::path& out, const fs::path& elsewhere) {
         testing::write_file(elsewhere / "target.pdf", "not the folder's");
         fs::remove(out / "doc.pdf");
         fs::create_symlink(elsewhere / "target.pdf", out / "doc.pdf");
         return std::vector<Left>{{"link doc.pdf", (elsewhere / "target.pdf").string()},
                                  {"elsewhere target.pdf", "not the folder's"}};
       }},
      {"renamed",
       [](const fs::path& out, const fs::path&) {
         fs::rename(out / "notes.txt", out / "my notes.txt");
         return std::vector<Left>{{"my notes.txt", testing::read_file(out / "my notes.txt")}};
       }},
      {"a new file by hand under a broadcast file's name",
       [](const fs::path& out, const fs::path&) {
         testing::write_file(out / "new.txt", "my own new.txt");
         return std::vector<Left>{{"new.txt", "my own new.txt"}};
       }},
  };
  const auto holds_broadcast = [](const fs::path& out, const Record& r) {
    const fs::path name(r.name);
    const std::string stem = name.stem().string();
    const std::string ext = name.extension().string();
    for (const std::string& f : outputs(out)) {
      const bool its_name = f == r.name || (f.starts_with(stem + "_") && f.ends_with(ext));
      struct stat st;
      if (its_name && ::lstat((out / f).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          testing::read_bytes(out / f) == r.body) {
        return true;
      }
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir here{"zarvin-update"};
    TempDir elsewhere{"zarvin-elsewhere"};
    const fs::path folder = here / "out";
    const fs::path first = make_recording(here / "first.ts", {records[0], records[1], records[2]});
    run_update(first, folder);
    const std::vector<Left> left = c.apply(folder, elsewhere.path());
    const fs::path all = make_recording(here / "all.ts", records);
    const EventList second = run_update(all, folder);
    ASSERT_TRUE(std::holds_alternative<event::Finished>(second.back()));
    for (const Record& r : records) EXPECT_TRUE(holds_broadcast(folder, r)) << r.name;
    for (const Left& l : left) {
      if (l.name.starts_with("link ")) {
        EXPECT_EQ(fs::read_symlink(folder / l.name.substr(5)).string(), l.what);
      } else if (l.name.starts_with("elsewhere ")) {
        EXPECT_EQ(testing::read_file(elsewhere / l.name.substr(10)), l.what);
      } else {
        EXPECT_EQ(testing::read_file(folder / l.name), l.what) << l.name;
      }
    }
    EXPECT_TRUE(testing::events_of<event::FileCompleted>(run_update(all, folder)).empty())
        << "a run after that writes nothing";
  }
}

TEST_F(UpdateMode, ADamagedIndexIsRebuiltWithANoteAndTheRunGoesOn) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*damage)(const fs::path& file);
  };
  const Case cases[] = {
      {"garbage bytes",
       [](const fs::path& f) { testing::write_file(f, std::string(5000, '\x17')); }},
      {"zero length", [](const fs::path& f) { testing::write_file(f, ""); }},
      {"a foreign SQLite file",
       [](const fs::path& f) {
         sqlite3* db = nullptr;
         // The old index has been removed by now, so this creates a new, valid database that lacks
         // the `files` table. It tests the content of the index, where the other cases break the
         // file format.
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so the index repaired in one does not carry over to the next.
    TempDir here{"zarvin-update"};
    const fs::path a = make_recording(here / "a.ts", {{"doc.pdf", doc}, {"notes.txt", notes}});
    run_update(a, here / "out");
    const fs::path file = here / "out" / ".zarvin" / "index.sqlite";
    // The write-ahead log and its shared-memory file go too, or SQLite could bring old pages back
    // from them. fs::remove does not fail on a file that is absent.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file.native() + suffix));
    c.damage(file);

    std::vector<std::string> notes_seen;
    const EventList again = run_update(a, here / "out", &notes_seen);
    ASSERT_EQ(notes_seen.size(), 1u);
    // Only the start of the note is fixed, since the reason may differ with the kind of damage.
    EXPECT_TRUE(notes_seen[0].starts_with(R"({"type":"folderIndexRebuilt","reason":)"))
        << notes_seen[0];
    // With the old index gone, both files are still recognised, so the match has to come from the
    // files in the folder. No numbered copies appear.
    EXPECT_EQ(names_of_already(again), (std::vector<std::string>{"doc.pdf", "notes.txt"}));
    EXPECT_EQ(outputs(here / "out"), (std::vector<std::string>{"doc.pdf", "notes.txt"}));
    EXPECT_TRUE(index_agrees(here / "out"));
  }
}

// Files of several megabytes are compared with the folder's copy as they
// arrive rather than written; where a byte differs late, the other version
// is still written byte for byte, its start read back from the folder's file.
TEST_F(UpdateMode, BigFilesAreComparedNotWrittenAndAnotherVersionIsExact) {
  const Bytes big = testing::pattern_bytes(2'600'000, 11);
  const Bytes other = testing::pattern_bytes(3'200'000, 12);
  const fs::path a = make_recording(dir / "a.ts", {{"big.bin", big}, {"other.bin", other}});
  run_update(a, out);
  const auto before = identities(out);

  const EventList second = run_update(a, out);
  EXPECT_EQ(names_of_already(second), (std::vector<std::string>{"big.bin", "other.bin"}));
  EXPECT_EQ(testing::events_of<event::AlreadyInFolder>(second).front(),
            (event::AlreadyInFolder{"big.bin", big.size()}));
  EXPECT_EQ(identities(out), before) << "no file was written again";
  EXPECT_TRUE(index_agrees(out));

  // One byte differs near the end of one, near the start of the other.
  Bytes big2 = big;
  big2[big.size() - 3] ^= 0x40;
  Bytes other2 = other;
  other2[5] ^= 0x40;
  const fs::path c = make_recording(dir / "c.ts", {{"big.bin", big2}, {"other.bin", other2}});
  const EventList third = run_update(c, out);
  EXPECT_TRUE(names_of_already(third).empty());
  EXPECT_EQ(completed_names(third), (std::vector<std::string>{"big_2.bin", "other_2.bin"}));
  EXPECT_EQ(testing::read_bytes(out / "big.bin"), big);
  EXPECT_EQ(testing::read_bytes(out / "big_2.bin"), big2);
  EXPECT_EQ(testing::read_bytes(out / "other.bin"), other);
  EXPECT_EQ(testing::read_bytes(out / "other_2.bin"), other2);
  EXPECT_TRUE(index_agrees(out));

  // A copy that loses a packet after its first megabytes, and one cut short,
  // leave the whole files as they are and write nothing beside them.
  PacketWriter w;
  w.data(kPid, testing::record_bytes("big.bin", big));
  Bytes lossy = w.bytes();
  lossy.erase(lossy.begin() + 188 * 12'000, lossy.begin() + 188 * 12'001);
  testing::write_bytes(dir / "lossy.ts", lossy);
  const fs::path cut = make_recording(dir / "cut.ts", {{"other.bin", other}}, 1000);
  for (const fs::path& recording : {dir / "lossy.ts", cut}) {
    SCOPED_TRACE(recording.filename().string());
    const auto now = identities(out);
    const EventList damaged = run_update(recording, out);
    EXPECT_TRUE(names_of_already(damaged).empty());
    EXPECT_EQ(identities(out), now);
    EXPECT_EQ(outputs(out),
              (std::vector<std::string>{"big.bin", "big_2.bin", "other.bin", "other_2.bin"}));
    EXPECT_TRUE(index_agrees(out));
  }
}

// One run at a time writes into a folder, whatever the modes: a run that
// finds another one there ends at once, before it starts, touching nothing.
TEST_F(UpdateMode, ARunIntoAFolderAnotherRunHoldsIsRefusedAtOnce) {
  const fs::path a = make_recording(dir / "a.ts", {{"doc.pdf", doc}, {"notes.txt", notes}});
  run_update(a, out);
  const auto before = identities(out);
  OutputFolderLock other;
  ASSERT_EQ(other.acquire(out, false), OutputFolderLock::Result::Held);
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update ? "update mode" : "default mode");
    const EventList refused =
        testing::run_engine_events({a}, out, nullptr, {}, BatchLimits{}, false, update);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(std::get<event::Failed>(refused[0]).message, kOutputFolderBusy);
    EXPECT_EQ(identities(out), before);
  }
  other.release();
  EXPECT_EQ(names_of_already(run_update(a, out)),
            (std::vector<std::string>{"doc.pdf", "notes.txt"}));
}

// Two update-mode runs started together into one folder: one runs, the
// other is refused or comes after it; never a duplicate or a wrong row.
TEST_F(UpdateMode, TwoRunsStartedTogetherMakeNoDuplicates) {
  std::vector<Record> records;
  for (int i = 0; i < 12; ++i)
    records.push_back({"f" + std::to_string(i) + ".bin", testing::pattern_bytes(60000, 40 + i)});
  const fs::path a = make_recording(dir / "a.ts", records);
  std::vector<std::string> names;
  for (const Record& r : records) names.push_back(r.name);
  std::sort(names.begin(), names.end());
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const fs::path folder = dir / ("trial" + std::to_string(trial));
    std::atomic<int> waiting{2};
    EventList results[2];
    std::vector<std::thread> runs;
    for (EventList& result : results) {
      runs.emplace_back([&] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        result = run_update(a, folder);
      });
    }
    for (std::thread& t : runs) t.join();
    int refused = 0;
    for (const EventList& result : results) {
      if (const auto* failed = std::get_if<event::Failed>(&result.back())) {
        EXPECT_EQ(failed->message, kOutputFolderBusy);
        ++refused;
      }
    }
    EXPECT_LE(refused, 1);
    EXPECT_EQ(outputs(folder), names);
    for (const Record& r : records) EXPECT_EQ(testing::read_bytes(folder / r.name), r.body);
    EXPECT_TRUE(index_agrees(folder));
  }
}

// The counterpart of the tests above: with the default arguments update mode is off, and the
// second run writes doc_2.pdf although the bytes are the same.
TEST_F(UpdateMode, WithoutItTheFolderHasNoIndexAndCopiesAreNumbered) {
  const fs::path a = make_recording(dir / "a.ts", {{"doc.pdf", doc}});
  testing::run_engine_events({a}, out);
  const EventList second = testing::run_engine_events({a}, out);
  EXPECT_EQ(completed_names(second), std::vector<std::string>{"doc_2.pdf"});
  EXPECT_FALSE(fs::exists(out / ".zarvin"));
  EXPECT_EQ(finished(second).counters.alreadyInFolder, 0u);
}

}  // namespace
}  // namespace zarvin
