// What the engine needs of the application around it: the run registry and a
// way to deliver named events to whoever shows them (the window, the
// command-line front end, a test).
#pragma once

#include <string>
#include <string_view>

#include "main/core/run_registry.h"

namespace zarvin {

inline constexpr std::string_view kExtractionEventName = "extraction-event";
inline constexpr std::string_view kReportReadyEventName = "diagnostic-report-ready";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual RunRegistry& run_registry() = 0;
  // Delivers one event with its compact JSON payload. Failures are the
  // receiver's business; the run is never affected.
  virtual void deliver_event(std::string_view name, const std::string& payload_json) = 0;
  // False when `deliver_event` drops every payload: they are then not built
  // (the last event of a run carries every file).
  virtual bool wants_payloads() const { return true; }
  // Sees each event as a record right before it is delivered (with the report
  // announcement on a terminal event that has one). Front ends that draw the
  // run themselves use this instead of parsing the payloads.
  virtual void observe_event(const ExtractionEvent& /*event*/,
                             const DiagnosticReportReady* /*report*/) {}
};

}  // namespace zarvin
