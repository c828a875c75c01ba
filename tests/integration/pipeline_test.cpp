// End-to-end runs of the engine over generated recordings. What each run must
// say is worked out from the generator's manifest and record stream with the
// rules of the reader, the parser and the store, never copied from a run:
// clean recordings give back the files byte for byte, and every seeded fault
// gives exactly its events, counters and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/path_text.h"
#include "base/utf8_text.h"
#include "support/run_fixture.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Generated;
using testing::PacketSpan;
using testing::TempDir;

const fs::path kTsgen = ZARVIN_TSGEN;
constexpr uint16_t kDataPid = 6530;

// ---------------------------------------------------------------------------
// Expected output names.

// The generator's path prefixes and what is left of them inside the output
// folder: "." and ".." and empty pieces vanish, ":" becomes "_".
const std::pair<std::string_view, std::string_view> kPathPrefixes[] = {
    {"docs/2024/", "docs/2024/"},
    {"../../etc/", "etc/"},
    {"../", ""},
    {"/tmp/", "tmp/"},
    {"a\\b\\", "a/b/"},
    {"./sub/./", "sub/"},
    {"C:\\Users\\", "C_/Users/"},
    {"dir//x/", "dir/x/"},
};

// Cuts a name to at most 255 bytes, keeping its extension and never cutting
// a character.
std::string limit_to_255(const std::string& name) {
  if (name.size() < 256) return name;
  std::string stem = name, ext;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 < name.size() &&
      name.size() - dot - 1 < 251) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  size_t k = std::min(stem.size(), 255 - (ext.empty() ? 0 : ext.size() + 1));
  while (k > 0 && k < stem.size() && (static_cast<uint8_t>(stem[k]) & 0xC0) == 0x80) --k;
  std::string out = stem.substr(0, k) + (ext.empty() ? "" : "." + ext);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string expected_name(const nlohmann::json& file) {
  std::string text = file.at("name_text").get<std::string>();
  std::set<std::string> traits;
  for (const auto& t : file.at("traits")) traits.insert(t.get<std::string>());
  if (traits.count("path")) {
    for (const auto& [prefix, kept] : kPathPrefixes) {
      if (text.starts_with(prefix)) {
        text = std::string(kept) + text.substr(prefix.size());
        break;
      }
    }
  }
  if (traits.count("reserved")) text = "_" + text;
  if (traits.count("long")) text = limit_to_255(text);
  return text;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

std::string header_reason(uint64_t name_len, uint64_t payload_size) {
  if (name_len < 1 || name_len > 1023)
    return "name_len out of range (" + std::to_string(name_len) + ")";
  return "payload_size too large (" + std::to_string(payload_size) + " bytes)";
}

// ---------------------------------------------------------------------------
// The expected run, record by record.

class Model {
 public:
  explicit Model(const Generated& g) : g_(g) {
    const auto& packets = g.manifest().at("packets");
    counters.total_bytes_read = g.total_bytes();
    counters.total_packets = packets.at("total").get<uint64_t>();
    counters.matched_pid_packets =
        packets.at("data").get<uint64_t>() + packets.at("adaptation_only").get<uint64_t>();
    counters.magics_found = g.record_count();
    if (!g.manifest().at("cut").is_null()) end_state = g.manifest().at("cut").at("end_state");
  }

  // Replaces the default handling of record `r`.
  void on_record(size_t r, std::function<void(Model&, size_t)> f) { overrides_[r] = std::move(f); }

  std::string name_of(size_t r) const {
    const size_t file = g_.record(r).at("file").get<size_t>();
    return expected_name(g_.manifest().at("files").at(file));
  }

  // The body's planted markers, each one a false alarm at its body offset.
  EventList planted(size_t r) const {
    EventList out;
    const size_t file = g_.record(r).at("file").get<size_t>();
    for (const auto& at : g_.manifest().at("files").at(file).at("planted_markers")) {
      out.push_back(event::FalsePositiveMagic{name_of(r), at.get<uint64_t>()});
    }
    return out;
  }

  // A record whose name was accepted: its file is finalized with `content`,
  // as a repeat, a promotion, a kept earlier copy or a new file.
  void finalize(size_t r, const Bytes& content, bool truncated, EventList mid) {
    const std::string name = name_of(r);
    const uint64_t declared = g_.record(r).at("payload_size").get<uint64_t>();
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const ExtractedFile& f) { return f.name == name; });
    if (it != files.end() && !it->truncated) {
      counters.skipped_repeats += 1;
      events.push_back(event::SkippedRepeat{name, it->size});
      events.push_back(event::FileStarted{name, declared});
      events.insert(events.end(), mid.begin(), mid.end());
      events.push_back(event::FileCompleted{name, it->size, declared, false});
      return;
    }
    events.push_back(event::FileStarted{name, declared});
    events.insert(events.end(), mid.begin(), mid.end());
    const uint64_t size = content.size();
    if (it == files.end()) {
      files.push_back({name, size, truncated});
      contents[name] = content;
    } else if (truncated && size <= it->size) {
      events.push_back(event::FileCompleted{name, it->size, declared, it->truncated});
      return;
    } else {
      counters.promotions += 1;
      events.push_back(event::Promoted{name, it->size, size, truncated});
      *it = {name, size, truncated};
      contents[name] = content;
    }
    events.push_back(event::FileCompleted{name, size, declared, truncated});
  }

  // The record as sent, read whole.
  void whole(size_t r, bool truncated = false) { finalize(r, g_.body(r), truncated, planted(r)); }

  // Lost bytes [from, from + length) of the stream inside record r's body:
  // the body runs on into the next record, whose marker then cuts it short.
  void body_loss(size_t r, uint64_t from, uint64_t length) {
    const uint64_t declared = g_.body_size(r);
    Bytes content = g_.body(r);
    const uint64_t at = from - g_.body_offset(r);
    content.erase(content.begin() + static_cast<ptrdiff_t>(at),
                  content.begin() + static_cast<ptrdiff_t>(at + length));
    counters.resync_count += 1;
    finalize(r, content, true, {event::Resynced{name_of(r), declared - length, declared}});
  }

  // The record produces only `events`, and no file.
  void lost(const EventList& lost_events) {
    events.insert(events.end(), lost_events.begin(), lost_events.end());
  }

  void build() {
    const auto& cut = g_.manifest().at("cut");
    for (size_t r = 0; r < g_.record_count(); ++r) {
      if (auto o = overrides_.find(r); o != overrides_.end()) {
        o->second(*this, r);
      } else if (!cut.is_null() && cut.at("record").get<size_t>() == r) {
        // The stream ends inside this record: a body keeps what came; a
        // marker, header or name leaves nothing but the end state.
        if (cut.at("field") == "body") finalize(r, g_.body(r), true, {});
      } else {
        whole(r);
      }
    }
  }

  EventList events;
  std::vector<ExtractedFile> files;
  std::map<std::string, Bytes> contents;
  RunCounters counters;
  std::string end_state = "clean";

 private:
  const Generated& g_;
  std::map<size_t, std::function<void(Model&, size_t)>> overrides_;
};

