// Rebuilding files from damaged copies over many seeded recordings: every
// file the run calls complete must equal its original byte for byte, with
// random packet faults at rates from 1e-6 to 1e-3, two to five carousel
// passes, the three packet layouts and recordings split anywhere. The rebuild
// must also never lose a file that the best single copy gave whole.
//
// ZARVIN_REBUILD_CASES sets the number of cases (2000 by default).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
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

}  // namespace
}  // namespace zarvin
