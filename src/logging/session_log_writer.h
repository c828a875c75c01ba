// The JSON-lines writer of one diagnostics session: one compact event object
// a line, bounded by a byte budget that keeps room for the terminal line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "logging/extraction_event.h"

namespace zarvin {

// Limit for the terminal event's line; reported as "jsonl_byte_limit".
inline constexpr uint64_t kLogByteBudget = 8'388'608;
// Kept free for the terminal line, so that a chatty run still logs its end.
inline constexpr uint64_t kTerminalReserve = 4'096;
inline constexpr uint64_t kNonTerminalLogLimit = kLogByteBudget - kTerminalReserve;
// Longest "end_state" and "message" in a summary-only line.
inline constexpr size_t kSummaryEndStateCut = 64;
inline constexpr size_t kSummaryMessageCut = 256;

// What the writer has charged, dropped and failed so far.
struct LogWriterCounters {
  uint64_t bytes_written = 0;
  uint64_t omitted_events = 0;
  uint64_t io_failures = 0;
  bool operator==(const LogWriterCounters&) const = default;
};

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// The compact summary-only object that stands in for a terminal event whose
// full line does not fit the budget (members in ascending byte order).
// Empty for a non-terminal event.
std::string summary_only_line(const ExtractionEvent& terminal);

class SessionLogWriter {
 public:
  explicit SessionLogWriter(std::filesystem::path log_path);
  ~SessionLogWriter();
  SessionLogWriter(const SessionLogWriter&) = delete;
  SessionLogWriter& operator=(const SessionLogWriter&) = delete;

  // Appends `line` (the compact JSON of `event`) and a line feed. Never fails
  // towards the caller: budget overruns and I/O failures are only counted.
  // The file is created exclusively at the first line that is written.
  void append(std::string_view line, const ExtractionEvent& event);
  // Appends a line that is no event (a note for the log alone) the same way,
  // within the budget of the non-terminal lines.
  void append_note(std::string_view line);

  // Closes the file. Later appends would try to create it again and fail.
  void close();

  LogWriterCounters counters() const;
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  void write_line(std::string_view line, uint64_t limit) REQUIRES(mutex_);

  const std::filesystem::path log_path_;
  mutable Mutex mutex_;
  LogWriterCounters counters_ GUARDED_BY(mutex_);
  int fd_ GUARDED_BY(mutex_) = -1;
};

}  // namespace zarvin
