// Recordings in which the rebuild from damaged copies once called a wrong
// file complete, each kept as it was found: the file must now be exact or
// called incomplete.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "logging/extraction_event.h"
#include "support/recording.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

const fs::path kTsgen = ZARVIN_TSGEN;

Bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<std::string> seq(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// "@a,b,c": the exact packets to drop.
std::string join(const std::vector<std::string>& parts) {
  std::string out = "@";
  for (const std::string& p : parts) out += (out.size() > 1 ? "," : "") + p;
  return out;
}

// A file of a 4096-byte period with one byte flipped near its end, and a
// second small file, sent twice; the first copy loses three packets early,
// the second a run of 33 packets and one more. A piece of the second copy
// that matched at one offset only of those looked at, and agreed with the
// first copy over thousands of periodic bytes there, was placed one period
// off: the file came out "rebuilt from 2 copies" with a wrong byte.
TEST(RebuildRegression, APeriodicFileIsNeverPlacedAPeriodOff) {
  testing::TempDir dir("zarvin-rebuild-periodic", testing::TempDir::Place::kMemory);
  const fs::path files = dir.path() / "in";
  fs::create_directories(files);
  const Bytes unit = random_bytes(4096, 1);
  Bytes periodic;
  while (periodic.size() < 24564) periodic.insert(periodic.end(), unit.begin(), unit.end());
  periodic.resize(24564);
  periodic[22991] ^= 1;
  testing::write_bytes(files / "f1_period.bin", periodic);
  testing::write_bytes(files / "g.bin", random_bytes(1000, 5));
  std::vector<std::string> dropped = {"101", "102", "103"};
  for (const std::string& p : seq(182, 214)) dropped.push_back(p);
  dropped.push_back("227");
  const testing::Generated g = testing::generate(
      kTsgen, dir.path() / "rec",
      {"--passes", "2", "--seed", "1", "--chunk", "65000:65000", "--drop", join(dropped),
       (files / "f1_period.bin").string(), (files / "g.bin").string()});
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "no rebuild");
    const fs::path out = dir.path() / (rebuild ? "out-rebuild" : "out-single");
    const EventList events =
        testing::run_engine_events(g.recording.files, out, nullptr, {}, BatchLimits{}, rebuild);
    const auto finished = testing::events_of<event::Finished>(events);
    ASSERT_EQ(finished.size(), 1u);
    for (const ExtractedFile& f : finished.front().files) {
      if (f.truncated) continue;
      const Bytes want = testing::read_bytes(files / f.name);
      EXPECT_EQ(testing::read_bytes(out / f.name), want) << f.name << " is called complete";
    }
  }
}

}  // namespace
}  // namespace zarvin
