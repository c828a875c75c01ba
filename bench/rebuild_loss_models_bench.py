#!/usr/bin/env python3
"""Files made whole from damaged copies under the losses real reception
makes: single packets lost on their own, bursts of consecutive packets, and
content that repeats (zeros, runs of zeros, 184-, 188- and 4096-byte
patterns, text with repeated lines).

For each loss model and number of carousel passes it generates a recording
of small files and extracts it with `--no-rebuild` (the best single copy is
kept) and as by default (damaged copies are put together). Each row shows
the files whole with the best single copy, the files whole with the
rebuild, the bound (the files whose copies carried every byte between them,
from the generator's manifest), the rebuild as a share of the bound, the
files called complete whose bytes differ from the original (must be 0), and
the time of both runs.

Bursts are placed as lists of consecutive packet indices at seeded places.
Lengths that are a multiple of 16 packets (or one less) hide from the
continuity counter; they are left to the tests of the losses the counter
cannot see.

`--baseline DIR` also runs another build's zarvin-extract (DIR is its build
tree) on the same recordings, in columns of their own.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")


def find_program(build, name):
    for base, _, files in os.walk(build):
        if name in files and os.access(os.path.join(base, name), os.X_OK):
            return os.path.join(base, name)
    sys.exit(f"{name} not found under {build}: build the release tree first")


def random_files(folder, count, rng, lo, hi):
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"random_{i:03d}.bin")
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(lo, hi)))
        paths.append(path)
    return paths


def repetitive_files(folder, count, rng, lo, hi):
    lines = [f"{rng.choice(['INFO', 'WARN', 'DATA'])} channel {rng.randint(0, 99)}: "
             f"{'x' * rng.randint(10, 70)}\n".encode() for _ in range(30)]

    def content(kind, size):
        if kind == "zeros":
            return bytes(size)
        if kind == "zero_runs":
            out = bytearray()
            while len(out) < size:
                out += rng.randbytes(rng.randint(100, 20000)) + bytes(rng.randint(1000, 30000))
            return bytes(out[:size])
        if kind.startswith("pattern"):
            block = rng.randbytes(int(kind[len("pattern"):]))
            return (block * (size // len(block) + 1))[:size]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(lines)
        return bytes(out[:size])

    kinds = ["zeros", "zero_runs", "pattern184", "pattern188", "pattern4096", "text"]
    paths = []
    for i in range(count):
        kind = kinds[i % len(kinds)]
        path = os.path.join(folder, f"{kind}_{i:03d}.bin")
        with open(path, "wb") as f:
            f.write(content(kind, rng.randint(lo, hi)))
        paths.append(path)
    return paths


def generate(tsgen, work, inputs, passes, seed, drop):
    rec = os.path.join(work, "recording.ts")
    manifest = os.path.join(work, "manifest.json")
    args = [tsgen, *inputs, "--passes", str(passes), "--seed", str(seed), "-o", rec,
            "--manifest", manifest]
    if drop:
        args += ["--drop", drop]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    with open(manifest) as f:
        return rec, json.load(f)


def burst_list(data_packets, length, count, rng):
    # Bursts never touch: two that met would make a length of their own.
    dropped = set()
    for _ in range(count * 20):
        if len(dropped) >= count * length:
            break
        start = rng.randrange(0, max(1, data_packets - length))
        if any(i in dropped for i in range(start - 1, start + length + 1)):
            continue
        dropped.update(range(start, start + length))
    return "@" + ",".join(str(i) for i in sorted(dropped))


def extract(program, rec, out, rebuild):
    shutil.rmtree(out, ignore_errors=True)
    args = [program, "-q", "--json", "-o", out, rec]
    if not rebuild:
        args.insert(1, "--no-rebuild")
    start = time.monotonic()
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    seconds = time.monotonic() - start
    finished = None
    for line in proc.stdout.splitlines():
        event = json.loads(line)
        if event.get("type") == "finished":
            finished = event
    if finished is None:
        sys.exit(f"zarvin-extract ended without a result (status {proc.returncode})")
    return finished, seconds


def crc_of(path):
    with open(path, "rb") as f:
        return f"{zlib.crc32(f.read()):08x}"


def whole_and_wrong(finished, out, manifest):
    by_name = {f["name_text"]: f for f in manifest["files"]}
    whole = wrong = 0
    for f in finished["files"]:
        if f["truncated"]:
            continue
        if crc_of(os.path.join(out, f["name"])) != by_name[f["name"]]["crc32"]:
            wrong += 1
        else:
            whole += 1
    return whole, wrong


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=60, help="files in each recording")
    ap.add_argument("--min-size", type=int, default=20_000)
    ap.add_argument("--max-size", type=int, default=300_000)
    ap.add_argument("--passes", default="2,3")
    ap.add_argument("--bursts", default="2,7,50,200,500", help="burst lengths in packets")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--baseline", help="another build tree whose zarvin-extract runs too")
    ap.add_argument("--work", default=os.path.expanduser("~/.cache/zarvin-bench/rebuild-models"))
    a = ap.parse_args()
    tsgen = find_program(BUILD, "zarvin-tsgen")
    programs = [("", find_program(BUILD, "zarvin-extract"))]
    if a.baseline:
        programs.insert(0, ("baseline ", find_program(a.baseline, "zarvin-extract")))

    shutil.rmtree(a.work, ignore_errors=True)
    rng = random.Random(a.seed)
    contents = {}
    for kind, make in (("random", random_files), ("repetitive", repetitive_files)):
        folder = os.path.join(a.work, "inputs", kind)
        os.makedirs(folder)
        contents[kind] = make(folder, a.files, rng, a.min_size, a.max_size)
    work = os.path.join(a.work, "run")
    out = os.path.join(a.work, "out")
    os.makedirs(work)

    models = [("random", "independent 1e-3", None)]
    models += [("random", f"bursts of {n}", n) for n in map(int, a.bursts.split(","))]
    models += [("repetitive", "independent 1e-3", None)]
    models += [("repetitive", f"bursts of {n}", n) for n in (50, 500)]

    print(f"{a.files} files of {a.min_size}-{a.max_size} bytes per recording; "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    header = f"{'content':>10} {'loss':>17} {'passes':>6} | {'bound':>5}"
    for label, _ in programs:
        header += (f" | {label + 'single':>15} {label + 'rebuilt':>16} {'of bound':>8}"
                   f" {'wrong':>5} {'time':>6}")
    print(header)
    total_wrong = 0
    for content, loss, burst in models:
        for passes in map(int, a.passes.split(",")):
            seed = a.seed * 1000 + passes * 37 + (burst or 0)
            drop = "1e-3"
            if burst:
                _, clean = generate(tsgen, work, contents[content], passes, seed, None)
                packets = clean["packets"]["data_generated"]
                # About one burst for every second copy of a file, within the
                # generator's limit on a list's length.
                count = max(1, min(a.files * passes // 2, 15000 // burst))
                drop = burst_list(packets, burst, count, random.Random(seed))
            rec, manifest = generate(tsgen, work, contents[content], passes, seed, drop)
            bound = sum(1 for f in manifest["files"] if f["copies_cover"])
            row = f"{content:>10} {loss:>17} {passes:>6} | {bound:>5}"
            for _, program in programs:
                single, _ = extract(program, rec, out, rebuild=False)
                whole_single, wrong_single = whole_and_wrong(single, out, manifest)
                rebuilt, seconds = extract(program, rec, out, rebuild=True)
                whole_rebuilt, wrong_rebuilt = whole_and_wrong(rebuilt, out, manifest)
                share = f"{100 * whole_rebuilt / bound:.0f} %" if bound else "-"
                wrong = wrong_single + wrong_rebuilt
                total_wrong += wrong
                row += (f" | {whole_single:>15} {whole_rebuilt:>16} {share:>8} {wrong:>5}"
                        f" {seconds:>5.2f}s")
            print(row, flush=True)
            os.remove(rec)
    shutil.rmtree(a.work, ignore_errors=True)
    if total_wrong:
        sys.exit(f"{total_wrong} files called complete differ from their originals")


if __name__ == "__main__":
    main()
