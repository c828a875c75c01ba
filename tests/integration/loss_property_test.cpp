// Reception as it really goes wrong, over many seeded recordings: bursts of
// 1 to 2,000 lost packets at rates from 1e-6 to 1e-3, bursts of 16k and
// 16k-1 packets put across record boundaries on purpose (the lengths the
// continuity counter cannot see, or sees as a repeat), every packet layout,
// PES packets from 184 bytes to 65,000, one to five carousel passes, split
// recordings, random and repetitive content (zeros, short patterns, repeated
// text). The property: no file called complete differs from its original by
// a single byte, with the rebuild off and on and in update mode (a first run,
// then a second into the same folder, which compares records with the files
// it holds and completes cut ones).
//
// What no reader can see is left out, by name:
// - a hidden loss that ends a body exactly where another record begins: a
//   run of lost packets the counter cannot see (a multiple of 16) whose
//   lost bytes, counted from the body's end, reach exactly to a later
//   record's marker. The copy then looks whole in every way the stream has;
//   only another copy can contradict it. Such files are counted and shown.
// - a bit flipped in the only copy that carried the byte (the bit-error
//   case below, which waits for repeats to be compared).
//
// ZARVIN_LOSS_CASES sets the number of cases (300 by default).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

const fs::path kTsgen = ZARVIN_TSGEN;

using Rng = std::mt19937_64;

uint64_t pick(Rng& rng, uint64_t lo, uint64_t hi) {
  return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
}

std::string rate(Rng& rng, double lo_exp, double hi_exp) {
  const double e = std::uniform_real_distribution<double>(lo_exp, hi_exp)(rng);
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", std::pow(10.0, e));
  return text;
}

// Content that repeats: what makes a piece fit in many places.
Bytes repetitive(Rng& rng, size_t size, std::string& kind) {
  Bytes out(size);
  switch (pick(rng, 0, 4)) {
    case 0:
      kind = "zeros";
      break;
    case 1:
    case 2: {
      static const size_t kPeriods[] = {184, 188, 4096};
      const size_t period = kPeriods[pick(rng, 0, 2)];
      kind = "pattern" + std::to_string(period);
      Bytes unit(period);
      for (auto& b : unit) b = static_cast<uint8_t>(pick(rng, 0, 0xC9));  // never a marker
      for (size_t i = 0; i < size; ++i) out[i] = unit[i % period];
      break;
    }
    case 3: {
      kind = "runs";  // runs of zeros between short random stretches
      for (size_t i = 0; i < size;) {
        const size_t zeros = pick(rng, 1, 3000), noise = pick(rng, 1, 40);
        for (size_t k = 0; k < zeros && i < size; ++k) out[i++] = 0;
        for (size_t k = 0; k < noise && i < size; ++k)
          out[i++] = static_cast<uint8_t>(pick(rng, 0, 0xC9));
      }
      break;
    }
    default: {
      kind = "text";
      const std::string line = "line of a log that says the same thing again\n";
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(line[i % line.size()]);
      break;
    }
  }
  return out;
}

struct Case {
  std::vector<std::string> args;
  bool boundary_bursts = false;  // 16k / 16k-1 bursts placed across boundaries
};

