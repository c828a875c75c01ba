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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extract_bench import run_timed  # noqa: E402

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
    subprocess.run(["sync"], check=True)
    cmd = [extract, "-q"] + (["--update"] if update else []) + ["-o", out, rec]
    return run_timed(cmd, env=env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--big-files", type=int, default=1)
    ap.add_argument("--big-size", default="1G")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=13)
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
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        t_default, rss_default = timed(extract, rec, os.path.join(work, "default"), False, env)
        shutil.rmtree(os.path.join(work, "default"))
        t_update, rss_update = timed(extract, rec, os.path.join(work, "update"), True, env)
        t_again, rss_again = timed(extract, rec, os.path.join(work, "update"), True, env)
        print(f"{label}: default {t_default:.2f} s ({rss_default // 1024} MiB), "
              f"update into an empty folder {t_update:.2f} s ({rss_update // 1024} MiB, "
              f"{100 * (t_update - t_default) / t_default:+.1f} %), "
              f"update with every file there {t_again:.2f} s ({rss_again // 1024} MiB)", flush=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
