// Draws a run on the terminal: a live progress bar and a line per finished
// file on a terminal, plain lines otherwise, and the outcome at the end.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>

#include "logging/extraction_event.h"
#include "main/core/run_outcome.h"

namespace zarvin::cli {

class TerminalView {
 public:
  TerminalView(std::FILE* out, std::FILE* err, bool interactive, bool quiet);

  void on_event(const ExtractionEvent& e, const DiagnosticReportReady* report);

  // The outcome of the terminal event, once it has been seen.
  std::optional<RunOutcome> outcome() const { return outcome_; }

 private:
  void draw_bar();
  void clear_bar();
  void line(const std::string& text);
  void finish(const event::Finished& f, const DiagnosticReportReady* report);
  int terminal_width() const;

  std::FILE* out_;
  std::FILE* err_;
  bool interactive_;
  bool quiet_;
  bool bar_shown_ = false;
  bool scanning_ = false;
  bool repeat_pending_ = false;
  uint64_t bytes_read_ = 0;
  uint64_t total_bytes_ = 0;
  double mbps_ = 0;
  double percent_ = 0;
  int last_plain_decile_ = -1;
  std::string current_file_;
  // Names this run finalized cut: a better copy of one of them replaces this
  // run's own; of any other name, one an earlier run left cut.
  std::unordered_set<std::string> finalized_cut_;
  std::string earlier_copy_replaced_;
  std::optional<RunOutcome> outcome_;
};

// Exit status for an outcome (5, another run writing into the folder, is
// the caller's): 0 complete, 3 partial, 4 empty, 130 cancelled,
// 1 failed.
int exit_status(RunOutcome o);

}  // namespace zarvin::cli
