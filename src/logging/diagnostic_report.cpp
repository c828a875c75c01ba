#include "logging/diagnostic_report.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "logging/atomic_write.h"
#include "logging/log_retention.h"
#include "logging/report_accumulators.h"
#include "logging/session_log_writer.h"

namespace zarvin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both layouts share this object. Its members are inserted in ascending byte
// order so that the ordered form and the sorted form agree.
template <typename Json>
Json logging_object(const DiagnosticsSession& session) {
  const LogWriterCounters c = session.log_counters();
  Json o = Json::object();
  o["detail_limit_per_category"] = kDetailLimitPerCategory;
  o["jsonl_byte_limit"] = kLogByteBudget;
  o["jsonl_io_failures"] = c.io_failures;
  o["omitted_detail_rows"] = session.accumulators().omitted_detail_rows;
  o["omitted_jsonl_events"] = c.omitted_events;
  return o;
}

template <typename Json>
Json file_row(const FileSummary& row) {
  Json o = Json::object();
  o["name"] = row.name;
  o["declared_size"] = row.declared_size;
  o["final_size"] = row.final_size;
  o["truncated"] = row.truncated;
  o["missing_bytes"] = row.missing_bytes;
  return o;
}

template <typename Json>
Json source_rows(const ReportAccumulators& acc) {
  Json rows = Json::array();
  for (const SourceEntry& s : acc.sources) {
    Json o = Json::object();
    o["path"] = s.path;
    o["size"] = s.size;
    o["index"] = s.index;
    rows.push_back(std::move(o));
  }
  return rows;
}

