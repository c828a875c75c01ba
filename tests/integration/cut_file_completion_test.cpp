// A cut file in a folder that grows in update mode is completed by the
// damaged copies of later recordings: the folder keeps the map of its holes
// beside it, and each later recording's copies fill them under the same
// rules as within one recording.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/recording.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

const fs::path kTsgen = ZARVIN_TSGEN;

EventList run_update(const std::vector<fs::path>& recording, const fs::path& out) {
  return testing::run_engine_events(recording, out, nullptr, {}, BatchLimits{},
                                    /*rebuild_from_copies=*/true,
                                    /*update=*/true);
}

// The files the run ended with, by name: whether each is complete.
std::map<std::string, bool> outcome(const EventList& events) {
  std::map<std::string, bool> files;
  for (const ExtractedFile& f : std::get<event::Finished>(events.back()).files)
    files[f.name] = !f.truncated;
  return files;
}

// The maps of cut files' holes the folder's index keeps, read past
// FolderIndex (whose opening would set them right).
int64_t kept_maps(const fs::path& out) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2((out / ".zarvin/index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM cut_maps", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      count = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

TEST(CutFileCompletion, TwoRecordingsEachLosingAPacketElsewhereMakeTheFileWhole) {
  testing::TempDir dir("zarvin-cut-completion");
  const Bytes original = testing::pattern_bytes(3'000'000, 21);
  testing::write_bytes(dir / "big.bin", original);
  const fs::path out = dir / "out";
  // Packet 300 began a PES packet: it took fewer record bytes than a full
  // one, so the loss the counter gives is not the true one, and the bytes
  // after it have no certain place. Packet 301 is a full one.
  for (const char* lost : {"@301", "@9000"}) {
    SCOPED_TRACE(lost);
    fs::create_directories(dir / (lost + 1));
    const testing::Recording rec = testing::make_recording(
        kTsgen, dir / (lost + 1), {(dir / "big.bin").string(), "--drop", lost}, "rec.ts");
    run_update(rec.files, out);
    // The map lasts while the file is cut.
    EXPECT_EQ(kept_maps(out), lost == std::string("@301") ? 1 : 0);
  }
  // Alone, each run leaves the file cut; the second fills the first's hole.
  EXPECT_EQ(testing::read_bytes(out / "big.bin"), original);
  // A later damaged copy leaves the whole file be.
  fs::create_directories(dir / "third");
  run_update(testing::make_recording(kTsgen, dir / "third",
                                     {(dir / "big.bin").string(), "--drop", "@5000"}, "rec.ts")
                 .files,
             out);
  EXPECT_EQ(testing::read_bytes(out / "big.bin"), original);
  EXPECT_FALSE(fs::exists(out / "big_2.bin"));
}

// A cut file removed or replaced by hand takes its map with it: the next
// run's index has none.
TEST(CutFileCompletion, TheMapGoesWithTheCutFile) {
  testing::TempDir dir("zarvin-cut-completion");
  testing::write_bytes(dir / "big.bin", testing::pattern_bytes(500'000, 23));
  fs::create_directories(dir / "cut");
  fs::create_directories(dir / "other");
  const auto cut = testing::make_recording(kTsgen, dir / "cut",
                                           {(dir / "big.bin").string(), "--drop", "@400"}, "rec.ts")
                       .files;
  const auto other = testing::make_recording(kTsgen, dir / "other",
                                             {"--random-files", "1", "--seed", "5"}, "rec.ts")
                         .files;
  for (const char* change : {"removed", "replaced"}) {
    SCOPED_TRACE(change);
    const fs::path out = dir / change;
    run_update(cut, out);
    ASSERT_EQ(kept_maps(out), 1);
    if (change == std::string("removed")) {
      fs::remove(out / "big.bin");
    } else {
      testing::write_bytes(out / "big.bin", testing::pattern_bytes(1000, 24));
    }
    run_update(other, out);
    EXPECT_EQ(kept_maps(out), 0);
  }
}

// 2 to 5 recordings of the same files, each with losses of its own, into
// one folder: a file whose copies together cover it is whole after the last
// run, and a file called whole is exact.
TEST(CutFileCompletion, LaterRecordingsCompleteEveryFileTheirCopiesCover) {
  testing::TempDir dir("zarvin-cut-completion", testing::TempDir::Place::kMemory);
  const char* env = std::getenv("ZARVIN_CUT_COMPLETION_CASES");
  const uint64_t cases = env ? std::strtoull(env, nullptr, 10) : 40;
  uint64_t covered = 0, whole = 0;
  for (uint64_t seed = 1; seed <= cases && !::testing::Test::HasFailure(); ++seed) {
    std::mt19937_64 rng(seed * 104729);
    auto pick = [&](uint64_t lo, uint64_t hi) {
      return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    const fs::path work = dir / "case";
    fs::remove_all(work);
    fs::create_directories(work / "files");
    std::vector<std::string> files;
    std::map<std::string, Bytes> originals;
    for (uint64_t i = 0, n = pick(1, 3); i < n; ++i) {
      const std::string name = "file_" + std::to_string(i) + ".bin";
      originals[name] = testing::pattern_bytes(pick(20'000, 400'000), static_cast<uint32_t>(rng()));
      testing::write_bytes(work / "files" / name, originals[name]);
      files.push_back((work / "files" / name).string());
    }
    const uint64_t recordings = pick(2, 5);
    // Which of each file's bytes some recording carried.
    std::map<std::string, std::vector<bool>> carried;
    for (const auto& [name, bytes] : originals) carried[name].assign(bytes.size(), false);
    const fs::path out = work / "out";
    std::vector<std::string> runs;
    for (uint64_t r = 0; r < recordings; ++r) {
      std::vector<std::string> args = files;
      args.insert(args.end(), {"--seed", std::to_string(seed * 10 + r), "--drop",
                               std::to_string(pick(1, 10) * 1e-4)});
      SCOPED_TRACE(::testing::PrintToString(args));
      runs.push_back(::testing::PrintToString(args));
      const testing::Generated g =
          testing::generate(kTsgen, work / ("rec" + std::to_string(r)), args);
      // A record counts when its marker, header and name came whole: the
      // generator's faults say which bytes of its body were lost.
      std::vector<std::pair<uint64_t, uint64_t>> lost;
      for (const auto& f : g.manifest().at("faults")) {
        if (f.at("type") != "drop") continue;
        const uint64_t from = f.at("stream_offset").get<uint64_t>();
        lost.emplace_back(from, from + f.at("stream_bytes").get<uint64_t>());
      }
      for (size_t i = 0; i < g.record_count(); ++i) {
        const std::string name = g.manifest()
                                     .at("files")
                                     .at(g.record(i).at("file").get<size_t>())
                                     .at("name_text")
                                     .get<std::string>();
        const uint64_t from = g.record_offset(i), body = g.body_offset(i);
        const uint64_t end = body + g.body_size(i);
        bool head_lost = false;
        for (const auto& [a, b] : lost) head_lost = head_lost || (a < body && b > from);
        if (head_lost) continue;
        std::vector<bool> got(g.body_size(i), true);
        for (const auto& [a, b] : lost) {
          for (uint64_t x = std::max(a, body); x < std::min(b, end); ++x) got[x - body] = false;
        }
        for (size_t x = 0; x < got.size() && x < carried[name].size(); ++x)
          if (got[x]) carried[name][x] = true;
      }
      const EventList events = run_update(g.recording.files, out);
      for (const auto& [name, complete] : outcome(events)) {
        if (complete) {
          EXPECT_EQ(testing::read_bytes(out / name), originals.at(name)) << name;
        }
      }
    }
    for (const auto& [name, bytes] : originals) {
      const bool all =
          std::find(carried[name].begin(), carried[name].end(), false) == carried[name].end();
      const bool exact = fs::exists(out / name) && testing::read_bytes(out / name) == bytes;
      covered += all;
      whole += exact;
      // The copies of the last run may all be whole, and earlier cut files
      // then need nothing: whole wherever the copies covered it.
      EXPECT_TRUE(!all || exact) << name << " after " << ::testing::PrintToString(runs);
    }
  }
  std::printf("recordings into one folder: files covered %llu, whole %llu\n",
              static_cast<unsigned long long>(covered), static_cast<unsigned long long>(whole));
}

}  // namespace
}  // namespace zarvin
