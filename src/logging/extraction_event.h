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

namespace zarvin {

// One finalized output file; `name` is relative to the output folder with "/".
struct ExtractedFile {
  std::string name;
  uint64_t size = 0;
  bool truncated = false;

  bool operator==(const ExtractedFile&) const = default;
};

// The run counters carried by "finished", in their JSON order.
struct RunCounters {
  uint64_t total_bytes_read = 0;
  uint64_t elapsed_ms = 0;
  uint64_t total_packets = 0;
  uint64_t matched_pid_packets = 0;
  uint64_t magics_found = 0;
  uint64_t rejected_headers = 0;
  uint64_t resync_count = 0;
  uint64_t false_positive_magics = 0;
  uint64_t skipped_repeats = 0;
  uint64_t promotions = 0;
  uint64_t cc_discontinuities = 0;
  uint64_t duplicate_packets_skipped = 0;
  uint64_t damaged_names = 0;
  uint64_t tei_packets = 0;
  uint64_t scrambled_packets = 0;

  bool operator==(const RunCounters&) const = default;
};

namespace event {

struct Started {
  uint64_t total_bytes = 0;
  uint32_t source_count = 0;
  uint16_t pid = 0;
  bool operator==(const Started&) const = default;
};
struct SourceOpened {
  std::string path;
  uint32_t index = 0;
  uint32_t total = 0;
  uint64_t size = 0;
  bool operator==(const SourceOpened&) const = default;
};
struct FileStarted {
  std::string name;
  uint64_t expected_size = 0;
  bool operator==(const FileStarted&) const = default;
};
struct FileCompleted {
  std::string name;
  uint64_t size = 0;
  uint64_t expected_size = 0;
  bool truncated = false;
  bool operator==(const FileCompleted&) const = default;
};
struct HeaderRejected {
  uint64_t name_len = 0;
  uint64_t payload_size = 0;
  std::string reason;
  bool operator==(const HeaderRejected&) const = default;
};
struct SkippedRepeat {
  std::string name;
  uint64_t kept_size = 0;
  bool operator==(const SkippedRepeat&) const = default;
};
struct Promoted {
  std::string name;
  uint64_t previous_size = 0;
  uint64_t new_size = 0;
  bool new_truncated = false;
  bool operator==(const Promoted&) const = default;
};
struct Resynced {
  std::string dropped_name;
  uint64_t kept_bytes = 0;
  uint64_t declared_bytes = 0;
  bool operator==(const Resynced&) const = default;
};
struct FalsePositiveMagic {
  std::string in_file;
  uint64_t body_offset = 0;
  bool operator==(const FalsePositiveMagic&) const = default;
};
struct DamagedName {
  uint64_t declared_len = 0;
  std::string salvaged;
  bool operator==(const DamagedName&) const = default;
};
struct Progress {
  uint64_t bytes_read = 0;
  uint64_t total_bytes = 0;
  double mbps = 0;
  double percent = 0;
  bool operator==(const Progress&) const = default;
};
struct Scanning {
  uint64_t bytes_scanned = 0;
  uint64_t total_bytes = 0;
  bool operator==(const Scanning&) const = default;
};
struct Finished {
  std::vector<ExtractedFile> files;
  RunCounters counters;
  std::string end_state;
  bool operator==(const Finished&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};

}  // namespace event

// Declaration order is the wire order of the tags.
using ExtractionEvent =
    std::variant<event::Started, event::SourceOpened, event::FileStarted, event::FileCompleted,
                 event::HeaderRejected, event::SkippedRepeat, event::Promoted, event::Resynced,
                 event::FalsePositiveMagic, event::DamagedName, event::Progress, event::Scanning,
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
