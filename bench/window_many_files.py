#!/usr/bin/env python3
"""The application window through a run of many small files: for each count
(default 20,000) the window test's flow (tests/scripts/window_many_files.py)
runs once, and the page's own watch of its main thread is printed. The
figure held against the target is the longest main-thread task where the
engine reports long tasks (a PerformanceObserver for 'longtask'), else the
longest gap between 10 ms timer ticks, which is how long the page could not
run anything else. Target: nothing over 200 ms.

    python3 bench/window_many_files.py --build build/release [--files 20000,100000]

Uses DISPLAY when set, else runs itself under xvfb-run. The recordings are
kept in --cache between runs.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "scripts"))
from window_e2e import Checks  # noqa: E402
from window_many_files import print_watch, run_flow  # noqa: E402

TARGET_MS = 200


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--files", default="20000", help="comma-separated counts")
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "zarvin-window-bench"))
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                               sys.executable, *sys.argv])
    app = os.path.join(opts.build, "src", "main", "shell", "zarvin-extractor")
    tsgen = os.path.join(opts.build, "tools", "tsgen", "zarvin-tsgen")
    print(f"machine load average (1, 5, 15 min): {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    failed = False
    for count in (int(n) for n in opts.files.split(",")):
        work = tempfile.mkdtemp(prefix="zarvin-window-bench.")
        home = os.path.join(work, "home")
        os.makedirs(home)
        os.environ.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                          XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"))
        # Recordings are kept; the run's output and home go.
        os.makedirs(opts.cache, exist_ok=True)
        os.symlink(opts.cache, os.path.join(work, "rec"))
        checks = Checks()
        try:
            watch = run_flow(app, tsgen, work, os.path.join(work, "artifacts"), count, checks, shots=False)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print_watch(count, watch)
        if watch["longtaskSupported"]:
            worst, what = watch["longestTask"], "longest task"
        else:
            worst, what = watch["longestTimerGap"], "longest gap between timer ticks"
        print(f"  {'within' if worst <= TARGET_MS else 'OVER'} the {TARGET_MS} ms target ({what}: {worst:.0f} ms); "
              f"load average now: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        failed |= bool(checks.failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
