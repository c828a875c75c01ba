#!/usr/bin/env python3
"""A run fed through a pipe at USB-stick speed must keep up with the stick.

Times `pv -q -L RATE REC | zarvin-extract -o OUT -` against
`pv -q -L RATE REC > /dev/null` on the benchmark recording of extract_bench.py
(generated once and cached), and prints both and their ratio (target: within
1.05x), as the median and the best of the repetitions.

    python3 bench/pipe_bench.py [--size 1G] [--rate 100m] [--reps 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extract_bench  # noqa: E402  (the recording generator and size parser)


def timed(command):
    start = time.monotonic()
    # The light fault mix leaves a file or two incomplete: partial (3) is fine.
    status = subprocess.run(["bash", "-o", "pipefail", "-c", command], stdout=subprocess.DEVNULL).returncode
    if status not in (0, 3):
        sys.exit(f"pipe_bench: {command} ended with status {status}")
    return time.monotonic() - start


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(here, "build", "release"))
    ap.add_argument("--size", default="1G")
    ap.add_argument("--rate", default="100m", help="pv's -L rate (default 100m)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cache", default=os.environ.get(
        "ZARVIN_BENCH_CACHE", os.path.expanduser("~/.cache/zarvin-bench")))
    args = ap.parse_args()

    extract = os.path.join(args.build, "src", "main", "cli", "zarvin-extract")
    tsgen = os.path.join(args.build, "tools", "tsgen", "zarvin-tsgen")
    for tool in (extract, tsgen, shutil.which("pv")):
        if not tool or not os.access(tool, os.X_OK):
            sys.exit(f"pipe_bench: {tool or 'pv'} is missing")
    rec, _ = extract_bench.generate(tsgen, args.cache, extract_bench.parse_size(args.size),
                                    args.seed, "light")
    subprocess.run(["cat", rec], stdout=subprocess.DEVNULL, check=True)  # warm the cache
    size = os.path.getsize(rec)

    floor, run = [], []
    with tempfile.TemporaryDirectory(dir=args.cache) as work:
        for rep in range(args.reps):
            floor.append(timed(f"pv -q -L {args.rate} '{rec}' > /dev/null"))
            out = os.path.join(work, f"out-{rep}")
            run.append(timed(f"pv -q -L {args.rate} '{rec}' | '{extract}' -q -o '{out}' -"))
            shutil.rmtree(out, ignore_errors=True)

    print(f"recording {size / 2**30:.2f} GiB, pv -L {args.rate}, {args.reps} repetitions")
    for label, times in (("pv > /dev/null", floor), ("pv | zarvin-extract -", run)):
        print(f"  {label:24s} median {statistics.median(times):7.2f} s  best {min(times):7.2f} s"
              f"  ({size / statistics.median(times) / 1e6:.1f} MB/s)")
    print(f"  ratio: median {statistics.median(run) / statistics.median(floor):.3f}x, "
          f"best {min(run) / min(floor):.3f}x (target within 1.05x)")


if __name__ == "__main__":
    main()
