#!/usr/bin/env python3
"""Files made whole from damaged copies, against the best single copy and
against what the copies carried at all.

For each loss rate (packet drops at 1e-6, 1e-5 and 1e-4 of the data packets)
and number of carousel passes (2, 3 and 5) it generates a recording of files
of the given sizes (1 MB to 500 MB by default) and extracts it twice:
with `--no-rebuild` (the best single copy is kept) and as by default (damaged
copies are put together). Each row shows:

- the files whole with the best single copy, the files whole with the
  rebuild, and the bound: the files whose copies carried every byte between
  them (from the generator's manifest); the rebuild as a share of the bound;
- the time and peak RSS of both runs.

Then a recording with no loss at all, where there is nothing to rebuild,
timed both ways (target: the rebuild costs at most 5 %), and optionally
(`--big`) one file of 2 GiB in five damaged copies, for the memory target
(40 MiB).

Every file the run calls complete is compared with its original (by CRC-32
from the manifest); a single wrong file stops the bench.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
TSGEN = os.path.join(BUILD, "tools", "tsgen", "zarvin-tsgen")
EXTRACT = os.path.join(BUILD, "src", "main", "cli", "zarvin-extract")


def find_program(path, name):
    if os.path.exists(path):
        return path
    for base, _, files in os.walk(BUILD):
        if name in files:
            return os.path.join(base, name)
    sys.exit(f"{name} not found under {BUILD}: build the release tree first")


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("B").rstrip("I")
    return int(float(text[:-1]) * units[text[-1]]) if text and text[-1] in units else int(text)


def make_inputs(folder, sizes):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i, size in enumerate(sizes):
        path = os.path.join(folder, f"file_{i:02d}_{size >> 20}M.bin")
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as f:
                left, seed = size, i
                while left:
                    n = min(left, 1 << 22)
                    f.write(os.urandom(n))
                    left -= n
                    seed += 1
        paths.append(path)
    return paths


def generate(work, inputs, rate, passes, seed):
    rec = os.path.join(work, "recording.ts")
    manifest = os.path.join(work, "manifest.json")
    args = [TSGEN, *inputs, "--passes", str(passes), "--seed", str(seed), "-o", rec,
            "--manifest", manifest]
    if rate > 0:
        args += ["--drop", f"{rate:g}"]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    # The runs flush their file system: the recording's own writeback must
    # not fall into the first of them.
    os.sync()
    with open(manifest) as f:
        return rec, json.load(f)


def extract(rec, out, rebuild):
    shutil.rmtree(out, ignore_errors=True)
    args = [EXTRACT, "-q", "--json", "-o", out, rec]
    if not rebuild:
        args.insert(1, "--no-rebuild")
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    finished = None
    for line in proc.stdout:
        event = json.loads(line)
        if event.get("type") == "finished":
            finished = event
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if finished is None:
        sys.exit(f"zarvin-extract ended without a result (status {status})")
    extract.cpu = usage.ru_utime + usage.ru_stime
    return finished, seconds, usage.ru_maxrss / 1024


def crc_of(path):
    crc = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            crc = zlib.crc32(chunk, crc)
    return f"{crc:08x}"


def check_and_count(finished, out, manifest):
    by_name = {f["name_text"]: f for f in manifest["files"]}
    whole = 0
    for f in finished["files"]:
        if f["truncated"]:
            continue
        expected = by_name[f["name"]]
        if crc_of(os.path.join(out, f["name"])) != expected["crc32"]:
            sys.exit(f"WRONG BYTES: {f['name']} is called complete but differs from its original")
        whole += 1
    return whole


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="1M,10M,50M,200M,500M", help="file sizes in each recording")
    ap.add_argument("--rates", default="1e-6,1e-5,1e-4")
    ap.add_argument("--passes", default="2,3,5")
    ap.add_argument("--reps", type=int, default=3, help="repetitions of the no-loss timing")
    ap.add_argument("--big", action="store_true", help="also one 2 GiB file in 5 damaged copies")
    ap.add_argument("--only-big", action="store_true", help="only the 2 GiB file")
    ap.add_argument("--work", default=os.path.expanduser("~/.cache/zarvin-bench/rebuild"))
    a = ap.parse_args()
    global TSGEN, EXTRACT
    TSGEN = find_program(TSGEN, "zarvin-tsgen")
    EXTRACT = find_program(EXTRACT, "zarvin-extract")

    if a.only_big:
        a.big, a.rates, a.reps = True, "", 0
    sizes = [parse_size(s) for s in a.sizes.split(",")]
    inputs = make_inputs(os.path.join(a.work, "inputs"), sizes)
    work = os.path.join(a.work, "run")
    os.makedirs(work, exist_ok=True)
    print(f"files per recording: {a.sizes}; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print(f"{'loss':>6} {'passes':>6} | {'single':>6} {'rebuilt':>7} {'bound':>5} {'of bound':>8} |"
          f" {'time single':>11} {'time rebuilt':>12} | {'RSS single':>10} {'RSS rebuilt':>11}")
    for rate in [float(r) for r in a.rates.split(",") if r]:
        for passes in [int(p) for p in a.passes.split(",")]:
            rec, manifest = generate(work, inputs, rate, passes, seed=int(rate * 1e7) + passes)
            bound = sum(1 for f in manifest["files"] if f["copies_cover"])
            out = os.path.join(work, "out")
            single, t_single, rss_single = extract(rec, out, rebuild=False)
            whole_single = check_and_count(single, out, manifest)
            rebuilt, t_rebuilt, rss_rebuilt = extract(rec, out, rebuild=True)
            whole_rebuilt = check_and_count(rebuilt, out, manifest)
            share = f"{100 * whole_rebuilt / bound:.0f} %" if bound else "-"
            print(f"{rate:>6g} {passes:>6} | {whole_single:>6} {whole_rebuilt:>7} {bound:>5} {share:>8} |"
                  f" {t_single:>9.2f} s {t_rebuilt:>10.2f} s | {rss_single:>6.1f} MiB {rss_rebuilt:>7.1f} MiB",
                  flush=True)
            os.remove(rec)

    # Nothing to rebuild: the cost of being ready to. One untimed run first,
    # then the two ways in turns.
    out = os.path.join(work, "out")
    if a.reps > 0:
        rec, manifest = generate(work, inputs, 0, 2, seed=1)
        extract(rec, out, True)
        times = {False: [], True: []}
        cpu = {False: [], True: []}
        for rep in range(a.reps):
            for rebuild in ((False, True) if rep % 2 == 0 else (True, False)):
                finished, seconds, _ = extract(rec, out, rebuild)
                check_and_count(finished, out, manifest)
                times[rebuild].append(seconds)
                cpu[rebuild].append(extract.cpu)
        m_off, m_on = statistics.median(times[False]), statistics.median(times[True])
        c_off, c_on = statistics.median(cpu[False]), statistics.median(cpu[True])
        print(f"no loss, 2 passes: --no-rebuild median {m_off:.2f} s, rebuild median {m_on:.2f} s,"
              f" ratio {m_on / m_off:.3f} (target at most 1.05); CPU time (user+system)"
              f" {c_off:.2f} s against {c_on:.2f} s, ratio {c_on / c_off:.3f}")
        os.remove(rec)

    if a.big:
        big = make_inputs(os.path.join(a.work, "big"), [2 << 30])
        rec, manifest = generate(work, big, 2e-6, 5, seed=7)
        finished, seconds, rss = extract(rec, out, rebuild=True)
        whole = check_and_count(finished, out, manifest)
        bound = sum(f["copies_cover"] for f in manifest["files"])
        print(f"2 GiB file, 5 copies at 2e-6: whole {whole}/1 (bound {bound}),"
              f" rebuilt {finished.get('rebuiltFiles')}, {seconds:.1f} s,"
              f" peak RSS {rss:.1f} MiB (target 40 MiB)")
        os.remove(rec)
    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)


if __name__ == "__main__":
    main()
