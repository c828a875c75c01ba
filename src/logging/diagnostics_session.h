// A run's diagnostics record: its identity, its session log and what its
// report collects. Created first thing on the run's worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.h"
#include "logging/extraction_event.h"
#include "logging/report_accumulators.h"
#include "logging/session_log_writer.h"

namespace zarvin {

// The log folder: HOME/Library/Logs/ZarvinExtractor when HOME is set (`home`
// not null), else TEMP/ZarvinExtractor/logs.
std::filesystem::path log_dir_for(const char* home, const std::filesystem::path& temp_dir);

// The system's temporary folder: TMPDIR when set, else /tmp.
std::filesystem::path system_temp_dir();

// The log folder of this process, from its environment.
std::filesystem::path session_log_dir();

// Milliseconds since the Unix epoch: whole seconds × 1000 plus whole
// milliseconds of the rest; 0 for a time before the epoch.
uint64_t unix_millis(std::chrono::system_clock::time_point t);

// What a session takes from its surroundings; tests build their own.
struct SessionEnvironment {
  std::filesystem::path log_dir;
  std::chrono::system_clock::time_point now;
  uint32_t process_id = 0;

  // The real thing: session_log_dir(), the wall clock and getpid().
  static SessionEnvironment current();
};

class DiagnosticsSession {
 public:
  // A session in the process's real environment.
  explicit DiagnosticsSession(std::filesystem::path output_dir);
  // Creates env.log_dir (errors ignored: the writer counts them later).
  DiagnosticsSession(std::filesystem::path output_dir, const SessionEnvironment& env);

  DiagnosticsSession(const DiagnosticsSession&) = delete;
  DiagnosticsSession& operator=(const DiagnosticsSession&) = delete;

  // "session-<started_unix_ms>-<pid>-<sequence>"
  const std::string& session_id() const { return session_id_; }
  uint64_t started_unix_ms() const { return started_unix_ms_; }
  const std::filesystem::path& log_dir() const { return log_dir_; }
  // log_dir / (session_id + ".jsonl")
  const std::filesystem::path& log_path() const { return writer_.log_path(); }
  const std::filesystem::path& output_dir() const { return output_dir_; }
  std::string_view app_version() const { return app_version_text(); }

  // Appends the event's compact JSON to the session log; never fails.
  void append_event_line(std::string_view line, const ExtractionEvent& event) {
    writer_.append(line, event);
  }
  // Appends a line that is no event to the session log; never fails.
  void append_note_line(std::string_view line) { writer_.append_note(line); }
  // Records the event for the report.
  void record_event(const ExtractionEvent& event) { accumulators_.record(event); }

  void close_log() { writer_.close(); }
  LogWriterCounters log_counters() const { return writer_.counters(); }

  const ReportAccumulators& accumulators() const { return accumulators_; }

 private:
  std::filesystem::path output_dir_;
  uint64_t started_unix_ms_ = 0;
  std::string session_id_;
  std::filesystem::path log_dir_;
  SessionLogWriter writer_;
  ReportAccumulators accumulators_;
};

}  // namespace zarvin
