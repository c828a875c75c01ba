// The recording generator is the ground truth of the engine's end-to-end
// tests, so it is checked here with an independent reading of its output:
// the packets sit where the layout says, the PES packets carry exactly the
// concatenated records, split files join up, and every fault is where the
// manifest says it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/recording.h"

namespace {

using zarvin::testing::make_recording;
using zarvin::testing::read_bytes;
using zarvin::testing::run_program;
using zarvin::testing::TempDir;
using zarvin::testing::write_bytes;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

const std::filesystem::path kTsgen = ZARVIN_TSGEN;
// The same six bytes as kRecordMarker in run_fixture.h, which is not included here, so a change of
// the marker has to be made in both places.
const Bytes kMarker = {0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D};

// The reflected CRC-32 that zlib also computes: bits go in lowest first, the register starts as
// all ones and is inverted at the end. An empty input gives 0, which is what an empty file must
// list.
uint32_t crc32_ieee(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// Over a whole section including its CRC, the MPEG-2 CRC leaves 0.
uint32_t crc32_mpeg(const uint8_t* p, size_t n) {
  // Bytes enter at the top and bits leave highest first, the mirror image of crc32_ieee. There is
  // no final inversion, which is what lets a section's own CRC bytes cancel the register.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

Bytes from_hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts from the highest byte, so 2C 01 followed by six zeros gives 300. append_le64 is the
  // inverse.
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

void append_le64(Bytes& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A view of one 188-byte packet: p points at its sync byte inside the recording's bytes and owns
// nothing. index counts packets from the end of the leading garbage, the same count that a fault's
// "packet" field uses.
struct Packet {
  uint64_t index = 0;
  const uint8_t* p = nullptr;

  // The PID has 13 bits, five from p[1] and eight from p[2]: 0x19 and 0x82 give 0x1982, which is
  // 6530.
  uint16_t pid() const { return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]); }
  bool unit_start() const { return p[1] & 0x40; }
  bool tei() const { return p[1] & 0x80; }
  int scrambling() const { return p[3] >> 6; }
  int afc() const { return (p[3] >> 4) & 3; }
  int cc() const { return p[3] & 0x0F; }
  // Bit 1 of afc is set in the two values that announce an adaptation field. The flags byte p[5]
  // exists only when the field's length p[4] is above 0; with afc 3 and length 0, p[5] is already
  // payload.
  bool discontinuity() const { return (afc() & 2) && p[4] > 0 && (p[5] & 0x80); }
  // 188 stands for "no payload", and callers test for it. With afc 3 and a field length of 20 the
  // payload starts at 25 and has 163 bytes.
  size_t payload_offset() const { return afc() == 1 ? 4 : afc() == 3 ? 5 + p[4] : 188; }
};

// Cuts a whole recording into packets at the places the layout puts them,
// checking that every one starts with a sync byte and that nothing is left.
std::vector<Packet> packets_of(const Bytes& all, const Json& m) {
  const uint64_t unit = m["packet_size"], garbage = m["leading_garbage"];
  // A 192-byte unit has four bytes in front of the sync byte. A 204-byte unit has its 16 extra
  // bytes behind the packet, where this walk steps over them.
  const uint64_t lead = unit == 192 ? 4 : 0;
  std::vector<Packet> packets;
  EXPECT_EQ((all.size() - garbage) % unit, 0u);
  for (uint64_t at = garbage; at + unit <= all.size(); at += unit) {
    Packet packet{packets.size(), all.data() + at + lead};
    EXPECT_EQ(packet.p[0], 0x47) << "packet " << packet.index;
    // After one missing sync byte the later places mean nothing, so the walk stops instead of
    // reporting each of them.
    if (packet.p[0] != 0x47) break;
    packets.push_back(packet);
  }
  EXPECT_EQ(packets.size(), m["packets"]["total"].get<uint64_t>());
  return packets;
}
// Packets point into the recording's bytes, which must outlive them.
std::vector<Packet> packets_of(Bytes&&, const Json&) = delete;

Bytes read_all(const zarvin::testing::Recording& recording) {
  Bytes all;
  for (const auto& file : recording.files) {
    Bytes part = read_bytes(file);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The record stream of a fault-free recording, read strictly: continuity
// counters step by one, each unit starts a private-stream-1 PES whose length
// (when given) is right, and a 0B 77 frame header follows its header.
Bytes unwrap_strict(const std::vector<Packet>& packets, uint16_t pid) {
  Bytes out, pes;
  // Closes the unit gathered so far. It runs at each unit start and once more after the loop,
  // because no start follows the last unit; the first call finds nothing gathered and returns.
  auto flush = [&] {
    if (pes.empty()) return;
    // Nine fixed header bytes plus the optional ones that pes[8] counts: a count of 5 puts the
    // frame header at 14 and the record bytes at 21. Asking for header + 8 bytes covers the 7-byte
    // frame header and at least one record byte, and keeps the reads of pes[header] inside the
    // unit.
    const size_t header = pes.size() >= 9 ? 9 + pes[8] : pes.size();
    if (pes.size() < header + 8 ||
        Bytes(pes.begin(), pes.begin() + 4) != Bytes{0x00, 0x00, 0x01, 0xBD} ||
        pes[header] != 0x0B || pes[header + 1] != 0x77) {
      ADD_FAILURE() << "malformed PES of " << pes.size() << " bytes";
      pes.clear();
      return;
    }
    // The PES length counts what follows the first six bytes, so a unit of 2016 bytes states 2010.
    // A length of 0 leaves the size open, and then there is nothing to compare.
    const size_t length = pes[4] << 8 | pes[5];
    if (length != 0) {
      EXPECT_EQ(length, pes.size() - 6);
    }
    out.insert(out.end(), pes.begin() + header + 7, pes.end());
    pes.clear();
  };
  // -1 means no packet yet, so the first one may carry any counter; after that the mask lets 0
  // follow 15.
  int last_cc = -1;
  for (const Packet& packet : packets) {
    if (packet.pid() != pid) continue;
    EXPECT_FALSE(packet.tei());
    EXPECT_EQ(packet.scrambling(), 0);
    if (packet.payload_offset() >= 188) {
      ADD_FAILURE() << "no payload in packet " << packet.index;
      continue;
    }
    if (last_cc >= 0) {
      EXPECT_EQ(packet.cc(), (last_cc + 1) & 0x0F) << "packet " << packet.index;
    }
    last_cc = packet.cc();
    if (packet.unit_start()) {
      flush();
    } else {
      // pes is empty only before the first unit start, so this catches a PID whose packets begin
      // in the middle of a unit.
      EXPECT_FALSE(pes.empty()) << "continuation without a start, packet " << packet.index;
    }
    pes.insert(pes.end(), packet.p + packet.payload_offset(), packet.p + 188);
  }
  flush();
  return out;
}

// The first section on `pid`, checked for its CRC.
Bytes section_on(const std::vector<Packet>& packets, uint16_t pid) {
  for (const Packet& packet : packets) {
    if (packet.pid() != pid || !packet.unit_start()) continue;
    // Counts on a packet without an adaptation field: p[4] is then the pointer field, the number
    // of bytes between it and the section. A pointer of 0 puts the section at 5.
    const uint8_t* s = packet.p + 5 + packet.p[4];
    // The 12-bit length counts the bytes after the first three, so a stated 13 makes 16 in all,
    // CRC included. The section has to end within this one packet.
    size_t length = 3 + ((s[1] & 0x0F) << 8 | s[2]);
    EXPECT_EQ(crc32_mpeg(s, length), 0u) << "section on PID " << pid;
    return Bytes(s, s + length);
  }
  ADD_FAILURE() << "no section on PID " << pid;
  return {};
}

struct LayoutCase {
  unsigned packet_size;
  uint16_t data_pid;
};

class TsgenLayout : public ::testing::TestWithParam<LayoutCase> {};

// Builds the expected record stream from the inputs and holds three things against it: the
// manifest, the --record-stream file and the bytes read strictly out of the packets. Packet counts
// per PID and the two program tables are checked last.
TEST_P(TsgenLayout, PesPacketsCarryExactlyTheConcatenatedRecords) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  // Sorted by name, as the generator sends a folder; one empty file, one body
  // with marker bytes of its own, one that spans many PES packets.
  std::map<std::string, Bytes> inputs = {{"a.txt", Bytes{'h', 'i'}},
                                         {"b-empty", Bytes{}},
                                         {"c.bin", Bytes{0x00, 0xCA, 0xFE, 0xC0, 0xDE, 0x47, 0xFF}},
                                         {"d.dat", Bytes(100000)}};
  // i * 7 alone repeats after 256 bytes; the i / 251 term shifts the values, so a piece carried
  // 256 bytes out of place would not match.
  for (size_t i = 0; i < inputs["d.dat"].size(); ++i)
    inputs["d.dat"][i] = static_cast<uint8_t>(i * 7 + i / 251);
  for (const auto& [name, content] : inputs) write_bytes(dir / "in" / name, content);

  const LayoutCase c = GetParam();
  auto rec =
      make_recording(kTsgen, dir.path(),
                     {(dir / "in").string(), "--layout", std::to_string(c.packet_size),
                      "--data-pid", std::to_string(c.data_pid), "--passes", "2", "--garbage", "333",
                      "--data-share", "0.6", "--chunk", "1:700", "--psi-interval", "50",
                      "--record-stream", (dir / "stream.bin").string(), "--seed", "7"});
  const Json& m = rec.manifest;

  Bytes expected;
  // Two passes over four files make eight records. A wrong count ends the test here, because the
  // loop below indexes the records by position.
  ASSERT_EQ(m["records"].size(), 2 * inputs.size());
  size_t r = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, content] : inputs) {
      const Json& record = m["records"][r++];
      EXPECT_EQ(record["stream_offset"].get<uint64_t>(), expected.size());
      expected.insert(expected.end(), kMarker.begin(), kMarker.end());
      // The reserved bytes are taken from the manifest, as nothing here fixes their values; the
      // comparison with the carried bytes later shows whether they really were sent.
      Bytes reserved = from_hex(record["reserved_hex"]);
      expected.insert(expected.end(), reserved.begin(), reserved.end());
      append_le64(expected, name.size());
      append_le64(expected, content.size());
      expected.insert(expected.end(), name.begin(), name.end());
      expected.insert(expected.end(), content.begin(), content.end());
    }
  }
  // Starts again at 0, because files are indexed by input and not by record.
  r = 0;
  for (const auto& [name, content] : inputs) {
    const Json& file = m["files"][r++];
    EXPECT_EQ(from_hex(file["name_hex"]), Bytes(name.begin(), name.end()));
    EXPECT_EQ(file["size"].get<uint64_t>(), content.size());
    EXPECT_EQ(std::stoul(file["crc32"].get<std::string>(), nullptr, 16),
              crc32_ieee(content.data(), content.size()))
        << name;
  }

