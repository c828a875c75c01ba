#!/usr/bin/env bash
# kill -9 at many moments of a run whose first copy of every file is damaged
# (lost, error-flagged, duplicated packets and continuity jumps), whose
# second copy is whole and whose third repeats it, for half of the files
# with one byte changed in one packet that carries no error flag (so that
# the run compares repeats, and marks the files whose copies disagree).
# After every kill, each file under a final name is
# byte-exact, or a record that survives the kill (the folder's marks of cut
# files, or the killed run's session log) names it as truncated with exactly
# its size. The next run completes every file and names the cut files the
# killed run left.
# With ZARVIN_KILL9_REBUILD=1 no copy is whole: three passes lose packets
# all over, so that each file comes out whole only when it is put together
# from its damaged copies (tests/scripts/kill9_rebuild.sh runs it so).
# Run by CTest as: bash kill9_damaged_copies.sh BUILD_DIR SOURCE_DIR
# (bench/kill9_damaged_copies.sh runs it over more moments and a larger
# recording.)
set -uo pipefail

build=${1:?usage: kill9_damaged_copies.sh BUILD_DIR SOURCE_DIR}
source "$(dirname "$0")/lib/script_test.sh"
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
require_built "$tsgen" "$extract"
files=${ZARVIN_KILL9_FILES:-10}
size=${ZARVIN_KILL9_SIZE:-1M}
points=${ZARVIN_KILL9_POINTS:-6}
rebuild=${ZARVIN_KILL9_REBUILD:-0}
passes=3

# The same recording twice: once clean to count its data packets, then with
# faults at packets of the first pass only, so that the second copies are
# whole (and bit errors in the third pass).
gen() { "$tsgen" --random-files "$files" --min-size "$size" --max-size "$size" --passes "$passes" --seed 25 "$@" >/dev/null; }
gen -o "$work/clean.ts" --manifest "$work/clean.json" || { echo "FAIL: zarvin-tsgen"; exit 1; }
faults=$(python3 - "$work/clean.json" "$rebuild" <<'PY'
import json, random, sys
data = json.load(open(sys.argv[1]))["packets"]["data_generated"]
rng = random.Random(25)
if sys.argv[2] == "1":
    # Lost packets all over: about two in every copy of every file.
    m = json.load(open(sys.argv[1]))
    picked = sorted(rng.sample(range(50, data - 50), 2 * m["passes"] * len(m["files"])))
    print("--drop @%s" % ",".join(map(str, picked)))
    sys.exit(0)
# Well inside the first pass (the passes carry the same bytes).
picked = sorted(rng.sample(range(50, int(data * 0.30)), 24))
kinds = {"drop": picked[0::4], "tei": picked[1::4], "duplicate": picked[2::4], "cc-jump": picked[3::4]}
print(" ".join("--%s @%s" % (k, ",".join(map(str, v))) for k, v in kinds.items()))
PY
)
# shellcheck disable=SC2086
gen -o "$work/rec.ts" --manifest "$work/rec.json" $faults || { echo "FAIL: zarvin-tsgen with faults"; exit 1; }
rm -f "$work/clean.ts"
if [ "$rebuild" != 1 ]; then
  # One bit error without an error flag in the third copy of every other
  # file (tests/scripts/lib/bit_errors.py).
  bit_errors="$(dirname "$0")/lib/bit_errors.py"
  # shellcheck disable=SC2086,SC2046
  gen -o "$work/probe.ts" --manifest "$work/probe.json" $faults $(python3 "$bit_errors" probe "$work/rec.json" 2) ||
    { echo "FAIL: zarvin-tsgen probe"; exit 1; }
  rm -f "$work/probe.ts"
  python3 "$bit_errors" flip "$work/probe.json" "$work/rec.ts" 2 >/dev/null || { echo "FAIL: no bit error could be placed"; exit 1; }
fi
if [ "$rebuild" = 1 ]; then
  python3 - "$work/rec.json" <<'PY' || { echo "FAIL: the damaged copies do not carry every file between them"; exit 1; }
import json, sys
files = json.load(open(sys.argv[1]))["files"]
whole_copies = all(f["copies_cover"] for f in files)
sys.exit(0 if whole_copies else 1)
PY
fi

