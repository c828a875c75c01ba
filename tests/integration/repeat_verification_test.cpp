// Carousel repeats of a file held whole are compared with it, not skipped on
// trust: copies that differ on a byte both received show a loss or a bit
// error nobody flagged. Further copies settle such a byte where two of them
// agree; otherwise the file is no longer called complete. Hand-made
// recordings of one file sent several times, each copy with its own bit
// flips (no error flag) and lost packets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::PacketWriter;
using testing::TempDir;

const fs::path kTsgen = ZARVIN_TSGEN;
constexpr uint16_t kPid = 6530;
constexpr std::string_view kName = "notes.bin";

// One copy as it arrives: body bytes with one bit flipped, and body bytes
// whose packets are lost.
struct Copy {
  std::vector<size_t> flips = {};
  std::vector<size_t> losses = {};
};

// The recording of `copies` of `body` under kName, one after the other.
fs::path make_recording(const fs::path& path, const Bytes& body, const std::vector<Copy>& copies) {
  fs::create_directories(path.parent_path());
  PacketWriter w;
  std::vector<size_t> dropped;  // packet indexes
  for (const Copy& c : copies) {
    Bytes sent = body;
    for (const size_t at : c.flips) sent[at] ^= 0x20;
    const Bytes record = testing::record_bytes(kName, sent);
    const size_t first_packet = w.packets();
    const size_t body_at = record.size() - sent.size();
    for (const size_t at : c.losses) dropped.push_back(first_packet + (body_at + at) / 184);
    w.data(kPid, record);
  }
  Bytes packets;
  for (size_t p = 0; p < w.packets(); ++p) {
    if (std::find(dropped.begin(), dropped.end(), p) != dropped.end()) continue;
    packets.insert(packets.end(), w.bytes().begin() + static_cast<std::ptrdiff_t>(p * 188),
                   w.bytes().begin() + static_cast<std::ptrdiff_t>((p + 1) * 188));
  }
  testing::write_bytes(path, packets);
  return path;
}

struct Outcome {
  bool complete = false;
  std::string reason;  // of the file's last "fileCompleted"
  Bytes on_disk;
  uint64_t disagreeing = 0;
  uint32_t rebuilt_from = 0;
};

Outcome run(const fs::path& recording, const fs::path& out, bool rebuild, bool update = false) {
  const EventList events =
      testing::run_engine_events({recording}, out, nullptr, {}, BatchLimits{}, rebuild, update);
  Outcome o;
  const auto finished = testing::events_of<event::Finished>(events);
  EXPECT_EQ(finished.size(), 1u);
  if (finished.empty()) return o;
  o.disagreeing = finished.front().counters.disagreeingRepeats;
  std::optional<event::FileCompleted> last;
  for (const auto& c : testing::events_of<event::FileCompleted>(events)) {
    if (c.name != kName) continue;
    last = c;
    if (c.rebuilt_from.value > 0) o.rebuilt_from = c.rebuilt_from.value;
  }
  if (last) {
    o.reason = last->incomplete_reason.text;
    o.complete = !last->truncated;
  }
  // In update mode a file the folder held is in the run's list only when
  // this run wrote it (or found it other than complete).
  bool listed = false;
  for (const ExtractedFile& f : finished.front().files) {
    if (f.name != kName) continue;
    listed = true;
    // The last event says what the run's list says.
    EXPECT_EQ(f.truncated, !o.complete);
  }
  EXPECT_TRUE(listed || update);
  if (fs::exists(out / kName)) o.on_disk = testing::read_bytes(out / kName);
  return o;
}

Bytes flipped(Bytes body, const std::vector<size_t>& at) {
  for (const size_t i : at) body[i] ^= 0x20;
  return body;
}

