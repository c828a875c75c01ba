// Delivers events from any thread to the page in the order they were sent,
// in batches evaluated on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "main/core/app_handle.h"
#include "main/core/app_state.h"
#include "main/core/event_batcher.h"

namespace zarvin::shell {

class WindowEvents : public AppHandle {
 public:
  explicit WindowEvents(AppState& state) : state_(state) {}

  RunRegistry& run_registry() override { return state_.run_registry(); }

  // Called on the run's thread right before the event's deliveries.
  void observe_event(const ExtractionEvent& event, const DiagnosticReportReady*) override;

  void deliver_event(std::string_view name, const std::string& payload_json) override;

  // Main thread only.
  void set_view(WebKitWebView* view) { view_ = view; }

 private:
  static gboolean on_drain(gpointer data);

  AppState& state_;
  EventBatcher batcher_;
  // Set and read on the run's thread between one event's observe and its
  // deliveries.
  static thread_local bool run_ending_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace zarvin::shell