Case case_args(uint64_t seed, Rng& rng, const fs::path& inputs, bool bit_errors) {
  static const char* const kLayouts[] = {"188", "192", "204"};
  Case c;
  const uint64_t chunk_max = pick(rng, 0, 2) == 0 ? pick(rng, 184, 2000) : pick(rng, 2000, 65000);
  const uint64_t chunk_min = pick(rng, 184, chunk_max);
  const uint64_t max_size =
      pick(rng, 0, 5) == 0 ? pick(rng, 64, 512) * 1024 : pick(rng, 1, 96) * 1024;
  c.args = {
      "--seed",     std::to_string(seed),
      "--passes",   std::to_string(pick(rng, 1, 5)),
      "--layout",   kLayouts[pick(rng, 0, 2)],
      "--chunk",    std::to_string(chunk_min) + ":" + std::to_string(chunk_max),
      "--max-size", std::to_string(max_size),
  };
  // Random files, repetitive ones, or both.
  const uint64_t random_files = pick(rng, 0, 4),
                 repetitive_files = pick(rng, random_files ? 0 : 1, 3);
  if (random_files) c.args.insert(c.args.end(), {"--random-files", std::to_string(random_files)});
  if (repetitive_files) {
    fs::create_directories(inputs);
    for (uint64_t k = 0; k < repetitive_files; ++k) {
      std::string kind;
      const Bytes content = repetitive(rng, pick(rng, 1, max_size), kind);
      std::ofstream(inputs / (kind + "_" + std::to_string(k) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()),
                 static_cast<std::streamsize>(content.size()));
    }
    c.args.push_back(inputs.string());
  }
  static const char* const kBurstLengths[] = {"1:50",  "1:500", "1:2000", "15:16",
                                              "16:16", "31:32", "48:48",  "500:2000"};
  if (pick(rng, 0, 5) != 0) {
    c.args.insert(c.args.end(), {"--burst", rate(rng, -6, -3), "--burst-length",
                                 kBurstLengths[pick(rng, 0, std::size(kBurstLengths) - 1)]});
  }
  // The single-packet faults come and go as well.
  for (const char* fault : {"--drop", "--duplicate", "--tei", "--cc-jump", "--discontinuity"}) {
    if (pick(rng, 0, 4) == 0) c.args.insert(c.args.end(), {fault, rate(rng, -6, -3)});
  }
  if (pick(rng, 0, 3) == 0)
    c.args.insert(c.args.end(), {"--split", std::to_string(pick(rng, 2, 4))});
  c.boundary_bursts = pick(rng, 0, 2) == 0;
  if (bit_errors) c.args.insert(c.args.end(), {"--bit-errors", rate(rng, -6, -3)});
  return c;
}

// Exact bursts of 16k or 16k-1 packets over some record boundaries, the
// boundary packet anywhere inside the burst.
std::string boundary_bursts(const testing::Generated& clean,
                            const std::vector<testing::PacketSpan>& map, Rng& rng) {
  std::map<uint64_t, uint64_t> bursts;
  for (size_t r = 1; r < clean.record_count(); ++r) {
    if (pick(rng, 0, 2) != 0) continue;
    const uint64_t offset = clean.record_offset(r);
    size_t at = map.size();
    for (size_t i = 0; i < map.size(); ++i) {
      if (map[i].stream_bytes > 0 && map[i].stream_offset <= offset &&
          offset < map[i].stream_offset + map[i].stream_bytes) {
        at = i;
        break;
      }
    }
    if (at == map.size()) continue;
    const uint64_t length = 16 * pick(rng, 1, 3) - pick(rng, 0, 1);
    const uint64_t first = at >= length - 1 ? at - pick(rng, 0, length - 1) : 0;
    if (!bursts.empty()) {
      const auto& [last_first, last_length] = *bursts.rbegin();
      if (first <= last_first + last_length) continue;  // keep them apart
    }
    bursts[first] = std::min<uint64_t>(length, map.size() - first);
  }
  std::string text;
  for (const auto& [first, length] : bursts)
    text += (text.empty() ? "@" : ",") + std::to_string(first) + ":" + std::to_string(length);
  return text;
}

struct Lost {
  uint64_t from = 0, to = 0;  // record-stream bytes
  uint64_t packets = 0;
};

// Runs of consecutive lost data packets and the record bytes they took.
std::vector<Lost> lost_runs(const nlohmann::json& manifest) {
  std::vector<Lost> runs;
  uint64_t last = 0;
  for (const auto& f : manifest.at("faults")) {
    const std::string type = f.at("type");
    if (type != "drop" && type != "burst") continue;
    const uint64_t d = f.at("data_packet"), at = f.at("stream_offset"), n = f.at("stream_bytes");
    if (runs.empty() || d != last + 1) runs.push_back({at, at, 0});
    Lost& run = runs.back();
    if (n > 0) {
      if (run.from == run.to) run.from = at;
      run.to = at + n;
    }
    run.packets += 1;
    last = d;
  }
  return runs;
}

