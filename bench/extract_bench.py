#!/usr/bin/env python3
"""Extraction throughput and memory against the floors of the machine.

Generates (once, cached outside the repo) a recording of the given size with a
realistic mix: about 40 % data-PID packets, files from 10 KB to 50 MB, two
carousel passes and a light sprinkle of faults (`--faults heavy` instead damages
most large files in both passes, so that the run writes about twice the bytes
of the floor and keeps half the files truncated). Then, for several repetitions,
times the read floor (cat to /dev/null), the write floor (copying the expected
output files and syncing) and zarvin-extract, and prints MB/s for each, the
ratios, and zarvin-extract's peak RSS on the recording and on one twice its
size.

The recordings are read from the page cache in every measurement (they are
read once before timing starts), so the floors and the tools see the same
storage conditions.
"""
import argparse
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("B").rstrip("I")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def make_inputs(folder, data_bytes, seed):
    """Files of log-uniform sizes between 10 KB and 50 MB, adding up to about
    data_bytes."""
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    total, index = 0, 0
    while total < data_bytes:
        size = int(math.exp(rng.uniform(math.log(10_000), math.log(50_000_000))))
        size = min(size, max(10_000, data_bytes - total))
        with open(os.path.join(folder, f"file_{index:04d}.bin"), "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 20)
                f.write(rng.randbytes(n))
                left -= n
        total += size
        index += 1
    return total


# Fault rates per packet (all PIDs). None: a clean reception, the cost of the
# checks alone. Light: a handful of losses in a 1 GiB recording, so that the
# carousel brings nearly every file back whole.
FAULTS = {
    "none": {},
    "light": {"--drop": "0.000002", "--duplicate": "0.000005", "--cc-jump": "0.000001",
              "--scramble": "0.000005"},
    "heavy": {"--drop": "0.00005", "--duplicate": "0.0001", "--cc-jump": "0.00002",
              "--scramble": "0.0001"},
}


def generate(tsgen, cache, size, seed, faults, passes=2):
    """The recording of `size` bytes and the folder of files it carries."""
    # The heavy mix was once the only one; its recordings keep their names.
    suffix = "" if faults == "heavy" else f"-{faults}"
    if passes != 2:
        suffix += f"-{passes}passes"
    folder = os.path.join(cache, f"rec-{size}-{seed}{suffix}")
    rec = os.path.join(folder, "recording.ts")
    files = os.path.join(folder, "files")
    if os.path.exists(os.path.join(folder, ".done")):
        return rec, files
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    # Two passes (or --passes) at 40 % data share; the PES and packet
    # overhead is small.
    data = int(size * 0.40 / passes * 0.97)
    print(f"generating a {size / 2**30:.2f} GiB recording in {folder} ...", flush=True)
    make_inputs(files, data, seed)
    fault_args = [arg for pair in FAULTS[faults].items() for arg in pair]
    subprocess.run([tsgen, "-o", rec, "--passes", str(passes), "--data-share", "0.4",
                    "--seed", str(seed), *fault_args, files],
                   check=True, stdout=subprocess.DEVNULL)
    open(os.path.join(folder, ".done"), "w").close()
    return rec, files


COPY_EACH_SYNCED = """
import os, shutil, sys
src, dst = sys.argv[1], sys.argv[2]
os.makedirs(dst)
for name in sorted(os.listdir(src)):
    target = os.path.join(dst, name)
    shutil.copyfile(os.path.join(src, name), target)
    fd = os.open(target, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
"""


def run_timed(cmd, **kw):
    """Wall seconds and peak RSS (KiB) of the command and its children."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, **kw)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) not in (0, 3):
        raise SystemExit(f"command failed ({status}): {' '.join(cmd)}")
    return elapsed, usage.ru_maxrss


def sh(script):
    return ["bash", "-c", script]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", default="1G", help="recording size (default 1G)")
    ap.add_argument("--reps", type=int, default=3, help="repetitions (default 3)")
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--faults", choices=sorted(FAULTS), default="light",
                    help="fault mix (default light)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--cache", default=os.environ.get(
        "ZARVIN_BENCH_CACHE", os.path.expanduser("~/.cache/zarvin-bench")))
    ap.add_argument("--work", default=None, help="scratch folder (default: in the cache)")
    ap.add_argument("--passes", type=int, default=2, help="carousel passes (default 2)")
    ap.add_argument("--baseline", default=None,
                    help="another zarvin-extract, timed in the same repetitions right after "
                         "this one's, with the ratio of the two")
    args = ap.parse_args()

    size = parse_size(args.size)
    extract = os.path.join(args.build, "src", "main", "cli", "zarvin-extract")
    tsgen = os.path.join(args.build, "tools", "tsgen", "zarvin-tsgen")
    for tool in (extract, tsgen):
        if not os.access(tool, os.X_OK):
            raise SystemExit(f"missing {tool}: build the release tree first")

    rec, files = generate(tsgen, args.cache, size, args.seed, args.faults, args.passes)
    rec2, _ = generate(tsgen, args.cache, 2 * size, args.seed + 1, args.faults, args.passes)
    rec_bytes = os.path.getsize(rec)
    file_bytes = sum(os.path.getsize(os.path.join(files, f)) for f in os.listdir(files))
    work = args.work or os.path.join(args.cache, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    home = os.path.join(work, "home")
    env = dict(os.environ, HOME=home)

    subprocess.run(["cat", rec, rec2], stdout=subprocess.DEVNULL, check=True)  # warm the cache

    results = {"read floor": [], "write floor": [], "write, each synced": [],
               "zarvin-extract": []}
    if args.baseline:
        results["baseline"] = []
    rss = []
    baseline_rss = []
    out = os.path.join(work, "out")
    for rep in range(args.reps):
        t, _ = run_timed(sh(f"cat '{rec}' > /dev/null"))
        results["read floor"].append(t)

        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["sync"])
        t, _ = run_timed(sh(f"cp -r '{files}' '{out}' && sync"))
        results["write floor"].append(t)

        # The same copy with every file synced on its own before the next, as
        # the extractor must do so that a finished file survives a power cut.
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["sync"])
        t, _ = run_timed([sys.executable, "-c", COPY_EACH_SYNCED, files, out])
        results["write, each synced"].append(t)

        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["sync"])
        t, peak = run_timed([extract, "-q", "-o", out, rec], env=env)
        results["zarvin-extract"].append(t)
        rss.append(peak)
        with open(os.path.join(out, "zarvin-extraction-report.json")) as f:
            totals = json.load(f)["totals"]

        if args.baseline:
            shutil.rmtree(out, ignore_errors=True)
            subprocess.run(["sync"])
            t, peak = run_timed([args.baseline, "-q", "-o", out, rec], env=env)
            results["baseline"].append(t)
            baseline_rss.append(peak)

        print(f"repetition {rep + 1}/{args.reps} done", flush=True)

    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["sync"])
    _, peak2 = run_timed([extract, "-q", "-o", out, rec2], env=env)
    shutil.rmtree(work, ignore_errors=True)

    med = {k: statistics.median(v) for k, v in results.items()}
    best = {k: min(v) for k, v in results.items()}
    print()
    print(f"recording {rec_bytes / 1e6:.0f} MB, files {file_bytes / 1e6:.0f} MB "
          f"(per pass), {args.faults} faults, {args.reps} repetitions")
    print(f"  extracted {totals['file_count']} files, {totals['truncated_count']} of them "
          f"truncated; {totals['promotions']} promotions, {totals['skipped_repeats']} "
          f"repeats skipped, {totals.get('disagreeingRepeats', 0)} repeats that disagreed")
    print(f"  {'':20s} {'median':>8s} {'MB/s':>9s} {'best':>8s} {'MB/s':>9s}")
    for name, secs in med.items():
        basis = file_bytes if name.startswith("write") else rec_bytes
        print(f"  {name:20s} {secs:7.2f}s {basis / 1e6 / secs:9.1f} {best[name]:7.2f}s "
              f"{basis / 1e6 / best[name]:9.1f}")

    def ratios(label, t):
        floor = t["read floor"] + t["write floor"]
        synced = t["read floor"] + t["write, each synced"]
        print(f"  {label}: extraction / (read floor + write floor) = "
              f"{t['zarvin-extract'] / floor:.2f}x (target at most 1.30x); "
              f"/ (read floor + write, each synced) = {t['zarvin-extract'] / synced:.2f}x")

    ratios("medians", med)
    ratios("best of each", best)
    print(f"  peak RSS at 1x: {max(rss) / 1024:.1f} MiB, at 2x: {peak2 / 1024:.1f} MiB"
          f"  (target at most 40 MiB and flat)")
    if args.baseline:
        print(f"  zarvin-extract / baseline ({args.baseline}): medians "
              f"{med['zarvin-extract'] / med['baseline']:.3f}x, best "
              f"{best['zarvin-extract'] / best['baseline']:.3f}x; peak RSS "
              f"{max(rss) / 1024:.1f} MiB against {max(baseline_rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    sys.exit(main())
