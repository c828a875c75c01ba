// The JSON manifest: what was written where, so that tests can compute what a
// reader of the recording must find.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "tsgen.h"

namespace tsgen {

namespace {

// Builds one JSON document from the configuration, the plan and the mux result, and writes it to
// the manifest path. Nearly all of it is copied straight across; the derived part is whether a
// file's copies cover it. For that, copies_cover turns faults into merged byte ranges of the
// record stream, cuts them to each record's body with lost_within, and keeps with intersect only
// what is missing from each usable copy. Plan and result must come from the same run, because
// fault offsets and record offsets are compared directly.
std::string crc_text(uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The parts of [from, to) that `lost` (sorted, not overlapping) touches,
// relative to `from`.
Ranges lost_within(const Ranges& lost, uint64_t from, uint64_t to) {
  Ranges out;
  // The search finds the first range starting at or after `from`, but the one before it may reach
  // into the window, hence the step back. One step is enough because the ranges do not overlap.
  // With lost [10,20) and [30,40), from 15 and to 35, the result is [0,5) and [15,20).
  auto it = std::lower_bound(lost.begin(), lost.end(), std::make_pair(from, uint64_t{0}));
  if (it != lost.begin()) --it;
  for (; it != lost.end() && it->first < to; ++it) {
    const uint64_t a = std::max(it->first, from), b = std::min(it->second, to);
    if (a < b) out.push_back({a - from, b - from});
  }
  return out;
}

// Walks both sorted lists at once and always advances the range that ends first, since nothing
// later in the other list can meet it. [0,10) against [5,8) and [9,12) gives [5,8) and [9,10). An
// empty list on either side gives an empty result.
Ranges intersect(const Ranges& x, const Ranges& y) {
  Ranges out;
  for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
    const uint64_t a = std::max(x[i].first, y[j].first), b = std::min(x[i].second, y[j].second);
    if (a < b) out.push_back({a, b});
    (x[i].second < y[j].second) ? ++i : ++j;
  }
  return out;
}

// For each file, whether the bytes that arrived over all its copies hold
// every byte of it: the most any reader can rebuild. A copy counts when its
// marker, header and name arrived whole; dropped and error-flagged packets
// lose their bytes, and so does a flipped bit its byte.
std::vector<bool> copies_cover(const Plan& plan, const MuxResult& result) {
  Ranges lost;
  for (const Fault& f : result.faults) {
    // A flipped bit is no byte received: only a copy that says so counts.
    if ((f.type == "drop" || f.type == "burst" || f.type == "tei" || f.type == "bit_error") &&
        f.stream_bytes > 0) {
      lost.push_back({f.stream_offset, f.stream_offset + f.stream_bytes});
    }
  }
  std::sort(lost.begin(), lost.end());
  Ranges merged;
  for (const auto& r : lost) {
    // Touching ranges are joined too. The max matters when one range lies inside another, such as
    // a flipped bit in an error-flagged packet: [0,184) followed by [50,51) must still end at 184.
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  // No value means that no usable copy was seen; an empty list means that nothing is missing. The
  // two must stay apart, or a file without a usable copy would count as covered.
  std::vector<std::optional<Ranges>> missing(plan.files.size());
  for (const RecordEntry& r : plan.records) {
    if (!r.bad_header.empty() || !r.damage_kind.empty()) continue;
    const uint64_t body = r.stream_offset + r.prefix_size() + r.name.size();
    if (!lost_within(merged, r.stream_offset, body).empty()) continue;
    const uint64_t size = plan.files[r.file].size;
    Ranges gone = lost_within(merged, body, body + r.body_size);
    // A body shorter than the file lacks its tail: 700 bytes of 1000 add [700,1000). Earlier
    // ranges end at body_size or before, so the list stays sorted for intersect.
    if (r.body_size < size) gone.push_back({r.body_size, size});
    auto& m = missing[r.file];
    // A byte stays missing only if every usable copy lacks it. If one copy lost [0,184) and
    // another [184,368), the intersection is empty and the file is covered.
    m = m ? intersect(*m, gone) : gone;
  }
  std::vector<bool> covered(plan.files.size());
  for (size_t i = 0; i < covered.size(); ++i) covered[i] = missing[i] && missing[i]->empty();
  return covered;
}

}  // namespace

void write_manifest(const Config& config, const Plan& plan, const MuxResult& result,
                    const std::vector<OutputFile>& outputs, uint64_t total_bytes) {
  using Json = nlohmann::ordered_json;
  // An ordered_json object keeps its keys in insertion order, so the order of the assignments
  // below is the order in the written file.
  Json m;
  m["generator"] = "zarvin-tsgen";
  m["seed"] = config.seed;
  m["packet_size"] = config.packet_size;
  m["data_pid"] = config.data_pid;
  m["video_pid"] = config.video_pid;
  m["pmt_pid"] = config.pmt_pid;
  m["data_share"] = config.data_share;
  m["passes"] = config.passes;
  m["leading_garbage"] = config.garbage;
  m["total_bytes"] = total_bytes;

  Json outs = Json::array();
  for (const OutputFile& out : outputs)
    outs.push_back({{"path", out.path}, {"offset", out.offset}, {"size", out.size}});
  m["outputs"] = outs;

  m["record_stream_bytes"] = plan.stream_size;
  const MuxStats& s = result.stats;
  m["packets"] = {{"total", s.total},
                  {"data", s.data},
                  {"data_generated", s.data_generated},
                  {"adaptation_only", s.adaptation_only},
                  {"psi", s.psi},
                  {"video", s.video},
                  {"null", s.null},
                  {"pes", s.pes}};

  const std::vector<bool> cover = copies_cover(plan, result);
  Json files = Json::array();
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const FileEntry& f = plan.files[i];
    Json file;
    file["index"] = i;
    file["name_text"] = f.name_text;
    file["name_hex"] = hex(f.name);
    file["encoding"] = f.encoding;
    file["nul_padding"] = f.nul_padding;
    file["traits"] = f.traits;
    file["size"] = f.size;
    // Null keeps a file without a checksum apart from one whose checksum is zero, which is written
    // as "00000000".
    file["crc32"] = f.crc32 ? Json(crc_text(*f.crc32)) : Json(nullptr);
    file["source"] = f.source.empty() ? Json(nullptr) : Json(f.source);
    file["planted_markers"] = f.planted;
    // Indexing a vector<bool> yields a proxy object; the cast gives the JSON value a plain bool.
    file["copies_cover"] = static_cast<bool>(cover[i]);
    files.push_back(std::move(file));
  }
  m["files"] = files;