# check OUT LOGS [RERUN_LOGS SAVED_REPORT]: without a rerun, every final-named
# file in OUT is exact or named truncated with its size by the marks in OUT or
# a session log under LOGS (written to $work/cut.txt, one "name size" a line).
# With a rerun: every manifest file has an exact copy in OUT, no part file is
# left, and each cut file of the killed run is named by the rerun (its
# "incompleteLeftovers" event) or by the killed run's report, with its size.
check() {
  python3 - "$work/rec.json" "$work/cut.txt" "$@" <<'PY'
import json, os, re, sys, zlib
manifest, cut_list, out, logs = sys.argv[1:5]
rerun_logs = sys.argv[5] if len(sys.argv) > 5 else None
saved_report = sys.argv[6] if len(sys.argv) > 6 else None
want = {f["name_text"]: (f["size"], "%s" % f["crc32"]) for f in json.load(open(manifest))["files"]}

def session_lines(root):
    for r, _, names in os.walk(root):
        for n in names:
            if n.endswith(".jsonl"):
                for line in open(os.path.join(r, n), encoding="utf-8"):
                    try:
                        yield json.loads(line)
                    except ValueError:
                        pass

def final_files():
    found = {}
    for r, dirs, names in os.walk(out):
        # The store's hidden entry (a killed run leaves its lock file there).
        dirs[:] = [d for d in dirs if not (r == out and d == ".zarvin")]
        for n in names:
            if n.startswith(".zarvin-") or n == "zarvin-extraction-report.json":
                continue
            p = os.path.join(r, n)
            found[os.path.relpath(p, out)] = open(p, "rb").read()
    return found

def exact(name, data):
    key = name if name in want else re.sub(r"_\d+(\.[^.]*)?$", r"\1", name)
    return key in want and (len(data), "%08x" % zlib.crc32(data)) == want[key]

files = final_files()
if rerun_logs is None:
    named = set()
    marks = os.path.join(out, ".zarvin-incomplete.jsonl")
    if os.path.exists(marks):
        for line in open(marks, encoding="utf-8"):
            try:
                m = json.loads(line)
                named.add((m["name"], m["size"]))
            except (ValueError, KeyError):
                pass
    for e in session_lines(logs):
        if e.get("type") == "fileCompleted" and e.get("truncated"):
            named.add((e["name"], e["size"]))
    cut, bad = [], []
    for name, data in sorted(files.items()):
        if exact(name, data):
            continue
        (cut if (name, len(data)) in named else bad).append((name, len(data)))
    with open(cut_list, "w") as f:
        for name, n in cut:
            f.write("%s\t%d\n" % (name, n))
    if bad:
        print("  under a final name, not exact and not named truncated with its size:", bad[:5])
        sys.exit(1)
    sys.exit(0)

problems = []
exact_keys = set()
for name, data in files.items():
    if exact(name, data):
        exact_keys.add(name if name in want else re.sub(r"_\d+(\.[^.]*)?$", r"\1", name))
if exact_keys != set(want):
    problems.append("not every file has an exact copy: %d of %d" % (len(exact_keys), len(want)))
parts = [n for r, _, ns in os.walk(out) for n in ns if n.startswith(".zarvin-part-")]
if parts:
    problems.append("part files left: %s" % parts[:3])
told = set()
for e in session_lines(rerun_logs):
    if e.get("type") == "incompleteLeftovers":
        told |= {(f["name"], f["size"]) for f in e["files"] if f.get("truncated")}
if saved_report and os.path.exists(saved_report):
    report = json.load(open(saved_report, encoding="utf-8"))
    for f in report.get("files", []):
        if f.get("truncated"):
            told.add((f.get("name"), f.get("final_size", f.get("size"))))
for line in open(cut_list, encoding="utf-8"):
    name, n = line.rstrip("\n").split("\t")
    if (name, int(n)) not in told:
        problems.append("cut file %s (%s bytes) not named by the next run" % (name, n))
if problems:
    print("  " + "; ".join(problems[:4]))
    sys.exit(1)
PY
}

# A run over this recording ends "partial" (exit status 3): the recording
# was damaged, although every file comes out whole.
completes() {
  "$extract" -q -o "$@" >/dev/null 2>&1
  local status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 3 ]
}

# The unkilled run gives the run time over which the kills are spread; it
# ends with every file exact, the damaged first copies replaced.
export HOME=$work/home-full
start=$(date +%s%N)
completes "$work/out-full" "$work/rec.ts" || fail unkilled "the run did not complete"
span_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "$work/out-full" "$HOME" || fail unkilled "files"
: >"$work/cut.txt"
check "$work/out-full" "$HOME" "$HOME" || fail unkilled "files after the run"
[ ! -e "$work/out-full/.zarvin-incomplete.jsonl" ] || fail unkilled "marks left after a run that was reported"
if [ "$rebuild" != 1 ]; then
  # Each repeat with a bit error disagrees with the whole copy held, and its
  # file is named incomplete for it.
  python3 - "$work/out-full/zarvin-extraction-report.json" <<'PY' || fail unkilled "repeats that disagree"
import json, sys
r = json.load(open(sys.argv[1]))
disputed = [f["name"] for f in r["files"] if f.get("incomplete_reason") == "copies disagree"]
assert r["totals"]["disagreeingRepeats"] == len(disputed) > 0, (r["totals"]["disagreeingRepeats"], disputed)
PY
fi

cut_seen=0
for ((i = 1; i <= points; i++)); do
  out=$work/out-$i
  # Over the stretch where the cut first copies stand under their names:
  # from a tenth of the run to two thirds of it.
  delay_ms=$(( span_ms / 10 + span_ms * 17 * i / (30 * (points + 1)) ))
  export HOME=$work/home-$i
  "$extract" -q -o "$out" "$work/rec.ts" >/dev/null 2>&1 &
  server_pid=$!  # killed at exit if still there
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
  [ -d "$out" ] || continue
  check "$out" "$HOME" || fail "kill at ${delay_ms} ms" "files"
  [ -s "$work/cut.txt" ] && cut_seen=$((cut_seen + 1))
  rm -f "$work/report-$i.json"
  [ -f "$out/zarvin-extraction-report.json" ] && cp "$out/zarvin-extraction-report.json" "$work/report-$i.json"
  export HOME=$work/rerun-$i
  completes "$out" "$work/rec.ts" || fail "kill at ${delay_ms} ms" "the next run did not complete"
  check "$out" "$work/home-$i" "$HOME" "$work/report-$i.json" || fail "kill at ${delay_ms} ms" "after the next run"
  rm -rf "$out" "$work/home-$i" "$HOME"
done

what="damaged-then-whole"
[ "$rebuild" = 1 ] && what="rebuilt-from-damaged-copies"
finish "kill -9 at $points moments of a ${span_ms} ms run of $files $what files; $cut_seen kills left cut files, each named with its size"