  const Bytes all = read_all(rec);
  EXPECT_EQ(all.size(), m["total_bytes"].get<uint64_t>());
  const std::vector<Packet> packets = packets_of(all, m);
  const Bytes carried = unwrap_strict(packets, c.data_pid);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not the more than 200000
  // bytes of each stream.
  EXPECT_TRUE(carried == expected)
      << "carried " << carried.size() << " bytes, expected " << expected.size();
  EXPECT_TRUE(read_bytes(dir / "stream.bin") == expected);
  EXPECT_EQ(m["record_stream_bytes"].get<uint64_t>(), expected.size());

  std::map<uint16_t, uint64_t> per_pid;
  for (const Packet& packet : packets) ++per_pid[packet.pid()];
  EXPECT_EQ(per_pid[c.data_pid], m["packets"]["data"].get<uint64_t>());
  EXPECT_EQ(per_pid[0x100], m["packets"]["video"].get<uint64_t>());
  EXPECT_EQ(per_pid[0x1FFF], m["packets"]["null"].get<uint64_t>());
  EXPECT_EQ(per_pid[0] + per_pid[0x1000], m["packets"]["psi"].get<uint64_t>());
  // The lookups above cover five PIDs, so a size of 5 means that no packet came on a sixth.
  EXPECT_EQ(per_pid.size(), 5u);
  // The share is taken without the PSI packets: 600 data packets beside 400 video and null packets
  // give 0.6.
  EXPECT_NEAR(
      double(per_pid[c.data_pid]) / double(per_pid[c.data_pid] + per_pid[0x100] + per_pid[0x1FFF]),
      0.6, 0.02);

