#include "main/core/event_sink.h"

#include <optional>

#include "logging/diagnostic_report.h"

namespace zarvin {
namespace {

void update_files(std::vector<ExtractedFile>& files, const ExtractionEvent& e) {
  if (const auto* done = std::get_if<event::FileCompleted>(&e)) {
    ExtractedFile f{done->name, done->size, done->truncated};
    for (auto& existing : files) {
      if (existing.name == f.name) {
        existing = std::move(f);
        return;
      }
    }
    files.push_back(std::move(f));
  } else if (const auto* finished = std::get_if<event::Finished>(&e)) {
    files = finished->files;
  }
}

}  // namespace

void emit_event(EventSink& sink, ExtractionEvent event) {
  DiagnosticsSession& session = *sink.session;
  // Log first, so the log holds a line before anyone sees its event.
  try {
    const std::string line = event_to_json(event);
    session.append_event_line(line, event);
  } catch (...) {
    // An unloggable line is skipped; the event still counts and is delivered.
  }
  session.record_event(event);
  update_files(sink.files, event);

  std::optional<DiagnosticReportReady> ready;
  if (is_terminal(event)) {
    std::optional<std::filesystem::path> written;
    try {
      written = finalize_report(session, event, sink.files);
    } catch (...) {
      written.reset();
    }
    sink.app.run_registry().finish_run(sink.run_id, sink.output_dir, sink.files);
    if (written) {
      ready = DiagnosticReportReady{sink.run_id, session.session_id(), path_text(*written),
                                    path_text(session.log_dir())};
    }
  }

  try {
    sink.app.observe_event(event, ready ? &*ready : nullptr);
    if (ready) sink.app.deliver_event(kReportReadyEventName, report_ready_to_json(*ready));
    sink.app.deliver_event(kExtractionEventName,
                           envelope_to_json(sink.run_id, event, ready ? &*ready : nullptr));
  } catch (...) {
    // A window that is gone does not stop the run.
  }
}

}  // namespace zarvin
