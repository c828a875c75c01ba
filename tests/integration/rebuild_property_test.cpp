// Rebuilding files from damaged copies over many seeded recordings: every
// file the run calls complete must equal its original byte for byte, with
// random packet faults at rates from 1e-6 to 1e-3, two to five carousel
// passes, the three packet layouts and recordings split anywhere. The rebuild
// must also never lose a file that the best single copy gave whole. The same
// holds under bursts of consecutive lost packets, from one to 2,000, across
// record boundaries, with random and repetitive content (zeros, runs of
// zeros, 184-, 188- and 4096-byte patterns, text with repeated lines) and
// PES packets from 184 bytes to 65,000.
//
// ZARVIN_REBUILD_CASES sets the number of cases (2000 by default), and
// ZARVIN_REBUILD_BURST_CASES those with bursts (300 by default, or a quarter
// of the former where only that is set).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

struct Tally {
  uint64_t files = 0, whole_single = 0, whole_rebuilt = 0, bound = 0, rebuilt_events = 0;
};

// The generator's file index, from the "_NNNN" its synthetic names carry.
int file_index(const std::string& name) {
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos || underscore + 5 > name.size()) return -1;
  return std::atoi(name.c_str() + underscore + 1);
}

std::vector<std::string> case_args(uint64_t seed, std::mt19937_64& rng) {
  auto pick = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  auto rate = [&](double lo_exp, double hi_exp) {
    const double e = std::uniform_real_distribution<double>(lo_exp, hi_exp)(rng);
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", std::pow(10.0, e));
    return std::string(text);
  };
  static const char* const kLayouts[] = {"188", "192", "204"};
  std::vector<std::string> args = {
      "--seed",         std::to_string(seed),
      "--random-files", std::to_string(pick(1, 4)),
      "--min-size",     "1",
      "--max-size",     std::to_string(pick(2, 40) * 8192),
      "--passes",       std::to_string(pick(2, 5)),
      "--packet-size",  kLayouts[pick(0, 2)],
      "--drop",         rate(-6, -3),
  };
  // The other faults come and go, each at its own rate in the same range.
  for (const char* fault : {"--duplicate", "--tei", "--cc-jump", "--discontinuity", "--af-only"}) {
    if (pick(0, 2) == 0) args.insert(args.end(), {fault, rate(-6, -3)});
  }
  if (pick(0, 3) == 0) args.insert(args.end(), {"--split", std::to_string(pick(2, 4))});
  return args;
}

// The files the run kept, by generator index, as (complete, rebuilt from).
struct Outcome {
  std::map<int, std::pair<bool, uint32_t>> files;
};

Outcome run(const testing::Generated& g, const fs::path& out, bool rebuild,
            const std::map<int, Bytes>& originals) {
  const EventList events =
      testing::run_engine_events(g.recording.files, out, nullptr, {}, BatchLimits{}, rebuild);
  Outcome o;
  std::map<std::string, uint32_t> rebuilt;
  for (const auto& c : testing::events_of<event::FileCompleted>(events)) {
    if (c.rebuilt_from.value > 0) rebuilt[c.name] = c.rebuilt_from.value;
  }
  const auto finished = testing::events_of<event::Finished>(events);
  EXPECT_EQ(finished.size(), 1u);
  if (finished.empty()) return o;
  for (const ExtractedFile& f : finished.front().files) {
    const int index = file_index(f.name);
    EXPECT_TRUE(originals.contains(index)) << f.name;
    if (!originals.contains(index)) continue;
    const bool complete = !f.truncated;
    o.files[index] = {complete, rebuilt.contains(f.name) ? rebuilt[f.name] : 0};
    if (complete) {
      // The one property that must never fail.
      EXPECT_EQ(testing::read_bytes(out / f.name), originals.at(index))
          << f.name << (rebuilt.contains(f.name) ? " (rebuilt)" : "");
    }
  }
  EXPECT_EQ(finished.front().counters.rebuiltFiles, rebuilt.size());
  return o;
}

