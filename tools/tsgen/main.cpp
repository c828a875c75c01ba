// zarvin-tsgen: writes MPEG transport-stream recordings that carry file
// records, the way the broadcast does, for tests and benchmarks.
//
// Usage: zarvin-tsgen -o OUT.ts [options] [FILE|DIR]...
//
// Each file becomes a record (marker CA FE C0 DE F0 0D, 2 reserved bytes,
// name_len u64 LE, payload_size u64 LE, name, body). The record stream is cut
// into seeded chunks, each sent as a PES packet (private stream 1, 00 00 01 BD)
// whose header is followed by a 7-byte frame header (0B 77 ...), on the data
// PID. A PAT, a PMT (the data PID as private data with a registration
// descriptor, a video PID with the PCR), dummy video packets and null packets
// go alongside. Everything random follows --seed.
//
// Content
//   FILE|DIR...            files to send (a directory: its regular files, by name)
//   --random-files N       also send N files of seeded random content
//   --min-size SIZE        smallest random file (default 1); SIZE takes K, M, G (1024-based)
//   --max-size SIZE        largest random file (default 64K)
//   --passes N             carousel: send the whole list N times (default 1)
// Output
//   -o, --output PATH      the recording; a split one is PATH's stem + _1, _2, ... + its extension
//   --layout 188|192|204   plain packets, a 4-byte timestamp prefix, or 16 trailing bytes (default
//   188)
//   --split N              split into N files at seeded random byte offsets
//   --split-at OFF,...     split at these byte offsets of the whole recording (past the end: empty
//   files)
//   --garbage N            N random bytes (never 0x47) before the first packet
//   --manifest FILE        JSON description of what was written
//   --record-stream FILE   the record byte stream exactly as the data PID carries it
//   --seed N               seed of every random choice (default 1)
// Transport
//   --data-pid PID         data PID (default 6530; 258 is the other one in use)
//   --data-share F         share of data packets among data, video and null packets (0 < F <= 1,
//   default 0.9)
//   --chunk MIN:MAX        record bytes per PES packet (default 256:3072, at most 65000)
//   --psi-interval N       packets between PAT/PMT repeats (default 1000)
// Faults: WHICH is a rate in [0, 1] (each item on its own, seeded) or @I,J,...
// (exact 0-based indices). File faults count files, record faults count
// records (file + pass * files), packet faults count the data PID's payload
// packets in the order they are generated (dropped ones included).
//   --empty-bodies WHICH   file sent with an empty body
//   --plant-markers WHICH  1-3 markers, each followed by an invalid header, planted in the body
//   --utf16-names WHICH    name in UTF-16LE after FF FE
//   --cp1256-names WHICH   name in windows-1256 (UTF-16LE wins when both)
//   --nul-pad-names WHICH  name padded with 1-8 NUL characters
//   --path-names WHICH     name with path components (../, /tmp/, a\b\, ...)
//   --reserved-names WHICH name replaced by a reserved device name (CON, nul, COM1, LPT9, ...)
//   --long-names WHICH     name lengthened to 256-990 bytes
//   --damaged-names WHICH  record name with marker bytes: a 3-5 byte marker prefix at its end, or a
//   whole marker inside
//   --double-markers WHICH record marker sent twice
//   --bad-headers WHICH    record header declaring name_len 0, name_len 1024 or payload_size
//   4294967297
//   --cut FIELD[:N]        stream ends inside the last record: magic2 (N of the 6 bytes after the
//   marker),
//                          header (N header bytes), name (N name bytes) or body (N body bytes); N
//                          seeded if absent
//   --drop WHICH           packet left out (its continuity counter is used up)
//   --duplicate WHICH      packet sent twice
//   --tei WHICH            transport error indicator set
//   --cc-jump WHICH        continuity counter skips ahead (no data lost)
//   --scramble WHICH       scrambling control bits set (payload left clear)
//   --discontinuity WHICH  discontinuity indicator set, with a new continuity counter
//   --af-only WHICH        adaptation-field-only packet (no payload) sent before the packet
//   --burst WHICH          bursts of consecutive data packets left out: a rate at which a packet
//                          starts one, or @I:LEN,... (first packet and length)
//   --burst-length MIN:MAX length of the bursts a rate starts (default 1:50)
//   --bit-errors WHICH     one payload bit flipped, no error flag set
//
// Input files are sent as they are (markers in them included); random
// content never contains the marker by accident.
//
// Exit status: 0 written, 1 failure (or fault positions past the last data
// packet; the recording is still written), 2 usage error.
//
// The manifest (--manifest): "outputs" (path, offset in the whole recording,
// size), "packets" (counts per kind; "data_generated" counts dropped ones
// too), "files" (name bytes in "name_hex", "name_text", "encoding",
// "nul_padding", "traits", "size", IEEE "crc32" of the body as sent, "source",
// "planted_markers" as body offsets), "records" in stream order (file, pass,
// "stream_offset" of the marker in the record stream, "size", the header
// fields as written, "name_hex" with any damage, "damaged_name" {kind, at},
// "bad_header"), "cut" and "faults" (type, "data_packet", output "packet"
// index and "sync_offset" of its sync byte, "unit_start", the record-stream
// range it carries, and the continuity counter or scrambling bits written).
// A dropped packet's "packet" is the index the next packet took.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "tsgen.h"

