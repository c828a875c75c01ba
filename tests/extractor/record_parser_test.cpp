#include "extractor/record_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/output_store.h"
#include "support/memory_record_store.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;

// Byte strings are plain std::string here: easy to concatenate and to compare
// with file contents.
using Bytes = std::string;

const Bytes kMarker = "\xCA\xFE\xC0\xDE\xF0\x0D";

Bytes le64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The 18 header bytes; the two reserved bytes carry arbitrary values.
Bytes header(uint64_t name_len, uint64_t payload_size) {
  return Bytes("\x5A\x01", 2) + le64(name_len) + le64(payload_size);
}

Bytes record(std::string_view name, std::string_view body) {
  return kMarker + header(name.size(), body.size()) + Bytes(name) + Bytes(body);
}

std::span<const uint8_t> span_of(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

std::vector<std::string> as_json(const EventList& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_to_json(e));
  return out;
}

struct Counters {
  uint64_t magics_found = 0;
  uint64_t rejected_headers = 0;
  uint64_t resync_count = 0;
  uint64_t false_positive_magics = 0;
  uint64_t damaged_names = 0;
  uint64_t skipped_repeats = 0;
  uint64_t promotions = 0;
  uint64_t hidden_losses = 0;
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{magics " << c.magics_found << ", rejected " << c.rejected_headers << ", resync "
            << c.resync_count << ", false positives " << c.false_positive_magics
            << ", damaged names " << c.damaged_names << ", repeats " << c.skipped_repeats
            << ", promotions " << c.promotions << ", hidden losses " << c.hidden_losses << "}";
}

// A fresh output folder in memory: the store syncs every file it writes.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("zarvin-parser-test", Place::kMemory) {}
};

