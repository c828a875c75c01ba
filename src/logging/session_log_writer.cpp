/*
 * Writes log lines to a file under a byte budget, and puts a short summary in place of a terminal
 * event whose full line would pass it. append() and append_note() take the mutex and hand the line
 * to the member write_line(), which checks the limit, opens the file when needed and counts drops
 * and failures. Non-terminal lines may fill the log up to 8,384,512 bytes, a terminal one up to
 * 8,388,608.
 */
#include "logging/session_log_writer.h"

#include "base/file_io.h"
#include "logging/compact_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

namespace zarvin {
namespace {

// Stops at the largest value instead of wrapping, so that a huge sum compares as over the limit
// and not as a small number that fits.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A hand-ordered compact summary object.
class CompactObject {
 public:
  CompactObject() : members_(out_) { out_.push_back('{'); }
  void str(std::string_view name, std::string_view value) { members_.str(name, value); }
  void u64(std::string_view name, uint64_t value) { members_.u64(name, value); }
  void boolean(std::string_view name, bool value) { members_.boolean(name, value); }
  std::string finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  // Declared before members_, which is constructed from it. finish() moves it out, so an object
  // yields its text once.
  std::string out_;
  CompactJsonMembers members_;
};

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, in range because the text is longer than max_bytes. The
  // bytes 61 C3 A9 cut at 2 step back from A9 to C3 and keep 61 alone.
  size_t cut = max_bytes;
  // A continuation byte (10xxxxxx) at the cut point means the cut would split
  // the character that started before it.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string summary_only_line(const ExtractionEvent& terminal) {
  CompactObject o;
  if (const auto* f = std::get_if<event::Finished>(&terminal)) {
    uint64_t truncated = 0;
    for (const ExtractedFile& file : f->files) truncated += file.truncated ? 1 : 0;
    o.u64("elapsed_ms", f->counters.elapsed_ms);
    o.str("end_state", cut_at_char_boundary(f->end_state, kSummaryEndStateCut));
    o.u64("file_count", f->files.size());
    o.u64("files_omitted", f->files.size());
    o.boolean("summary_only", true);
    o.u64("total_bytes_read", f->counters.total_bytes_read);
    o.u64("truncated_count", truncated);
    o.str("type", "finished");
    return o.finish();
  }
  if (const auto* f = std::get_if<event::Failed>(&terminal)) {
    o.str("message", cut_at_char_boundary(f->message, kSummaryMessageCut));
    o.boolean("message_truncated", f->message.size() > kSummaryMessageCut);
    o.boolean("summary_only", true);
    o.str("type", "failed");
    return o.finish();
  }
  return {};
}

SessionLogWriter::SessionLogWriter(std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {}

SessionLogWriter::~SessionLogWriter() { close(); }

void SessionLogWriter::append(std::string_view line, const ExtractionEvent& event) {
  MutexLock lock(mutex_);
  const bool terminal = is_terminal(event);
  // Lives outside the branch because line may become a view of it and is still read in
  // write_line().
  std::string summary;
  if (terminal &&
      saturating_add(counters_.bytes_written, saturating_add(line.size(), 1)) > kLogByteBudget) {
    summary = summary_only_line(event);
    line = summary;
  }
  write_line(line, terminal ? kLogByteBudget : kNonTerminalLogLimit);
}

void SessionLogWriter::append_note(std::string_view line) {
  MutexLock lock(mutex_);
  write_line(line, kNonTerminalLogLimit);
}

void SessionLogWriter::write_line(std::string_view line, uint64_t limit) {
  const uint64_t after = saturating_add(counters_.bytes_written, saturating_add(line.size(), 1));
  // A dropped line is not charged, so a shorter one may still fit later. The check comes before
  // the open: a log whose lines are all dropped gets no file.
  if (after > limit) {
    ++counters_.omitted_events;
    return;
  }
  if (fd_ < 0) {
    fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Nothing is charged here and fd_ stays negative, so the next line that fits tries the open
    // again.
    if (fd_ < 0) {
      ++counters_.io_failures;
      return;
    }
  }
  // One write for the line and its end, so that a kill leaves whole lines;
  // the line (the run's last can hold every file) is not copied for it.
  if (!zarvin::write_line(fd_, line)) ++counters_.io_failures;
  // Charged even when a write failed: the budget bounds attempts, not success.
  counters_.bytes_written = after;
}

void SessionLogWriter::close() {
  MutexLock lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    // Lets the destructor call close() after an explicit call without closing the descriptor
    // twice.
    fd_ = -1;
  }
}

LogWriterCounters SessionLogWriter::counters() const {
  MutexLock lock(mutex_);
  return counters_;
}

}  // namespace zarvin