// The files (by index) of which a copy lost only runs the counter cannot
// see (16k packets leave it unbroken; 16k-1 leave it on its last value,
// which bytes equal to the packet before hide) and whose body, counted on
// over the lost bytes, ends exactly where a record's marker sits: that copy
// looks whole in every way the stream has, and only another copy can
// contradict it.
std::set<int> blind_files(const testing::Generated& g) {
  std::set<uint64_t> markers;
  for (size_t r = 0; r < g.record_count(); ++r) markers.insert(g.record_offset(r));
  const std::vector<Lost> runs = lost_runs(g.manifest());
  std::set<int> blind;
  for (size_t r = 0; r < g.record_count(); ++r) {
    const uint64_t start = g.record_offset(r), body = g.body_offset(r);
    // Where the parser's count of the body ends, over the bytes that came.
    uint64_t p = body, need = g.body_size(r);
    bool header_lost = false, visible = false, touched = false;
    for (const Lost& run : runs) {
      if (run.to <= start) continue;
      if (run.from < body) {
        header_lost = true;
        break;
      }
      if (run.from >= p + need) break;
      need -= run.from - p;
      p = run.to;
      touched = true;
      visible = visible || (run.packets % 16 != 0 && run.packets % 16 != 15);
    }
    p += need;
    if (!header_lost && touched && !visible && markers.contains(p))
      blind.insert(g.record(r).at("file").get<int>());
  }
  return blind;
}

// Bit errors no reader can see: a flipped byte of a file's body that no
// other copy received (the file is then excused), and flips outside bodies
// (markers, headers, names, PES headers), which may make a name of no file;
// `header_hit` tells of those.
std::set<int> single_witness_flips(const testing::Generated& g, bool& header_hit) {
  const std::vector<Lost> runs = lost_runs(g.manifest());
  auto received = [&](uint64_t at) {
    for (const Lost& run : runs)
      if (run.from <= at && at < run.to) return false;
    return true;
  };
  std::set<uint64_t> flipped;
  header_hit = false;
  for (const auto& f : g.manifest().at("faults")) {
    if (f.at("type") != "bit_error") continue;
    if (f.at("stream_bytes").get<uint64_t>() == 0)
      header_hit = true;
    else
      flipped.insert(f.at("stream_offset").get<uint64_t>());
  }
  std::set<int> excused;
  for (const uint64_t at : flipped) {
    for (size_t r = 0; r < g.record_count(); ++r) {
      const uint64_t body = g.body_offset(r);
      if (at < g.record_offset(r) || at >= body + g.body_size(r)) continue;
      if (at < body) {
        header_hit = true;
        break;
      }
      const uint64_t in_file = at - body;
      const int file = g.record(r).at("file").get<int>();
      bool witness = false;
      for (size_t o = 0; o < g.record_count() && !witness; ++o) {
        if (o == r || g.record(o).at("file").get<int>() != file || in_file >= g.body_size(o))
          continue;
        const uint64_t there = g.body_offset(o) + in_file;
        witness = received(there) && !flipped.contains(there);
      }
      if (!witness) excused.insert(file);
      break;
    }
  }
  return excused;
}

struct Tally {
  uint64_t cases = 0, files = 0, complete = 0, blind_excused = 0;
};

// Checks the files a run calls complete against the originals; returns how
// many it calls complete. `names_may_be_hit`: a bit error fell outside the
// bodies, so a complete file may bear a name no original has.
uint64_t check_run(const EventList& events, const fs::path& out,
                   const std::map<std::string, Bytes>& originals,
                   const std::set<std::string>& blind, bool names_may_be_hit,
                   const std::string& label, Tally& tally) {
  SCOPED_TRACE(label);
  const auto finished = testing::events_of<event::Finished>(events);
  EXPECT_EQ(finished.size(), 1u);
  if (finished.empty()) return 0;
  uint64_t complete = 0;
  for (const ExtractedFile& f : finished.front().files) {
    // A loss inside a name the counter did not see gives a name of no file;
    // such a copy is cut, never complete.
    if (f.truncated) continue;
    const auto original = originals.find(f.name);
    EXPECT_TRUE(original != originals.end() || names_may_be_hit)
        << "a complete file of no original: " << f.name;
    if (original == originals.end()) continue;
    ++complete;
    const Bytes got = testing::read_bytes(out / f.name);
    if (got == original->second) continue;
    if (blind.contains(f.name)) {
      ++tally.blind_excused;
      continue;
    }
    size_t at = 0;
    while (at < got.size() && at < original->second.size() && got[at] == original->second[at]) ++at;
    ADD_FAILURE() << f.name << " is called complete but differs from byte " << at << " on ("
                  << got.size() << " bytes, the original " << original->second.size() << ")";
  }
  return complete;
}