TEST(RebuildProperty, EveryCompleteFileIsExactAcrossSeededFaults) {
  const char* env = std::getenv("ZARVIN_REBUILD_CASES");
  const uint64_t cases = env ? std::strtoull(env, nullptr, 10) : 2000;
  // In memory: thousands of runs would otherwise wait on the disk's flushes.
  testing::TempDir dir("zarvin-rebuild", testing::TempDir::Place::kMemory);
  std::map<std::string, Tally> by_rate;
  Tally all;
  for (uint64_t seed = 1; seed <= cases && !HasFailure(); ++seed) {
    std::mt19937_64 rng(seed);
    const std::vector<std::string> args = case_args(seed, rng);
    SCOPED_TRACE(::testing::PrintToString(args));
    const fs::path work = dir.path() / "case";
    fs::remove_all(work);
    const testing::Generated g = testing::generate(kTsgen, work / "in", args);

    std::map<int, Bytes> originals;
    for (size_t r = 0; r < g.record_count(); ++r) {
      const auto& record = g.record(r);
      const int index = static_cast<int>(record.at("file").get<size_t>());
      const auto& file = g.manifest().at("files").at(static_cast<size_t>(index));
      if (!originals.contains(index) &&
          record.at("body_size").get<uint64_t>() == file.at("size").get<uint64_t>()) {
        originals[index] = g.body(r);
      }
    }
    const Outcome single = run(g, work / "single", false, originals);
    const Outcome rebuilt = run(g, work / "rebuilt", true, originals);
    // Where nothing was put together, the rebuild changes nothing.
    const bool any_rebuilt = std::any_of(rebuilt.files.begin(), rebuilt.files.end(),
                                         [](const auto& f) { return f.second.second > 0; });
    if (!any_rebuilt) {
      EXPECT_EQ(rebuilt.files, single.files);
    }

    const std::string drop = args[std::find(args.begin(), args.end(), "--drop") - args.begin() + 1];
    const int exponent = static_cast<int>(std::floor(std::log10(std::stod(drop))));
    const std::string passes =
        args[std::find(args.begin(), args.end(), "--passes") - args.begin() + 1];
    Tally& t = by_rate["1e" + std::to_string(exponent) + " x" + passes];
    for (const auto& file : g.manifest().at("files")) {
      const int index = static_cast<int>(file.at("index").get<size_t>());
      const bool whole_single = single.files.contains(index) && single.files.at(index).first;
      const bool whole_rebuilt = rebuilt.files.contains(index) && rebuilt.files.at(index).first;
      // What one copy gave whole, the rebuild gives whole too.
      EXPECT_TRUE(!whole_single || whole_rebuilt) << "file " << index;
      // Nothing comes whole that the copies did not carry between them.
      EXPECT_TRUE(!whole_rebuilt || file.at("copies_cover").get<bool>()) << "file " << index;
      for (Tally* x : {&t, &all}) {
        x->files += 1;
        x->whole_single += whole_single;
        x->whole_rebuilt += whole_rebuilt;
        x->bound += file.at("copies_cover").get<bool>();
        x->rebuilt_events += rebuilt.files.contains(index) && rebuilt.files.at(index).second > 0;
      }
    }
  }
  for (const auto& [rate, t] : by_rate) {
    std::printf(
        "drop rate, passes %-8s files %5llu  whole: single copy %5llu  rebuilt %5llu  bound %5llu\n",
        rate.c_str(), static_cast<unsigned long long>(t.files),
        static_cast<unsigned long long>(t.whole_single),
        static_cast<unsigned long long>(t.whole_rebuilt), static_cast<unsigned long long>(t.bound));
  }
  // Not a figure to meet, only a sign that the cases reach the rebuild.
  EXPECT_GT(all.rebuilt_events, 0u);
}