std::string pretty(const auto& j) {
  // Event texts should already be UTF-8; a stray invalid byte must not cost
  // the whole report.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

ordered_json details_object(const ReportAccumulators& acc) {
  ordered_json d = ordered_json::object();
  ordered_json& resyncs = d["resyncs"] = ordered_json::array();
  for (const ResyncEntry& r : acc.resyncs) {
    resyncs.push_back({{"dropped_name", r.dropped_name},
                       {"kept_bytes", r.kept_bytes},
                       {"declared_bytes", r.declared_bytes},
                       {"missing_bytes", r.missing_bytes}});
  }
  ordered_json& false_positives = d["false_positives"] = ordered_json::array();
  for (const FalsePositiveEntry& f : acc.false_positives) {
    false_positives.push_back({{"in_file", f.in_file}, {"body_offset", f.body_offset}});
  }
  ordered_json& rejected = d["rejected_headers"] = ordered_json::array();
  for (const RejectedHeaderEntry& r : acc.rejected_headers) {
    rejected.push_back(
        {{"name_len", r.name_len}, {"payload_size", r.payload_size}, {"reason", r.reason}});
  }
  ordered_json& skipped = d["skipped_repeats"] = ordered_json::array();
  for (const std::string& name : acc.skipped_repeats) skipped.push_back(name);
  ordered_json& promotions = d["promotions"] = ordered_json::array();
  for (const PromotionEntry& p : acc.promotions) {
    promotions.push_back({{"name", p.name},
                          {"previous_size", p.previous_size},
                          {"new_size", p.new_size},
                          {"new_truncated", p.new_truncated}});
  }
  ordered_json& damaged = d["damaged_names"] = ordered_json::array();
  for (const DamagedNameEntry& n : acc.damaged_names) {
    damaged.push_back({{"declared_len", n.declared_len}, {"salvaged", n.salvaged}});
  }
  return d;
}

std::string normal_report(const DiagnosticsSession& session, const event::Finished& f) {
  const ReportAccumulators& acc = session.accumulators();
  const RunCounters& c = f.counters;
  uint64_t truncated_count = 0;
  for (const ExtractedFile& file : f.files) truncated_count += file.truncated ? 1 : 0;

  ordered_json totals = ordered_json::object();
  totals["total_bytes_read"] = c.total_bytes_read;
  totals["total_packets"] = c.total_packets;
  totals["matched_pid_packets"] = c.matched_pid_packets;
  totals["magics_found"] = c.magics_found;
  totals["rejected_headers"] = c.rejected_headers;
  totals["resync_count"] = c.resync_count;
  totals["false_positive_magics"] = c.false_positive_magics;
  totals["skipped_repeats"] = c.skipped_repeats;
  totals["promotions"] = c.promotions;
  totals["cc_discontinuities"] = c.cc_discontinuities;
  totals["duplicate_packets_skipped"] = c.duplicate_packets_skipped;
  totals["damaged_names"] = c.damaged_names;
  totals["tei_packets"] = c.tei_packets;
  totals["scrambled_packets"] = c.scrambled_packets;
  totals["end_state"] = f.end_state;
  totals["file_count"] = f.files.size();
  totals["truncated_count"] = truncated_count;

  ordered_json files = ordered_json::array();
  for (const FileSummary& row : build_file_rows(acc, f.files)) {
    files.push_back(file_row<ordered_json>(row));
  }

  ordered_json r = ordered_json::object();
  r["session_id"] = session.session_id();
  r["app_version"] = session.app_version();
  r["started_unix_ms"] = session.started_unix_ms();
  r["elapsed_ms"] = c.elapsed_ms;
  r["output_dir"] = path_text(session.output_dir());
  r["pid"] = acc.pid;
  r["sources"] = source_rows<ordered_json>(acc);
  r["totals"] = std::move(totals);
  r["files"] = std::move(files);
  r["details"] = details_object(acc);
  r["logging"] = logging_object<ordered_json>(session);
  return pretty(r);
}

// Assembled as a generic map: members come out in ascending byte order.
std::string failure_report(const DiagnosticsSession& session, const event::Failed& f,
                           const std::vector<ExtractedFile>& files) {
  const ReportAccumulators& acc = session.accumulators();
  uint64_t truncated_count = 0;
  for (const ExtractedFile& file : files) truncated_count += file.truncated ? 1 : 0;

  json rows = json::array();
  for (const FileSummary& row : build_file_rows(acc, files)) rows.push_back(file_row<json>(row));

  json r = json::object();
  r["app_version"] = session.app_version();
  r["error"] = f.message;
  r["files"] = std::move(rows);
  r["logging"] = logging_object<json>(session);
  r["output_dir"] = path_text(session.output_dir());
  r["pid"] = acc.pid;
  r["session_id"] = session.session_id();
  r["sources"] = source_rows<json>(acc);
  r["started_unix_ms"] = session.started_unix_ms();
  r["totals"] = {{"end_state", "failed"},
                 {"file_count", files.size()},
                 {"total_bytes_read", nullptr},
                 {"total_packets", nullptr},
                 {"truncated_count", truncated_count}};
  return pretty(r);
}

// True when `target` exists and is, after following links, the same file as
// one of the run's recordings.
bool is_a_recording(const std::filesystem::path& target, const ReportAccumulators& acc) {
  struct stat t {};
  if (::stat(target.c_str(), &t) != 0) return false;
  for (const SourceEntry& s : acc.sources) {
    struct stat st {};
    if (::stat(s.path.c_str(), &st) == 0 && st.st_dev == t.st_dev && st.st_ino == t.st_ino) {
      return true;
    }
  }
  return false;
}

bool names_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The report text with "log_retention_errors" added at the top level, or
// nothing when the text does not parse as an object.
std::optional<std::string> with_retention_errors(std::string_view report_text,
                                                 const std::vector<std::string>& errors) {
  json parsed = json::parse(report_text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  parsed["log_retention_errors"] = errors;
  return pretty(parsed);
}

}  // namespace

std::filesystem::path report_path(const DiagnosticsSession& session) {
  return session.output_dir() / kReportFileName;
}

std::filesystem::path report_copy_path(const DiagnosticsSession& session) {
  return session.log_dir() / (session.session_id() + ".report.json");
}

std::optional<std::string> build_report_text(const DiagnosticsSession& session,
                                             const ExtractionEvent& terminal,
                                             const std::vector<ExtractedFile>& files) {
  try {
    if (const auto* f = std::get_if<event::Finished>(&terminal)) return normal_report(session, *f);
    if (const auto* f = std::get_if<event::Failed>(&terminal)) {
      return failure_report(session, *f, files);
    }
  } catch (const std::exception&) {
    // Only allocation can fail here; the run then ends without a report.
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     std::string_view report_text) {
  session.close_log();

  const std::filesystem::path out_path = report_path(session);
  const std::filesystem::path copy_path = report_copy_path(session);
  const bool write_output = !is_a_recording(out_path, session.accumulators());

  bool output_ok = false;
  bool copy_ok = false;
  auto write_both = [&](std::string_view text) {
    if (write_output && write_atomically(out_path, text).is_ok()) output_ok = true;
    if (text.size() <= kReportCopyLimit && write_atomically(copy_path, text).is_ok()) copy_ok = true;
  };
  write_both(report_text);

  const std::vector<std::string> errors = apply_log_retention(session.log_dir());
  if (!errors.empty()) {
    if (std::optional<std::string> rewritten = with_retention_errors(report_text, errors)) {
      write_both(*rewritten);
    }
  }

  if (output_ok && names_regular_file(out_path)) return out_path;
  if (copy_ok && names_regular_file(copy_path)) return copy_path;
  return std::nullopt;
}

std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     const ExtractionEvent& terminal,
                                                     const std::vector<ExtractedFile>& files) {
  const std::optional<std::string> text = build_report_text(session, terminal, files);
  if (!text) {
    session.close_log();
    return std::nullopt;
  }
  return finalize_report(session, *text);
}

}  // namespace zarvin