namespace {

using namespace tsgen;

const char kHelp[] = R"(Usage: zarvin-tsgen -o OUT.ts [options] [FILE|DIR]...

Writes an MPEG transport-stream recording that carries the given files as
records (marker CA FE C0 DE F0 0D, reserved, name_len, payload_size, name,
body) in PES packets (00 00 01 BD, then a 0B 77 frame header) on the data PID,
with PAT, PMT, a video PID with the PCR and null packets alongside.

Content
  FILE|DIR...            files to send (a directory: its regular files, by name)
  --random-files N       also send N files of seeded random content
  --min-size SIZE        smallest random file (default 1); SIZE takes K, M, G (1024-based)
  --max-size SIZE        largest random file (default 64K)
  --passes N             carousel: send the whole list N times (default 1)

Output
  -o, --output PATH      the recording; a split one is PATH's stem + _1, _2, ... + its extension
  --layout 188|192|204   plain packets, a 4-byte timestamp prefix, or 16 trailing bytes (default 188;
                         --packet-size is the same option)
  --split N              split into N files at seeded random byte offsets
  --split-at OFF,...     split at these byte offsets of the whole recording (past the end: empty files)
  --garbage N            N random bytes (never 0x47) before the first packet
  --manifest FILE        JSON description of what was written
  --record-stream FILE   the record byte stream exactly as the data PID carries it
  --seed N               seed of every random choice (default 1)

Transport
  --data-pid PID         data PID (default 6530; 258 is the other one in use)
  --data-share F         share of data packets among data, video and null packets
                         (0 < F <= 1, default 0.9)
  --chunk MIN:MAX        record bytes per PES packet (default 256:3072, at most 65000)
  --psi-interval N       packets between PAT/PMT repeats (default 1000)

Faults. WHICH is a rate in [0, 1] (each item on its own, seeded) or @I,J,...
(exact 0-based indices). File faults count files, record faults count records
(file + pass * files), packet faults count the data PID's payload packets in
the order they are generated (dropped ones included).
 File (the same in every pass)
  --empty-bodies WHICH   sent with an empty body
  --plant-markers WHICH  1-3 markers, each followed by an invalid header, in the body
  --utf16-names WHICH    name in UTF-16LE after FF FE
  --cp1256-names WHICH   name in windows-1256 (UTF-16LE wins when both)
  --nul-pad-names WHICH  name padded with 1-8 NUL characters
  --path-names WHICH     name with path components (../, /tmp/, a\b\, ...)
  --reserved-names WHICH name replaced by a reserved device name (CON, nul, COM1, ...)
  --long-names WHICH     name lengthened to 256-990 bytes
 Record (each pass anew)
  --damaged-names WHICH  marker bytes in the name: a 3-5 byte marker prefix at its
                         end, or a whole marker inside
  --double-markers WHICH marker sent twice
  --bad-headers WHICH    header declares name_len 0, name_len 1024 or
                         payload_size 4294967297
  --cut FIELD[:N]        the stream ends inside the last record: magic2 (N of the 6
                         bytes after the marker), header (N header bytes), name (N
                         name bytes) or body (N body bytes); N seeded when absent
 Packet (data PID)
  --drop WHICH           left out (its continuity counter is used up)
  --duplicate WHICH      sent twice
  --tei WHICH            transport error indicator set
  --cc-jump WHICH        continuity counter skips ahead (no data lost)
  --scramble WHICH       scrambling control bits set (payload left clear)
  --discontinuity WHICH  discontinuity indicator set, with a new continuity counter
  --af-only WHICH        adaptation-field-only packet (no payload) sent before it
  --burst WHICH          bursts of consecutive packets left out, as a fade loses
                         them: a rate at which each packet starts one, or
                         @I:LEN,... (the first packet and the length of each);
                         a burst that starts inside another lengthens it
  --burst-length MIN:MAX packets in a burst a rate starts, seeded (default 1:50)
  --bit-errors WHICH     one seeded bit of the payload (headers included) flipped,
                         with no error flag set