// Content that repeats, of one of the kinds real files have.
Bytes repetitive_content(size_t size, std::mt19937_64& rng) {
  auto pick = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  const auto seed = static_cast<uint32_t>(rng());
  Bytes out;
  switch (pick(0, 5)) {
    case 0:
      return Bytes(size, 0);
    case 1:  // runs of zeros between random stretches
      while (out.size() < size) {
        const Bytes part = testing::pattern_bytes(pick(100, 20'000), seed + out.size());
        out.insert(out.end(), part.begin(), part.end());
        out.resize(out.size() + pick(1'000, 30'000), 0);
      }
      break;
    case 2:
    case 3:
    case 4: {
      const size_t periods[] = {184, 188, 4096};
      const Bytes block = testing::pattern_bytes(periods[pick(0, 2)], seed);
      while (out.size() < size) out.insert(out.end(), block.begin(), block.end());
      break;
    }
    default: {
      std::vector<std::string> lines;
      for (int i = 0; i < 12; ++i)
        lines.push_back("line " + std::to_string(pick(0, 99)) + ": " +
                        std::string(pick(5, 70), static_cast<char>('a' + pick(0, 25))) + "\n");
      while (out.size() < size) {
        const std::string& line = lines[pick(0, lines.size() - 1)];
        out.insert(out.end(), line.begin(), line.end());
      }
      break;
    }
  }
  out.resize(size);
  return out;
}

// Bursts of `count` runs of consecutive data packets among `packets`, none
// touching another. Lengths a multiple of 16 (or one less) look to the
// continuity counter like no loss (or a duplicate); those are the tests'
// of the losses the counter cannot see, and are left out here.
std::string bursts(uint64_t packets, int count, std::mt19937_64& rng) {
  std::set<uint64_t> dropped;
  for (int tries = 0; tries < count * 20 && count > 0; ++tries) {
    const double e = std::uniform_real_distribution<double>(0, std::log10(2000.0))(rng);
    uint64_t length = static_cast<uint64_t>(std::pow(10.0, e));
    if (length % 16 == 0 || length % 16 == 15) ++length;
    if (length % 16 == 0) ++length;
    if (packets < length + 2) continue;
    const uint64_t start = std::uniform_int_distribution<uint64_t>(0, packets - length - 1)(rng);
    auto near = dropped.lower_bound(start == 0 ? 0 : start - 1);
    if (near != dropped.end() && *near <= start + length) continue;
    for (uint64_t i = start; i < start + length; ++i) dropped.insert(i);
    --count;
  }
  std::string list = "@";
  for (const uint64_t i : dropped) list += std::to_string(i) + ",";
  if (list.size() > 1) list.pop_back();
  return list;
}

TEST(RebuildProperty, EveryCompleteFileIsExactUnderBurstsAndRepetitiveContent) {
  // A quarter of the other test's cases where only those are set (as the
  // sanitizer trees do).
  const char* env = std::getenv("ZARVIN_REBUILD_BURST_CASES");
  const char* all_cases = std::getenv("ZARVIN_REBUILD_CASES");
  const uint64_t cases = env         ? std::strtoull(env, nullptr, 10)
                         : all_cases ? std::strtoull(all_cases, nullptr, 10) / 4
                                     : 300;
  testing::TempDir dir("zarvin-rebuild-bursts", testing::TempDir::Place::kMemory);
  Tally all;
  for (uint64_t seed = 1; seed <= cases && !HasFailure(); ++seed) {
    std::mt19937_64 rng(seed * 7919);
    auto pick = [&](uint64_t lo, uint64_t hi) {
      return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    const fs::path work = dir.path() / "case";
    fs::remove_all(work);
    fs::create_directories(work / "files");
    static const char* const kLayouts[] = {"188", "192", "204"};
    const uint64_t chunk = pick(184, 65'000);
    std::vector<std::string> args = {
        "--seed",        std::to_string(seed),
        "--passes",      std::to_string(pick(2, 5)),
        "--packet-size", kLayouts[pick(0, 2)],
        "--chunk",       std::to_string(pick(184, chunk)) + ":" + std::to_string(chunk),
    };
    if (pick(0, 3) == 0) args.insert(args.end(), {"--split", std::to_string(pick(2, 4))});
    const uint64_t files = pick(1, 4);
    for (uint64_t i = 0; i < files; ++i) {
      const size_t size = static_cast<size_t>(pick(1, 40) * pick(1, 8192));
      const Bytes content = pick(0, 1) == 0
                                ? testing::pattern_bytes(size, static_cast<uint32_t>(rng()))
                                : repetitive_content(size, rng);
      char name[32];
      std::snprintf(name, sizeof name, "file_%04llu.bin", static_cast<unsigned long long>(i));
      testing::write_bytes(work / "files" / name, content);
      args.push_back((work / "files" / name).string());
    }
    const uint64_t packets = testing::data_packet_map(kTsgen, work / "probe", args).size();
    const std::string dropped = bursts(packets, static_cast<int>(pick(1, 12)), rng);
    if (dropped.size() > 1) args.insert(args.end(), {"--drop", dropped});
    SCOPED_TRACE(::testing::PrintToString(args));
    const testing::Generated g = testing::generate(kTsgen, work / "in", args);

    std::map<int, Bytes> originals;
    for (size_t r = 0; r < g.record_count(); ++r) {
      const auto& record = g.record(r);
      const int index = static_cast<int>(record.at("file").get<size_t>());
      const auto& file = g.manifest().at("files").at(static_cast<size_t>(index));
      if (!originals.contains(index) &&
          record.at("body_size").get<uint64_t>() == file.at("size").get<uint64_t>()) {
        originals[index] = g.body(r);
      }
    }
    const Outcome single = run(g, work / "single", false, originals);
    const Outcome rebuilt = run(g, work / "rebuilt", true, originals);
    for (const auto& file : g.manifest().at("files")) {
      const int index = static_cast<int>(file.at("index").get<size_t>());
      const bool whole_single = single.files.contains(index) && single.files.at(index).first;
      const bool whole_rebuilt = rebuilt.files.contains(index) && rebuilt.files.at(index).first;
      EXPECT_TRUE(!whole_single || whole_rebuilt) << "file " << index;
      EXPECT_TRUE(!whole_rebuilt || file.at("copies_cover").get<bool>()) << "file " << index;
      all.files += 1;
      all.whole_single += whole_single;
      all.whole_rebuilt += whole_rebuilt;
      all.bound += file.at("copies_cover").get<bool>();
      all.rebuilt_events += rebuilt.files.contains(index) && rebuilt.files.at(index).second > 0;
    }
  }
  std::printf("bursts: files %llu  whole: single copy %llu  rebuilt %llu  bound %llu\n",
              static_cast<unsigned long long>(all.files),
              static_cast<unsigned long long>(all.whole_single),
              static_cast<unsigned long long>(all.whole_rebuilt),
              static_cast<unsigned long long>(all.bound));
  EXPECT_GT(all.rebuilt_events, 0u);
}

}  // namespace
}  // namespace zarvin
