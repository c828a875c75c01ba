#!/usr/bin/env bash
# kill -9 at many moments of update-mode runs into a folder that an earlier
# update-mode run filled from another recording, over a recording whose
# first copy of every file is damaged, whose second copy is whole and whose
# third repeats it, for half of the files with one byte changed in a packet
# that carries no error flag (so that the run compares repeats and marks the
# files whose copies disagree). After every kill: each file under a final name is byte-exact, or marked cut in
# the folder's marks; the index never gives a file of its size and time a
# hash that is not the file's. The next update-mode run leaves every file
# exact, an index that agrees with the folder, no part file; one more run
# writes nothing.
# Run by CTest as: bash kill9_update.sh BUILD_DIR SOURCE_DIR
# (bench/kill9_update.sh runs it over more moments and a larger recording.)
set -uo pipefail

build=${1:?usage: kill9_update.sh BUILD_DIR SOURCE_DIR}
source "$(dirname "$0")/lib/script_test.sh"
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
require_built "$tsgen" "$extract"
files=${ZARVIN_KILL9_FILES:-10}
size=${ZARVIN_KILL9_SIZE:-1M}
points=${ZARVIN_KILL9_POINTS:-6}

gen() { "$tsgen" --random-files "$files" --min-size "$size" --max-size "$size" --passes 3 "$@" >/dev/null; }
# The folder's earlier content: files of the same names with other bytes.
gen --seed 25 -o "$work/clean.ts" --manifest "$work/clean.json" || { echo "FAIL: zarvin-tsgen"; exit 1; }
gen --seed 26 -o "$work/other.ts" --manifest "$work/other.json" || { echo "FAIL: zarvin-tsgen"; exit 1; }
faults=$(python3 - "$work/clean.json" <<'PY'
import json, random, sys
data = json.load(open(sys.argv[1]))["packets"]["data_generated"]
rng = random.Random(25)
picked = sorted(rng.sample(range(50, int(data * 0.30)), 12))
print("--drop @%s" % ",".join(map(str, picked)))
PY
)
# shellcheck disable=SC2086
gen --seed 25 -o "$work/rec.ts" --manifest "$work/rec.json" $faults || { echo "FAIL: zarvin-tsgen with faults"; exit 1; }
rm -f "$work/clean.ts"
# One bit error without an error flag in the third copy of every other file
# (tests/scripts/lib/bit_errors.py).
bit_errors="$(dirname "$0")/lib/bit_errors.py"
# shellcheck disable=SC2086,SC2046
gen --seed 25 -o "$work/probe.ts" --manifest "$work/probe.json" $faults $(python3 "$bit_errors" probe "$work/rec.json" 2) ||
  { echo "FAIL: zarvin-tsgen probe"; exit 1; }
rm -f "$work/probe.ts"
python3 "$bit_errors" flip "$work/probe.json" "$work/rec.ts" 2 >/dev/null || { echo "FAIL: no bit error could be placed"; exit 1; }

