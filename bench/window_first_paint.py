#!/usr/bin/env python3
"""What a person sees of the window, against what the program has done:

- first paint: from the page's navigation start (the window is shown and its
  page requested at once) to the page's first contentful paint, with whether
  its fonts and its logo were in by then (the page's own scheme gives no
  resource timings);
- first progress: from the click on Start to the first progress the page
  shows (drawn and a frame later), beside the arrival of the engine's first
  progress event at the page.

Each is measured --reps times in a fresh window, idle and then with the
machine loaded by a niced parallel compile of the engine's sources (two
jobs, in a loop, into a temporary folder). Targets: first paint within
1000 ms, first progress within 300 ms.

    python3 bench/window_first_paint.py --build build/release [--reps 3] [--size-mb 300]

Uses DISPLAY when set, else runs itself under xvfb-run.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "scripts"))
from webdriver import IDLE, RUN_ACCEPTED, Session  # noqa: E402

PAINT_TARGET_MS = 1000
PROGRESS_TARGET_MS = 300

PAINT = """const done = arguments[arguments.length - 1];
const settle = () => {
  const paint = performance.getEntriesByName('first-contentful-paint')[0];
  const logo = document.getElementById('brandLogo');
  if (!paint || !logo.complete) { setTimeout(settle, 20); return; }
  document.fonts.ready.then(() => {
    // The page's own scheme gives no resource timings: what is told is
    // whether the fonts and the logo were in when the page had painted.
    const faces = [...document.fonts].filter((f) => f.status === 'loaded').length;
    done({fcp: paint.startTime, faces, logo: logo.naturalWidth > 0});
  });
};
settle();"""

# Clicks Start and notes when the engine's first progress event reaches the
# page, when the native side answered the start, when the page drew the
# first progress and when a frame later it was on screen.
PROGRESS = """const done = arguments[arguments.length - 1];
const r = {};
window.__ZARVIN__.listen('extraction-event', (e) => {
  if (e.payload.type === 'progress' && r.event === undefined) r.event = performance.now() - r.t0;
});
const caption = document.getElementById('resultsCaption');
const strip = document.getElementById('stripPercent');
new MutationObserver(() => {
  if (r.shown !== undefined || r.t0 === undefined) return;
  const fill = document.getElementById('progressFill').style.width;
  const percent = (fill !== '' && fill !== '0%') ||
    document.getElementById('progressBarTrack').classList.contains('is-indeterminate');
  if (!percent) return;
  r.drawn = performance.now() - r.t0;
  requestAnimationFrame(() => { r.shown = performance.now() - r.t0; done(r); });
}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
setTimeout(() => done(r), 30000);
// When the native side answers the start (the page holds the run's events
// until then).
const poll = setInterval(() => {
  if (__ACCEPTED__) { r.accepted = performance.now() - r.t0; clearInterval(poll); }
}, 5);
r.t0 = performance.now();
document.getElementById('startBtn').click();""".replace("__ACCEPTED__", RUN_ACCEPTED)


def start_load(work):
    """Two niced compile jobs in a loop, as a parallel build would be."""
    sources = sorted(glob.glob(os.path.join(ROOT, "src", "extractor", "*.cpp")))
    includes = ["-I", os.path.join(ROOT, "src")]
    for root in glob.glob(os.path.join(ROOT, "build", "release", "include", "*")):
        includes += ["-I", root]
    script = ("while :; do for f in \"$@\"; do "
              f"nice -n 10 c++ -std=c++20 -O2 {' '.join(includes)} -c \"$f\" -o {work}/load.o 2>/dev/null; "
              "done; done")
    return [subprocess.Popen(["bash", "-c", script, "load", *sources[i::2]]) for i in range(2)]


def stop_load(jobs):
    for job in jobs:
        job.terminate()
    for job in jobs:
        job.wait()


def measure(app, env, artifacts, recording, out, rep):
    s = Session(app, env, os.path.join(artifacts, f"driver-{rep}.log"))
    try:
        paint = s.js_async(PAINT)
        s.page_js("Object.assign(m['state.js'].state, {sourcePaths: [args[0]], outputDir: args[1]});"
                  "m['view-selection.js'].drawSelectionLabels();", recording, out)
        progress = s.js_async(PROGRESS)
        s.wait_js(IDLE, 300)
        return paint, progress
    finally:
        s.close()


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return "none"
    return f"median {statistics.median(values):7.0f} ms, worst {max(values):7.0f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--size-mb", type=int, default=300)
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "zarvin-first-paint-bench"))
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                               sys.executable, *sys.argv])
    app = os.path.join(opts.build, "src", "main", "shell", "zarvin-extractor")
    tsgen = os.path.join(opts.build, "tools", "tsgen", "zarvin-tsgen")
    os.makedirs(opts.cache, exist_ok=True)
    recording = os.path.join(opts.cache, f"bench-{opts.size_mb}m.ts")
    if not os.path.exists(recording):
        files = max(1, opts.size_mb // 4)
        subprocess.run([tsgen, "--random-files", str(files), "--min-size", "3M", "--max-size", "5M",
                        "--seed", "18", "-o", recording], check=True, stdout=subprocess.DEVNULL)
    print(f"recording: {os.path.getsize(recording) / 1e6:.0f} MB; "
          f"load average (1, 5, 15 min): {' '.join(f'{x:.1f}' for x in os.getloadavg())}")

    for label in ("idle", "loaded"):
        work = tempfile.mkdtemp(prefix="zarvin-first-paint.")
        jobs = start_load(work) if label == "loaded" else []
        paints, progress_shown, progress_event = [], [], []
        try:
            if jobs:
                time.sleep(3)  # let the compilers get going
            for rep in range(opts.reps):
                home = os.path.join(work, f"home{rep}")
                out = os.path.join(work, f"out{rep}")
                os.makedirs(home)
                os.makedirs(out)
                env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                           XDG_CACHE_HOME=os.path.join(home, ".cache"),
                           XDG_CONFIG_HOME=os.path.join(home, ".config"))
                paint, progress = measure(app, env, work, recording, out, rep)
                paints.append(paint["fcp"])
                progress_shown.append(progress.get("shown"))
                progress_event.append(progress.get("event"))
                print(f"  {label} #{rep + 1}: first paint {paint['fcp']:.0f} ms ({paint['faces']} font faces loaded, "
                      f"logo {'in' if paint['logo'] else 'missing'}); "
                      f"Start to progress event {progress.get('event', -1):.0f} ms, "
                      f"drawn {progress.get('drawn', -1):.0f} ms, on screen {progress.get('shown', -1):.0f} ms (start answered at "
                      f"{progress.get('accepted', -1):.0f} ms)")
        finally:
            stop_load(jobs)
            shutil.rmtree(work, ignore_errors=True)
        # Others' work counts too: the load the phase ran under.
        print(f"{label}: load average over the last minute at its end: {os.getloadavg()[0]:.1f}")
        print(f"{label}: first contentful paint: {summary(paints)} (target {PAINT_TARGET_MS} ms)")
        print(f"{label}: Start to first progress on screen: {summary(progress_shown)} "
              f"(target {PROGRESS_TARGET_MS} ms); engine's first progress event at the page: "
              f"{summary(progress_event)}")


if __name__ == "__main__":
    main()
