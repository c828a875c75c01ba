// Shared types of the recording generator: the configuration, the seeded
// random streams, the plan of files and records, and the pieces that turn the
// plan into a record byte stream and then into transport-stream packets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tsgen {

// Thrown for bad options and I/O failures; main prints it and exits non-zero.
struct Error {
  std::string message;
};

// xoshiro256** seeded through splitmix64. Every independent decision family
// draws from its own stream so that enabling one fault does not move another.
class Rng {
 public:
  Rng(uint64_t seed, uint64_t stream);
  uint64_t next();
  // Inclusive range.
  uint64_t range(uint64_t lo, uint64_t hi);
  double unit();  // [0, 1)
  void fill(uint8_t* out, size_t n);

 private:
  uint64_t s_[4];
  uint64_t spare_ = 0;
  unsigned spare_bytes_ = 0;
};

// Which items a fault hits: a rate (each item independently) or exact indices.
struct Selector {
  double rate = 0;
  std::set<uint64_t> at;
  bool exact = false;

  bool active() const { return exact ? !at.empty() : rate > 0; }
  // Draws from `rng` only for rate selectors, once per call.
  bool hits(uint64_t index, Rng& rng) const;
};

// Runs of consecutive data packets left out, as a fade loses them: each
// packet starts one at `rate` (its length drawn from [min_length,
// max_length]), or they start at exact indices with their own lengths.
struct BurstSpec {
  double rate = 0;
  uint64_t min_length = 1;
  uint64_t max_length = 50;
  std::map<uint64_t, uint64_t> at;  // first packet -> length
  bool exact = false;

  bool active() const { return exact ? !at.empty() : rate > 0; }
};

enum class CutField { None, Magic2, Header, Name, Body };

struct CutSpec {
  CutField field = CutField::None;
  std::optional<uint64_t> offset;  // bytes into the field; seeded when absent
};

struct Config {
  std::vector<std::string> inputs;
  uint64_t random_files = 0;
  uint64_t min_size = 1;
  uint64_t max_size = 65536;

  std::string output;
  std::string manifest;
  std::string record_stream;
  uint64_t seed = 1;
  unsigned packet_size = 188;
  uint16_t data_pid = 6530;
  uint16_t video_pid = 0x100;
  uint16_t pmt_pid = 0x1000;
  double data_share = 0.9;
  uint32_t passes = 1;
  uint64_t garbage = 0;
  uint32_t split = 0;
  std::vector<uint64_t> split_at;
  uint32_t chunk_min = 256;
  uint32_t chunk_max = 3072;
  uint32_t psi_interval = 1000;

  // Per file (the same in every carousel pass).
  Selector empty_bodies, plant_markers, utf16_names, cp1256_names, nul_pad_names, path_names,
      reserved_names, long_names;
  // Per record (each carousel pass decides anew).
  Selector damaged_names, double_markers, bad_headers;
  CutSpec cut;
  // Per data packet (index among the data PID's payload packets as generated).
  Selector drop, duplicate, tei, cc_jump, scramble, discontinuity, af_only;
  // One bit of the payload flipped, with no error flag set.
  Selector bit_errors;
  BurstSpec burst;
};

// Seeded stream identifiers.
enum Stream : uint64_t {
  kStreamPlan = 1,
  kStreamContent,
  kStreamRecord,
  kStreamChunk,
  kStreamPes,
  kStreamFiller,
  kStreamSplit,
  kStreamGarbage,
  kStreamFaultBase = 100,
};

inline constexpr uint8_t kMarker[6] = {0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D};
inline constexpr uint64_t kMaxNameLen = 1023;

// One distinct file of the carousel.
struct FileEntry {
  std::string name_text;  // what the name bytes decode to
  std::string encoding;   // "utf-8", "utf-16le" or "windows-1256"
  std::vector<uint8_t> name;
  uint32_t nul_padding = 0;
  std::vector<std::string> traits;  // "path", "reserved", "long", "empty"
  uint64_t size = 0;
  std::string source;  // input path; empty for synthesised content
  uint64_t content_seed = 0;
  std::vector<uint64_t> planted;  // body offsets of planted markers
  std::optional<uint32_t> crc32;
};