// Every regular file below `root` (temporary part files included) with its
// contents, by relative name.
std::map<std::string, Bytes> files_in(const fs::path& root) {
  std::map<std::string, Bytes> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[fs::relative(entry.path(), root).generic_string()] =
        Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// A stream as the run driver hands it over: byte pieces and gaps.
struct Piece {
  Bytes bytes;
  bool gap = false;
};
Piece gap() { return {{}, true}; }

using Stream = std::vector<Piece>;

struct Outcome {
  std::vector<std::string> events;
  Counters counters;
  std::map<std::string, Bytes> files;
  std::string end_state;
};

// How the byte pieces are cut into feed calls: 0 = whole pieces, 1 = one
// byte per call, otherwise random sizes from 1 to `max_chunk` seeded by `seed`.
struct Split {
  size_t max_chunk;
  unsigned seed;
};

std::string describe(const Split& s) {
  if (s.max_chunk == 0) return "whole pieces";
  if (s.max_chunk == 1) return "one byte per feed";
  return "random chunks up to " + std::to_string(s.max_chunk) + ", seed " + std::to_string(s.seed);
}

const Split kSplits[] = {{0, 0}, {1, 0},  {2, 1},  {3, 2},  {7, 3},
                         {7, 4}, {13, 5}, {25, 6}, {64, 7}, {200, 8}};

// Feeds `stream` to `parser`, cut as `split` says, and finishes it.
void feed_all(RecordParser& parser, const Stream& stream, const Split& split, EventList& events) {
  std::mt19937 rng(split.seed);
  for (const Piece& piece : stream) {
    if (piece.gap) {
      parser.on_gap(events);
      continue;
    }
    std::string_view rest = piece.bytes;
    while (!rest.empty()) {
      size_t n = rest.size();
      if (split.max_chunk == 1) n = 1;
      if (split.max_chunk > 1) {
        n = std::uniform_int_distribution<size_t>(1, split.max_chunk)(rng);
        n = std::min(n, rest.size());
      }
      parser.feed(span_of(rest.substr(0, n)), events);
      rest.remove_prefix(n);
    }
  }
  parser.finish(events);
}

// Feeds `stream` to a parser over `store`; the files are filled in by the caller.
template <class Store>
Outcome parse(Store& store, const Stream& stream, const Split& split) {
  RecordParser parser(store);
  EventList events;
  feed_all(parser, stream, split, events);
  Outcome out;
  out.events = as_json(events);
  out.counters = {parser.magics_found,  parser.rejected_headers,
                  parser.resync_count,  parser.false_positive_magics,
                  parser.damaged_names, store.skipped_repeats,
                  store.promotions,     parser.hidden_losses};
  out.end_state = std::string(parser.end_state());
  return out;
}

// The parser over a store in memory.
Outcome run(const Stream& stream, const Split& split) {
  testing::MemoryRecordStore store;
  Outcome out = parse(store, stream, split);
  out.files = store.files();
  // A record left open would leave its part file behind.
  if (store.record_open()) out.files["(open record)"] = "";
  // Bytes or damage handed over with no record open would be lost silently.
  if (store.calls_without_record > 0) out.files["(outside a record)"] = "";
  return out;
}

// The parser over the output store in a fresh folder.
Outcome run_on_disk(const Stream& stream, const Split& split) {
  TempDir dir;
  OutputStore store(dir.path());
  store.prepare({});
  Outcome out = parse(store, stream, split);
  // As at the end of a run: the report says which files are cut, and the
  // marks kept for a crash go.
  store.run_reported();
  out.files = files_in(dir.path());
  return out;
}

ExtractionEvent started(std::string name, uint64_t size) {
  return event::FileStarted{std::move(name), size};
}
ExtractionEvent completed(std::string name, uint64_t size, uint64_t expected, bool truncated) {
  return event::FileCompleted{std::move(name), size, expected, truncated};
}
ExtractionEvent rejected(uint64_t name_len, uint64_t payload_size, std::string reason) {
  return event::HeaderRejected{name_len, payload_size, std::move(reason)};
}

const Bytes kB = record("b.txt", "hello");  // a plain record that follows the damage
const ExtractionEvent kBStarted = event::FileStarted{"b.txt", 5};
const ExtractionEvent kBCompleted = event::FileCompleted{"b.txt", 5, 5, false};

struct Case {
  const char* label;
  Stream stream;
  EventList events;
  Counters counters;
  std::map<std::string, Bytes> files;
  std::string end_state = "clean";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Records with the bytes that can go wrong: every case is checked whatever
// the feed sizes, since the stream must parse the same however it is cut.
const Case kCases[] = {
    {"PlainRecord",
     {{record("a.txt", "hello world")}},
     {started("a.txt", 11), completed("a.txt", 11, 11, false)},
     {.magics_found = 1},
     {{"a.txt", "hello world"}}},

    {"DoubledMarkerIsDropped",
     {{kMarker + kMarker + header(5, 3) + "a.txt" + "abc" + kB}},
     {started("a.txt", 3), completed("a.txt", 3, 3, false), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.txt", "abc"}, {"b.txt", "hello"}}},

    {"MarkerFoundAfterStrayPrefixBytes",
     {{"\xCA\xCA\xFE\xCA\xFE\xC0\xCA\xFE\xC0\xDE\xF0" + kB}},
     {kBStarted, kBCompleted},
     {.magics_found = 1},
     {{"b.txt", "hello"}}},

    {"NameLenZeroRejected",
     {{kMarker + header(0, 5) + kB}},
     {rejected(0, 5, "name_len out of range (0)"), kBStarted, kBCompleted},
     {.magics_found = 2, .rejected_headers = 1},
     {{"b.txt", "hello"}}},

    {"NameLen1024Rejected",
     {{kMarker + header(1024, 5) + kB}},
     {rejected(1024, 5, "name_len out of range (1024)"), kBStarted, kBCompleted},
     {.magics_found = 2, .rejected_headers = 1},
     {{"b.txt", "hello"}}},

    {"PayloadOver4GiBRejected",
     {{kMarker + header(3, 4294967297ULL) + kB}},
     {rejected(3, 4294967297ULL, "payload_size too large (4294967297 bytes)"), kBStarted,
      kBCompleted},
     {.magics_found = 2, .rejected_headers = 1},
     {{"b.txt", "hello"}}},

    {"NameLenReasonWinsWhenBothAreBad",
     {{kMarker + header(5000, 1ULL << 40) + kB}},
     {rejected(5000, 1ULL << 40, "name_len out of range (5000)"), kBStarted, kBCompleted},
     {.magics_found = 2, .rejected_headers = 1},
     {{"b.txt", "hello"}}},

    {"LargestLengthsAccepted",
     {{kMarker + header(1023, 4294967296ULL) + Bytes(1023, 'n') + "abc"}},
     {started(Bytes(255, 'n'), 4294967296ULL), completed(Bytes(255, 'n'), 3, 4294967296ULL, true)},
     {.magics_found = 1},
     {{Bytes(255, 'n'), "abc"}}},

    {"EmptyRecordCompletesAtOnce",
     {{record("empty.txt", "") + kB}},
     {started("empty.txt", 0), completed("empty.txt", 0, 0, false), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"empty.txt", ""}, {"b.txt", "hello"}}},

    {"BodyEndingInMarkerIsWrittenWhole",
     {{record("a.bin", "xyz" + kMarker) + kB}},
     {started("a.bin", 9), completed("a.bin", 9, 9, false), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin", "xyz" + kMarker}, {"b.txt", "hello"}}},

    {"BodyEndingInMarkerPrefixCompletes",
     {{record("a.bin", "xy\xCA\xFE\xC0") + kB}},
     {started("a.bin", 5), completed("a.bin", 5, 5, false), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin", "xy\xCA\xFE\xC0"}, {"b.txt", "hello"}}},

    // The bytes after the body continue the marker, but the body ends first;
    // what follows the body is no marker, so the body is not known whole.
    {"MarkerPrefixAtBodyEndDoesNotRunPastIt",
     {{record("a.bin", "ab\xCA\xFE") + "\xC0\xDE\xF0\x0D" + header(5, 5) + kB}},
     {started("a.bin", 4), completed("a.bin", 4, 4, true), kBStarted, kBCompleted},
     {.magics_found = 2, .hidden_losses = 1},
     {{"a.bin", "ab\xCA\xFE"}, {"b.txt", "hello"}}},

    // Packets lost where the counter does not show it (a multiple of 16 of
    // them): the end of a.bin, the next record's marker, header and name
    // went, and a.bin's length ran on into that record's body. No marker
    // follows where its length ends, so it is damaged, never complete.
    {"BodyRunOnIntoAnotherRecordIsDamaged",
     {{kMarker + header(5, 10) + "a.bin" + "0123" + "lost-body-" + kB}},
     {started("a.bin", 10), completed("a.bin", 10, 10, true), kBStarted, kBCompleted},
     {.magics_found = 2, .hidden_losses = 1},
     {{"a.bin", "0123lost-b"}, {"b.txt", "hello"}}},

    {"EmptyBodyWithoutMarkerAfterIsDamaged",
     {{kMarker + header(5, 0) + "a.bin" + "xyz" + kB}},
     {started("a.bin", 0), completed("a.bin", 0, 0, true), kBStarted, kBCompleted},
     {.magics_found = 2, .hidden_losses = 1},
     {{"a.bin", ""}, {"b.txt", "hello"}}},

    {"MarkerPrefixThenOtherBytesAfterBodyIsDamaged",
     {{record("a.bin", "abc") + "\xCA\xFE\xC0" + kB}},
     {started("a.bin", 3), completed("a.bin", 3, 3, true), kBStarted, kBCompleted},
     {.magics_found = 2, .hidden_losses = 1},
     {{"a.bin", "abc"}, {"b.txt", "hello"}}},

    // What may follow a body: the end of the stream (in the middle of the
    // next marker too), or a loss the packets told of.
    {"StreamEndingInNextMarkerLeavesBodyWhole",
     {{record("a.bin", "abc") + "\xCA\xFE\xC0"}},
     {started("a.bin", 3), completed("a.bin", 3, 3, false)},
     {.magics_found = 1},
     {{"a.bin", "abc"}}},

    {"GapAfterTheBodyLeavesItWhole",
     {{record("a.bin", "abc") + "\xCA\xFE"}, gap(), {"xyz" + kB}},
     {started("a.bin", 3), completed("a.bin", 3, 3, false), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin", "abc"}, {"b.txt", "hello"}}},

    {"StreamEndingInHeldPrefixCompletesBody",
     {{record("a.bin", "abc\xCA\xFE")}},
     {started("a.bin", 5), completed("a.bin", 5, 5, false)},
     {.magics_found = 1},
     {{"a.bin", "abc\xCA\xFE"}}},

    // Completion waits for a byte, so the gap lands on the still open file.
    {"GapAfterBodyEndingInHeldPrefixMarksItDamaged",
     {{record("a.bin", "abc\xCA\xFE")}, gap(), {kB}},
     {started("a.bin", 5), completed("a.bin", 5, 5, true), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin", "abc\xCA\xFE"}, {"b.txt", "hello"}}},

    {"BrokenMarkerPrefixesAreBodyData",
     {{record("a.bin",
              "\xCA\xFE"
              "A\xCA\xCA\xFE\xC0\xDE"
              "B\xCA\xFE\xC0\xDE\xF0"
              "C\xCA") +
       kB}},
     {started("a.bin", 16), completed("a.bin", 16, 16, false), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin",
       "\xCA\xFE"
       "A\xCA\xCA\xFE\xC0\xDE"
       "B\xCA\xFE\xC0\xDE\xF0"
       "C\xCA"},
      {"b.txt", "hello"}}},

    // The byte that breaks a prefix may itself begin a marker.
    {"FalsePositiveRightAfterBrokenPrefix",
     {{record("f.bin", "\xCA\xFE" + kMarker + header(0, 0) + "z")}},
     {started("f.bin", 27), event::FalsePositiveMagic{"f.bin", 2},
      completed("f.bin", 27, 27, false)},
     {.magics_found = 1, .false_positive_magics = 1},
     {{"f.bin", "\xCA\xFE" + kMarker + header(0, 0) + "z"}}},

    {"ResyncRightAfterBrokenPrefix",
     {{kMarker + header(5, 100) + "a.bin" + "01\xCA\xFE\xC0" + kB}},
     {started("a.bin", 100), event::Resynced{"a.bin", 5, 100}, completed("a.bin", 5, 100, true),
      kBStarted, kBCompleted},
     {.magics_found = 2, .resync_count = 1},
     {{"a.bin", "01\xCA\xFE\xC0"}, {"b.txt", "hello"}}},

    {"FalsePositiveKeepsMarkerInBody",
     {{record("f.bin", "abc" + kMarker + header(0, 0) + "tail")}},
     {started("f.bin", 31), event::FalsePositiveMagic{"f.bin", 3},
      completed("f.bin", 31, 31, false)},
     {.magics_found = 1, .false_positive_magics = 1},
     {{"f.bin", "abc" + kMarker + header(0, 0) + "tail"}}},

    // The doubled marker is re-fed and examined again as a single one.
    {"FalsePositiveOnDoubledInnerMarker",
     {{record("f.bin", "ab" + kMarker + kMarker + header(0, 0) + "zz")}},
     {started("f.bin", 34), event::FalsePositiveMagic{"f.bin", 2},
      event::FalsePositiveMagic{"f.bin", 8}, completed("f.bin", 34, 34, false)},
     {.magics_found = 1, .false_positive_magics = 2},
     {{"f.bin", "ab" + kMarker + kMarker + header(0, 0) + "zz"}}},

    // The check reads past the body into the next record, which must still
    // be found.
    {"FalsePositiveNearBodyEndReleasesNextRecord",
     {{record("a.bin", "ab" + kMarker + "cd") + kB}},
     {started("a.bin", 10), event::FalsePositiveMagic{"a.bin", 2},
      completed("a.bin", 10, 10, false), kBStarted, kBCompleted},
     {.magics_found = 2, .false_positive_magics = 1},
     {{"a.bin", "ab" + kMarker + "cd"}, {"b.txt", "hello"}}},

    {"ResyncCutsOpenFile",
     {{kMarker + header(5, 100) + "a.bin" + "0123456789" + kB}},
     {started("a.bin", 100), event::Resynced{"a.bin", 10, 100}, completed("a.bin", 10, 100, true),
      kBStarted, kBCompleted},
     {.magics_found = 2, .resync_count = 1},
     {{"a.bin", "0123456789"}, {"b.txt", "hello"}}},

    {"ResyncOnDoubledInnerMarker",
     {{kMarker + header(5, 100) + "a.bin" + "0123" + kMarker + kB}},
     {started("a.bin", 100), event::Resynced{"a.bin", 4, 100}, completed("a.bin", 4, 100, true),
      kBStarted, kBCompleted},
     {.magics_found = 2, .resync_count = 1},
     {{"a.bin", "0123"}, {"b.txt", "hello"}}},

    {"ResyncIntoEmptyRecord",
     {{kMarker + header(5, 100) + "a.bin" + "01" + record("e.txt", "") + kB}},
     {started("a.bin", 100), event::Resynced{"a.bin", 2, 100}, completed("a.bin", 2, 100, true),
      started("e.txt", 0), completed("e.txt", 0, 0, false), kBStarted, kBCompleted},
     {.magics_found = 3, .resync_count = 1},
     {{"a.bin", "01"}, {"e.txt", ""}, {"b.txt", "hello"}}},

    {"DamagedNameEndingInMarkerStart",
     {{kMarker + header(8, 5) + "abcde\xCA\xFE\xC0" + kB.substr(3)}},
     {event::DamagedName{8, "abcde"}, kBStarted, kBCompleted},
     {.magics_found = 2, .damaged_names = 1},
     {{"b.txt", "hello"}}},

    {"DamagedNameSalvagedAsLossyText",
     {{kMarker + header(7, 5) + "\xFFok\xCA\xFE\xC0\xDE" + kB.substr(4)}},
     {event::DamagedName{7, "\xEF\xBF\xBDok"}, kBStarted, kBCompleted},
     {.magics_found = 2, .damaged_names = 1},
     {{"b.txt", "hello"}}},

    {"DamagedShortNameThatIsAMarkerStart",
     {{kMarker + header(3, 5) + kB}},
     {event::DamagedName{3, ""}, kBStarted, kBCompleted},
     {.magics_found = 2, .damaged_names = 1},
     {{"b.txt", "hello"}}},

    // The whole next record header sits inside the name; its name and body
    // continue after it.
    {"DamagedNameHoldingWholeMarkerAndHeader",
     {{kMarker + header(30, 9) + "ab" + record("bee.txt", "hello")}},
     {event::DamagedName{30, "ab"}, started("bee.txt", 5), completed("bee.txt", 5, 5, false)},
     {.magics_found = 2, .damaged_names = 1},
     {{"bee.txt", "hello"}}},

    // Only three or more marker bytes at the end count; this name is not
    // UTF-8, so it reads as windows-1256.
    {"NameEndingInTwoMarkerBytesIsNotDamaged",
     {{record("ab.\xCA\xFE", "xy")}},
     {started("ab.\xD8\xAA\xE2\x80\x8F", 2), completed("ab.\xD8\xAA\xE2\x80\x8F", 2, 2, false)},
     {.magics_found = 1},
     {{"ab.\xD8\xAA\xE2\x80\x8F", "xy"}}},

    {"GapWhileSecondMarkerIsRead",
     {{kMarker + "\x5A\x01\x05"}, gap(), {kB}},
     {rejected(0, 0, "data gap during header"), kBStarted, kBCompleted},
     {.magics_found = 2, .rejected_headers = 1},
     {{"b.txt", "hello"}}},

    {"GapMidHeader",
     {{kMarker + header(5, 5).substr(0, 10)}, gap(), {kB}},
     {rejected(0, 0, "data gap during header"), kBStarted, kBCompleted},
     {.magics_found = 2, .rejected_headers = 1},
     {{"b.txt", "hello"}}},

    {"GapMidName",
     {{kMarker + header(5, 7) + "ab"}, gap(), {kB}},
     {rejected(5, 7, "data gap during header"), kBStarted, kBCompleted},
     {.magics_found = 2, .rejected_headers = 1},
     {{"b.txt", "hello"}}},

    {"GapMidBodyCompletesByCountButTruncated",
     {{kMarker + header(5, 10) + "a.bin" + "0123"}, gap(), {"456789" + kB}},
     {started("a.bin", 10), completed("a.bin", 10, 10, true), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin", "0123456789"}, {"b.txt", "hello"}}},

    {"GapWhileSearchingEmptiesWindow",
     {{"\xCA\xFE\xC0"}, gap(), {"\xDE\xF0\x0D" + header(5, 5) + "x.txt" + "hello" + kB}},
     {kBStarted, kBCompleted},
     {.magics_found = 1},
     {{"b.txt", "hello"}}},

    {"GapDuringVerifyWritesCollectedBytes",
     {{kMarker + header(5, 20) + "a.bin" + "ab" + kMarker + "xyz"}, gap(), {kB}},
     {started("a.bin", 20), completed("a.bin", 11, 20, true), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin", "ab" + kMarker + "xyz"}, {"b.txt", "hello"}}},

    {"GapDuringVerifyWritesNoMoreThanBody",
     {{kMarker + header(5, 10) + "a.bin" + "ab" + kMarker + "xyz"}, gap(), {kB}},
     {started("a.bin", 10), completed("a.bin", 10, 10, true), kBStarted, kBCompleted},
     {.magics_found = 2},
     {{"a.bin", "ab" + kMarker + "xy"}, {"b.txt", "hello"}}},

    {"RepeatOfCompleteFileIsSkipped",
     {{record("a.txt", "hello") + record("a.txt", "hello")}},
     {started("a.txt", 5), completed("a.txt", 5, 5, false), event::SkippedRepeat{"a.txt", 5},
      started("a.txt", 5), completed("a.txt", 5, 5, false)},
     {.magics_found = 2, .skipped_repeats = 1},
     {{"a.txt", "hello"}}},

    {"CompleteCopyPromotedOverDamagedOne",
     {{kMarker + header(5, 5) + "a.txt" + "he"}, gap(), {"LLO" + record("a.txt", "hello")}},
     {started("a.txt", 5), completed("a.txt", 5, 5, true), started("a.txt", 5),
      event::Promoted{"a.txt", 5, 5, false}, completed("a.txt", 5, 5, false)},
     {.magics_found = 2, .promotions = 1},
     {{"a.txt", "hello"}}},

    {"EndsRightAfterMarker", {{kMarker}}, {}, {.magics_found = 1}, {}, "mid-magic2"},
    {"EndsMidSecondMarker", {{kMarker + "\x5A\x01"}}, {}, {.magics_found = 1}, {}, "mid-magic2"},
    {"EndsMidHeader",
     {{kMarker + header(5, 5).substr(0, 8)}},
     {},
     {.magics_found = 1},
     {},
     "mid-header"},
    {"EndsAfterDoubledMarker", {{kMarker + kMarker}}, {}, {.magics_found = 1}, {}, "mid-header"},
    {"EndsMidFilename",
     {{kMarker + header(5, 5) + "b."}},
     {},
     {.magics_found = 1},
     {},
     "mid-filename"},
    {"EndsAfterFullHeaderAwaitingName",
     {{kMarker + header(5, 5)}},
     {},
     {.magics_found = 1},
     {},
     "mid-filename"},

    {"EndsInBodyTruncated",
     {{kMarker + header(5, 10) + "a.bin" + "0123"}},
     {started("a.bin", 10), completed("a.bin", 4, 10, true)},
     {.magics_found = 1},
     {{"a.bin", "0123"}}},

    {"EndsDuringVerify",
     {{kMarker + header(5, 20) + "a.bin" + "ab" + kMarker + "xyz"}},
     {started("a.bin", 20), completed("a.bin", 11, 20, true)},
     {.magics_found = 1},
     {{"a.bin", "ab" + kMarker + "xyz"}}},
};

class RecordParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(RecordParserCases, SameOutcomeForEveryFeedSplit) {
  const Case& c = GetParam();
  for (const Split& split : kSplits) {
    SCOPED_TRACE(describe(split));
    const Outcome got = run(c.stream, split);
    EXPECT_EQ(got.events, as_json(c.events));
    EXPECT_EQ(got.counters, c.counters);
    EXPECT_EQ(got.files, c.files);
    EXPECT_EQ(got.end_state, c.end_state);
  }
}

// The store in memory stands in for the one on disk: each case comes out the
// same from the output folder, part files included.
TEST_P(RecordParserCases, SameOutcomeOnDisk) {
  const Case& c = GetParam();
  const Outcome got = run_on_disk(c.stream, kSplits[0]);
  EXPECT_EQ(got.events, as_json(c.events));
  EXPECT_EQ(got.counters, c.counters);
  EXPECT_EQ(got.files, c.files);
  EXPECT_EQ(got.end_state, c.end_state);
}

INSTANTIATE_TEST_SUITE_P(Streams, RecordParserCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Bytes drawn mostly from the marker's own, so that bodies are full of marker
// prefixes; a whole marker is broken up so none occurs.
Bytes prefix_heavy_bytes(std::mt19937& rng, size_t n) {
  static constexpr char kAlphabet[] =
      "\xCA\xFE\xC0\xDE\xF0\x0D"
      "A";
  Bytes out;
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kAlphabet[pick(rng)]);
    if (out.size() >= 6 && out.compare(out.size() - 6, 6, kMarker) == 0) out.back() = 'A';
  }
  return out;
}

// A carousel with every kind of damage, fed in many different cuts: the
// outcome must not depend on where the feeds split the stream.
TEST(RecordParserSplits, CarouselParsesTheSameHoweverFed) {
  std::mt19937 rng(42);
  const Bytes tricky = prefix_heavy_bytes(rng, 3000);
  const Bytes stream =
      "garbage\xCA\xFE" + record("one.bin", tricky) +               //
      kMarker + kMarker + header(7, 4) + "two.txt" + "2222" +       //
      kMarker + header(0, 1) +                                      // rejected
      record("three.bin", "x" + kMarker + header(2000, 1) + "y") +  // false positive
      kMarker + header(8, 50) + "four.bin" + "cut short" +          // resynced by five
      record("five.txt", "") +                                      //
      kMarker + header(6, 3) + "six\xCA\xFE\xC0" + Bytes(kMarker.substr(3)) + header(5, 5) +
      "b.txt" + "hello" +                    // damaged name
      record("one.bin", "repeat ignored") +  //
      record("last.bin", tricky.substr(0, 100));

  const Outcome reference = run({{stream}}, {0, 0});
  EXPECT_EQ(reference.counters, (Counters{.magics_found = 10,
                                          .rejected_headers = 1,
                                          .resync_count = 1,
                                          .false_positive_magics = 1,
                                          .damaged_names = 1,
                                          .skipped_repeats = 1}));
  EXPECT_EQ(reference.files,
            (std::map<std::string, Bytes>{{"one.bin", tricky},
                                          {"two.txt", "2222"},
                                          {"three.bin", "x" + kMarker + header(2000, 1) + "y"},
                                          {"four.bin", "cut short"},
                                          {"five.txt", ""},
                                          {"b.txt", "hello"},
                                          {"last.bin", tricky.substr(0, 100)}}));
  EXPECT_EQ(reference.end_state, "clean");
  ASSERT_EQ(reference.events.size(), 21u);

  for (unsigned seed = 0; seed < 20; ++seed) {
    for (size_t max_chunk : {1, 2, 5, 17, 184}) {
      if (max_chunk == 1 && seed > 0) continue;
      const Split split{max_chunk, seed};
      SCOPED_TRACE(describe(split));
      const Outcome got = run({{stream}}, split);
      EXPECT_EQ(got.events, reference.events);
      EXPECT_EQ(got.counters, reference.counters);
      EXPECT_EQ(got.files, reference.files);
    }
  }
}

// Bodies full of marker prefixes but without a whole marker come out byte for
// byte, with no recovery event.
TEST(RecordParserSplits, MarkerPrefixesInBodiesAreWrittenUnchanged) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    const Bytes body = prefix_heavy_bytes(rng, 1 + round * 37);
    const Outcome got = run({{record("p.bin", body) + kB}}, {31, static_cast<unsigned>(round)});
    EXPECT_EQ(got.events, as_json({started("p.bin", body.size()),
                                   completed("p.bin", body.size(), body.size(), false), kBStarted,
                                   kBCompleted}));
    EXPECT_EQ(got.files, (std::map<std::string, Bytes>{{"p.bin", body}, {"b.txt", "hello"}}));
  }
}

// A body bigger than the store's write buffer, in packet-sized feeds, goes
// through whole. (The store's own tests write such a body to disk.)
TEST(RecordParserStore, LargeBodyWrittenExactly) {
  std::mt19937 rng(3);
  Bytes body(OutputStore::kBufferSize + 12345, '\0');
  for (char& c : body) c = static_cast<char>(rng());
  for (size_t i = 0; i + 6 <= body.size(); ++i) {
    if (body.compare(i, 6, kMarker) == 0) body[i] = 'A';
  }
  const Outcome got = run({{record("big.bin", body)}}, {184, 1});
  EXPECT_EQ(got.events, as_json({started("big.bin", body.size()),
                                 completed("big.bin", body.size(), body.size(), false)}));
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_TRUE(got.files.at("big.bin") == body);
}

// The store cannot create files, so every record is dropped without an event
// and the store holds the error; parsing goes on. (The store's own tests give
// the error's text.)
TEST(RecordParserStore, FailedOpenDropsRecordSilently) {
  testing::MemoryRecordStore store;
  store.refuse_begins = true;
  RecordParser parser(store);
  EventList events;
  parser.feed(span_of(record("a.txt", "hello") + record("c.txt", "")), events);
  parser.finish(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(parser.magics_found, 2u);
  EXPECT_EQ(parser.end_state(), "clean");
  EXPECT_EQ(store.refused, (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(store.calls_without_record, 0u);
  EXPECT_TRUE(store.files().empty());
}

// The body of a record that failed to open is searched, not skipped.
TEST(RecordParserStore, RecordInsideFailedRecordBodyIsStillSeen) {
  testing::MemoryRecordStore store;
  store.refuse_begins = true;
  RecordParser parser(store);
  EventList events;
  parser.feed(span_of(kMarker + header(5, 40) + "a.txt" + kMarker + header(0, 0)), events);
  EXPECT_EQ(as_json(events), as_json({rejected(0, 0, "name_len out of range (0)")}));
  EXPECT_EQ(parser.magics_found, 2u);
  EXPECT_EQ(parser.rejected_headers, 1u);
  EXPECT_EQ(store.refused, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(store.calls_without_record, 0u);
}

TEST(RecordParserTargetTest, RoutesDataAndGapsToParser) {
  testing::MemoryRecordStore store;
  RecordParser parser(store);
  EventList events;
  RecordParserTarget target(parser, events);
  PayloadTarget& as_target = target;
  const Bytes head = kMarker + header(5, 10) + "a.bin" + "0123";
  as_target.data(span_of(head));
  as_target.gap(LostBytes{});
  as_target.data(span_of(Bytes("456789")));
  parser.finish(events);
  EXPECT_EQ(as_json(events), as_json({started("a.bin", 10), completed("a.bin", 10, 10, true)}));
  EXPECT_EQ(store.files(), (std::map<std::string, Bytes>{{"a.bin", "0123456789"}}));
}

}  // namespace
}  // namespace zarvin