TEST(RepeatVerification, ABitErrorTheRebuildTookIsCaughtByTheCopyThatCarriedTheByteRight) {
  // Byte 2,110 of 2,884: the first copy lost the packet that carries it, the
  // second has one bit of it flipped (no error flag) and lost another
  // packet; together they rebuild the file, the byte from the second. The
  // third copy arrives whole and right.
  TempDir dir("zarvin-repeats");
  const Bytes body = testing::pattern_bytes(2884, 16002);
  constexpr size_t kAt = 2110;
  const std::vector<Copy> three = {{{}, {kAt}}, {{kAt}, {500}}, {}};
  const Outcome o = run(make_recording(dir / "three.ts", body, three), dir / "three", true);
  // Two whole copies that differ on a byte, nothing to settle it: never
  // called complete.
  EXPECT_EQ(o.rebuilt_from, 2u);
  EXPECT_FALSE(o.complete);
  EXPECT_EQ(o.reason, "copies disagree");
  EXPECT_EQ(o.disagreeing, 1u);

  // A fourth copy settles the byte: the two whole ones that agree win.
  std::vector<Copy> four = three;
  four.push_back({});
  const Outcome settled = run(make_recording(dir / "four.ts", body, four), dir / "four", true);
  EXPECT_TRUE(settled.complete);
  EXPECT_EQ(settled.reason, "");
  EXPECT_EQ(settled.on_disk, body);
}

TEST(RepeatVerification, TheDecisionOnRepeatsOfAFileHeldWhole) {
  const Bytes body = testing::pattern_bytes(2884, 3);
  struct Case {
    const char* what;
    std::vector<Copy> copies;
    bool complete;
    std::optional<Bytes> on_disk;  // the body when not given
    uint64_t disagreeing;
  };
  const std::vector<Case> cases = {
      {"an equal repeat", {{}, {}}, true, {}, 0},
      {"a repeat that differs, nothing further", {{}, {{700}}}, false, {}, 1},
      {"the same two the other way round", {{{700}}, {}}, false, flipped(body, {700}), 1},
      {"a third copy agrees with the held file", {{}, {{700}}, {}}, true, {}, 1},
      {"a third copy agrees with the later one", {{{700}}, {}, {}}, true, {}, 2},
      {"an equal repeat came before the one that differs", {{}, {}, {{700}}}, true, {}, 1},
      {"each copy wrong at a byte of its own", {{{10}}, {{1500}}, {{2883}}}, true, {}, 2},
      {"a damaged repeat agrees where it received bytes", {{}, {{}, {1000}}}, true, {}, 0},
      {"a damaged repeat differs before its loss", {{}, {{300}, {1500}}}, false, {}, 1},
      {"a damaged repeat differs, a third copy settles it", {{}, {{300}, {1500}}, {}}, true, {}, 1},
      {"a damaged repeat differs, the third agrees with it",
       {{{300}}, {{}, {1500}}, {}},
       true,
       {},
       2},
      // A whole copy that comes after a cut one is compared with the bytes
      // the cut one received before its loss.
      {"a whole copy after a cut one agrees before its loss", {{{}, {1500}}, {}}, true, {}, 0},
      {"a whole copy after a cut one differs before its loss",
       {{{}, {1500}}, {{300}}},
       false,
       flipped(body, {300}),
       1},
      {"a third copy agrees with the cut one", {{{}, {1500}}, {{300}}, {}}, true, {}, 2},
      {"a third copy agrees with the whole one",
       {{{}, {1500}}, {{300}}, {{300}}},
       true,
       flipped(body, {300}),
       1},
  };
  TempDir dir("zarvin-repeats");
  int n = 0;
  for (const Case& c : cases) {
    for (const bool rebuild : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rebuild ? ", with the rebuild" : ""));
      const fs::path work = dir / std::to_string(n++);
      const Outcome o = run(make_recording(work / "rec.ts", body, c.copies), work / "out", rebuild);
      EXPECT_EQ(o.complete, c.complete);
      EXPECT_EQ(o.reason, c.complete ? "" : "copies disagree");
      // A file left incomplete keeps the copy it held.
      EXPECT_EQ(o.on_disk, c.on_disk.value_or(body));
      EXPECT_EQ(o.disagreeing, c.disagreeing);
    }
  }
}

// Flips one bit in the last payload byte of the data packet `index` (among
// those the recording holds) of the generated recording at `path`.
void flip_in_data_packet(const fs::path& path, size_t index) {
  Bytes ts = testing::read_bytes(path);
  size_t seen = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint16_t pid = static_cast<uint16_t>(((ts[at + 1] & 0x1f) << 8) | ts[at + 2]);
    if (pid != kPid || (ts[at + 3] & 0x10) == 0 || seen++ != index) continue;
    ts[at + 187] ^= 0x01;
    testing::write_bytes(path, ts);
    return;
  }
  FAIL() << "no data packet " << index;
}

