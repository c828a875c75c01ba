// Bursts of lost packets across record boundaries, placed on purpose: the
// lengths whose continuity counter looks unbroken (16, 32, 48) or comes back
// to its last value (15, 31, 47) took the end of one file together with the
// next record's marker, header and name, and the first file was finished
// with the next record's body bytes. Every layout, small and large PES
// packets, rebuild on and off: no file called complete may differ from its
// original, and the clean copies of the next pass make every file whole.
#include <filesystem>
#include <map>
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

struct BoundaryCase {
  unsigned burst;
  const char* layout;
  const char* chunk;  // record bytes per PES packet
};

std::string describe_case(const BoundaryCase& c) {
  return std::to_string(c.burst) + " packets, layout " + c.layout + ", chunk " + c.chunk;
}

// The data packet that carries the first byte of record `r`.
size_t packet_at(const std::vector<testing::PacketSpan>& map, uint64_t offset) {
  for (size_t i = 0; i < map.size(); ++i) {
    if (map[i].stream_bytes > 0 && map[i].stream_offset <= offset &&
        offset < map[i].stream_offset + map[i].stream_bytes)
      return i;
  }
  ADD_FAILURE() << "no packet carries stream offset " << offset;
  return 0;
}

class BoundaryBurst : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BoundaryBurst, NoWrongFileIsCalledCompleteAndTheNextPassMendsAll) {
  const BoundaryCase& c = GetParam();
  testing::TempDir dir("zarvin-burst", testing::TempDir::Place::kMemory);
  const std::vector<std::string> base = {
      "--seed",   "11", "--random-files", "4",      "--min-size", "20K",  "--max-size", "60K",
      "--passes", "2",  "--layout",       c.layout, "--chunk",    c.chunk};
  const std::vector<testing::PacketSpan> map = testing::data_packet_map(kTsgen, dir / "map", base);
  const testing::Generated clean = testing::generate(kTsgen, dir / "clean", base);
  const size_t files = clean.manifest().at("files").size();
  std::map<int, Bytes> originals;
  for (size_t r = 0; r < files; ++r) originals[static_cast<int>(r)] = clean.body(r);

  // Each boundary of the first pass in turn, the burst centred on it.
  for (size_t r = 1; r < files; ++r) {
    const size_t at = packet_at(map, clean.record_offset(r));
    const size_t first = at - c.burst / 2;
    std::string drop = "@";
    for (size_t k = first; k < first + c.burst; ++k)
      drop += (k == first ? "" : ",") + std::to_string(k);
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--drop", drop});
    SCOPED_TRACE(describe_case(c) + ", boundary before record " + std::to_string(r));
    const fs::path work = dir / ("boundary" + std::to_string(r));
    const testing::Generated g = testing::generate(kTsgen, work / "in", args);

    for (const bool rebuild : {false, true}) {
      SCOPED_TRACE(rebuild ? "rebuild" : "no rebuild");
      const fs::path out = work / (rebuild ? "rebuilt" : "single");
      const EventList events =
          testing::run_engine_events(g.recording.files, out, nullptr, {}, {}, rebuild);
      const auto finished = testing::events_of<event::Finished>(events);
      ASSERT_EQ(finished.size(), 1u);
      EXPECT_EQ(finished.front().files.size(), files);
      for (const ExtractedFile& f : finished.front().files) {
        const auto& entry = clean.manifest().at("files");
        int index = -1;
        for (size_t i = 0; i < entry.size(); ++i) {
          if (entry.at(i).at("name_text").get<std::string>() == f.name) index = static_cast<int>(i);
        }
        ASSERT_GE(index, 0) << f.name;
        EXPECT_FALSE(f.truncated) << f.name;
        if (!f.truncated) {
          EXPECT_EQ(testing::read_bytes(out / f.name), originals.at(index)) << f.name;
        }
      }
      EXPECT_GT(
          finished.front().counters.hiddenLosses + finished.front().counters.cc_discontinuities,
          0u);
    }
  }
}

std::vector<BoundaryCase> boundary_cases() {
  std::vector<BoundaryCase> cases;
  for (const unsigned burst : {15u, 16u, 31u, 32u, 47u, 48u}) {
    for (const char* layout : {"188", "192", "204"}) {
      for (const char* chunk : {"256:3072", "60000:65000"}) cases.push_back({burst, layout, chunk});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundaryBurst, ::testing::ValuesIn(boundary_cases()),
                         [](const auto& info) {
                           std::string name = "burst" + std::to_string(info.param.burst) + "_" +
                                              info.param.layout + "_" +
                                              (info.param.chunk[0] == '2' ? "small" : "large");
                           return name;
                         });

}  // namespace
}  // namespace zarvin