// ---------------------------------------------------------------------------
// Scenarios.

// Input files handed to the generator, so that clean outputs can be compared
// with them byte for byte.
struct InputFile {
  const char* name;
  size_t size;
};
constexpr InputFile kInputs[] = {
    {"alpha.bin", 3000}, {"beta.txt", 1200},  {"delta.dat", 0},
    {"gamma.pdf", 5000}, {"گزارش.zip", 2500},
};

struct Inputs {
  const fs::path& dir;
  const fs::path& inputs;

  // Generator arguments for the input files with `extra`.
  std::vector<std::string> with_inputs(std::vector<std::string> extra) const {
    extra.insert(extra.begin(), inputs.string());
    return extra;
  }
};

struct Scenario {
  std::vector<std::string> args;
  std::function<void(Model&, const Generated&)> expect;
  std::vector<std::string> extra_args;  // faults chosen after looking at the packet map
};

using ScenarioBuilder = std::function<Scenario(const Inputs&)>;

std::string at(uint64_t index) { return "@" + std::to_string(index); }

// The first data packet whose span satisfies `pred`.
std::optional<size_t> find_packet(const std::vector<PacketSpan>& map,
                                  const std::function<bool(const PacketSpan&)>& pred) {
  for (size_t d = 0; d < map.size(); ++d) {
    if (pred(map[d])) return d;
  }
  return std::nullopt;
}

