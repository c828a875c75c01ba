#include "main/core/event_sink.h"

#include <optional>

#include "base/path_text.h"
#include "logging/diagnostic_report.h"

namespace zarvin {
namespace {

void update_files(EventSink& sink, const ExtractionEvent& e) {
  if (const auto* done = std::get_if<event::FileCompleted>(&e)) {
    ExtractedFile f{done->name, done->size, done->truncated};
    auto [it, fresh] = sink.file_index.try_emplace(f.name, sink.files.size());
    if (fresh) {
      sink.files.push_back(std::move(f));
    } else {
      sink.files[it->second] = std::move(f);
    }
  } else if (const auto* finished = std::get_if<event::Finished>(&e)) {
    sink.files = finished->files;
    // A repeated name keeps pointing at its first row.
    sink.file_index.clear();
    for (size_t i = 0; i < sink.files.size(); ++i) {
      sink.file_index.try_emplace(sink.files[i].name, i);
    }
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
  update_files(sink, event);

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
