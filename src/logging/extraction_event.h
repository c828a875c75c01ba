// The record of one observable step of an extraction run, its compact JSON
// forms (the session-log line and the window envelope) and the announcement
// of a written report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/record_fields.h"

namespace zarvin {

// A count that is written only when it is above zero, so that records
// without it read as they always did.
struct CountIfAny {
  uint32_t value = 0;
  bool operator==(const CountIfAny&) const = default;
};

// A text that is written only when it is not empty, for the same reason.
struct TextIfAny {
  std::string text;
  bool operator==(const TextIfAny&) const = default;
};

// Why a file is not called complete although every byte of it arrived: two
// copies differ on a byte that both received, and no further copy settles it.
inline constexpr std::string_view kCopiesDisagree = "copies disagree";

// One finalized output file; `name` is relative to the output folder with "/".
struct ExtractedFile {
  std::string name;
  uint64_t size = 0;
  bool truncated = false;

  bool operator==(const ExtractedFile&) const = default;
  static constexpr std::tuple kFields{field("name", &ExtractedFile::name),
                                      field("size", &ExtractedFile::size),
                                      field("truncated", &ExtractedFile::truncated)};
};

// How the window's summary grid shows a counter: at its place among the
// counters it lists (from 1), as a warning or plainly, and only while it is
// above zero. Place 0 leaves it out of that list (the window shows the bytes
// read and the time taken in cells of their own).
struct WindowCell {
  int place = 0;
  bool warn = false;
};
inline constexpr WindowCell kNotInWindow{};
constexpr WindowCell window_warn(int place) { return {place, true}; }
constexpr WindowCell window_plain(int place) { return {place, false}; }

// Every run counter, once, in the order of "finished": its member (which is
// also its JSON key and the key of its labels in the window's texts), its
// label in the terminal summary ("" leaves it out there), whether the
// report's "totals" lists it ("elapsed_ms" stands at the report's top level
// instead), and its cell in the window.
#define ZARVIN_RUN_COUNTERS(X)                                           \
  X(total_bytes_read, "", true, kNotInWindow)                            \
  X(elapsed_ms, "", false, kNotInWindow)                                 \
  X(total_packets, "packets", true, kNotInWindow)                        \
  X(matched_pid_packets, "data packets", true, kNotInWindow)             \
  X(magics_found, "records found", true, kNotInWindow)                   \
  X(rejected_headers, "rejected headers", true, window_warn(6))          \
  X(resync_count, "resyncs", true, window_warn(5))                       \
  X(false_positive_magics, "false markers", true, kNotInWindow)          \
  X(skipped_repeats, "skipped repeats", true, window_plain(7))           \
  X(promotions, "promotions", true, kNotInWindow)                        \
  X(cc_discontinuities, "continuity errors", true, window_warn(1))       \
  X(duplicate_packets_skipped, "duplicate packets", true, kNotInWindow)  \
  X(damaged_names, "damaged names", true, window_warn(4))                \
  X(tei_packets, "error-flagged packets", true, window_warn(2))          \
  X(scrambled_packets, "scrambled packets", true, window_plain(3))       \
  X(rebuiltFiles, "rebuilt from damaged copies", true, window_plain(8))  \
  X(alreadyInFolder, "already in the folder", true, window_plain(9))     \
  X(disagreeingRepeats, "repeats that disagreed", true, window_warn(10)) \
  X(hiddenLosses, "losses found without the counter", true, window_warn(11))

struct RunCounters {
#define ZARVIN_COUNTER_MEMBER(name, label, in_totals, window) uint64_t name = 0;
  ZARVIN_RUN_COUNTERS(ZARVIN_COUNTER_MEMBER)
#undef ZARVIN_COUNTER_MEMBER