  -h, --help             this text

Input files are sent as they are (markers in them included); random content
never contains the marker by accident.

Exit status: 0 written, 1 failure (or fault positions past the last data
packet; the recording is still written), 2 usage error.
)";

struct Usage {
  std::string message;
};

uint64_t parse_uint(std::string_view text, const std::string& option, bool sizes = false) {
  if (text.empty()) throw Usage{option + " needs a number"};
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10)
      throw Usage{option + ": " + std::string(text) + " is too large"};
    value = value * 10 + digit;
  }
  if (i == 0) throw Usage{option + ": " + std::string(text) + " is not a number"};
  if (i < text.size()) {
    int shift = 0;
    std::string_view suffix = text.substr(i);
    if (sizes && (suffix == "K" || suffix == "k")) shift = 10;
    if (sizes && (suffix == "M" || suffix == "m")) shift = 20;
    if (sizes && (suffix == "G" || suffix == "g")) shift = 30;
    if (shift == 0) throw Usage{option + ": " + std::string(text) + " is not a number"};
    if (value > (UINT64_MAX >> shift))
      throw Usage{option + ": " + std::string(text) + " is too large"};
    value <<= shift;
  }
  return value;
}

double parse_double(const std::string& text, const std::string& option) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value == value))
    throw Usage{option + ": " + text + " is not a number"};
  return value;
}

