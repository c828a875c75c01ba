#include "logging/diagnostic_report.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/output_folder_lock.h"
#include "base/path_text.h"
#include "logging/atomic_write.h"
#include "logging/log_retention.h"
#include "logging/report_accumulators.h"
#include "logging/report_history.h"
#include "logging/session_log_writer.h"

namespace zarvin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both layouts share this object. Its members are inserted in ascending byte
// order so that the ordered form and the sorted form agree.
template <typename Json>
Json logging_object(const DiagnosticsSession& session) {
  // One snapshot serves both counters below, taken when the report is built, which in the event
  // overload of finalize_report is before the log is closed.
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
  if (row.rebuilt_from > 0) o["rebuilt_from"] = row.rebuilt_from;
  if (row.truncated && !row.incomplete_reason.empty())
    o["incomplete_reason"] = row.incomplete_reason;
  return o;
}

// One member of a detail row.
template <typename Json>
struct RowWriter {
  Json& row;
  template <typename T>
  void operator()(std::string_view key, const T& value) {
    // visit_fields calls this with each listed key and its value, so a record's field list alone
    // decides which members its row has. A field added to the list appears in the report without a
    // change here.
    row[std::string(key)] = value;
  }
};

template <typename Json, typename Record>
Json row_of(const Record& record) {
  Json o = Json::object();
  visit_fields(record, RowWriter<Json>{o});
  return o;
}

template <typename Json, typename Record>
Json rows_of(const std::vector<Record>& records) {
  Json rows = Json::array();
  for (const Record& r : records) rows.push_back(row_of<Json>(r));
  return rows;
}

// The report lists a recording by path, size and place in the order read.
template <typename Json>
Json source_rows(const ReportAccumulators& acc) {
  Json rows = Json::array();
  for (const event::SourceOpened& s : acc.sources) {
    Json o = Json::object();
    o["path"] = s.path;
    o["size"] = s.size;
    o["index"] = s.index;
    rows.push_back(std::move(o));
  }
  return rows;
}