  bool operator==(const RunCounters&) const = default;
};

struct CounterField {
  std::string_view key;
  uint64_t RunCounters::*member;
  std::string_view label;
  bool in_totals;
  WindowCell window;
};

inline constexpr CounterField kRunCounterFields[] = {
#define ZARVIN_COUNTER_FIELD(name, label, in_totals, window) \
  {#name, &RunCounters::name, label, in_totals, window},
    ZARVIN_RUN_COUNTERS(ZARVIN_COUNTER_FIELD)
#undef ZARVIN_COUNTER_FIELD
};

// The window's places run 1, 2, ... with none given twice.
constexpr bool window_places_are_a_sequence() {
  int shown = 0;
  for (const CounterField& f : kRunCounterFields) shown += f.window.place > 0 ? 1 : 0;
  for (int place = 1; place <= shown; ++place) {
    int holders = 0;
    for (const CounterField& f : kRunCounterFields) holders += f.window.place == place ? 1 : 0;
    if (holders != 1) return false;
  }
  return true;
}
static_assert(window_places_are_a_sequence(),
              "each shown counter needs a window place of its own, from 1 on");

// Copies every run counter that `source` keeps under the counter's own name.
template <typename Source>
void take_run_counters(RunCounters& counters, const Source& source) {
#define ZARVIN_TAKE_COUNTER(name, label, in_totals, window) \
  if constexpr (requires { source.name; }) counters.name = source.name;
  ZARVIN_RUN_COUNTERS(ZARVIN_TAKE_COUNTER)
#undef ZARVIN_TAKE_COUNTER
}

namespace event {

struct Started {
  uint64_t total_bytes = 0;
  uint32_t source_count = 0;
  uint16_t pid = 0;
  bool operator==(const Started&) const = default;
  static constexpr std::tuple kFields{field("total_bytes", &Started::total_bytes),
                                      field("source_count", &Started::source_count),
                                      field("pid", &Started::pid)};
};
struct SourceOpened {
  std::string path;
  uint32_t index = 0;
  uint32_t total = 0;
  uint64_t size = 0;
  bool operator==(const SourceOpened&) const = default;
  static constexpr std::tuple kFields{
      field("path", &SourceOpened::path), field("index", &SourceOpened::index),
      field("total", &SourceOpened::total), field("size", &SourceOpened::size)};
};
struct FileStarted {
  std::string name;
  uint64_t expected_size = 0;
  bool operator==(const FileStarted&) const = default;
  static constexpr std::tuple kFields{field("name", &FileStarted::name),
                                      field("expected_size", &FileStarted::expected_size)};
};
struct FileCompleted {
  std::string name;
  uint64_t size = 0;
  uint64_t expected_size = 0;
  bool truncated = false;
  // The damaged copies the file was put together from; left out when none.
  CountIfAny rebuilt_from{};
  // Why a file whose bytes all arrived is truncated; left out when none.
  TextIfAny incomplete_reason{};
  bool operator==(const FileCompleted&) const = default;
  static constexpr std::tuple kFields{
      field("name", &FileCompleted::name),
      field("size", &FileCompleted::size),
      field("expected_size", &FileCompleted::expected_size),
      field("truncated", &FileCompleted::truncated),
      field("rebuilt_from", &FileCompleted::rebuilt_from),
      field("incomplete_reason", &FileCompleted::incomplete_reason)};
};
struct HeaderRejected {
  uint64_t name_len = 0;
  uint64_t payload_size = 0;
  std::string reason;
  bool operator==(const HeaderRejected&) const = default;
  static constexpr std::tuple kFields{field("name_len", &HeaderRejected::name_len),
                                      field("payload_size", &HeaderRejected::payload_size),
                                      field("reason", &HeaderRejected::reason)};
};
struct SkippedRepeat {
  std::string name;
  uint64_t kept_size = 0;
  bool operator==(const SkippedRepeat&) const = default;
  static constexpr std::tuple kFields{field("name", &SkippedRepeat::name),
                                      field("kept_size", &SkippedRepeat::kept_size)};
};
struct Promoted {
  std::string name;
  uint64_t previous_size = 0;
  uint64_t new_size = 0;
  bool new_truncated = false;
  bool operator==(const Promoted&) const = default;
  static constexpr std::tuple kFields{
      field("name", &Promoted::name), field("previous_size", &Promoted::previous_size),
      field("new_size", &Promoted::new_size), field("new_truncated", &Promoted::new_truncated)};
};
// In update mode: a record whose file the output folder already holds, with
// the same content, under the same name; nothing was written.
struct AlreadyInFolder {
  std::string name;
  uint64_t size = 0;
  bool operator==(const AlreadyInFolder&) const = default;
  static constexpr std::tuple kFields{field("name", &AlreadyInFolder::name),
                                      field("size", &AlreadyInFolder::size)};
};
struct Resynced {
  std::string dropped_name;
  uint64_t kept_bytes = 0;
  uint64_t declared_bytes = 0;
  bool operator==(const Resynced&) const = default;
  static constexpr std::tuple kFields{field("dropped_name", &Resynced::dropped_name),
                                      field("kept_bytes", &Resynced::kept_bytes),
                                      field("declared_bytes", &Resynced::declared_bytes)};
};
struct FalsePositiveMagic {
  std::string in_file;
  uint64_t body_offset = 0;
  bool operator==(const FalsePositiveMagic&) const = default;
  static constexpr std::tuple kFields{field("in_file", &FalsePositiveMagic::in_file),
                                      field("body_offset", &FalsePositiveMagic::body_offset)};
};
struct DamagedName {
  uint64_t declared_len = 0;
  std::string salvaged;
  bool operator==(const DamagedName&) const = default;
  static constexpr std::tuple kFields{field("declared_len", &DamagedName::declared_len),
                                      field("salvaged", &DamagedName::salvaged)};
};
struct Progress {
  uint64_t bytes_read = 0;
  uint64_t total_bytes = 0;
  double mbps = 0;
  double percent = 0;
  bool operator==(const Progress&) const = default;
  static constexpr std::tuple kFields{
      field("bytes_read", &Progress::bytes_read), field("total_bytes", &Progress::total_bytes),
      field("mbps", &Progress::mbps), field("percent", &Progress::percent)};
};
struct Scanning {
  uint64_t bytes_scanned = 0;
  uint64_t total_bytes = 0;
  bool operator==(const Scanning&) const = default;
  static constexpr std::tuple kFields{field("bytes_scanned", &Scanning::bytes_scanned),
                                      field("total_bytes", &Scanning::total_bytes)};
};
// Cut files that an interrupted run left under their final names in the
// output folder, as its marks tell: they look whole and are not.
struct IncompleteLeftovers {
  std::vector<ExtractedFile> files;
  bool operator==(const IncompleteLeftovers&) const = default;
  static constexpr std::tuple kFields{field("files", &IncompleteLeftovers::files)};
};
struct Finished {
  std::vector<ExtractedFile> files;
  RunCounters counters;
  std::string end_state;
  bool operator==(const Finished&) const = default;
  // The counters have no key of their own: their members stand inline.
  static constexpr std::tuple kFields{field("files", &Finished::files),
                                      field("", &Finished::counters),
                                      field("end_state", &Finished::end_state)};
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
  static constexpr std::tuple kFields{field("message", &Failed::message)};
};

}  // namespace event

// Declaration order is the wire order of the tags.
using ExtractionEvent =
    std::variant<event::Started, event::SourceOpened, event::FileStarted, event::FileCompleted,
                 event::HeaderRejected, event::SkippedRepeat, event::Promoted,
                 event::AlreadyInFolder, event::Resynced, event::FalsePositiveMagic,
                 event::DamagedName, event::Progress, event::Scanning, event::IncompleteLeftovers,
                 event::Finished, event::Failed>;

using EventList = std::vector<ExtractionEvent>;

// The tag of an event: "started", "sourceOpened", ... "failed".
std::string_view event_tag(const ExtractionEvent& e);

// "finished" and "failed" end a run.
bool is_terminal(const ExtractionEvent& e);

// Announcement of a written diagnostic report.
struct DiagnosticReportReady {
  std::string run_id;
  std::string session_id;
  std::string report_path;
  std::string log_dir;
  bool operator==(const DiagnosticReportReady&) const = default;
  static constexpr std::tuple kFields{field("runId", &DiagnosticReportReady::run_id),
                                      field("sessionId", &DiagnosticReportReady::session_id),
                                      field("reportPath", &DiagnosticReportReady::report_path),
                                      field("logDir", &DiagnosticReportReady::log_dir)};
};

// Compact JSON of the event: "type" first, then its fields in order.
std::string event_to_json(const ExtractionEvent& e);

// Compact JSON of an ExtractedFile: {"name":..,"size":..,"truncated":..}.
std::string extracted_file_to_json(const ExtractedFile& f);

// Compact JSON of the report announcement: runId, sessionId, reportPath, logDir.
std::string report_ready_to_json(const DiagnosticReportReady& r);

// The window payload of "extraction-event": runId, the event's members inline,
// and "report" when one is given for a terminal event.
std::string envelope_to_json(std::string_view run_id, const ExtractionEvent& e,
                             const DiagnosticReportReady* report);

}  // namespace zarvin
