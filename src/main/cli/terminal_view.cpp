/*
 * Turns run events into updates of the view's fields and then into text on the two streams. The
 * bar sits on the current terminal line without a newline, so other output erases it first, and
 * line() paints it again from the fields. Some events print nothing and only leave a note that a
 * later completion event reads, so events must arrive in the order the run produced them. Once
 * Finished or Failed has set outcome_, no bar is drawn again. In quiet mode the failure message is
 * the only thing written.
 */
#include "main/cli/terminal_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

namespace zarvin::cli {
namespace {

// Keeps at most `width` terminal columns of UTF-8 text (one column a code
// point, which is close enough for file names), marking a cut with "…".
std::string fit(const std::string& text, int width) {
  // draw_bar passes a negative width when a narrow terminal has no room for the file name; the
  // result is then empty.
  if (width <= 0) return {};
  int columns = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    if (columns + 1 > width) {
      // Leave room for the ellipsis.
      size_t cut = i;
      // Steps back over one whole code point, continuation bytes included, so that a character is
      // never split. With width 5, "abcdefg" stops at i = 5, cuts back to 4 and gives "abcd…"; a
      // text of exactly 5 columns never gets here.
      if (cut > 0) {
        do {
          --cut;
        } while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80);
      }
      return text.substr(0, cut) + "…";
    }
    ++columns;
    i = next;
  }
  return text;
}

// "12.0 MB / 91.0 MB", or "12.0 MB read" when no recording had a size to
// add up (a pipe, say).
std::string amount_text(uint64_t done, uint64_t total, const char* between) {
  if (total == 0) return format_size(done) + " read";
  return format_size(done) + between + format_size(total);
}

// Pads the number to five characters ("  7.5%", "100.0%"), so the text after it stays in place
// while the bar is redrawn.
std::string percent_text(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5.1f%%", p);
  return buf;
}

}  // namespace

int exit_status(RunOutcome o) {
  switch (o) {
    case RunOutcome::Complete:
      return 0;
    case RunOutcome::Partial:
      return 3;
    case RunOutcome::Empty:
      return 4;
    // 130 is 128 plus the number of SIGINT, the status shells use for an interrupted command;
    // on_interrupt in main exits with the same value.
    case RunOutcome::Cancelled:
      return 130;
    case RunOutcome::Failed:
      return 1;
  }
  // Reached only by a value outside the enumerators, which then counts as a failure.
  return 1;
}

TerminalView::TerminalView(std::FILE* out, std::FILE* err, bool interactive, bool quiet)
    : out_(out), err_(err), interactive_(interactive), quiet_(quiet) {}

// Asked again at each draw, so the bar follows a resized window. When the query fails, or reports
// 20 columns or fewer, 80 is assumed.
int TerminalView::terminal_width() const {
  struct winsize ws {};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 80;
}

// Does not flush; the erase sequence goes out with whatever the caller writes and flushes next.
void TerminalView::clear_bar() {
  if (!bar_shown_) return;
  std::fputs("\r\033[2K", out_);
  bar_shown_ = false;
}

void TerminalView::line(const std::string& text) {
  if (quiet_) return;
  // Without this the text would be written onto the end of the bar's line.
  clear_bar();
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  if (interactive_) draw_bar();
  std::fflush(out_);
}

void TerminalView::draw_bar() {
  if (quiet_ || !interactive_ || outcome_) return;
  const int width = terminal_width();
  std::string text;
  if (scanning_) {
    text = "Looking for the data channel " + percent_text(percent_) + "  " +
           amount_text(bytes_read_, total_bytes_, " of ");
  } else {
    // A quarter of the width within 10 to 30 cells: 80 columns give 20 cells, and 45% fills 9 of
    // them.
    const int bar_width = std::clamp(width / 4, 10, 30);
    // Only the drawn cells use the clamped value, which keeps filled between 0 and bar_width; the
    // printed percentage is the reported one.
    const double p = std::clamp(percent_, 0.0, 100.0);
    const int filled = static_cast<int>(std::lround(p / 100.0 * bar_width));
    text = "[";
    for (int i = 0; i < bar_width; ++i) text += i < filled ? "█" : "░";
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.1f MB/s", mbps_);
    text += "] " + percent_text(percent_) + "  " + amount_text(bytes_read_, total_bytes_, " / ") +
            "  " + speed;
    if (!current_file_.empty()) {
      // The 40 is an allowance for the numbers, not a measurement. At 80 columns the bar has 20
      // cells, used is 62 and the name gets 16 columns; at 50 columns the remainder is -6 and no
      // name is shown.
      const int used = bar_width + 2 + 40;
      text += "  " + fit(current_file_, width - used - 2);
    }
  }
  std::fputs("\r\033[2K", out_);
  // One column stays free so that the bar does not wrap: the erase sequence clears a single line
  // and would leave the wrapped part behind.
  std::fputs(fit(text, width - 1).c_str(), out_);
  std::fflush(out_);
  bar_shown_ = true;
}