// The two-space indent is part of a contract: kEmptyFileRows and the padding added in
// ReportText::write both assume it.
std::string pretty(const auto& j) {
  // Event texts should already be UTF-8; a stray invalid byte must not cost
  // the whole report.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

ordered_json details_object(const ReportAccumulators& acc) {
  ordered_json d = ordered_json::object();
  // ordered_json stores its members in a vector, so adding another key to d can move the earlier
  // ones. This reference, like `skipped` below, has to be finished with before the next key is
  // added.
  ordered_json& resyncs = d["resyncs"] = ordered_json::array();
  for (const event::Resynced& r : acc.resyncs) {
    ordered_json row = row_of<ordered_json>(r);
    // Derived from the two sizes rather than carried by the event, so it is added after the
    // visited fields and comes last in the row.
    row["missing_bytes"] = missing_bytes(r.declared_bytes, r.kept_bytes);
    resyncs.push_back(std::move(row));
  }
  d["false_positives"] = rows_of<ordered_json>(acc.false_positives);
  d["rejected_headers"] = rows_of<ordered_json>(acc.rejected_headers);
  ordered_json& skipped = d["skipped_repeats"] = ordered_json::array();
  for (const std::string& name : acc.skipped_repeats) skipped.push_back(name);
  d["promotions"] = rows_of<ordered_json>(acc.promotions);
  d["damaged_names"] = rows_of<ordered_json>(acc.damaged_names);
  return d;
}

// The file rows are left out of the tree, which is dumped with an empty
// list in their place; the text is split there and the rows are formatted
// one at a time as the text is written.
constexpr std::string_view kEmptyFileRows = "\n  \"files\": []";

// Both callers must have put an empty "files" array at the top level, or the search finds nothing.
// No other place can match: line breaks inside JSON strings are escaped, and nested keys are
// indented by more than two spaces.
ReportText split_at_file_rows(const std::string& text, const ReportAccumulators& acc,
                              const std::vector<ExtractedFile>& files, bool sorted_keys) {
  const size_t at = text.find(kEmptyFileRows);
  // The marker is 14 characters long, so the head ends at `at` + 12, just after "files": and its
  // space, while the tail resumes at `at` + 14, behind the brackets.
  const size_t head_end = at + kEmptyFileRows.size() - 2;  // up to the "[]"
  return ReportText(text.substr(0, head_end), text.substr(at + kEmptyFileRows.size()), acc, files,
                    sorted_keys);
}

// The cut files earlier runs left that are still cut, so that the next run
// (and the window's summary of the folder) knows them after this report
// replaced the one that named them. Only when there are some.
template <typename Json>
void add_leftovers(Json& r, const ReportAccumulators& acc) {
  const std::vector<ExtractedFile> left = acc.leftovers_still_cut();
  if (left.empty()) return;
  Json& rows = r["incomplete_leftovers"] = Json::array();
  for (const ExtractedFile& f : left) rows.push_back(Json{{"name", f.name}, {"size", f.size}});
}

ReportText normal_report(const DiagnosticsSession& session, const event::Finished& f) {
  const ReportAccumulators& acc = session.accumulators();
  const RunCounters& c = f.counters;
  uint64_t truncated_count = 0;
  for (const ExtractedFile& file : f.files) truncated_count += file.truncated ? 1 : 0;

  ordered_json totals = ordered_json::object();
  for (const CounterField& field : kRunCounterFields) {
    if (field.in_totals) totals[std::string(field.key)] = c.*field.member;
  }
  totals["end_state"] = f.end_state;
  totals["file_count"] = f.files.size();
  totals["truncated_count"] = truncated_count;

  ordered_json r = ordered_json::object();
  r["session_id"] = session.session_id();
  r["app_version"] = session.app_version();
  r["started_unix_ms"] = session.started_unix_ms();
  r["elapsed_ms"] = c.elapsed_ms;
  r["output_dir"] = path_text(session.output_dir());
  r["pid"] = acc.pid;
  r["sources"] = source_rows<ordered_json>(acc);
  r["totals"] = std::move(totals);
  r["files"] = ordered_json::array();
  r["details"] = details_object(acc);
  r["logging"] = logging_object<ordered_json>(session);
  add_leftovers(r, acc);
  return split_at_file_rows(pretty(r), acc, f.files, /*sorted_keys=*/false);
}

// Assembled as a generic map: members come out in ascending byte order.
ReportText failure_report(const DiagnosticsSession& session, const event::Failed& f,
                          const std::vector<ExtractedFile>& files) {
  const ReportAccumulators& acc = session.accumulators();
  uint64_t truncated_count = 0;
  for (const ExtractedFile& file : files) truncated_count += file.truncated ? 1 : 0;

  json r = json::object();
  r["app_version"] = session.app_version();
  r["error"] = f.message;
  r["files"] = json::array();
  r["logging"] = logging_object<json>(session);
  r["output_dir"] = path_text(session.output_dir());
  r["pid"] = acc.pid;
  r["session_id"] = session.session_id();
  r["sources"] = source_rows<json>(acc);
  r["started_unix_ms"] = session.started_unix_ms();
  add_leftovers(r, acc);
  r["totals"] = {{"end_state", "failed"},
                 {"file_count", files.size()},
                 {"total_bytes_read", nullptr},
                 {"total_packets", nullptr},
                 {"truncated_count", truncated_count}};
  return split_at_file_rows(pretty(r), acc, files, /*sorted_keys=*/true);
}

// True when `target` exists and is, after following links, the same file as
// one of the run's recordings.
bool is_a_recording(const std::filesystem::path& target, const ReportAccumulators& acc) {
  // Device and inode are compared instead of paths, so a symbolic or hard link to a recording is
  // recognised too. A target that cannot be examined counts as no match, which is the usual case
  // when no report exists yet; so does a recording that cannot be examined.
  struct stat t {};
  if (::stat(target.c_str(), &t) != 0) return false;
  for (const event::SourceOpened& s : acc.sources) {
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
  // Parsing into the sorted type means the rewritten text lists its keys in ascending order, even
  // when it began in the normal layout.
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

// Keeps the addresses of acc and files, not copies, and fixes the row order once so that repeated
// writes give the same sequence.
ReportText::ReportText(std::string head, std::string tail, const ReportAccumulators& acc,
                       const std::vector<ExtractedFile>& files, bool sorted_keys)
    : head_(std::move(head)),
      tail_(std::move(tail)),
      acc_(&acc),
      files_(&files),
      rows_(file_row_order(files)),
      sorted_keys_(sorted_keys) {}

bool ReportText::write(const std::function<bool(std::string_view)>& out) const {
  if (!out(head_)) return false;
  // Null for a text given whole, where head_ is everything and tail_ is empty.
  if (files_ != nullptr) {
    if (rows_.empty()) {
      if (!out("[]")) return false;
    } else {
      // What a dump of the whole tree puts there: each row two levels in.
      std::string piece;
      // Each row is dumped as if it stood alone and then shifted: four spaces follow every line
      // break, so a member indented by two ends up at six. Breaks within strings are escaped, so
      // the shift touches layout only.
      for (size_t i = 0; i < rows_.size(); ++i) {
        const FileSummary row = file_summary(*acc_, *files_, rows_[i]);
        const std::string text =
            sorted_keys_ ? pretty(file_row<json>(row)) : pretty(file_row<ordered_json>(row));
        piece.assign(i == 0 ? "[\n    " : ",\n    ");
        for (const char ch : text) {
          piece.push_back(ch);
          if (ch == '\n') piece.append("    ");
        }
        if (!out(piece)) return false;
      }
      if (!out("\n  ]")) return false;
    }
  }
  return out(tail_);
}

std::string ReportText::str() const {
  std::string text;
  // The sink accepts every piece, so the result of write needs no check.
  write([&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

// After "finished" the `files` argument is ignored in favour of the event's own list; the returned
// report then refers into `terminal`.
std::optional<ReportText> build_report(const DiagnosticsSession& session,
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

std::optional<std::string> build_report_text(const DiagnosticsSession& session,
                                             const ExtractionEvent& terminal,
                                             const std::vector<ExtractedFile>& files) {
  // build_report handles its own exceptions; this handler is for str(), which allocates the whole
  // text.
  try {
    if (const std::optional<ReportText> report = build_report(session, terminal, files)) {
      return report->str();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {

// `into_folder`: the report may go into the output folder (it goes into the
// log folder in any case).
std::optional<std::filesystem::path> finalize_report_text(DiagnosticsSession& session,
                                                          const ReportText& report,
                                                          bool into_folder) {
  session.close_log();

  const std::filesystem::path out_path = report_path(session);
  const std::filesystem::path copy_path = report_copy_path(session);
  const bool write_output = into_folder && !is_a_recording(out_path, session.accumulators());

  bool output_ok = false;
  bool copy_ok = false;
  auto write_both = [&](const ReportText& text) {
    uint64_t size = 0;
    bool sized = false;
    if (write_output) {
      const auto produce = [&](const TextSink& out) {
        size = 0;
        return text.write([&](std::string_view piece) {
          size += piece.size();
          return out(piece);
        });
      };
      if (write_atomically(out_path, produce).is_ok()) {
        output_ok = true;
        sized = true;
      }
    }
    if (!sized) {
      size = 0;
      sized = text.write([&](std::string_view piece) {
        size += piece.size();
        return true;
      });
    }
    if (sized && size <= kReportCopyLimit &&
        write_atomically(copy_path, [&](const TextSink& out) { return text.write(out); }).is_ok()) {
      copy_ok = true;
    }
  };
  write_both(report);

  const std::vector<std::string> errors = apply_log_retention(session.log_dir());
  if (!errors.empty()) {
    // Rare: the whole text is held to add the errors to it.
    if (std::optional<std::string> rewritten = with_retention_errors(report.str(), errors)) {
      write_both(ReportText(std::move(*rewritten)));
    }
  }

  if (output_ok && names_regular_file(out_path)) {
    keep_in_report_history(session.output_dir(), out_path, session.session_id());
    return out_path;
  }
  if (copy_ok && names_regular_file(copy_path)) return copy_path;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     const ReportText& report) {
  return finalize_report_text(session, report, /*into_folder=*/true);
}

std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     std::string_view report_text) {
  return finalize_report(session, ReportText(std::string(report_text)));
}

std::optional<std::filesystem::path> finalize_report(DiagnosticsSession& session,
                                                     const ExtractionEvent& terminal,
                                                     const std::vector<ExtractedFile>& files) {
  std::optional<ReportText> report;
  try {
    report = build_report(session, terminal, files);
  } catch (const std::exception&) {
  }
  if (!report) {
    session.close_log();
    return std::nullopt;
  }
  // A run refused because another one writes into the folder leaves that
  // folder (and the other run's report) alone.
  const auto* failed = std::get_if<event::Failed>(&terminal);
  const bool refused = failed && failed->message == kOutputFolderBusy;
  return finalize_report_text(session, *report, /*into_folder=*/!refused);
}

}  // namespace zarvin
