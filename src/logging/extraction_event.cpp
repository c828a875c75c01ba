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

}  // namespace

std::string_view event_tag(const ExtractionEvent& e) { return kTags[e.index()]; }

bool is_terminal(const ExtractionEvent& e) {
  return std::holds_alternative<event::Finished>(e) || std::holds_alternative<event::Failed>(e);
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

}  // namespace zarvin
