#include "logging/extraction_event.h"

#include "logging/compact_json.h"

#include <charconv>
#include <cmath>
#include <type_traits>

namespace zarvin {
namespace {

using ObjectWriter = CompactJsonMembers;

void write_file_object(std::string& out, const ExtractedFile& f) {
  out.push_back('{');
  ObjectWriter w(out);
  w.str("name", f.name);
  w.u64("size", f.size);
  w.boolean("truncated", f.truncated);
  out.push_back('}');
}

// Writes the members of the event (without braces) into an object in progress.
void write_event_members(ObjectWriter& w, std::string& out, const ExtractionEvent& e) {
  w.str("type", event_tag(e));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Started>) {
          w.u64("total_bytes", v.total_bytes);
          w.u64("source_count", v.source_count);
          w.u64("pid", v.pid);
        } else if constexpr (std::is_same_v<T, event::SourceOpened>) {
          w.str("path", v.path);
          w.u64("index", v.index);
          w.u64("total", v.total);
          w.u64("size", v.size);
        } else if constexpr (std::is_same_v<T, event::FileStarted>) {
          w.str("name", v.name);
          w.u64("expected_size", v.expected_size);
        } else if constexpr (std::is_same_v<T, event::FileCompleted>) {
          w.str("name", v.name);
          w.u64("size", v.size);
          w.u64("expected_size", v.expected_size);
          w.boolean("truncated", v.truncated);
        } else if constexpr (std::is_same_v<T, event::HeaderRejected>) {
          w.u64("name_len", v.name_len);
          w.u64("payload_size", v.payload_size);
          w.str("reason", v.reason);
        } else if constexpr (std::is_same_v<T, event::SkippedRepeat>) {
          w.str("name", v.name);
          w.u64("kept_size", v.kept_size);
        } else if constexpr (std::is_same_v<T, event::Promoted>) {
          w.str("name", v.name);
          w.u64("previous_size", v.previous_size);
          w.u64("new_size", v.new_size);
          w.boolean("new_truncated", v.new_truncated);
        } else if constexpr (std::is_same_v<T, event::Resynced>) {
          w.str("dropped_name", v.dropped_name);
          w.u64("kept_bytes", v.kept_bytes);
          w.u64("declared_bytes", v.declared_bytes);
        } else if constexpr (std::is_same_v<T, event::FalsePositiveMagic>) {
          w.str("in_file", v.in_file);
          w.u64("body_offset", v.body_offset);
        } else if constexpr (std::is_same_v<T, event::DamagedName>) {
          w.u64("declared_len", v.declared_len);
          w.str("salvaged", v.salvaged);
        } else if constexpr (std::is_same_v<T, event::Progress>) {
          w.u64("bytes_read", v.bytes_read);
          w.u64("total_bytes", v.total_bytes);
          w.f64("mbps", v.mbps);
          w.f64("percent", v.percent);
        } else if constexpr (std::is_same_v<T, event::Scanning>) {
          w.u64("bytes_scanned", v.bytes_scanned);
          w.u64("total_bytes", v.total_bytes);
        } else if constexpr (std::is_same_v<T, event::Finished>) {
          w.key("files");
          out.push_back('[');
          for (size_t i = 0; i < v.files.size(); ++i) {
            if (i) out.push_back(',');
            write_file_object(out, v.files[i]);
          }
          out.push_back(']');
          const RunCounters& c = v.counters;
          w.u64("total_bytes_read", c.total_bytes_read);
          w.u64("elapsed_ms", c.elapsed_ms);
          w.u64("total_packets", c.total_packets);
          w.u64("matched_pid_packets", c.matched_pid_packets);
          w.u64("magics_found", c.magics_found);
          w.u64("rejected_headers", c.rejected_headers);
          w.u64("resync_count", c.resync_count);
          w.u64("false_positive_magics", c.false_positive_magics);
          w.u64("skipped_repeats", c.skipped_repeats);
          w.u64("promotions", c.promotions);
          w.u64("cc_discontinuities", c.cc_discontinuities);
          w.u64("duplicate_packets_skipped", c.duplicate_packets_skipped);
          w.u64("damaged_names", c.damaged_names);
          w.u64("tei_packets", c.tei_packets);
          w.u64("scrambled_packets", c.scrambled_packets);
          w.str("end_state", v.end_state);
        } else if constexpr (std::is_same_v<T, event::Failed>) {
          w.str("message", v.message);
        }
      },
      e);
}

void write_report_ready(std::string& out, const DiagnosticReportReady& r) {
  out.push_back('{');
  ObjectWriter w(out);
  w.str("runId", r.run_id);
  w.str("sessionId", r.session_id);
  w.str("reportPath", r.report_path);
  w.str("logDir", r.log_dir);
  out.push_back('}');
}

constexpr std::string_view kTags[] = {
    "started",  "sourceOpened",       "fileStarted", "fileCompleted", "headerRejected",
    "skippedRepeat", "promoted",      "resynced",    "falsePositiveMagic", "damagedName",
    "progress", "scanning",           "finished",    "failed"};
static_assert(std::size(kTags) == std::variant_size_v<ExtractionEvent>);

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not
// start one. Follows the Unicode "maximal subpart" rule used for replacement.
size_t valid_sequence_length(std::string_view s, size_t i, size_t& bad_length) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad_length = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad_length = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      bad_length = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::string_view event_tag(const ExtractionEvent& e) { return kTags[e.index()]; }

bool is_terminal(const ExtractionEvent& e) {
  return std::holds_alternative<event::Finished>(e) || std::holds_alternative<event::Failed>(e);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

std::string event_to_json(const ExtractionEvent& e) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  ObjectWriter w(out);
  write_event_members(w, out, e);
  out.push_back('}');
  return out;
}

std::string extracted_file_to_json(const ExtractedFile& f) {
  std::string out;
  write_file_object(out, f);
  return out;
}

std::string report_ready_to_json(const DiagnosticReportReady& r) {
  std::string out;
  write_report_ready(out, r);
  return out;
}

std::string envelope_to_json(std::string_view run_id, const ExtractionEvent& e,
                             const DiagnosticReportReady* report) {
  std::string out;
  out.reserve(160);
  out.push_back('{');
  ObjectWriter w(out);
  w.str("runId", run_id);
  write_event_members(w, out, e);
  // Only a terminal event announces a report; a stray one is not passed on.
  if (report && is_terminal(e)) {
    w.key("report");
    write_report_ready(out, *report);
  }
  out.push_back('}');
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    const size_t n = valid_sequence_length(bytes, i, bad);
    if (n) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace zarvin