  const Bytes pat = section_on(packets, 0);
  // Eight header bytes, one 4-byte program entry and the 4-byte CRC make 16, so the table lists a
  // single program, whose PMT PID is in bytes 10 and 11.
  ASSERT_EQ(pat.size(), 16u);
  EXPECT_EQ((pat[10] & 0x1F) << 8 | pat[11], 0x1000);
  const Bytes pmt = section_on(packets, 0x1000);
  std::map<uint16_t, uint8_t> stream_types;
  // Entries begin after 12 fixed bytes and the program descriptors. Each has 5 bytes plus its own
  // descriptors, whose length is in its bytes 3 and 4. The last four bytes of the section are the
  // CRC and must not be read as an entry.
  for (size_t at = 12 + ((pmt[10] & 0x0F) << 8 | pmt[11]); at + 5 <= pmt.size() - 4;
       at += 5 + ((pmt[at + 3] & 0x0F) << 8 | pmt[at + 4])) {
    stream_types[static_cast<uint16_t>((pmt[at + 1] & 0x1F) << 8 | pmt[at + 2])] = pmt[at];
  }
  // Type 0x02 is MPEG-2 video and 0x06 is private data in PES packets. Comparing the whole map
  // also rules out further streams.
  EXPECT_EQ(stream_types, (std::map<uint16_t, uint8_t>{{0x100, 0x02}, {c.data_pid, 0x06}}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, TsgenLayout,
                         ::testing::Values(LayoutCase{188, 6530}, LayoutCase{192, 6530},
                                           LayoutCase{204, 6530}, LayoutCase{188, 258}),
                         [](const auto& info) {
                           // LayoutCase{188, 258} becomes "188_pid258". Both numbers are needed,
                           // since 188 occurs twice and gtest wants distinct names made of
                           // letters, digits and underscores.
                           return std::to_string(info.param.packet_size) + "_pid" +
                                  std::to_string(info.param.data_pid);
                         });

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The three recordings share their seed and options and differ only in how they are split. The
// test relies on equal arguments giving equal bytes, which makes the unsplit recording the
// reference for the other two.
TEST(Tsgen, SplitFilesJoinUpToTheWholeRecording) {
  TempDir dir;
  for (const char* sub : {"whole", "split", "at"}) std::filesystem::create_directory(dir / sub);
  const std::vector<std::string> args = {"--random-files", "12", "--max-size", "20K",
                                         "--seed",         "5",  "--layout",   "192",
                                         "--garbage",      "10"};
  const Bytes whole = read_all(make_recording(kTsgen, dir / "whole", args, "out.ts"));

  auto split = make_recording(kTsgen, dir / "split", with(args, {"--split", "10"}), "out.ts");
  ASSERT_EQ(split.files.size(), 10u);
  uint64_t offset = 0;
  bool off_grid = false;
  for (size_t k = 0; k < split.files.size(); ++k) {
    const Json& out = split.manifest["outputs"][k];
    EXPECT_EQ(split.files[k], dir / "split" / ("out_" + std::to_string(k + 1) + ".ts"));
    // offset is the sum of the sizes of the files before this one, so the listed offsets may leave
    // neither a gap nor an overlap.
    EXPECT_EQ(out["offset"].get<uint64_t>(), offset);
    EXPECT_EQ(std::filesystem::file_size(split.files[k]), out["size"].get<uint64_t>());
    EXPECT_GT(out["size"].get<uint64_t>(), 0u);
    off_grid = off_grid || (offset - 10) % 192 != 0;
    offset += out["size"].get<uint64_t>();
  }
  EXPECT_TRUE(off_grid) << "split points all fell on packet boundaries";
  EXPECT_TRUE(read_all(split) == whole);

  auto at = make_recording(kTsgen, dir / "at", with(args, {"--split-at", "1,1000,5000"}), "out.ts");
  ASSERT_EQ(at.files.size(), 4u);
  std::vector<uint64_t> sizes;
  for (const auto& file : at.files) sizes.push_back(std::filesystem::file_size(file));
  // Cuts at 1, 1000 and 5000 give 1, 1000 - 1, 5000 - 1000 and the rest. The first file is shorter
  // than the 10 bytes of garbage, so the first packet begins in the second file.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1, 999, 4000, whole.size() - 5000}));
  EXPECT_TRUE(read_all(at) == whole);
}

// The data packets as a reader that ignores continuity sees them: duplicates
// (same counter as the packet before) and packets without payload left out,
// every other payload unwrapped.
Bytes unwrap_lenient(const std::vector<Packet>& packets, uint16_t pid) {
  Bytes out, pes;
  auto flush = [&] {
    if (pes.size() < 9) return;
    size_t header = 9 + pes[8] + 7;
    if (pes.size() > header) out.insert(out.end(), pes.begin() + header, pes.end());
    pes.clear();
  };
  int last_cc = -1;
  for (const Packet& packet : packets) {
    if (packet.pid() != pid || packet.payload_offset() >= 188) continue;
    // Packets without payload were passed over above and do not touch last_cc, so an equal counter
    // here means a repeat of the last payload. A packet with the discontinuity flag is kept
    // whatever its counter.
    if (packet.cc() == last_cc && !packet.discontinuity()) continue;
    last_cc = packet.cc();
    if (packet.unit_start()) flush();
    pes.insert(pes.end(), packet.p + packet.payload_offset(), packet.p + 188);
  }
  flush();
  return out;
}

// Checks every fault of the manifest against the packet it names. `strict`
// also checks continuity counters against the packet before, which holds
// when faults never fall on neighbouring packets.
void check_faults(const std::vector<Packet>& packets, const Json& m, bool strict) {
  const uint16_t pid = m["data_pid"];
  const uint64_t unit = m["packet_size"], garbage = m["leading_garbage"];
  // Data packets that were left out. Another fault may name the same data packet and then has
  // nothing to be checked on.
  std::set<uint64_t> dropped;
  for (const Json& f : m["faults"]) {
    if (f["type"] == "drop" || f["type"] == "burst")
      dropped.insert(f["data_packet"].get<uint64_t>());
  }
  auto previous_data = [&](uint64_t index) -> const Packet* {
    // k-- > 0 compares before it decrements, so the walk covers index - 1 down to 0 without
    // unsigned wrap, and index 0 gives null. Packets without payload are passed over because they
    // do not advance the counter.
    for (uint64_t k = index; k-- > 0;) {
      if (packets[k].pid() == pid && packets[k].payload_offset() < 188) return &packets[k];
    }
    return nullptr;
  };
  for (const Json& f : m["faults"]) {
    const std::string type = f["type"];
    const uint64_t index = f["packet"];
    SCOPED_TRACE(type + " at data packet " + std::to_string(f["data_packet"].get<uint64_t>()));
    // Packet 3 of a 192-byte layout after 10 bytes of garbage has its sync byte at 10 + 3 * 192 +
    // 4 = 590.
    EXPECT_EQ(f["sync_offset"].get<uint64_t>(), garbage + index * unit + (unit == 192 ? 4 : 0));
    const bool left_out = type == "drop" || type == "burst";
    // A fault on a packet that was left out cannot be seen. af_only is the exception, because its
    // packet is an extra one beside the data packet it names.
    if (!left_out && type != "af_only" && dropped.count(f["data_packet"])) continue;
    // Packets left out at the very end name the index no packet took.
    if (left_out && !strict && index == packets.size()) continue;
    ASSERT_LT(index, packets.size());
    const Packet& p = packets[index];
    const Packet* before = previous_data(index);
    // For a left-out packet, index names whatever now stands in its place, and that may belong to
    // another PID.
    if (!left_out) {
      EXPECT_EQ(p.pid(), pid);
    }
    if (type == "tei") {
      EXPECT_TRUE(p.tei());
    } else if (type == "scramble") {
      EXPECT_EQ(p.scrambling(), f["scrambling"].get<int>());
      // The field has two bits, so this admits 2 and 3 and refuses 1 and the clear value 0.
      EXPECT_GE(p.scrambling(), 2);
    } else if (type == "discontinuity" || type == "cc_jump") {
      EXPECT_EQ(p.discontinuity(), type == "discontinuity");
      EXPECT_EQ(p.cc(), f["cc"].get<int>());
      if (strict) {
        ASSERT_NE(before, nullptr);
        // An equal counter would pass for a duplicate, and the next one in turn for no jump at
        // all, so both are ruled out.
        EXPECT_NE(p.cc(), before->cc());
        EXPECT_NE(p.cc(), (before->cc() + 1) & 0x0F);
      }
    } else if (type == "af_only") {
      EXPECT_EQ(p.afc(), 2);
      // Four header bytes, the length byte and a field of 183 fill the 188 bytes, which leaves no
      // room for payload.
      EXPECT_EQ(p.p[4], 183);
      if (strict && before) {
        EXPECT_EQ(p.cc(), before->cc());
      }
    } else if (type == "duplicate") {
      ASSERT_NE(before, nullptr);
      // The whole 188 bytes must match, counter included. before is the last payload packet on the
      // data PID, so packets of other PIDs may lie between the two.
      EXPECT_TRUE(std::equal(p.p, p.p + 188, before->p));
    } else if (type == "bit_error") {
      // Seen in what the packets carry (the caller compares); here only that
      // no flag says so.
      EXPECT_FALSE(p.tei());
      EXPECT_GE(f["bit"].get<int>(), 0);
      EXPECT_LE(f["bit"].get<int>(), 7);
    } else if (type == "burst") {
      // Counters run on over a burst as over any drop.
    } else if (type == "drop") {
      if (strict) {
        ASSERT_NE(before, nullptr);
        const Packet* after = nullptr;
        // The search begins at index itself, because the dropped packet took no place. If the
        // packet before has counter 15, the lost one had 0 and the one found here must have 1.
        for (uint64_t k = index; k < packets.size() && !after; ++k) {
          if (packets[k].pid() == pid && packets[k].payload_offset() < 188) after = &packets[k];
        }
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(f["cc"].get<int>(), (before->cc() + 1) & 0x0F);
        EXPECT_EQ(after->cc(), (before->cc() + 2) & 0x0F);
      }
    } else {
      ADD_FAILURE() << "unknown fault type";
    }
  }
}

// The faults are 11 data packets apart, from 3 to 69, so none has a faulty neighbour and
// check_faults can run strict. Six bodies of 3000 bytes need at least 98 packets, so position 69
// exists.
TEST(Tsgen, PacketFaultsSitWhereTheManifestSays) {
  TempDir dir;
  // 3000-byte files in 2000-byte chunks: a PES packet spans 11 or 12 packets,
  // so data packet 3 is inside the first one.
  auto rec =
      make_recording(kTsgen, dir.path(),
                     {"--random-files", "6",    "--min-size",      "3000",
                      "--max-size",     "3000", "--chunk",         "2000:2000",
                      "--layout",       "204",  "--garbage",       "5",
                      "--drop",         "@3",   "--duplicate",     "@14",
                      "--tei",          "@25",  "--cc-jump",       "@36",
                      "--scramble",     "@47",  "--discontinuity", "@58",
                      "--af-only",      "@69",  "--record-stream", (dir / "stream.bin").string()});
  const Json& m = rec.manifest;
  std::set<std::pair<std::string, uint64_t>> faults;
  for (const Json& f : m["faults"])
    faults.emplace(f["type"].get<std::string>(), f["data_packet"].get<uint64_t>());
  EXPECT_EQ(faults, (std::set<std::pair<std::string, uint64_t>>{{"drop", 3},
                                                                {"duplicate", 14},
                                                                {"tei", 25},
                                                                {"cc_jump", 36},
                                                                {"scramble", 47},
                                                                {"discontinuity", 58},
                                                                {"af_only", 69}}));
  const Bytes all = read_all(rec);
  const auto packets = packets_of(all, m);
  check_faults(packets, m, true);

  // Only the dropped packet's bytes are missing from what the packets carry.
  const Json& drop = m["faults"][0];
  ASSERT_EQ(drop["type"], "drop");
  EXPECT_FALSE(drop["unit_start"].get<bool>());
  // A packet inside a PES unit holds no headers and no padding, so its loss costs the full 184
  // bytes of the record stream.
  EXPECT_EQ(drop["stream_bytes"].get<uint64_t>(), 184u);
  Bytes expected = read_bytes(dir / "stream.bin");
  const auto lost = expected.begin() + drop["stream_offset"].get<std::ptrdiff_t>();
  expected.erase(lost, lost + drop["stream_bytes"].get<std::ptrdiff_t>());
  // The other six faults cost no bytes: the duplicate is passed over by its counter, the af_only
  // packet has no payload, and the flagged or renumbered packets still carry theirs.
  EXPECT_TRUE(unwrap_lenient(packets, m["data_pid"]) == expected);
}

TEST(Tsgen, SeededPacketFaultsAreAllListedAndVisible) {
  TempDir dir;
  auto rec = make_recording(kTsgen, dir.path(),
                            {"--random-files",  "40",   "--min-size", "2K",   "--max-size",  "4K",
                             "--seed",          "11",   "--drop",     "0.03", "--duplicate", "0.03",
                             "--tei",           "0.03", "--cc-jump",  "0.03", "--scramble",  "0.03",
                             "--discontinuity", "0.03", "--af-only",  "0.03"});
  const Json& m = rec.manifest;
  std::map<std::string, uint64_t> per_type;
  for (const Json& f : m["faults"]) ++per_type[f["type"]];
  for (const char* type :
       {"drop", "duplicate", "tei", "cc_jump", "scramble", "discontinuity", "af_only"}) {
    EXPECT_GT(per_type[type], 0u) << type;
  }
  const Bytes all = read_all(rec);
  const auto packets = packets_of(all, m);
  // Faults at random places can fall on neighbouring packets, where the counter of the packet
  // before settles nothing, so strict is off.
  check_faults(packets, m, false);

  uint64_t with_payload = 0, without = 0;
  for (const Packet& p : packets) {
    if (p.pid() == m["data_pid"]) ++(p.payload_offset() < 188 ? with_payload : without);
  }
  // With 1000 packets generated, 30 dropped and 25 duplicated, 995 must be found. af_only packets
  // come on top and are counted apart.
  EXPECT_EQ(with_payload, m["packets"]["data_generated"].get<uint64_t>() - per_type["drop"] +
                              per_type["duplicate"]);
  EXPECT_EQ(without, per_type["af_only"]);
}

// Bursts take runs of consecutive data packets, at exact places or at a
// rate with lengths from a range; a bit error flips one bit of what a packet
// carries and sets no flag. What the packets carry is the record stream with
// the bursts' bytes gone and the flipped bits flipped.
TEST(Tsgen, BurstsAndBitErrorsSitWhereTheManifestSays) {
  TempDir dir;
  auto rec = make_recording(kTsgen, dir.path(),
                            {"--random-files", "6", "--min-size", "3000", "--max-size", "3000",
                             "--chunk", "2000:2000", "--burst", "@5:16,40:3", "--bit-errors",
                             "@30,70", "--record-stream", (dir / "stream.bin").string()});
  const Json& m = rec.manifest;
  std::set<uint64_t> burst, flipped;
  for (const Json& f : m["faults"]) {
    if (f["type"] == "burst") burst.insert(f["data_packet"].get<uint64_t>());
    if (f["type"] == "bit_error") flipped.insert(f["data_packet"].get<uint64_t>());
  }
  std::set<uint64_t> expected_burst = {40, 41, 42};
  // The first burst takes packets 5 to 20. Sixteen packets are one full turn of the 4-bit counter:
  // if packet 4 has counter 4, packet 21 has 5, so the counters alone show no loss. Only the
  // manifest and the carried bytes tell of it.
  for (uint64_t k = 5; k < 21; ++k) expected_burst.insert(k);
  EXPECT_EQ(burst, expected_burst);
  EXPECT_EQ(flipped, (std::set<uint64_t>{30, 70}));
  const Bytes all = read_all(rec);
  const auto packets = packets_of(all, m);
  check_faults(packets, m, false);

  Bytes expected = read_bytes(dir / "stream.bin");
  std::vector<std::pair<uint64_t, uint64_t>> gone;
  for (const Json& f : m["faults"]) {
    const uint64_t at = f["stream_offset"], n = f["stream_bytes"];
    // n is 1 when the manifest names a byte of the record stream for the flip. The flip is applied
    // before any burst is cut out, while the offsets still fit the full stream.
    if (f["type"] == "bit_error" && n == 1) expected[at] ^= uint8_t(1u << f["bit"].get<int>());
    if (f["type"] == "burst") gone.emplace_back(at, n);
  }
  std::sort(gone.rbegin(), gone.rend());  // from the end, so offsets stay put
  for (const auto& [at, n] : gone) {
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at),
                   expected.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  EXPECT_TRUE(unwrap_lenient(packets, m["data_pid"]) == expected);
}

TEST(Tsgen, SeededBurstsTakeLengthsFromTheirRange) {
  TempDir dir;
  auto rec =
      make_recording(kTsgen, dir.path(),
                     {"--random-files", "40", "--min-size", "2K", "--max-size", "4K", "--seed", "5",
                      "--burst", "0.005", "--burst-length", "20:40", "--bit-errors", "0.01"});
  const Json& m = rec.manifest;
  std::vector<uint64_t> runs;
  uint64_t last = 0, bits = 0;
  for (const Json& f : m["faults"]) {
    if (f["type"] == "bit_error") ++bits;
    if (f["type"] != "burst") continue;
    const uint64_t d = f["data_packet"];
    // Consecutive positions extend the current run and a gap opens a new one: 7, 8, 9, 30 give
    // runs of 3 and 1.
    if (runs.empty() || d != last + 1) runs.push_back(0);
    ++runs.back();
    last = d;
  }
  ASSERT_FALSE(runs.empty());
  EXPECT_GT(bits, 0u);
  // A burst that starts inside another lengthens it, so runs are 20 or more;
  // the last may be cut by the end of the recording.
  for (size_t k = 0; k + 1 < runs.size(); ++k) EXPECT_GE(runs[k], 20u) << "run " << k;
  // The last run is left out again. Of the others, the shortest is expected to be a burst that no
  // second one lengthened, so it may not exceed 40. With a single run the range is empty,
  // min_element returns its begin, and that run itself is compared.
  EXPECT_LE(*std::min_element(runs.begin(), runs.end() - 1), 40u);
  const Bytes all = read_all(rec);
  check_faults(packets_of(all, m), m, false);

  // The same seed gives the same bursts; the other faults do not move them.
  std::filesystem::create_directories(dir.path() / "again");
  auto again =
      make_recording(kTsgen, dir.path() / "again",
                     {"--random-files", "40", "--min-size", "2K", "--max-size", "4K", "--seed", "5",
                      "--burst", "0.005", "--burst-length", "20:40", "--tei", "0.01"});
  auto bursts_of = [](const Json& manifest) {
    std::vector<uint64_t> out;
    for (const Json& f : manifest["faults"])
      if (f["type"] == "burst") out.push_back(f["data_packet"]);
    return out;
  };
  EXPECT_EQ(bursts_of(again.manifest), bursts_of(m));
}

Bytes utf8_of_utf16le(const Bytes& b) {
  std::string out;
  // Starts at 2 to pass over the byte order mark.
  for (size_t i = 2; i + 1 < b.size(); i += 2) {
    char32_t c = b[i] | b[i + 1] << 8;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
      // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
      // written below as F0 9F 98 80. The extra step of i skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + ((b[i + 2] | b[i + 3] << 8) - 0xDC00);
      i += 2;
    }
    // Ends at the first NUL, so padding behind a name does not reach the result.
    if (c == 0) break;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {char(0xE0 | c >> 12), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
      out += {char(0xF0 | c >> 18), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
              char(0x80 | (c & 0x3F))};
    }
  }
  return Bytes(out.begin(), out.end());
}

// Reads the record stream by its own offsets and holds it against the manifest: first the file
// list, then each record, then a search for markers over the whole stream. seen tallies the
// encodings, traits and faults met on the way, so that the end can require them to occur.
TEST(Tsgen, RecordFaultsAreWrittenAsTheManifestDescribes) {
  TempDir dir;
  auto rec =
      make_recording(kTsgen, dir.path(), {"--random-files",   "60",
                                          "--min-size",       "0",
                                          "--max-size",       "3000",
                                          "--passes",         "2",
                                          "--seed",           "3",
                                          "--empty-bodies",   "0.1",
                                          "--plant-markers",  "0.3",
                                          "--utf16-names",    "0.2",
                                          "--cp1256-names",   "0.2",
                                          "--nul-pad-names",  "0.2",
                                          "--path-names",     "0.2",
                                          "--reserved-names", "0.2",
                                          "--long-names",     "0.2",
                                          "--damaged-names",  "0.2",
                                          "--double-markers", "0.2",
                                          "--bad-headers",    "0.1",
                                          "--record-stream",  (dir / "stream.bin").string()});
  const Json& m = rec.manifest;
  const Bytes stream = read_bytes(dir / "stream.bin");
  ASSERT_EQ(stream.size(), m["record_stream_bytes"].get<uint64_t>());
  const Bytes all = read_all(rec);
  // Record faults change what is sent and not how it is packed, so the strict reader must still
  // accept the packets.
  EXPECT_TRUE(unwrap_strict(packets_of(all, m), m["data_pid"]) == stream);

  std::map<std::string, int> seen;
  std::set<uint64_t> markers_expected;
  for (const Json& file : m["files"]) {
    const Bytes name = from_hex(file["name_hex"]);
    const std::string encoding = file["encoding"];
    const uint64_t pad = file["nul_padding"];
    ++seen[encoding];
    for (const auto& trait : file["traits"]) ++seen[trait.get<std::string>()];
    if (!file["planted_markers"].empty()) ++seen["planted"];
    ASSERT_GE(name.size(), pad);
    EXPECT_TRUE(std::all_of(name.end() - pad, name.end(), [](uint8_t b) { return b == 0; }));
    const std::string name_text = file["name_text"];
    const Bytes text(name_text.begin(), name_text.end());
    // windows-1256 names are tallied but their text is not compared, because nothing here decodes
    // that code page.
    if (encoding == "utf-8") {
      EXPECT_EQ(Bytes(name.begin(), name.end() - pad), text);
    } else if (encoding == "utf-16le") {
      EXPECT_EQ(utf8_of_utf16le(name), text);
    }
  }

  for (const Json& record : m["records"]) {
    SCOPED_TRACE("record " + std::to_string(record["index"].get<int>()));
    // With two passes several records can refer to one file. Name damage, a doubled marker and a
    // bad header are listed with the record, not with the file.
    const Json& file = m["files"][record["file"].get<size_t>()];
    const uint64_t at = record["stream_offset"];
    const bool doubled = record["double_marker"];
    const uint8_t* r = stream.data() + at;
    // Marker bytes ahead of the 18-byte header. In that header the name length is at 2 and the
    // payload size at 10, so after a single marker they are at 8 and 16 and the name at 24; a
    // doubled marker moves them on by 6.
    const size_t header = doubled ? 12 : 6;
    ASSERT_LE(at + record["size"].get<uint64_t>(), stream.size());
    EXPECT_TRUE(std::equal(kMarker.begin(), kMarker.end(), r));
    if (doubled) {
      EXPECT_TRUE(std::equal(kMarker.begin(), kMarker.end(), r + 6));
    }
    EXPECT_EQ(le64(r + header + 2), record["name_len"].get<uint64_t>());
    EXPECT_EQ(le64(r + header + 10), record["payload_size"].get<uint64_t>());
    const Bytes name = from_hex(record["name_hex"]);
    const uint8_t* name_at = r + header + 18;
    EXPECT_TRUE(std::equal(name.begin(), name.end(), name_at));
    const uint64_t body_size = record["body_size"];
    EXPECT_EQ(body_size, file["size"].get<uint64_t>());
    const uint8_t* body = name_at + name.size();
    EXPECT_EQ(std::stoul(file["crc32"].get<std::string>(), nullptr, 16),
              crc32_ieee(body, body_size));
    for (uint64_t o : file["planted_markers"]) {
      const Bytes planted = {0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D, 0x00, 0x00,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      // A planted marker takes 24 bytes, as much as a real marker and header, and must lie wholly
      // inside the body. The first 16 are compared: the marker, two zero bytes and a name length
      // of all ones.
      ASSERT_LE(o + 24, body_size);
      EXPECT_TRUE(std::equal(planted.begin(), planted.end(), body + o));
      markers_expected.insert(body + o - stream.data());
    }
    markers_expected.insert(at);
    if (doubled) markers_expected.insert(at + 6);
    if (doubled) ++seen["double"];

    Bytes clean = from_hex(file["name_hex"]);
    if (record["damaged_name"].is_null()) {
      EXPECT_EQ(name, clean);
    } else {
      const std::string kind = record["damaged_name"]["kind"];
      const uint64_t z = record["damaged_name"]["at"];
      ++seen[kind];
      if (kind == "marker") {
        ASSERT_LE(z + 6, name.size());
        EXPECT_TRUE(std::equal(kMarker.begin(), kMarker.end(), name.begin() + z));
        Bytes undamaged = name;
        // A whole marker was inserted at z, so cutting six bytes out there must give back the
        // clean name.
        undamaged.erase(undamaged.begin() + z, undamaged.begin() + z + 6);
        EXPECT_EQ(undamaged, clean);
        markers_expected.insert(name_at + z - stream.data());
      } else {
        ASSERT_EQ(kind.rfind("prefix", 0), 0u);
        // The number behind "prefix" tells how many marker bytes were appended: prefix4 means the
        // name ends in CA FE C0 DE. The marker stays incomplete, so markers_expected gets no entry
        // for it.
        const size_t k = std::stoul(kind.substr(6));
        EXPECT_EQ(z, clean.size());
        EXPECT_EQ(name.size(), clean.size() + k);
        EXPECT_TRUE(std::equal(kMarker.begin(), kMarker.begin() + k, name.begin() + z));
      }
    }
    const std::string bad =
        record["bad_header"].is_null() ? "" : record["bad_header"].get<std::string>();
    ++seen[bad.empty() ? "good header" : bad];
    // A bad header states a wrong length while the name sent keeps its own size. That is why the
    // body was located through name.size() and not through name_len.
    EXPECT_EQ(record["name_len"].get<uint64_t>(), bad == "name_len 0"      ? 0
                                                  : bad == "name_len 1024" ? 1024
                                                                           : name.size());
    // 4294967297 is 2^32 + 1 and needs more than 32 bits; cut to 32 it would read as 1.
    EXPECT_EQ(record["payload_size"].get<uint64_t>(),
              bad == "payload_size 4294967297" ? 4294967297ULL : body_size);
  }

  // Random content never forms a marker: there is one exactly where the
  // manifest puts one, and nowhere else.
  std::set<uint64_t> markers_found;
  // Moves on by one byte after each hit and ends when the search returns end().
  for (auto it = stream.begin();
       (it = std::search(it, stream.end(), kMarker.begin(), kMarker.end())) != stream.end(); ++it) {
    markers_found.insert(it - stream.begin());
  }
  std::vector<uint64_t> unexpected, missing;
  // set_difference needs sorted ranges, which std::set provides. Two differences, one in each
  // direction, tell a marker too many from a missing one and print its offset.
  std::set_difference(markers_found.begin(), markers_found.end(), markers_expected.begin(),
                      markers_expected.end(), std::back_inserter(unexpected));
  std::set_difference(markers_expected.begin(), markers_expected.end(), markers_found.begin(),
                      markers_found.end(), std::back_inserter(missing));
  EXPECT_EQ(unexpected, std::vector<uint64_t>{});
  EXPECT_EQ(missing, std::vector<uint64_t>{});

  // Every kind of name and record fault really occurs in this mix.
  for (const char* kind :
       {"utf-8", "utf-16le", "windows-1256", "empty", "path", "reserved", "long", "planted",
        "double", "marker", "name_len 0", "name_len 1024", "payload_size 4294967297"}) {
    EXPECT_GT(seen[kind], 0) << kind;
  }
  // The three lengths are summed, so the mix needs to hold only one of them.
  EXPECT_GT(seen["prefix3"] + seen["prefix4"] + seen["prefix5"], 0);
}

// spec is the argument of --cut, a field with or without ":offset", and the rest is what the
// manifest and the stream must then show. Without an offset the test takes the one the manifest
// reports.
struct CutCase {
  std::string spec;
  std::string field;
  std::string end_state;
  uint64_t field_start;  // offset of the cut field in the record, the name's length aside
  bool after_name;
};

class TsgenCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(TsgenCut, StreamEndsInsideTheLastRecord) {
  const CutCase& c = GetParam();
  TempDir dir;
  auto rec = make_recording(kTsgen, dir.path(),
                            {"--random-files", "3", "--min-size", "500", "--max-size", "900",
                             "--cut", c.spec, "--record-stream", (dir / "stream.bin").string()});
  const Json& m = rec.manifest;
  const Json& last = m["records"].back();
  const Json& cut = m["cut"];
  ASSERT_TRUE(cut.is_object());
  EXPECT_EQ(cut["record"], last["index"]);
  EXPECT_EQ(cut["field"], c.field);
  EXPECT_EQ(cut["end_state"], c.end_state);
  size_t colon = c.spec.find(':');
  if (colon != std::string::npos) {
    EXPECT_EQ(cut["field_offset"].get<uint64_t>(), std::stoull(c.spec.substr(colon + 1)));
  }
  // field_start counts 24 bytes for a single marker and header. With a 5-byte name, "body:0" gives
  // 24 + 5 = 29 bytes into the last record, and the stream must end exactly there.
  const uint64_t start = last["stream_offset"].get<uint64_t>() + c.field_start +
                         (c.after_name ? from_hex(last["name_hex"]).size() : 0);
  const uint64_t end = start + cut["field_offset"].get<uint64_t>();
  EXPECT_EQ(cut["stream_offset"].get<uint64_t>(), end);
  EXPECT_EQ(m["record_stream_bytes"].get<uint64_t>(), end);
  const Bytes stream = read_bytes(dir / "stream.bin");
  EXPECT_EQ(stream.size(), end);
  const Bytes all = read_all(rec);
  // The last PES unit is still well formed after a cut, only shorter, so the strict reader applies
  // here too.
  EXPECT_TRUE(unwrap_strict(packets_of(all, m), m["data_pid"]) == stream);
}

// magic2 and header both count from byte 6, right behind the marker. magic2:0 leaves the bare
// marker; header:6 starts past the six bytes a second marker would fill and ends the record at
// byte 12, and header:17 ends it at 23, one byte short of the name.
INSTANTIATE_TEST_SUITE_P(Fields, TsgenCut,
                         ::testing::Values(CutCase{"magic2:0", "magic2", "mid-magic2", 6, false},
                                           CutCase{"magic2", "magic2", "mid-magic2", 6, false},
                                           CutCase{"header:6", "header", "mid-header", 6, false},
                                           CutCase{"header:17", "header", "mid-header", 6, false},
                                           CutCase{"name:0", "name", "mid-filename", 24, false},
                                           CutCase{"name", "name", "mid-filename", 24, false},
                                           CutCase{"body:0", "body", "clean", 24, true},
                                           CutCase{"body", "body", "clean", 24, true}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// In these cases a malformed option gives exit code 2, and a well-formed request that cannot be
// carried out gives 1.
TEST(Tsgen, RejectsBadInvocations) {
  TempDir dir;
  const std::string out = (dir / "x.ts").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // Positions count from 0, so with two files @2 is the first one out of range. A file of at most
  // 10 bytes makes a record that fits one data packet, hence the 1 in the message about position
  // 5000.
  const Case cases[] = {
      {{"--random-files", "2"}, 2, "zarvin-tsgen: no output (-o PATH)"},
      {{"-o", out, "--random-files", "2", "--layout", "190"},
       2,
       "zarvin-tsgen: --layout must be 188, 192 or 204"},
      {{"-o", out, "--random-files", "2", "--drop", "1.5"},
       2,
       "zarvin-tsgen: --drop: the rate must be in [0, 1]"},
      {{"-o", out, "--random-files", "2", "--burst", "@5"},
       2,
       "zarvin-tsgen: --burst: @I:LEN,... expected"},
      {{"-o", out, "--random-files", "2", "--burst-length", "5:2"},
       2,
       "zarvin-tsgen: --burst-length needs 1 <= MIN <= MAX"},
      {{"-o", out, "--random-files", "2", "--frobnicate"},
       2,
       "zarvin-tsgen: unknown option --frobnicate"},
      {{"-o", out}, 1, "zarvin-tsgen: no input files (give files, a directory or --random-files)"},
      {{"-o", out, "--random-files", "2", "--empty-bodies", "@2"},
       1,
       "zarvin-tsgen: position 2 of --empty-bodies is out of range (there are 2)"},
      {{"-o", out, "--random-files", "1", "--max-size", "10", "--tei", "@5000"},
       1,
       "zarvin-tsgen: fault position 5000 is past the last data packet (1 were generated)"},
      {{"-o", out, "--random-files", "1", "--cut", "header:3"},
       1,
       "zarvin-tsgen: --cut header:3 is outside 6..17"},
  };
  for (const Case& c : cases) {
    auto result = run_program(kTsgen, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
    // Only the first line is compared, so text after the message is ignored. Without a newline
    // find returns npos and substr yields the whole output.
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.message);
  }
}

}  // namespace