std::vector<uint64_t> parse_list(std::string_view text, const std::string& option) {
  std::vector<uint64_t> values;
  while (true) {
    size_t comma = text.find(',');
    values.push_back(parse_uint(text.substr(0, comma), option));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

Selector parse_selector(const std::string& text, const std::string& option) {
  Selector s;
  if (!text.empty() && text[0] == '@') {
    s.exact = true;
    for (uint64_t v : parse_list(std::string_view(text).substr(1), option)) s.at.insert(v);
  } else {
    s.rate = parse_double(text, option);
    if (s.rate < 0 || s.rate > 1) throw Usage{option + ": the rate must be in [0, 1]"};
  }
  return s;
}

BurstSpec parse_burst(const std::string& text, BurstSpec spec) {
  const std::string option = "--burst";
  spec.at.clear();
  spec.exact = !text.empty() && text[0] == '@';
  if (!spec.exact) {
    spec.rate = parse_double(text, option);
    if (spec.rate < 0 || spec.rate > 1) throw Usage{option + ": the rate must be in [0, 1]"};
    return spec;
  }
  std::string_view rest = std::string_view(text).substr(1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) throw Usage{option + ": @I:LEN,... expected"};
    const uint64_t length = parse_uint(item.substr(colon + 1), option);
    if (length == 0) throw Usage{option + ": a burst needs at least one packet"};
    spec.at[parse_uint(item.substr(0, colon), option)] = length;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return spec;
}

CutSpec parse_cut(const std::string& text) {
  CutSpec cut;
  std::string field = text.substr(0, text.find(':'));
  if (field == "magic2")
    cut.field = CutField::Magic2;
  else if (field == "header")
    cut.field = CutField::Header;
  else if (field == "name")
    cut.field = CutField::Name;
  else if (field == "body")
    cut.field = CutField::Body;
  else
    throw Usage{"--cut: unknown field " + field + " (magic2, header, name or body)"};
  if (field.size() < text.size())
    cut.offset = parse_uint(std::string_view(text).substr(field.size() + 1), "--cut");
  return cut;
}

Config parse_args(int argc, char** argv, bool& help) {
  Config c;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      return c;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      c.inputs.push_back(arg);
      continue;
    }
    std::string value;
    bool inline_value = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    auto next = [&]() -> const std::string& {
      if (inline_value) return value;
      if (i + 1 >= args.size()) throw Usage{arg + " needs a value"};
      return args[++i];
    };
    auto uint = [&](bool sizes = false) { return parse_uint(next(), arg, sizes); };
    auto sel = [&]() { return parse_selector(next(), arg); };

    if (arg == "-o" || arg == "--output")
      c.output = next();
    else if (arg == "--manifest")
      c.manifest = next();
    else if (arg == "--record-stream")
      c.record_stream = next();
    else if (arg == "--seed")
      c.seed = uint();
    else if (arg == "--random-files")
      c.random_files = uint();
    else if (arg == "--min-size")
      c.min_size = uint(true);
    else if (arg == "--max-size")
      c.max_size = uint(true);
    else if (arg == "--passes")
      c.passes = static_cast<uint32_t>(uint());
    else if (arg == "--layout" || arg == "--packet-size")
      c.packet_size = static_cast<unsigned>(uint());
    else if (arg == "--split")
      c.split = static_cast<uint32_t>(uint());
    else if (arg == "--split-at")
      c.split_at = parse_list(next(), arg);
    else if (arg == "--garbage")
      c.garbage = uint(true);
    else if (arg == "--data-pid")
      c.data_pid = static_cast<uint16_t>(std::min<uint64_t>(uint(), 0xFFFF));
    else if (arg == "--data-share")
      c.data_share = parse_double(next(), arg);
    else if (arg == "--psi-interval")
      c.psi_interval = static_cast<uint32_t>(uint());
    else if (arg == "--chunk") {
      const std::string& v = next();
      size_t colon = v.find(':');
      if (colon == std::string::npos) throw Usage{"--chunk needs MIN:MAX"};
      c.chunk_min = static_cast<uint32_t>(
          std::min<uint64_t>(parse_uint(v.substr(0, colon), arg), UINT32_MAX));
      c.chunk_max = static_cast<uint32_t>(
          std::min<uint64_t>(parse_uint(v.substr(colon + 1), arg), UINT32_MAX));
    } else if (arg == "--empty-bodies")
      c.empty_bodies = sel();
    else if (arg == "--plant-markers")
      c.plant_markers = sel();
    else if (arg == "--utf16-names")
      c.utf16_names = sel();
    else if (arg == "--cp1256-names")
      c.cp1256_names = sel();
    else if (arg == "--nul-pad-names")
      c.nul_pad_names = sel();
    else if (arg == "--path-names")
      c.path_names = sel();
    else if (arg == "--reserved-names")
      c.reserved_names = sel();
    else if (arg == "--long-names")
      c.long_names = sel();
    else if (arg == "--damaged-names")
      c.damaged_names = sel();
    else if (arg == "--double-markers")
      c.double_markers = sel();
    else if (arg == "--bad-headers")
      c.bad_headers = sel();
    else if (arg == "--cut")
      c.cut = parse_cut(next());
    else if (arg == "--drop")
      c.drop = sel();
    else if (arg == "--duplicate")
      c.duplicate = sel();
    else if (arg == "--tei")
      c.tei = sel();
    else if (arg == "--cc-jump")
      c.cc_jump = sel();
    else if (arg == "--scramble")
      c.scramble = sel();
    else if (arg == "--discontinuity")
      c.discontinuity = sel();
    else if (arg == "--af-only")
      c.af_only = sel();
    else if (arg == "--bit-errors")
      c.bit_errors = sel();
    else if (arg == "--burst")
      c.burst = parse_burst(next(), c.burst);
    else if (arg == "--burst-length") {
      const std::string& range = next();
      const size_t colon = range.find(':');
      if (colon == std::string::npos) throw Usage{"--burst-length needs MIN:MAX"};
      c.burst.min_length = parse_uint(std::string_view(range).substr(0, colon), arg);
      c.burst.max_length = parse_uint(std::string_view(range).substr(colon + 1), arg);
      if (c.burst.min_length < 1 || c.burst.min_length > c.burst.max_length)
        throw Usage{"--burst-length needs 1 <= MIN <= MAX"};
    } else
      throw Usage{"unknown option " + arg};
  }

  if (c.output.empty()) throw Usage{"no output (-o PATH)"};
  if (c.packet_size != 188 && c.packet_size != 192 && c.packet_size != 204) {
    throw Usage{"--layout must be 188, 192 or 204"};
  }
  if (c.data_pid < 0x10 || c.data_pid > 0x1FFE || c.data_pid == c.video_pid ||
      c.data_pid == c.pmt_pid) {
    throw Usage{"--data-pid must be in 16..8190 and not " + std::to_string(c.video_pid) + " or " +
                std::to_string(c.pmt_pid)};
  }
  if (!(c.data_share > 0 && c.data_share <= 1)) throw Usage{"--data-share must be in (0, 1]"};
  if (c.passes < 1) throw Usage{"--passes must be at least 1"};
  if (c.chunk_min < 1 || c.chunk_min > c.chunk_max || c.chunk_max > 65000) {
    throw Usage{"--chunk needs 1 <= MIN <= MAX <= 65000"};
  }
  if (c.min_size > c.max_size) throw Usage{"--min-size is above --max-size"};
  if (c.psi_interval < 2) throw Usage{"--psi-interval must be at least 2"};
  if (c.split == 1) c.split = 0;
  if (c.split && !c.split_at.empty()) throw Usage{"--split and --split-at exclude each other"};
  for (size_t k = 0; k < c.split_at.size(); ++k) {
    if (c.split_at[k] == 0 || (k > 0 && c.split_at[k] <= c.split_at[k - 1])) {
      throw Usage{"--split-at offsets must be above 0 and increasing"};
    }
  }
  return c;
}

