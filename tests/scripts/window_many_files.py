#!/usr/bin/env python3
"""The application window with a recording of many small files, driven
through WebKitWebDriver (window_many_files.sh provides the display and a
private HOME; bench/window_many_files.py runs the same flow for its figures).

Every file must reach the page's list, the list must scroll to its last rows
(only the rows in sight exist in the page) and its filter must find a name,
in Persian (right to left) and in English (left to right). Screenshots of the
results and of a filtered list go to the artifacts folder.

While the run goes on the page watches its own main thread: long tasks
through a PerformanceObserver where the engine reports them, and always the
longest gap between animation frames and between 10 ms timer ticks.

Standard library only. Exits 1 when any check fails.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_e2e import Checks, Session, window_args  # noqa: E402

# Installed in the page before the run starts.
WATCH = """
const w = window.__many = {start: performance.now(), longtaskSupported: false, longestTask: 0, longTasks: 0,
                           longestFrameGap: 0, longestTimerGap: 0, deliveries: 0, events: 0, watching: true};
try {
  const types = PerformanceObserver.supportedEntryTypes || [];
  if (types.includes('longtask')) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        w.longTasks++;
        w.longestTask = Math.max(w.longestTask, e.duration);
      }
    }).observe({type: 'longtask', buffered: true});
    w.longtaskSupported = true;
  }
} catch (_) { /* reported as unsupported */ }
let lastFrame = performance.now();
const frame = (now) => {
  w.longestFrameGap = Math.max(w.longestFrameGap, now - lastFrame);
  lastFrame = now;
  if (w.watching) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
let lastTick = performance.now();
w.timer = setInterval(() => {
  const now = performance.now();
  if (now - lastTick > w.longestTimerGap) {
    w.longestTimerGap = now - lastTick;
    w.longestTimerGapAt = now - w.start;
  }
  lastTick = now;
}, 10);
// One delivery is one evaluated script: its events arrive in one task, and
// the page draws them in a microtask queued in that task.
let deliveryStart = null;
let deliveryEvents = 0;
let deliveryEnds = false;
w.longestDelivery = 0;
w.longestDeliveryEvents = 0;
w.longestDeliveryEnded = false;
w.longestTimerGapAt = 0;
window.__ZARVIN__.listen('extraction-event', (e) => {
  w.events++;
  deliveryEvents++;
  deliveryEnds = deliveryEnds || e.payload.type === 'finished' || e.payload.type === 'failed';
  if (deliveryStart !== null) return;
  deliveryStart = performance.now();
  w.deliveries++;
  // Behind the page's own drawing, which its listener queued in this task.
  queueMicrotask(() => queueMicrotask(() => {
    const took = performance.now() - deliveryStart;
    if (took > w.longestDelivery) {
      w.longestDelivery = took;
      w.longestDeliveryEvents = deliveryEvents;
      w.longestDeliveryEnded = deliveryEnds;
    }
    deliveryStart = null;
    deliveryEvents = 0;
    deliveryEnds = false;
  }));
});
"""

ROWS = """
const list = document.getElementById('fileList');
return {rows: [...list.children].map((li) => [li.dataset.name, li.getAttribute('aria-posinset'),
                                               li.getAttribute('aria-setsize')]),
        scrollTop: list.scrollTop, scrollHeight: list.scrollHeight, clientHeight: list.clientHeight,
        none: !document.getElementById('fileFilterNone').hidden};
"""

# How the names in sight read (the page tests' check, run here in the
# window's own engine): each in the order it has written whole in an isolate
# of its own direction, its first and last letters in sight.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "name_readings.js"),
          encoding="utf-8") as f:
    NAME_READINGS = "const module = {};\n" + f.read() + "\nreturn module.exports(arguments[0]);"

FILTER = """
const input = document.getElementById('fileFilter');
input.value = arguments[0];
input.dispatchEvent(new Event('input', {bubbles: true}));
"""


def generate(tsgen, folder, count):
    rec = os.path.join(folder, f"many-{count}.ts")
    if not os.path.exists(rec):
        os.makedirs(folder, exist_ok=True)
        subprocess.run([tsgen, "--random-files", str(count), "--min-size", "100", "--max-size", "4K",
                        "--seed", "7", "-o", rec], check=True, stdout=subprocess.DEVNULL)
    return rec


def output_names(out):
    return {os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs
            if f != "zarvin-extraction-report.json"}


def run_flow(app, tsgen, work, artifacts, count, checks, shots=True):
    """One run of `count` small files through the window; returns the page's
    measurements of its main thread."""
    os.makedirs(artifacts, exist_ok=True)
    rec = generate(tsgen, os.path.join(work, "rec"), count)
    out = os.path.join(work, f"out-{count}")
    os.makedirs(out)
    env = dict(os.environ)
    env["ZARVIN_TEST_PICK_FILES"] = rec
    env["ZARVIN_TEST_PICK_FOLDER"] = out
    s = Session(app, env, os.path.join(artifacts, f"driver-{count}.log"))
    try:
        s.wait_js("document.getElementById('appVersionBadge').textContent.startsWith('v')")
        s.js(WATCH)
        s.click("chooseFileBtn")
        s.click("chooseDirBtn")
        s.wait_js("!document.getElementById('sourcePathBox').classList.contains('empty') && "
                  "!document.getElementById('outputPathBox').classList.contains('empty')")
        started = time.monotonic()
        s.click("startBtn")
        ended = s.wait_js("['is-complete', 'is-error'].some(c => document.getElementById('resultsCard')"
                          ".classList.contains(c))", timeout=900)
        seconds = time.monotonic() - started
        time.sleep(0.5)
        s.js("window.__many.watching = false; clearInterval(window.__many.timer);")
        watch = s.js("const w = window.__many; return Object.assign({}, w, {timer: undefined});")
        watch["seconds"] = seconds
        checks.expect(f"the run of {count} files ends complete",
                      ended and s.js("return document.getElementById('resultsCard')"
                                     ".classList.contains('is-complete')"))

        on_disk = output_names(out)
        names = s.page_js("return m['state.js'].state.files.map((f) => f.name);").get("ok")
        checks.equal("the output folder holds every file", len(on_disk), count)
        checks.equal("every file reaches the page's list", (len(names), set(names) == on_disk), (count, True))
        checks.expect("the events came in batches", watch["deliveries"] * 10 < watch["events"],
                      f"{watch['deliveries']} deliveries of {watch['events']} events")

        # Open the list and scroll to its end: the last rows are drawn there,
        # and only a few rows exist at any time.
        s.click("fileListToggleBtn")
        time.sleep(0.4)
        s.js("document.getElementById('fileListSection').scrollIntoView({block: 'start'});")
        top = s.js(ROWS)
        checks.expect("only the rows in sight exist", 0 < len(top["rows"]) <= 40, len(top["rows"]))
        checks.equal("the list's first row", top["rows"][0][:3] if top["rows"] else None,
                     [names[0], "1", str(count)])
        checks.equal("the list is as tall as all its rows", top["scrollHeight"], 42 * count)
        s.js("const l = document.getElementById('fileList'); l.scrollTop = l.scrollHeight;")
        # The rows follow on the engine's next scroll event.
        s.wait_js("(document.getElementById('fileList').lastElementChild || {}).ariaPosInSet === "
                  f"'{count}'", 20)
        end = s.js(ROWS)
        checks.expect("the list scrolled to its end",
                      end["scrollTop"] + end["clientHeight"] >= end["scrollHeight"] - 1, end["scrollTop"])
        checks.equal("the last rows are drawn at the end", end["rows"][-1][:2] if end["rows"] else None,
                     [names[-1], str(count)])
        checks.expect("still only the rows in sight exist", 0 < len(end["rows"]) <= 40, len(end["rows"]))
        readings = s.js(NAME_READINGS, "#fileList .file-name")
        unlike = [r for r in readings if not (r["order"] and r["startShown"] and r["endShown"] and r["joined"])]
        checks.expect("names in sight, Persian and Latin, read as they do whole, joined, their ends in sight",
                      len(readings) > 0 and not unlike, unlike[:3] or len(readings))
        if shots:
            s.screenshot(os.path.join(artifacts, "results-many.png"))

        # The filter: a Persian name in part, then a Latin one in the other
        # letter case, then in English (left to right); then nothing.
        target = names[len(names) * 2 // 3]
        stem = target.split("/")[-1]
        query = stem[: max(3, len(stem) - 4)]
        s.js(FILTER, query)
        time.sleep(0.3)
        found = s.js(ROWS)
        expected = [n for n in names if query.lower() in n.lower()]
        checks.expect("the filter finds the name", target in [r[0] for r in found["rows"]],
                      f"{query!r}: {found['rows'][:3]}")
        checks.equal("the filter keeps exactly the matching names",
                     ([r[0] for r in found["rows"]], found["rows"][0][2] if found["rows"] else None),
                     (expected[: len(found["rows"])], str(len(expected))))
        if shots:
            s.screenshot(os.path.join(artifacts, "filtered-fa.png"))

        latin = next((n for n in reversed(names) if any("a" <= c.lower() <= "z" for c in n)), None)
        if latin:
            s.js(FILTER, latin.upper())
            time.sleep(0.3)
            found = s.js(ROWS)
            checks.expect("the filter ignores letter case", latin in [r[0] for r in found["rows"]],
                          f"{latin!r}: {found['rows'][:3]}")
        s.js("const l = document.getElementById('langSelect'); l.value = 'en';"
             "l.dispatchEvent(new Event('change', {bubbles: true}));")
        s.js(FILTER, query)
        time.sleep(0.3)
        found = s.js(ROWS)
        checks.equal("in English the filter finds the same names",
                     [r[0] for r in found["rows"]], expected[: len(found["rows"])])
        checks.equal("the filter box speaks English",
                     s.js("return [document.documentElement.dir, "
                          "document.getElementById('fileFilter').getAttribute('aria-label')];"),
                     ["ltr", "Find a file by name"])
        if shots:
            s.screenshot(os.path.join(artifacts, "filtered-en.png"))
        s.js(FILTER, "no such name anywhere")
        time.sleep(0.2)
        nothing = s.js(ROWS)
        checks.equal("a filter that matches nothing says so", (len(nothing["rows"]), nothing["none"]), (0, True))
        return watch
    finally:
        s.close()


def print_watch(count, watch):
    kind = "PerformanceObserver 'longtask'" if watch["longtaskSupported"] else \
        "no 'longtask' entries in this engine"
    print(f"{count} files: run {watch['seconds']:.1f} s, {watch['events']} events in "
          f"{watch['deliveries']} deliveries ({watch['deliveries'] / max(watch['seconds'], 0.001):.1f} a second)")
    if watch["longtaskSupported"]:
        print(f"  longest main-thread task: {watch['longestTask']:.0f} ms ({watch['longTasks']} over 50 ms; {kind})")
    else:
        print(f"  longest main-thread task: not reported ({kind})")
    print(f"  longest handling of one delivery (its events and the drawing they queue): "
          f"{watch['longestDelivery']:.0f} ms ({watch['longestDeliveryEvents']} events"
          f"{', the run' + chr(39) + 's end among them' if watch['longestDeliveryEnded'] else ''})")
    print(f"  longest gap between 10 ms timer ticks: {watch['longestTimerGap']:.0f} ms "
          f"(at {watch['longestTimerGapAt'] / 1000:.1f} s); between animation frames: "
          f"{watch['longestFrameGap']:.0f} ms")


def main():
    ap = window_args()
    ap.add_argument("--files", type=int, default=20000)
    opts = ap.parse_args()
    checks = Checks()
    try:
        watch = run_flow(opts.app, opts.tsgen, opts.work, opts.artifacts, opts.files, checks)
        print_watch(opts.files, watch)
        print("page measurements: " + json.dumps(watch))
    except Exception as e:
        checks.expect("the many-files flow ran to the end", False, repr(e))
    print(f"window many files: {checks.passed} checks passed, {len(checks.failed)} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