// A stream position inside record r's body, with `length` bytes lost from
// there and at least one more record after it.
bool inside_body(const Generated& g, size_t r, uint64_t from, uint64_t length) {
  return r + 1 < g.record_count() && from >= g.body_offset(r) &&
         from + length <= g.body_offset(r) + g.body_size(r) && length != 6;
}

// A gap-making packet fault placed inside the body of record `r`.
Scenario gap_in_body(const Inputs& s, const char* option, size_t r,
                     const std::vector<std::string>& base) {
  const auto map = testing::data_packet_map(kTsgen, s.dir / "probe", base);
  const Generated probe = testing::generate(kTsgen, s.dir / "shape", base);
  const bool loses = std::string_view(option) != "--cc-jump";
  const auto d = find_packet(map, [&](const PacketSpan& p) {
    return p.stream_offset > probe.body_offset(r) &&
           inside_body(probe, r, p.stream_offset, loses ? p.stream_bytes : 0);
  });
  if (!d) throw std::runtime_error("no data packet inside the body of record " + std::to_string(r));
  const PacketSpan span = map[*d];
  Scenario sc;
  sc.args = base;
  sc.extra_args = {option, at(*d)};
  sc.expect = [option = std::string(option), r, span](Model& m, const Generated&) {
    if (option == "--tei") {
      m.counters.tei_packets = 1;
    } else {
      m.counters.cc_discontinuities = 1;
    }
    if (option == "--cc-jump") {
      // Nothing is lost: the file is whole but cannot be trusted.
      m.on_record(r, [](Model& mm, size_t rr) { mm.whole(rr, true); });
    } else {
      m.on_record(r, [span](Model& mm, size_t rr) {
        mm.body_loss(rr, span.stream_offset, span.stream_bytes);
      });
    }
  };
  return sc;
}

// A gap-making fault that lands in a header (state Header) or a name, found
// by trying seeds of a recording of many small files.
Scenario gap_in_header_or_name(const Inputs& s, const char* option, bool in_name) {
  for (int seed = 1; seed <= 30; ++seed) {
    std::vector<std::string> base = {"--random-files", "40",  "--min-size", "300",
                                     "--max-size",     "700", "--seed",     std::to_string(seed)};
    const fs::path probe_dir = s.dir / ("probe-" + std::to_string(seed));
    const auto map = testing::data_packet_map(kTsgen, probe_dir, base);
    const Generated g = testing::generate(kTsgen, probe_dir, base);
    for (size_t d = 0; d < map.size(); ++d) {
      const uint64_t s_off = map[d].stream_offset;
      const uint64_t lost = std::string_view(option) == "--cc-jump" ? 0 : map[d].stream_bytes;
      for (size_t r = 0; r + 1 < g.record_count(); ++r) {
        const uint64_t rec = g.record_offset(r);
        if (g.record(r).at("double_marker").get<bool>()) continue;
        const bool hit = in_name ? (s_off >= g.name_offset(r) && s_off < g.body_offset(r))
                                 : (s_off >= rec + 6 && s_off < g.name_offset(r));
        if (!hit || s_off + lost > g.record_offset(r + 1)) continue;
        Scenario sc;
        sc.args = base;
        sc.extra_args = {option, at(d)};
        sc.expect = [option = std::string(option), r, in_name](Model& m, const Generated& gen) {
          if (option == "--tei") {
            m.counters.tei_packets = 1;
          } else {
            m.counters.cc_discontinuities = 1;
          }
          m.counters.rejected_headers = 1;
          const uint64_t name_len = in_name ? gen.record(r).at("name_len").get<uint64_t>() : 0;
          const uint64_t payload = in_name ? gen.record(r).at("payload_size").get<uint64_t>() : 0;
          m.on_record(r, [=](Model& mm, size_t) {
            mm.lost({event::HeaderRejected{name_len, payload, "data gap during header"}});
          });
        };
        return sc;
      }
    }
  }
  throw std::runtime_error("no seed puts a packet boundary where it is needed");
}