TEST(RepeatVerification, AWholeCopyWithABitErrorAfterACutOneIsNotCalledComplete) {
  // Two passes of a 100,000-byte file: the first loses one packet near
  // byte 90,000, the second is whole but for one flipped bit near byte
  // 20,000, where the first received the byte right. The whole copy took
  // the name unseen and was called complete.
  TempDir dir("zarvin-repeats-cut");
  const fs::path files = dir / "in";
  fs::create_directories(files);
  const Bytes body = testing::pattern_bytes(100000, 3);
  testing::write_bytes(files / "a.bin", body);
  testing::write_bytes(files / "b.bin", testing::pattern_bytes(1000, 4));
  for (const int passes : {2, 3}) {
    const testing::Generated g =
        testing::generate(kTsgen, dir / ("rec" + std::to_string(passes)),
                          {"--passes", std::to_string(passes), "--seed", "1", "--chunk",
                           "65000:65000", "--drop", "@490", files.string()});
    ASSERT_EQ(g.recording.files.size(), 1u);
    // Packet 658 as generated; the dropped packet 490 is not in the file.
    flip_in_data_packet(g.recording.files.front(), 657);
    for (const bool rebuild : {false, true}) {
      SCOPED_TRACE(std::to_string(passes) + " passes" + (rebuild ? ", with the rebuild" : ""));
      const fs::path out = dir / (std::to_string(passes) + (rebuild ? "-rebuild" : "-single"));
      const EventList events =
          testing::run_engine_events(g.recording.files, out, nullptr, {}, BatchLimits{}, rebuild);
      std::optional<event::FileCompleted> last;
      for (const auto& c : testing::events_of<event::FileCompleted>(events)) {
        if (c.name == "a.bin") last = c;
      }
      ASSERT_TRUE(last);
      const Bytes on_disk = testing::read_bytes(out / "a.bin");
      ASSERT_EQ(on_disk.size(), body.size());
      if (passes == 2) {
        // Nothing settles the byte.
        EXPECT_TRUE(last->truncated);
        EXPECT_EQ(last->incomplete_reason.text, "copies disagree");
        EXPECT_NE(on_disk, body);
      } else {
        // The third pass is whole and right: it agrees with the first.
        EXPECT_FALSE(last->truncated);
        EXPECT_EQ(on_disk, body);
      }
      const auto finished = testing::events_of<event::Finished>(events);
      ASSERT_EQ(finished.size(), 1u);
      EXPECT_EQ(finished.front().counters.disagreeingRepeats, passes == 2 ? 1u : 2u);
      for (const ExtractedFile& f : finished.front().files) {
        if (f.name == "a.bin") {
          EXPECT_EQ(f.truncated, last->truncated);
        }
      }
    }
  }
}

TEST(RepeatVerification, UpdateModeComparesRepeatsOfTheFolderFile) {
  TempDir dir("zarvin-repeats");
  const Bytes body = testing::pattern_bytes(2884, 5);
  const fs::path out = dir / "out";
  // Monday's run leaves the file whole in the folder.
  ASSERT_TRUE(run(make_recording(dir / "monday.ts", body, {{}}), out, false, true).complete);
  // Tuesday: the first copy is the folder's file; a later one differs on a
  // byte. The folder's file may come from the very packets of this copy (a
  // recording read again), so only copies of this run count as votes: two,
  // that disagree.
  const Outcome tuesday =
      run(make_recording(dir / "tuesday.ts", body, {{}, {{1234}}}), out, false, true);
  EXPECT_FALSE(tuesday.complete);
  EXPECT_EQ(tuesday.reason, "copies disagree");
  EXPECT_EQ(tuesday.on_disk, body);
  EXPECT_EQ(tuesday.disagreeing, 1u);
  // Wednesday: a copy of this run that agrees settles it.
  const Outcome wednesday =
      run(make_recording(dir / "wednesday.ts", body, {{}, {{1234}}, {}}), out, false, true);
  EXPECT_TRUE(wednesday.complete);
  EXPECT_EQ(wednesday.on_disk, body);
}

}  // namespace
}  // namespace zarvin