  Json records = Json::array();
  for (size_t i = 0; i < plan.records.size(); ++i) {
    const RecordEntry& r = plan.records[i];
    Json record;
    record["index"] = i;
    record["file"] = r.file;
    record["pass"] = r.pass;
    record["stream_offset"] = r.stream_offset;
    record["size"] = r.total_size();
    record["double_marker"] = r.double_marker;
    record["reserved_hex"] = hex({r.reserved[0], r.reserved[1]});
    record["name_hex"] = hex(r.name);
    record["name_len"] = r.name_len_field;
    record["payload_size"] = r.payload_field;
    record["body_size"] = r.body_size;
    record["damaged_name"] = r.damage_kind.empty()
                                 ? Json(nullptr)
                                 : Json({{"kind", r.damage_kind}, {"at", r.damage_at}});
    record["bad_header"] = r.bad_header.empty() ? Json(nullptr) : Json(r.bad_header);
    records.push_back(std::move(record));
  }
  m["records"] = records;

  if (plan.cut) {
    const Cut& c = *plan.cut;
    m["cut"] = {{"record", c.record},
                {"field", c.field},
                {"field_offset", c.field_offset},
                {"stream_offset", c.stream_offset},
                {"end_state", c.end_state}};
  } else {
    m["cut"] = nullptr;
  }

  Json faults = Json::array();
  for (const Fault& f : result.faults) {
    Json fault;
    fault["type"] = f.type;
    fault["data_packet"] = f.data_packet;
    fault["packet"] = f.packet;
    fault["sync_offset"] = f.sync_offset;
    fault["unit_start"] = f.unit_start;
    fault["stream_offset"] = f.stream_offset;
    fault["stream_bytes"] = f.stream_bytes;
    // The meaning of detail depends on the fault type. A negative value, as add_fault stores by
    // default, means there is none, so "cc" is left out.
    if (f.type == "scramble") {
      fault["scrambling"] = f.detail;
    } else if (f.type == "bit_error") {
      fault["bit"] = f.detail;  // of the byte at stream_offset (stream_bytes 0: a header byte)
    } else if (f.detail >= 0) {
      fault["cc"] = f.detail;
    }
    faults.push_back(std::move(fault));
  }
  m["faults"] = faults;

  std::ofstream out(config.manifest, std::ios::binary | std::ios::trunc);
  // Text that is not valid UTF-8 would make dump throw; with `replace` it gets replacement
  // characters instead. The exact name bytes remain available in name_hex.
  out << m.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  // Closing before the check lets a failure to write out the last buffered bytes show in the
  // stream state. A failed open is caught by the same check.
  out.close();
  if (!out) throw Error{"cannot write " + config.manifest};
}

}  // namespace tsgen