# check OUT MODE: MODE "killed" or "rerun" (see the top).
check() {
  python3 - "$work/rec.json" "$work/other.json" "$1" "$2" <<'PY'
import hashlib, json, os, re, sqlite3, sys, zlib
manifest, other, out, mode = sys.argv[1:5]
want = {}
for m in (other, manifest):
    for f in json.load(open(m))["files"]:
        want.setdefault(f["name_text"], set()).add((f["size"], f["crc32"]))

def final_files():
    found = {}
    for r, dirs, names in os.walk(out):
        dirs[:] = [d for d in dirs if not d.startswith(".zarvin")]
        for n in names:
            if n.startswith(".zarvin") or n == "zarvin-extraction-report.json":
                continue
            p = os.path.join(r, n)
            found[os.path.relpath(p, out)] = open(p, "rb").read()
    return found

def exact(name, data):
    key = name if name in want else re.sub(r"_\d+(\.[^.]*)?$", r"\1", name)
    return key in want and (len(data), "%08x" % zlib.crc32(data)) in want[key]

def piece_digest(data, piece=512 * 1024):
    # SHA-256 over the SHA-256 digests of the file's 512 KiB pieces.
    return hashlib.sha256(b"".join(hashlib.sha256(data[i:i + piece]).digest()
                                   for i in range(0, len(data), piece))).hexdigest()

def index_rows():
    path = os.path.join(out, ".zarvin", "index.sqlite")
    if not os.path.exists(path):
        return None
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return db.execute("SELECT name, size, mtime_ns, digest, complete FROM files").fetchall()
    finally:
        db.close()

files = final_files()
problems = []
marked = set()
marks = os.path.join(out, ".zarvin-incomplete.jsonl")
if os.path.exists(marks):
    for line in open(marks, encoding="utf-8"):
        try:
            m = json.loads(line)
            marked.add((m["name"], m["size"]))
        except (ValueError, KeyError):
            pass
for name, data in sorted(files.items()):
    if not exact(name, data) and (mode == "rerun" or (name, len(data)) not in marked):
        problems.append("%s (%d bytes) is neither exact nor marked cut" % (name, len(data)))
try:
    rows = index_rows()
except sqlite3.DatabaseError as e:
    rows = None
    if mode == "rerun":
        problems.append("index unreadable: %s" % e)
if rows is not None:
    for name, size, mtime, sha, complete in rows:
        p = os.path.join(out, name)
        if not os.path.isfile(p):
            if mode == "rerun":
                problems.append("row without a file: %s" % name)
            continue
        st = os.lstat(p)
        same = st.st_size == size and st.st_mtime_ns == mtime
        if same and sha and piece_digest(open(p, "rb").read()) != sha:
            problems.append("the index gives %s a hash that is not its own" % name)
        if mode == "rerun" and not same:
            problems.append("row of %s differs from the file" % name)
    if mode == "rerun" and sorted(r[0] for r in rows) != sorted(files):
        problems.append("rows are not the files")
elif mode == "rerun":
    problems.append("no index")
if mode == "rerun":
    have = set()
    for n, d in files.items():
        base = n if n in want else re.sub(r"_\d+(\.[^.]*)?$", r"\1", n)
        have.add((base, len(d), "%08x" % zlib.crc32(d)))
    for f in json.load(open(manifest))["files"]:
        if (f["name_text"], f["size"], f["crc32"]) not in have:
            problems.append("no exact copy of %s" % f["name_text"])
    parts = [n for r, _, ns in os.walk(out) for n in ns if n.startswith(".zarvin-part-")]
    if parts:
        problems.append("part files left: %s" % parts[:3])
if problems:
    print("  " + "; ".join(problems[:4]))
    sys.exit(1)
PY
}

# snapshot OUT: name, inode and time of every output file.
snapshot() { (cd "$1" && find . -path ./.zarvin -prune -o -type f ! -name '.zarvin*' ! -name zarvin-extraction-report.json -printf '%p %i %T@\n' | sort); }

runs() {
  "$extract" -q --update -o "$@" >/dev/null 2>&1
  local status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 3 ]
}

export HOME=$work/home
runs "$work/base" "$work/other.ts" || { echo "FAIL: the folder's first run"; exit 1; }
start=$(date +%s%N)
cp -a "$work/base" "$work/out-full"
runs "$work/out-full" "$work/rec.ts" || fail unkilled "the run did not complete"
span_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "$work/out-full" rerun || fail unkilled "files and index"
python3 - "$work/out-full/zarvin-extraction-report.json" <<'PY' || fail unkilled "repeats that disagree"
import json, sys
r = json.load(open(sys.argv[1]))
disputed = [f["name"] for f in r["files"] if f.get("incomplete_reason") == "copies disagree"]
assert r["totals"]["disagreeingRepeats"] == len(disputed) > 0, (r["totals"]["disagreeingRepeats"], disputed)
PY

for ((i = 1; i <= points; i++)); do
  out=$work/out-$i
  rm -rf "$out"
  cp -a "$work/base" "$out"
  delay_ms=$(( span_ms * i / (points + 1) ))
  "$extract" -q --update -o "$out" "$work/rec.ts" >/dev/null 2>&1 &
  server_pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
  check "$out" killed || fail "kill at ${delay_ms} ms" "after the kill"
  runs "$out" "$work/rec.ts" || fail "kill at ${delay_ms} ms" "the next run did not complete"
  check "$out" rerun || fail "kill at ${delay_ms} ms" "after the next run"
  before=$(snapshot "$out")
  runs "$out" "$work/rec.ts" || fail "kill at ${delay_ms} ms" "the run after did not complete"
  [ "$(snapshot "$out")" = "$before" ] || fail "kill at ${delay_ms} ms" "a run after convergence wrote files"
  rm -rf "$out"
done

finish "kill -9 at $points moments of a ${span_ms} ms update-mode run of $files files; every folder converged"
