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

#include "main/cli/cli_options.h"
#include "main/cli/cli_share.h"
#include "main/cli/terminal_view.h"
#include "main/core/app_handle.h"
#include "main/core/extraction_worker.h"
#include "main/core/run_registry.h"

namespace {

using namespace zarvin;

std::atomic<bool>* g_cancel = nullptr;
std::atomic<int> g_interrupts{0};

void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) _exit(130);
  if (g_cancel) g_cancel->store(true);
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The application as the engine sees it from the command line: events go to
// standard output as JSON lines or to the terminal view.
class CliApp : public AppHandle {
 public:
  CliApp(bool json, cli::TerminalView* view) : json_(json), view_(view) {}

  RunRegistry& run_registry() override { return registry_; }

  void deliver_event(std::string_view name, const std::string& payload_json) override {
    if (!json_ || name != kExtractionEventName) return;
    std::fwrite(payload_json.data(), 1, payload_json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void observe_event(const ExtractionEvent& e, const DiagnosticReportReady* report) override {
    if (is_terminal(e)) {
      terminal_ = e;
      if (report) report_ = *report;
    }
    if (view_) view_->on_event(e, report);
  }

  const std::optional<ExtractionEvent>& terminal() const { return terminal_; }

 private:
  bool json_;
  cli::TerminalView* view_;
  RunRegistry registry_;
  std::optional<ExtractionEvent> terminal_;
  std::optional<DiagnosticReportReady> report_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<cli::CliOptions> options = cli::parse_cli(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "zarvin-extract: %s\n\n%s", error.c_str(), cli::kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(cli::kUsage, stdout);
    return 0;
  }
  if (options->version) {
    std::puts(ZARVIN_VERSION);
    return 0;
  }

  if (options->bind_address) {
    const std::string problem = cli::bind_address_problem(*options->bind_address);
    if (!problem.empty()) {
      std::fprintf(stderr, "zarvin-extract: %s\n\n%s", problem.c_str(), cli::kUsage);
      return 2;
    }
  }

  const bool interactive = ::isatty(STDOUT_FILENO) == 1 && !options->json;
  std::unique_ptr<cli::TerminalView> view;
  if (!options->json) {
    view = std::make_unique<cli::TerminalView>(stdout, stderr, interactive, options->quiet);
  }
  CliApp app(options->json, view.get());

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  g_cancel = cancel.get();
  install_interrupt_handler();

  std::vector<std::filesystem::path> sources(options->recordings.begin(), options->recordings.end());
  const std::string run_id = make_run_id();
  app.run_registry().register_run(run_id, cancel);
  run_extraction(std::move(sources), options->output_dir, run_id, cancel, app);

  if (!app.terminal()) return 1;
  const ExtractionEvent& terminal = *app.terminal();
  int status = 1;
  if (const auto* failed = std::get_if<event::Failed>(&terminal)) {
    // Without --json the terminal view has already said it.
    if (options->json) std::fprintf(stderr, "zarvin-extract: extraction failed: %s\n", failed->message.c_str());
  } else {
    status = cli::exit_status(decide_outcome(std::get<event::Finished>(terminal)));
  }
  if (options->share) {
    // With --json, standard output stays JSON lines; the share talks on stderr.
    std::FILE* out = options->json ? stderr : stdout;
    const cli::ShareTerminal share_terminal{out, stderr, ::isatty(::fileno(out)) == 1, options->quiet};
    cli::share_finished_run(app.run_registry(), options->bind_address, share_terminal,
                            [] { return g_interrupts.load() > 0; });
  }
  return status;
}