// `report` may be null and is read only for Finished and Failed. The fields have no lock, so calls
// must not overlap.
void TerminalView::on_event(const ExtractionEvent& e, const DiagnosticReportReady* report) {
  // An event type without a branch here is ignored silently; the compiler does not point it out.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Scanning>) {
          scanning_ = true;
          bytes_read_ = v.bytes_scanned;
          total_bytes_ = v.total_bytes;
          percent_ = v.total_bytes ? 100.0 * static_cast<double>(v.bytes_scanned) /
                                         static_cast<double>(v.total_bytes)
                                   : 0.0;
          if (interactive_) {
            // Without a live bar, a line is printed only when the tens digit changes: 9.9 and 3.0
            // share decile 0, 10.0 starts decile 1. The initial -1 lets the first event print even
            // at 0%.
            draw_bar();
          } else if (!quiet_ && static_cast<int>(percent_ / 10) != last_plain_decile_) {
            last_plain_decile_ = static_cast<int>(percent_ / 10);
            line("scanning for the data channel: " + percent_text(percent_));
          }
        } else if constexpr (std::is_same_v<T, event::Started>) {
          scanning_ = false;
          // Lets extraction print its own first progress line, whatever decile the scan ended on.
          // These fields are reset before line(), which redraws the bar from them.
          last_plain_decile_ = -1;
          bytes_read_ = 0;
          percent_ = 0;
          total_bytes_ = v.total_bytes;
          line("Extracting PID " + std::to_string(v.pid) + " from " +
               std::to_string(v.source_count) +
               (v.source_count == 1 ? " recording" : " recordings") + " (" +
               format_size(v.total_bytes) + ")");
        } else if constexpr (std::is_same_v<T, event::SourceOpened>) {
          line("Reading " + v.path + " (" + std::to_string(v.index + 1) + "/" +
               std::to_string(v.total) + ", " + format_size(v.size) + ")");
        } else if constexpr (std::is_same_v<T, event::FileStarted>) {
          current_file_ = v.name;
          if (interactive_) draw_bar();
        } else if constexpr (std::is_same_v<T, event::SkippedRepeat>) {
          // Held until the next FileCompleted or AlreadyInFolder, which clears it.
          repeat_pending_ = true;
        } else if constexpr (std::is_same_v<T, event::IncompleteLeftovers>) {
          line(
              v.files.size() == 1
                  ? std::string("An earlier run left a cut file in the output folder; under its "
                                "own name it looks whole, but is not:")
                  : "An earlier run left " + std::to_string(v.files.size()) +
                        " cut files in the output folder; under their own names they look whole, but are not:");
          for (const ExtractedFile& file : v.files) {
            line("  ! " + file.name + "  " + format_size(file.size) + "  (incomplete)");
          }
        } else if constexpr (std::is_same_v<T, event::Promoted>) {
          if (!finalized_cut_.contains(v.name)) earlier_copy_replaced_ = v.name;
        } else if constexpr (std::is_same_v<T, event::FileCompleted>) {
          // Taking the name empties the field, so a promotion marks only the very next completion,
          // and only when the names match.
          const bool from_earlier_run = std::exchange(earlier_copy_replaced_, {}) == v.name;
          // Remembered for the rest of the run: if a.jpg is finalized cut here and promoted later,
          // the Promoted branch finds it and does not credit an earlier run.
          if (v.truncated) finalized_cut_.insert(v.name);
          // A repeat that contradicts the file it repeats is no longer a
          // plain repeat.
          if (repeat_pending_ && !v.truncated) {
            line("  = " + v.name + "  " + format_size(v.size) + "  (repeat, already extracted)");
          } else {
            std::string mark = v.truncated ? "  (incomplete)" : "";
            if (v.truncated && !v.incomplete_reason.text.empty())
              mark = "  (incomplete: " + v.incomplete_reason.text + ")";
            if (!v.truncated && v.rebuilt_from.value > 0) {
              mark = "  (rebuilt from " + std::to_string(v.rebuilt_from.value) + " copies)";
            }
            // Added to the mark chosen above, so one line can carry both, such as "(rebuilt from 2
            // copies)" followed by the note on the earlier run.
            if (from_earlier_run) {
              mark += v.truncated ? "  (a longer copy than an earlier run's)"
                                  : "  (completed: an earlier run left it incomplete)";
            }
            line("  " + std::string(v.truncated ? "! " : "✓ ") + v.name + "  " +
                 format_size(v.size) + mark);
          }
          repeat_pending_ = false;
          current_file_.clear();
        } else if constexpr (std::is_same_v<T, event::AlreadyInFolder>) {
          line("  = " + v.name + "  " + format_size(v.size) + "  (already in the folder)");
          repeat_pending_ = false;
          current_file_.clear();
        } else if constexpr (std::is_same_v<T, event::Progress>) {
          bytes_read_ = v.bytes_read;
          total_bytes_ = v.total_bytes;
          mbps_ = v.mbps;
          percent_ = v.percent;
          if (interactive_) {
            draw_bar();
          } else if (!quiet_ && static_cast<int>(percent_ / 10) != last_plain_decile_) {
            last_plain_decile_ = static_cast<int>(percent_ / 10);
            char speed[32];
            std::snprintf(speed, sizeof speed, "%.1f MB/s", mbps_);
            line("progress: " + percent_text(percent_) + "  " +
                 amount_text(bytes_read_, total_bytes_, " / ") + "  " + speed);
          }
        } else if constexpr (std::is_same_v<T, event::Finished>) {
          finish(v, report);
        } else if constexpr (std::is_same_v<T, event::Failed>) {
          // Also keeps draw_bar from painting below the error message.
          outcome_ = RunOutcome::Failed;
          clear_bar();
          std::fprintf(err_, "zarvin-extract: extraction failed: %s\n", v.message.c_str());
          if (report && !quiet_) {
            std::fprintf(out_, "Report: %s\n", report->report_path.c_str());
          }
          std::fflush(out_);
        }
      },
      e);
}