// started, every recording opened in order (small recordings are all opened
// by the first read), the records' events, finished.
EventList expected_run(const Generated& g, const Model& m) {
  EventList expected;
  const auto count = static_cast<uint32_t>(g.recording.files.size());
  expected.push_back(event::Started{g.total_bytes(), count, kDataPid});
  for (uint32_t i = 0; i < count; ++i) {
    expected.push_back(
        event::SourceOpened{path_text(g.recording.files[i]), i, count,
                            g.manifest().at("outputs").at(i).at("size").get<uint64_t>()});
  }
  expected.insert(expected.end(), m.events.begin(), m.events.end());
  expected.push_back(event::Finished{m.files, m.counters, m.end_state});
  return expected;
}

// Bad headers, damaged names and planted markers as the manifest lists them.
void expect_record_faults(Model& m, const Generated& g) {
  for (size_t r = 0; r < g.record_count(); ++r) {
    const auto& rec = g.record(r);
    if (!rec.at("bad_header").is_null()) {
      const uint64_t name_len = rec.at("name_len"), payload = rec.at("payload_size");
      m.counters.rejected_headers += 1;
      m.on_record(r, [=](Model& mm, size_t) {
        mm.lost({event::HeaderRejected{name_len, payload, header_reason(name_len, payload)}});
      });
    }
    if (!rec.at("damaged_name").is_null()) {
      const Bytes name = g.name_bytes(r);
      const uint64_t z = rec.at("damaged_name").at("at");
      const std::string kind = rec.at("damaged_name").at("kind");
      m.counters.damaged_names += 1;
      EventList lost = {event::DamagedName{
          name.size(),
          lossy_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), z))}};
      if (kind == "marker") {
        // The marker in the name starts a record of its own, whose
        // header is whatever follows it.
        const uint64_t h = g.name_offset(r) + z + 6;
        EXPECT_LE(h + 18, g.record_offset(r + 1));
        const uint64_t name_len = le64(&g.stream[h + 2]), payload = le64(&g.stream[h + 10]);
        EXPECT_TRUE(name_len < 1 || name_len > 1023 || payload > 4294967296ULL);
        m.counters.magics_found += 1;
        m.counters.rejected_headers += 1;
        lost.push_back(event::HeaderRejected{name_len, payload, header_reason(name_len, payload)});
      }
      m.on_record(r, [lost](Model& mm, size_t) { mm.lost(lost); });
    }
    m.counters.false_positive_magics +=
        g.manifest().at("files").at(rec.at("file").get<size_t>()).at("planted_markers").size();
  }
}

struct CaseDef {
  const char* label;
  ScenarioBuilder build;
  friend void PrintTo(const CaseDef& c, std::ostream* os) { *os << c.label; }
};

