#include "main/core/bridge_script.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8_text.h"
#include "logging/extraction_event.h"

namespace zarvin {

// The bridge the page sees, defined before any of its own scripts run:
//
//   window.__ZARVIN__ = {
//     invoke(command, args) -> Promise
//         resolves with the command's JSON answer, rejects with its error text
//         (an unknown command or a missing or ill-typed argument is refused
//         with the bridge's own text)
//     listen(eventName, handler) -> Promise<unlisten function>
//         the handler receives {event: name, payload: object}; events arrive
//         in the order the native side sent them
//     dialog: { message(text, {title, kind}) -> Promise }
//         a native message box ("info", "warning" or "error"); resolves with
//         null when it is closed
//     opener: { open(url) -> Promise }
//         an http, https, mailto or tel URL to the system's default handler
//     window: { setFocus() -> Promise }
//         always rejected: focusing the window is not granted to the page
//     launchFiles() -> Promise<string[]>
//         the recordings named on the program's command line, as absolute
//         paths (empty when there were none)
//     counters: [{key, tone}, ...]
//         the run counters the window's summary lists, in its order: the
//         key names the counter in "finished" and its labels in the page's
//         texts; tone is "warn" for one that tells of damage, else ""
//   };
//
// Every call becomes one JSON text posted to the "zarvin" handler, whose
// reply is the JSON text {"ok": answer} or {"error": text}. Events come the
// other way through __ZARVIN_DELIVER__, which is neither enumerable nor
// replaceable.
namespace {

// The body of the script; @COUNTERS@ stands for window_counters_json().
constexpr std::string_view kBridgeScriptTemplate = R"JS((() => {
  "use strict";
  if (window.__ZARVIN__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.zarvin) {
    return;
  }
  const channel = window.webkit.messageHandlers.zarvin;
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).then(
      (replyText) => {
        const reply = JSON.parse(replyText);
        if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
        return reply.ok;
      },
      (failure) => {
        throw failure && typeof failure.message === "string" ? failure.message : String(failure);
      });

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextListenerId = 1;
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__ZARVIN_DELIVER__", { value: deliver });

  const bridge = Object.freeze({
    invoke(command, args) {
      return post({ op: "invoke", command: String(command), args: args === undefined ? null : args });
    },
    listen(eventName, handler) {
      if (typeof handler !== "function") {
        return Promise.reject("listen needs a handler function");
      }
      const event = String(eventName);
      const id = nextListenerId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      const unlisten = () => {
        const handlers = listeners.get(event);
        if (handlers) handlers.delete(id);
      };
      return Promise.resolve(unlisten);
    },
    dialog: Object.freeze({
      message(text, options) {
        const o = options || {};
        return post({
          op: "message",
          text: String(text),
          title: o.title === undefined || o.title === null ? null : String(o.title),
          kind: o.kind === undefined || o.kind === null ? null : String(o.kind),
          button: o.button === undefined || o.button === null ? null : String(o.button),
        });
      },
    }),
    opener: Object.freeze({
      open(url) {
        return post({ op: "open", url: String(url) });
      },
    }),
    window: Object.freeze({
      setFocus() {
        return post({ op: "setFocus" });
      },
    }),
    launchFiles() {
      return post({ op: "launchFiles" });
    },
    counters: Object.freeze(@COUNTERS@.map(Object.freeze)),
  });
  Object.defineProperty(window, "__ZARVIN__", { value: bridge, enumerable: true });
})();
)JS";

}  // namespace

std::string window_counters_json() {
  std::vector<const CounterField*> shown;
  for (const CounterField& f : kRunCounterFields) {
    if (f.window.place > 0) shown.push_back(&f);
  }
  std::sort(shown.begin(), shown.end(), [](const CounterField* a, const CounterField* b) {
    return a->window.place < b->window.place;
  });
  nlohmann::json list = nlohmann::json::array();
  for (const CounterField* f : shown) {
    list.push_back({{"key", std::string(f->key)}, {"tone", f->window.warn ? "warn" : ""}});
  }
  return list.dump();
}

const std::string& bridge_script() {
  static const std::string script = [] {
    constexpr std::string_view kMark = "@COUNTERS@";
    std::string text(kBridgeScriptTemplate);
    text.replace(text.find(kMark), kMark.size(), window_counters_json());
    return text;
  }();
  return script;
}

const char* const kEventDispatchBody =
    "const d = window.__ZARVIN_DELIVER__;\n"
    "if (!d) return;\n"
    "const items = JSON.parse(batch);\n"
    "for (let i = 0; i + 1 < items.length; i += 2) d(items[i], items[i + 1]);\n";

std::string event_batch_json(const std::vector<QueuedEvent>& events) {
  size_t size = 2;
  for (const QueuedEvent& e : events) size += e.name.size() + e.payload_json.size() + 6;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const QueuedEvent& e : events) {
    if (text.size() > 1) text += ',';
    text += nlohmann::json(e.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ',';
    text += e.payload_json;
  }
  text += ']';
  return is_valid_utf8(text) ? text : lossy_utf8(text);
}

}  // namespace zarvin
