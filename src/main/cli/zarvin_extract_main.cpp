// zarvin-extract: the headless front end. Runs one extraction with the same
// run driver, session log and report as the window, and can then share the
// files on the local network.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/output_folder_lock.h"
#include "base/path_text.h"
#include "base/version.h"
#include "logging/diagnostic_report.h"
#include "main/cli/cli_options.h"
#include "main/cli/cli_share.h"
#include "main/cli/terminal_view.h"
#include "main/core/app_handle.h"
#include "main/core/extraction_worker.h"
#include "main/core/run_registry.h"

namespace {

using namespace zarvin;

// Another run is writing into the output folder: nothing was done.
constexpr int kExitFolderBusy = 5;

std::atomic<bool>* g_cancel = nullptr;
std::atomic<int> g_interrupts{0};

void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) _exit(130);
  if (g_cancel) g_cancel->store(true);
}

// Ctrl-C, a kill and a closed terminal (or dropped ssh session) all cancel
// the run the same way: files are finalized, the report is written. A closed
// standard output is seen as a failed write instead of killing the process.
void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// The application as the engine sees it from the command line: events go to
// standard output as JSON lines or to the terminal view. When standard output
// can no longer be written (the reader went away), the run is cancelled.
class CliApp : public AppHandle {
 public:
  CliApp(bool json, cli::TerminalView* view, std::atomic<bool>& cancel)
      : json_(json), view_(view), cancel_(cancel) {}

  RunRegistry& run_registry() override { return registry_; }

  void deliver_event(std::string_view name, const std::string& payload_json) override {
    if (!json_ || name != kExtractionEventName) return;
    std::fwrite(payload_json.data(), 1, payload_json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    check_output();
  }

  bool wants_payloads() const override { return json_; }

  void observe_event(const ExtractionEvent& e, const DiagnosticReportReady* report) override {
    // What the end of the run decides, not the event: "finished" carries
    // every file.
    if (const auto* finished = std::get_if<event::Finished>(&e)) {
      outcome_ = decide_outcome(*finished);
      if (report) report_ = *report;
    } else if (const auto* failed = std::get_if<event::Failed>(&e)) {
      failure_ = failed->message;
      if (report) report_ = *report;
    }
    if (view_) {
      view_->on_event(e, report);
      std::fflush(stdout);
      check_output();
    }
  }

  bool ended() const { return outcome_ || failure_; }
  const std::optional<RunOutcome>& outcome() const { return outcome_; }
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<DiagnosticReportReady>& report() const { return report_; }
  bool output_closed() const { return output_closed_; }

 private:
  void check_output() {
    if (output_closed_ || !std::ferror(stdout)) return;
    output_closed_ = true;
    cancel_.store(true);
  }

  bool json_;
  cli::TerminalView* view_;
  std::atomic<bool>& cancel_;
  bool output_closed_ = false;
  RunRegistry registry_;
  std::optional<RunOutcome> outcome_;
  std::optional<std::string> failure_;  // the message of a failed run
  std::optional<DiagnosticReportReady> report_;
};

// The report belongs in the output folder; when it could only go to the log
// folder, or nowhere, the terminal says where to look.
void announce_report_place(const std::optional<DiagnosticReportReady>& report,
                           const std::filesystem::path& output_dir) {
  const std::string expected = path_text(output_dir / kReportFileName);
  if (!report) {
    std::fprintf(stderr, "zarvin-extract: no report could be written; the session log is in %s\n",
                 path_text(session_log_dir()).c_str());
  } else if (report->report_path != expected) {
    std::fprintf(
        stderr,
        "zarvin-extract: the report could not be written into the output folder; it is at %s\n",
        report->report_path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const StatusOr<cli::CliOptions> options = cli::parse_cli(argc, argv);
  if (!options) {
    std::fprintf(stderr, "zarvin-extract: %s\n\n%s", options.status().message().c_str(),
                 cli::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(cli::kUsage, stdout);
    return 0;
  }
  if (options->version) {
    std::puts(std::string(app_version_text()).c_str());
    return 0;
  }

  if (options->bind_address) {
    if (const Status s = cli::check_bind_address(*options->bind_address); !s) {
      std::fprintf(stderr, "zarvin-extract: %s\n\n%s", s.message().c_str(), cli::kUsage);
      return 2;
    }
  }

  const bool interactive = ::isatty(STDOUT_FILENO) == 1 && !options->json;
  std::unique_ptr<cli::TerminalView> view;
  if (!options->json) {
    view = std::make_unique<cli::TerminalView>(stdout, stderr, interactive, options->quiet);
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CliApp app(options->json, view.get(), *cancel);
  g_cancel = cancel.get();
  install_interrupt_handler();

  std::vector<std::filesystem::path> sources(options->recordings.begin(),
                                             options->recordings.end());
  const std::string run_id = make_run_id();
  app.run_registry().register_run(run_id, cancel);
  run_extraction(std::move(sources), options->output_dir, run_id, *cancel, app, std::nullopt,
                 options->rebuild, options->update);

  // Refused: another run writes there, and this one did nothing.
  const bool busy = app.failure() && *app.failure() == kOutputFolderBusy;
  if (!busy) announce_report_place(app.report(), options->output_dir);
  if (!app.ended()) return 1;
  int status = 1;
  if (app.failure()) {
    if (busy) status = kExitFolderBusy;
    // Without --json the terminal view has already said it.
    if (options->json)
      std::fprintf(stderr, "zarvin-extract: extraction failed: %s\n", app.failure()->c_str());
  } else {
    status = cli::exit_status(*app.outcome());
  }
  if (options->share) {
    // With --json, standard output stays JSON lines; the share talks on stderr.
    std::FILE* out = options->json ? stderr : stdout;
    const cli::ShareTerminal share_terminal{out, stderr, ::isatty(::fileno(out)) == 1,
                                            options->quiet};
    cli::share_finished_run(app.run_registry(), options->bind_address, share_terminal,
                            [] { return g_interrupts.load() > 0; });
  }
  return status;
}