const CaseDef kCases[] = {
    {"PacketFaultsThatLoseNothing",
     [](const Inputs& s) {
       Scenario sc;
       sc.args = s.with_inputs({"--seed", "21", "--duplicate", "@3", "--scramble", "@6,7",
                                "--discontinuity", "@9", "--af-only", "@12"});
       sc.expect = [](Model& m, const Generated&) {
         m.counters.duplicate_packets_skipped = 1;
         m.counters.scrambled_packets = 2;
       };
       return sc;
     }},
    {"ContinuityJumpInBody",
     [](const Inputs& s) {
       return gap_in_body(s, "--cc-jump", 3, s.with_inputs({"--seed", "22"}));
     }},
    {"DroppedPacketInBody",
     [](const Inputs& s) {
       return gap_in_body(s, "--drop", 0, s.with_inputs({"--seed", "23"}));
     }},
    {"ErrorFlaggedPacketInBody",
     [](const Inputs& s) {
       return gap_in_body(s, "--tei", 3, s.with_inputs({"--seed", "24"}));
     }},
    {"DropInFirstPassPromotedBySecond",
     [](const Inputs& s) {
       return gap_in_body(s, "--drop", 3, s.with_inputs({"--seed", "25", "--passes", "2"}));
     }},
    {"JumpInFirstPassPromotedBySecond",
     [](const Inputs& s) {
       return gap_in_body(s, "--cc-jump", 0, s.with_inputs({"--seed", "26", "--passes", "2"}));
     }},
    {"ContinuityJumpInHeader",
     [](const Inputs& s) { return gap_in_header_or_name(s, "--cc-jump", false); }},
    {"DroppedPacketInName",
     [](const Inputs& s) { return gap_in_header_or_name(s, "--drop", true); }},
    {"ErrorFlaggedPacketInHeader",
     [](const Inputs& s) { return gap_in_header_or_name(s, "--tei", false); }},
    {"RecordFaults",
     [](const Inputs& s) {
       Scenario sc;
       sc.args = s.with_inputs({"--seed", "31", "--double-markers", "@1", "--bad-headers", "@2",
                                "--damaged-names", "@4", "--plant-markers", "@0,3"});
       sc.expect = [](Model& m, const Generated& g) {
         ASSERT_NE(g.record(4).at("damaged_name").at("kind"), "marker");
         expect_record_faults(m, g);
       };
       return sc;
     }},
    {"MarkerInsideName",
     [](const Inputs& s) {
       Scenario sc;
       sc.args = s.with_inputs({"--seed", "30", "--damaged-names", "@1"});
       sc.expect = [](Model& m, const Generated& g) {
         ASSERT_EQ(g.record(1).at("damaged_name").at("kind"), "marker");
         expect_record_faults(m, g);
       };
       return sc;
     }},
    {"DamagedNameInFirstPassThenClean",
     [](const Inputs& s) {
       Scenario sc;
       sc.args = s.with_inputs({"--seed", "32", "--passes", "2", "--damaged-names", "@0"});
       sc.expect = [](Model& m, const Generated& g) {
         const Bytes name = g.name_bytes(0);
         const uint64_t z = g.record(0).at("damaged_name").at("at");
         ASSERT_NE(g.record(0).at("damaged_name").at("kind"), "marker");
         m.counters.damaged_names = 1;
         m.on_record(0, [=](Model& mm, size_t) {
           mm.lost({event::DamagedName{
               name.size(),
               lossy_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), z))}});
         });
       };
       return sc;
     }},
    {"CutInSecondMarker",
     [](const Inputs& s) {
       return Scenario{s.with_inputs({"--seed", "41", "--cut", "magic2:3"}), {}, {}};
     }},
    {"CutInHeader",
     [](const Inputs& s) {
       return Scenario{s.with_inputs({"--seed", "42", "--cut", "header:10"}), {}, {}};
     }},
    {"CutInName",
     [](const Inputs& s) {
       return Scenario{s.with_inputs({"--seed", "43", "--cut", "name:4"}), {}, {}};
     }},
    {"CutInBody",
     [](const Inputs& s) {
       return Scenario{s.with_inputs({"--seed", "44", "--cut", "body:777"}), {}, {}};
     }},
    {"NameForms",
     [](const Inputs&) {
       return Scenario{{"--random-files", "8",  "--max-size",       "3K", "--seed",          "3",
                        "--utf16-names",  "@0", "--cp1256-names",   "@1", "--nul-pad-names", "@2",
                        "--path-names",   "@3", "--reserved-names", "@4", "--long-names",    "@5",
                        "--empty-bodies", "@6"},
                       {},
                       {}};
     }},
    {"EveryPathPrefix",
     [](const Inputs&) {
       return Scenario{
           {"--random-files", "24", "--max-size", "1K", "--seed", "5", "--path-names", "1"},
           {},
           {}};
     }},
};

