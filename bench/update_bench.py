#!/usr/bin/env python3
"""Update mode against the default, on a big-file and a many-small-files recording.

For each recording (generated once, cached outside the repo): a big one of
--big-files files of --big-size each, and one of --count files of 100 B to
4 KiB, it times, each after a sync and with the recording in the page cache:
- the default run into an empty folder;
- an update-mode run into an empty folder (every file hashed as it is
  written and entered in the folder's index);
- an update-mode run into the folder that run filled (every file already
  there: hashed as it is read from the recording, nothing written);
and prints the times, the update-mode overhead over the default in percent,
and the peak RSS of each run.
"""
import argparse
import os
import shutil
import subprocess
import random
import sqlite3
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def generate(tsgen, cache, name, args):
    folder = os.path.join(cache, name)
    rec = os.path.join(folder, "recording.ts")
    if os.path.exists(os.path.join(folder, ".done")):
        return rec
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    print(f"generating {name} in {folder} ...", flush=True)
    subprocess.run([tsgen, "-o", rec] + args, check=True, stdout=subprocess.DEVNULL)
    open(os.path.join(folder, ".done"), "w").close()
    return rec


def timed(extract, rec, out, update, env):
    """Wall seconds, CPU seconds (user + system) and peak RSS (KiB) of a run."""
    subprocess.run(["sync"], check=True)
    cmd = [extract, "-q"] + (["--update"] if update else []) + ["-o", out, rec]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) not in (0, 3):
        raise SystemExit(f"command failed ({status}): {' '.join(cmd)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def lookup_cost(folder, lookups=20000):
    """Rows in the folder's index and microseconds per lookup by name (the
    index's own query, on the primary key), for names that are there."""
    db = sqlite3.connect(f"file:{os.path.join(folder, '.zarvin', 'index.sqlite')}?mode=ro", uri=True)
    names = [row[0] for row in db.execute("SELECT name FROM files")]
    pick = random.Random(7)
    probe = [pick.choice(names) for _ in range(lookups)] if names else []
    query = ("SELECT name,size,mtime_ns,digest,complete,first_seen_ms,last_seen_ms,"
             "declared_size,known_from_start FROM files WHERE name=?1")
    start = time.perf_counter()
    for name in probe:
        db.execute(query, (name,)).fetchone()
    elapsed = time.perf_counter() - start
    db.close()
    return len(names), 1e6 * elapsed / max(1, len(probe))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--big-files", type=int, default=1)
    ap.add_argument("--big-size", default="1G")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=13)
    ap.add_argument("--reps", type=int, default=9,
                    help="runs of each kind, alternated; medians are printed (default 9)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--cache", default=os.environ.get(
        "ZARVIN_BENCH_CACHE", os.path.expanduser("~/.cache/zarvin-bench")))
    args = ap.parse_args()
    tsgen = os.path.join(args.build, "tools", "tsgen", "zarvin-tsgen")
    extract = os.path.join(args.build, "src", "main", "cli", "zarvin-extract")
    recordings = [
        (f"big {args.big_files}x{args.big_size}",
         generate(tsgen, args.cache, f"update-big-{args.big_files}-{args.big_size}-{args.seed}",
                  ["--random-files", str(args.big_files), "--min-size", args.big_size,
                   "--max-size", args.big_size, "--seed", str(args.seed)])),
        (f"{args.count} small",
         generate(tsgen, args.cache, f"update-small-{args.count}-{args.seed}",
                  ["--random-files", str(args.count), "--min-size", "100", "--max-size", "4K",
                   "--seed", str(args.seed)])),
    ]
    work = os.path.join(args.cache, "update-work")
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    for label, rec in recordings:
        subprocess.run(["cat", rec], check=True, stdout=subprocess.DEVNULL)  # into the page cache
        default, update, again = [], [], []
        for rep in range(args.reps):
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            # Every other rep runs update mode first, so that neither kind
            # always follows the removal of the same folder.
            if rep % 2 == 0:
                default.append(timed(extract, rec, os.path.join(work, "default"), False, env))
                shutil.rmtree(os.path.join(work, "default"))
                update.append(timed(extract, rec, os.path.join(work, "update"), True, env))
                again.append(timed(extract, rec, os.path.join(work, "update"), True, env))
            else:
                update.append(timed(extract, rec, os.path.join(work, "update"), True, env))
                again.append(timed(extract, rec, os.path.join(work, "update"), True, env))
                shutil.rmtree(os.path.join(work, "update"))
                default.append(timed(extract, rec, os.path.join(work, "default"), False, env))

        def med(runs, i):
            return statistics.median(r[i] for r in runs)

        wall_over = 100 * (med(update, 0) - med(default, 0)) / med(default, 0)
        cpu_over = 100 * (med(update, 1) - med(default, 1)) / med(default, 1)
        print(f"{label} ({args.reps} runs each, medians): "
              f"default {med(default, 0):.2f} s wall, {med(default, 1):.2f} s CPU, "
              f"{max(r[2] for r in default) // 1024} MiB; "
              f"update into an empty folder {med(update, 0):.2f} s wall ({wall_over:+.1f} %), "
              f"{med(update, 1):.2f} s CPU ({cpu_over:+.1f} %), "
              f"{max(r[2] for r in update) // 1024} MiB; "
              f"update with every file there {med(again, 0):.2f} s wall, "
              f"{med(again, 1):.2f} s CPU, {max(r[2] for r in again) // 1024} MiB; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        if args.reps % 2 == 0:  # the last rep removed it: fill it again
            timed(extract, rec, os.path.join(work, "update"), True, env)
        rows, micros = lookup_cost(os.path.join(work, "update"))
        print(f"  index: {rows} rows, {micros:.1f} µs per lookup by name", flush=True)
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