void check_cases(bool bit_errors) {
  const char* env = std::getenv("ZARVIN_LOSS_CASES");
  const uint64_t cases = env ? std::strtoull(env, nullptr, 10) : 300;
  // To look into one case: ZARVIN_LOSS_FIRST=N starts there, and
  // ZARVIN_LOSS_KEEP=DIR keeps the first failing case's files there.
  const char* first_env = std::getenv("ZARVIN_LOSS_FIRST");
  const char* keep = std::getenv("ZARVIN_LOSS_KEEP");
  const uint64_t first = first_env ? std::strtoull(first_env, nullptr, 10) : 1;
  testing::TempDir dir("zarvin-loss", testing::TempDir::Place::kMemory);
  Tally tally;
  for (uint64_t seed = first; seed < first + cases && !::testing::Test::HasFailure(); ++seed) {
    Rng rng(seed * 7919);
    const fs::path work = dir.path() / "case";
    fs::remove_all(work);
    Case c = case_args(seed, rng, work / "inputs", bit_errors);
    if (c.boundary_bursts) {
      const auto map = testing::data_packet_map(kTsgen, work / "map", c.args);
      const testing::Generated clean = testing::generate(kTsgen, work / "clean", c.args);
      const std::string bursts = boundary_bursts(clean, map, rng);
      // Exact bursts take the place of the seeded ones.
      const auto it = std::find(c.args.begin(), c.args.end(), "--burst");
      if (!bursts.empty()) {
        if (it != c.args.end()) {
          *(it + 1) = bursts;
        } else {
          c.args.insert(c.args.end(), {"--burst", bursts});
        }
      }
    }
    SCOPED_TRACE("case " + std::to_string(seed) + ": " + ::testing::PrintToString(c.args));
    const testing::Generated g = testing::generate(kTsgen, work / "in", c.args);

    std::map<std::string, Bytes> originals;
    std::map<int, std::string> names;
    for (const auto& file : g.manifest().at("files"))
      names[file.at("index").get<int>()] = file.at("name_text").get<std::string>();
    for (size_t r = 0; r < g.record_count(); ++r) {
      const auto& record = g.record(r);
      const int index = record.at("file").get<int>();
      const auto& file = g.manifest().at("files").at(static_cast<size_t>(index));
      if (!originals.contains(names[index]) &&
          record.at("body_size").get<uint64_t>() == file.at("size").get<uint64_t>()) {
        originals[names[index]] = g.body(r);
      }
    }
    // A file no copy of which came out whole in the record stream is never
    // called complete either: it has no original here, and the check above
    // says so if it is.
    std::set<std::string> blind;
    for (int index : blind_files(g)) blind.insert(names[index]);
    bool header_hit = false;
    if (bit_errors) {
      for (int index : single_witness_flips(g, header_hit)) blind.insert(names[index]);
    }

    tally.cases += 1;
    tally.files += originals.size();
    for (const bool rebuild : {false, true}) {
      const fs::path out = work / (rebuild ? "rebuilt" : "single");
      tally.complete += check_run(
          testing::run_engine_events(g.recording.files, out, nullptr, {}, BatchLimits{}, rebuild),
          out, originals, blind, header_hit, rebuild ? "rebuild" : "no rebuild", tally);
    }
    const fs::path folder = work / "update";
    for (const char* pass : {"update, first run", "update, second run"}) {
      check_run(testing::run_engine_events(g.recording.files, folder, nullptr, {}, BatchLimits{},
                                           true, true),
                folder, originals, blind, header_hit, pass, tally);
    }
    if (keep && ::testing::Test::HasFailure()) fs::copy(work, keep, fs::copy_options::recursive);
  }
  std::printf("cases %llu  files %llu  complete (no rebuild + rebuild) %llu  blind, excused %llu\n",
              static_cast<unsigned long long>(tally.cases),
              static_cast<unsigned long long>(tally.files),
              static_cast<unsigned long long>(tally.complete),
              static_cast<unsigned long long>(tally.blind_excused));
}

TEST(LossProperty, NoFileCalledCompleteDiffersFromItsOriginal) { check_cases(false); }

// The same with single bit errors in packets that carry no error flag. Copies
// that disagree on a byte are the only evidence of such an error, and
// carousel repeats are not compared with the held file yet: switch this on
// once they are.
TEST(LossProperty, DISABLED_BitErrorsNeverGiveAWrongCompleteFile) { check_cases(true); }

}  // namespace
}  // namespace zarvin
