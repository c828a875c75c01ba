#include "main/core/event_sink.h"

#include <optional>

#include "base/folder_layout.h"
#include "base/path_text.h"
#include "logging/diagnostic_report.h"

namespace zarvin {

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

  std::optional<DiagnosticReportReady> ready;
  if (is_terminal(event)) {
    // The run's finalized files: "finished" carries them; after a failure
    // they are what the fileCompleted events told.
    const auto* finished = std::get_if<event::Finished>(&event);
    std::vector<ExtractedFile> files;
    try {
      if (!finished) files = session.accumulators().completed_files();
    } catch (...) {
    }
    const std::vector<ExtractedFile>& finalized = finished ? finished->files : files;
    std::optional<std::filesystem::path> written;
    try {
      written = finalize_report(session, event, finalized);
    } catch (...) {
      written.reset();
    }
    sink.app.run_registry().finish_run(sink.run_id, sink.output_dir, finalized);
    sink.report_in_folder = written && written->filename() == kReportFileName;
    if (written) {
      ready = DiagnosticReportReady{sink.run_id, session.session_id(), path_text(*written),
                                    path_text(session.log_dir())};
    }
  }

  try {
    sink.app.observe_event(event, ready ? &*ready : nullptr);
    if (!sink.app.wants_payloads()) return;
    if (ready) sink.app.deliver_event(kReportReadyEventName, report_ready_to_json(*ready));
    sink.app.deliver_event(kExtractionEventName,
                           envelope_to_json(sink.run_id, event, ready ? &*ready : nullptr));
  } catch (...) {
    // A window that is gone does not stop the run.
  }
}

}  // namespace zarvin
