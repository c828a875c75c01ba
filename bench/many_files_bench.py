#!/usr/bin/env python3
"""Extraction of many small files against the floor of the machine.

For each count N (default 1,000, 10,000 and 100,000) generates (once, cached
outside the repo) a recording of N seeded random files of 100 B to 4 KiB, then:
- runs zarvin-extract once under strace to count the device flushes (fsync,
  fdatasync and syncfs), in a run of its own so that tracing costs no time in
  the timed one; its output folder is the floor's source;
- times zarvin-extract and the floor (cat of the recording, `cp -r` of the
  same output files, one sync), each starting after a sync;
and prints the time, the floor, their ratio, microseconds per file, flushes
per 1,000 files and zarvin-extract's peak RSS.

The recording is read from the page cache in every measurement.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extract_bench import run_timed  # noqa: E402  (wall time and peak RSS of a command)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FLUSH_CALLS = ("fsync", "fdatasync", "syncfs")


def generate(tsgen, cache, count, seed):
    folder = os.path.join(cache, f"small-{count}-{seed}")
    rec = os.path.join(folder, "recording.ts")
    if os.path.exists(os.path.join(folder, ".done")):
        return rec
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    print(f"generating a recording of {count} small files in {folder} ...", flush=True)
    subprocess.run([tsgen, "-o", rec, "--random-files", str(count), "--min-size", "100",
                    "--max-size", "4K", "--seed", str(seed)],
                   check=True, stdout=subprocess.DEVNULL)
    open(os.path.join(folder, ".done"), "w").close()
    return rec


def count_flushes(extract, rec, out, env, scratch):
    """Calls of fsync, fdatasync and syncfs by zarvin-extract and its threads."""
    summary = os.path.join(scratch, "strace.txt")
    # --seccomp-bpf stops the traced process only at the counted calls, so
    # the run keeps its pace and its batches close as they would untraced.
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-c", "-e", "trace=" + ",".join(FLUSH_CALLS),
                    "-o", summary, extract, "-q", "-o", out, rec],
                   env=env, check=False, stdout=subprocess.DEVNULL)
    calls = 0
    with open(summary) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(fields) >= 5 and fields[-1] in FLUSH_CALLS:
                calls += int(fields[3])
    return calls


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1000,10000,100000",
                    help="file counts, comma-separated (default 1000,10000,100000)")
    ap.add_argument("--seed", type=int, default=12)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--cache", default=os.environ.get(
        "ZARVIN_BENCH_CACHE", os.path.expanduser("~/.cache/zarvin-bench")))
    ap.add_argument("--work", default=None,
                    help="scratch folder, on the disk to measure (default: in the cache)")
    args = ap.parse_args()

    counts = [int(s.replace("_", "")) for s in args.sizes.split(",") if s.strip()]
    extract = os.path.join(args.build, "src", "main", "cli", "zarvin-extract")
    tsgen = os.path.join(args.build, "tools", "tsgen", "zarvin-tsgen")
    for tool in (extract, tsgen):
        if not os.access(tool, os.X_OK):
            raise SystemExit(f"missing {tool}: build the release tree first")
    if not shutil.which("strace"):
        raise SystemExit("missing strace")

    os.makedirs(args.cache, exist_ok=True)
    work = args.work or os.path.join(args.cache, "work-small")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, HOME=os.path.join(work, "home"))

    rows = []
    for count in counts:
        rec = generate(tsgen, args.cache, count, args.seed)
        subprocess.run(["cat", rec], stdout=subprocess.DEVNULL, check=True)  # warm the cache
        traced = os.path.join(work, "traced")
        out = os.path.join(work, "out")
        copy = os.path.join(work, "copy")
        for d in (traced, out, copy):
            shutil.rmtree(d, ignore_errors=True)

        with tempfile.TemporaryDirectory(dir=work) as scratch:
            flushes = count_flushes(extract, rec, traced, env, scratch)
        # The floor copies what the run wrote, without the run's report.
        report = os.path.join(traced, "zarvin-extraction-report.json")
        if os.path.exists(report):
            os.remove(report)
        written = sum(len(names) for _, _, names in os.walk(traced))

        subprocess.run(["sync"])
        t_extract, peak = run_timed([extract, "-q", "-o", out, rec], env=env)

        subprocess.run(["sync"])
        t_floor, _ = run_timed(["bash", "-c",
                                f"cat '{rec}' > /dev/null && cp -r '{traced}' '{copy}' && sync"])

        row = {
            "files": count, "written": written, "mb": os.path.getsize(rec) / 1e6,
            "extract": t_extract, "floor": t_floor, "ratio": t_extract / t_floor,
            "us_per_file": t_extract / count * 1e6,
            "flushes_per_1000": flushes / count * 1000, "rss_mib": peak / 1024,
        }
        rows.append(row)
        print(f"{count} files done: {t_extract:.2f} s", flush=True)
        for d in (traced, out, copy):
            shutil.rmtree(d, ignore_errors=True)
        subprocess.run(["sync"])

    shutil.rmtree(work, ignore_errors=True)
    print()
    print(f"  {'files':>8s} {'MB':>7s} {'extract':>9s} {'floor':>8s} {'ratio':>6s} "
          f"{'us/file':>8s} {'flushes/1000':>13s} {'peak RSS':>9s}")
    for r in rows:
        print(f"  {r['files']:8d} {r['mb']:7.1f} {r['extract']:8.2f}s {r['floor']:7.2f}s "
              f"{r['ratio']:5.2f}x {r['us_per_file']:8.0f} {r['flushes_per_1000']:13.0f} "
              f"{r['rss_mib']:6.1f} MiB")
        if r["written"] != r["files"]:
            print(f"    note: {r['written']} files written for {r['files']} sent")
    by_count = {r["files"]: r for r in rows}
    if 10000 in by_count and 100000 in by_count:
        growth = by_count[100000]["us_per_file"] / by_count[10000]["us_per_file"]
        print(f"  time per file at 100,000 / at 10,000: {growth:.2f}x (target at most 1.2x)")
    print("  targets: ratio at most 2x at 100,000 files, at most 20 flushes per 1,000 files, "
          "peak RSS at most 64 MiB at 100,000 files")


if __name__ == "__main__":
    sys.exit(main())