class PipelineFaults : public ::testing::TestWithParam<CaseDef> {};

TEST_P(PipelineFaults, RunSaysExactlyWhatTheRecordingHolds) {
  TempDir dir("zarvin-pipeline");
  const fs::path inputs = dir / "inputs";
  fs::create_directories(inputs);
  for (size_t i = 0; i < std::size(kInputs); ++i) {
    testing::write_bytes(inputs / kInputs[i].name,
                         testing::pattern_bytes(kInputs[i].size, static_cast<uint32_t>(i + 1)));
  }
  const Inputs setup{dir.path(), inputs};
  Scenario sc = GetParam().build(setup);
  std::vector<std::string> args = sc.args;
  args.insert(args.end(), sc.extra_args.begin(), sc.extra_args.end());
  const Generated g = testing::generate(kTsgen, dir / "rec", args);

  Model model(g);
  if (sc.expect) sc.expect(model, g);
  if (HasFatalFailure()) return;
  model.build();

  const fs::path out = dir / "out";
  const EventList events = testing::run_engine_events(g.recording.files, out);
  EXPECT_TRUE(testing::same_events(events, expected_run(g, model)));

  std::vector<std::string> names;
  for (const auto& [name, content] : model.contents) {
    names.push_back(name);
    EXPECT_EQ(testing::read_bytes(out / name), content) << name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(testing::list_files(out), names);
}

INSTANTIATE_TEST_SUITE_P(Recordings, PipelineFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CaseDef>& info) {
                           return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------
// Clean recordings in every layout, split over ten files with garbage first.

class PipelineLayouts : public ::testing::TestWithParam<int> {};

TEST_P(PipelineLayouts, SplitRecordingGivesBackEveryFileByteForByte) {
  TempDir dir("zarvin-layout");
  const fs::path inputs = dir / "inputs";
  fs::create_directories(inputs);
  for (size_t i = 0; i < std::size(kInputs); ++i) {
    testing::write_bytes(inputs / kInputs[i].name,
                         testing::pattern_bytes(kInputs[i].size, static_cast<uint32_t>(i + 7)));
  }
  const Generated g = testing::generate(kTsgen, dir / "rec",
                                        {inputs.string(), "--layout", std::to_string(GetParam()),
                                         "--split", "10", "--garbage", "1000", "--seed", "12"});
  ASSERT_EQ(g.recording.files.size(), 10u);
  EXPECT_EQ(g.recording.files[9].filename(), "recording_10.ts");

  // Handed over in reverse order: the run reads them in natural name order.
  std::vector<fs::path> given(g.recording.files.rbegin(), g.recording.files.rend());
  const fs::path out = dir / "out";
  const EventList events = testing::run_engine_events(given, out);

  Model model(g);
  model.build();
  EXPECT_TRUE(testing::same_events(events, expected_run(g, model)));

  // Every input comes back under its own name with its own bytes, and
  // nothing else is left in the folder.
  std::vector<std::string> expected_files;
  for (const auto& input : kInputs) {
    expected_files.emplace_back(input.name);
    EXPECT_EQ(testing::read_bytes(out / input.name), testing::read_bytes(inputs / input.name))
        << input.name;
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(testing::list_files(out), expected_files);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PipelineLayouts, ::testing::Values(188, 192, 204));

}  // namespace
}  // namespace zarvin
