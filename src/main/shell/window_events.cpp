/*
 * Hands events to the page in batches. An event is pushed into the batcher on the thread that
 * sends it; when the push returns a wait, a one-shot main-loop source is set up that later takes a
 * batch and passes it to the web view as one script call. observe_event has to run before
 * deliver_event on the same thread, because it leaves the end-of-run mark there in a thread-local
 * flag.
 */
#include "main/shell/window_events.h"

#include <chrono>
#include <vector>

#include "main/core/bridge_script.h"

namespace zarvin::shell {

thread_local bool WindowEvents::run_ending_ = false;

void WindowEvents::observe_event(const ExtractionEvent& event, const DiagnosticReportReady*) {
  run_ending_ = is_terminal(event);
}

void WindowEvents::deliver_event(std::string_view name, const std::string& payload_json) {
  // The terminal event is the run's last extraction event; its report
  // announcement goes just before it.
  const bool ends_run = run_ending_ && name == kExtractionEventName;
  if (ends_run) run_ending_ = false;
  const auto wait = batcher_.push(name, payload_json, ends_run, EventBatcher::Clock::now());
  if (!wait) return;
  // Rounded up, so a wait of 0.2 ms becomes a 1 ms timer rather than an idle source that runs too
  // early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  // Sources attach to the main context from any thread.
  if (ms <= 0) {
    g_idle_add(on_drain, this);
  } else {
    g_timeout_add(static_cast<guint>(ms), on_drain, this);
  }
}

gboolean WindowEvents::on_drain(gpointer data) {
  auto* self = static_cast<WindowEvents*>(data);
  const std::vector<QueuedEvent> batch = self->batcher_.take(EventBatcher::Clock::now());
  if (!batch.empty() && self->view_) {
    const std::string text = event_batch_json(batch);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
    // Sinking the floating reference makes it ours, which the unref after the call gives back.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(self->view_, kEventDispatchBody, -1, arguments,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace zarvin::shell