// One record as sent (a file in one carousel pass).
struct RecordEntry {
  uint32_t file = 0;
  uint32_t pass = 0;
  bool double_marker = false;
  uint8_t reserved[2] = {0, 0};
  std::vector<uint8_t> name;  // as written, damage included
  uint64_t name_len_field = 0;
  uint64_t payload_field = 0;
  std::string damage_kind;  // empty, "prefix3", "prefix4", "prefix5", "marker"
  uint64_t damage_at = 0;
  std::string bad_header;  // empty or the broken field
  uint64_t body_size = 0;  // body bytes that follow the name
  uint64_t stream_offset = 0;

  uint64_t prefix_size() const { return (double_marker ? 12 : 6) + 18; }
  uint64_t total_size() const { return prefix_size() + name.size() + body_size; }
};

struct Cut {
  uint64_t record = 0;
  std::string field;
  uint64_t field_offset = 0;
  uint64_t stream_offset = 0;
  std::string end_state;
};

struct Plan {
  std::vector<FileEntry> files;
  std::vector<RecordEntry> records;
  uint64_t stream_size = 0;  // record stream bytes actually carried
  std::optional<Cut> cut;
};

Plan make_plan(const Config& config);

// Where a damaged-name scan finds the marker (whole, or a 3..5 byte prefix at
// the end), as a reader looking for damage sees it.
std::optional<uint64_t> name_damage_at(const std::vector<uint8_t>& name);

// The first min(n, size) bytes of a file's body, as the stream will send them.
std::vector<uint8_t> body_head(const FileEntry& file, size_t n);

uint32_t crc32_ieee(uint32_t crc, const uint8_t* data, size_t n);
uint32_t crc32_mpeg(const uint8_t* data, size_t n);
std::string hex(const std::vector<uint8_t>& bytes);

// Sequential reader of the record byte stream the plan describes.
class RecordStream {
 public:
  // Without content the bytes are left unwritten (used to measure the output).
  RecordStream(Plan& plan, bool content);
  ~RecordStream();
  // Returns the bytes produced, 0 at the end of the stream.
  size_t read(uint8_t* out, size_t n);
  // Fills in the checksums of files no complete body went by for.
  void finish_checksums();

  class Body;

 private:
  void open_body();
  Plan& plan_;
  bool content_;
  uint64_t pos_ = 0;
  size_t record_ = 0;
  uint64_t in_record_ = 0;
  std::vector<uint8_t> prefix_;
  std::unique_ptr<Body> body_;
  bool crc_active_ = false;
  uint32_t crc_ = 0;
};

// Counts or writes the output bytes, switching files at split offsets.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const uint8_t* data, size_t n) = 0;
  virtual uint64_t total() const = 0;
};

class CountingSink : public Sink {
 public:
  void write(const uint8_t*, size_t n) override { total_ += n; }
  uint64_t total() const override { return total_; }

 private:
  uint64_t total_ = 0;
};

struct OutputFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class FileSink : public Sink {
 public:
  // One output file per entry of `paths`; file i+1 starts at `offsets[i]`.
  FileSink(std::vector<std::string> paths, std::vector<uint64_t> offsets);
  ~FileSink() override;
  void write(const uint8_t* data, size_t n) override;
  uint64_t total() const override { return total_; }
  void close();
  const std::vector<OutputFile>& outputs() const { return outputs_; }

 private:
  void flush();
  void open_next();
  std::vector<std::string> paths_;
  std::vector<uint64_t> offsets_;
  std::vector<OutputFile> outputs_;
  int fd_ = -1;
  size_t index_ = 0;
  uint64_t total_ = 0;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

struct Fault {
  std::string type;
  uint64_t data_packet = 0;
  uint64_t packet = 0;
  uint64_t sync_offset = 0;
  bool unit_start = false;
  uint64_t stream_offset = 0;
  uint64_t stream_bytes = 0;
  int detail = -1;  // cc written or scrambling bits, when they matter
};

struct MuxStats {
  uint64_t total = 0, data = 0, psi = 0, video = 0, null = 0, adaptation_only = 0, pes = 0;
  uint64_t data_generated = 0;
};

struct MuxResult {
  MuxStats stats;
  std::vector<Fault> faults;
  std::vector<uint64_t> unused_positions;
};

// Writes the whole recording (garbage, PSI, data and filler packets) to `sink`;
// `dump`, when given, receives the record stream as carried.
MuxResult mux(const Config& config, RecordStream& stream, Sink& sink, Sink* dump);

void write_manifest(const Config& config, const Plan& plan, const MuxResult& result,
                    const std::vector<OutputFile>& outputs, uint64_t total_bytes);

}  // namespace tsgen
