// The single exit of a run's events: each is logged, recorded for the report
// and delivered to the window, in that order; the terminal event also writes
// the report and ends the run in the registry before it is delivered.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/diagnostics_session.h"
#include "logging/extraction_event.h"
#include "main/core/app_handle.h"

namespace zarvin {

struct EventSink {
  EventSink(std::unique_ptr<DiagnosticsSession> session, AppHandle& app, std::string run_id,
            std::filesystem::path output_dir)
      : session(std::move(session)),
        app(app),
        run_id(std::move(run_id)),
        output_dir(std::move(output_dir)) {}

  std::unique_ptr<DiagnosticsSession> session;
  AppHandle& app;
  std::string run_id;
  std::filesystem::path output_dir;
  // The terminal event's report went into the output folder.
  bool report_in_folder = false;
};

// Never fails towards the caller.
void emit_event(EventSink& sink, ExtractionEvent event);

}  // namespace zarvin