void TerminalView::finish(const event::Finished& f, const DiagnosticReportReady* report) {
  const RunOutcome o = decide_outcome(f);
  clear_bar();
  // Set before the quiet return, because outcome() must answer in quiet mode too.
  outcome_ = o;
  if (quiet_) return;
  uint64_t sum = 0, incomplete = 0;
  for (const auto& file : f.files) {
    sum += file.size;
    incomplete += file.truncated ? 1 : 0;
  }
  // Builds, for example, "3 files • 12.0 MB, 1 incomplete"; the size and the incomplete count are
  // left out when zero.
  std::string summary = std::to_string(f.files.size()) + (f.files.size() == 1 ? " file" : " files");
  if (sum > 0) summary += " • " + format_size(sum);
  if (incomplete) summary += ", " + std::to_string(incomplete) + " incomplete";
  const char* title = "";
  switch (o) {
    case RunOutcome::Complete:
      title = "Complete";
      break;
    case RunOutcome::Partial:
      title = "Partial: some files are incomplete or the recording was damaged";
      break;
    case RunOutcome::Empty:
      title = "Empty: no files were found";
      break;
    case RunOutcome::Cancelled:
      title = "Cancelled";
      break;
    case RunOutcome::Failed:
      title = "Failed";
      break;
  }
  std::fprintf(out_, "%s — %s\n", title, summary.c_str());

  const RunCounters& c = f.counters;
  std::string list;
  // The table drives this list through member pointers: a counter appears once its entry has a
  // label and its value is not zero.
  for (const CounterField& field : kRunCounterFields) {
    const uint64_t value = c.*field.member;
    if (field.label.empty() || value == 0) continue;
    if (!list.empty()) list += ", ";
    list += std::string(field.label) + " " + std::to_string(value);
  }
  if (!list.empty()) std::fprintf(out_, "  %s\n", list.c_str());
  std::fprintf(out_, "  read %s in %s, end state %s\n", format_size(c.total_bytes_read).c_str(),
               format_duration(static_cast<int64_t>(c.elapsed_ms)).c_str(), f.end_state.c_str());
  if (report) std::fprintf(out_, "Report: %s\n", report->report_path.c_str());
  std::fflush(out_);
}

}  // namespace zarvin::cli