// out.ts -> out_3.ts
std::string part_path(const std::string& output, size_t number) {
  std::filesystem::path path(output);
  std::filesystem::path name = path.stem();
  name += "_" + std::to_string(number);
  name += path.extension();
  return (path.parent_path() / name).string();
}

int run(const Config& config) {
  Plan plan = make_plan(config);

  std::vector<uint64_t> offsets = config.split_at;
  if (config.split) {
    // The split points need the total size: measure it with a run that
    // produces no content (every choice is the same, so is the size).
    Plan measure = plan;
    RecordStream stream(measure, false);
    CountingSink counter;
    mux(config, stream, counter, nullptr);
    uint64_t total = counter.total();
    if (total < config.split)
      throw Error{"the recording is too small to split " + std::to_string(config.split) + " ways"};
    Rng rng(config.seed, kStreamSplit);
    std::set<uint64_t> points;
    while (points.size() + 1 < config.split) points.insert(rng.range(1, total - 1));
    offsets.assign(points.begin(), points.end());
  }

  std::vector<std::string> paths;
  if (offsets.empty()) {
    paths.push_back(config.output);
  } else {
    for (size_t k = 0; k <= offsets.size(); ++k) paths.push_back(part_path(config.output, k + 1));
  }

  RecordStream stream(plan, true);
  FileSink sink(paths, offsets);
  std::unique_ptr<FileSink> dump;
  if (!config.record_stream.empty())
    dump = std::make_unique<FileSink>(std::vector{config.record_stream}, std::vector<uint64_t>{});
  MuxResult result = mux(config, stream, sink, dump.get());
  sink.close();
  if (dump) dump->close();

  if (!config.manifest.empty()) {
    stream.finish_checksums();
    write_manifest(config, plan, result, sink.outputs(), sink.total());
  }
  if (!result.unused_positions.empty()) {
    std::cerr << "zarvin-tsgen: fault position " << result.unused_positions.front()
              << " is past the last data packet (" << result.stats.data_generated
              << " were generated)\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  Config config;
  try {
    config = parse_args(argc, argv, help);
  } catch (const Usage& usage) {
    std::cerr << "zarvin-tsgen: " << usage.message << "\n(see zarvin-tsgen --help)\n";
    return 2;
  }
  if (help) {
    std::cout << kHelp;
    return 0;
  }
  try {
    return run(config);
  } catch (const Error& error) {
    std::cerr << "zarvin-tsgen: " << error.message << '\n';
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "zarvin-tsgen: " << error.what() << '\n';
    return 1;
  }
}
