#!/usr/bin/env bash
# kill -9 at many moments of a run of many small files: every file under its
# final name is byte-exact or reported truncated in that run's session log,
# and a new run on the same folder completes, removes the killed run's part
# files and unfinished reports and leaves only exact files behind.
# Run by CTest as: bash kill9_many_files.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=${1:?usage: kill9_many_files.sh BUILD_DIR SOURCE_DIR}
source "$(dirname "$0")/lib/script_test.sh"
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
require_built "$tsgen" "$extract"
files=${ZARVIN_KILL9_FILES:-800}
points=${ZARVIN_KILL9_POINTS:-5}

"$tsgen" -o "$work/rec.ts" --manifest "$work/rec.json" --random-files "$files" \
  --min-size 100 --max-size 4K --seed 9 >/dev/null || { echo "FAIL: zarvin-tsgen"; exit 1; }

# check OUT LOGS [complete]: every final-named file in OUT is a manifest file
# (an earlier copy's name numbered "_N" by a later run) with its exact size and
# CRC, or reported truncated in a session log under LOGS; with "complete",
# every manifest file is there, exact, and no part file or unfinished report
# is left.
check() {
  python3 - "$work/rec.json" "$1" "$2" "${3:-}" <<'PY'
import json, os, re, sys, zlib
manifest, out, logs, complete = sys.argv[1:5]
want = {f["name_text"]: (f["size"], f["crc32"]) for f in json.load(open(manifest))["files"]}
truncated = set()
for root, _, names in os.walk(logs):
    for n in names:
        if n.endswith(".jsonl"):
            for line in open(os.path.join(root, n), encoding="utf-8"):
                # A kill can cut the log's last line short; every whole
                # line must still read.
                if not line.endswith("\n"):
                    continue
                e = json.loads(line)
                if e.get("type") == "fileCompleted" and e.get("truncated"):
                    truncated.add(e["name"])
bad, exact, parts, report_temps, empty_marks = [], set(), 0, 0, 0
for root, dirs, names in os.walk(out):
    # The store's hidden entry (a killed run leaves its lock file there).
    dirs[:] = [d for d in dirs if not (root == out and d == ".zarvin")]
    for n in names:
        if n.startswith(".zarvin-part-"):
            parts += 1
            continue
        # The report and the temporary name it is written under (not a
        # file of the recording).
        if n.startswith(".zarvin-report-") and n.endswith(".tmp"):
            report_temps += 1
            continue
        if n == "zarvin-extraction-report.json":
            continue
        # The marks of cut files: a run takes their room when it starts, so
        # a killed one may leave the file empty; a run that ended never does.
        if root == out and n == ".zarvin-incomplete.jsonl":
            empty_marks += os.path.getsize(os.path.join(root, n)) == 0
            continue
        key = n if n in want else re.sub(r"_\d+(\.[^.]*)?$", r"\1", n)
        data = open(os.path.join(root, n), "rb").read()
        if key in want and (len(data), "%08x" % zlib.crc32(data)) == want[key]:
            exact.add(key)
        elif n not in truncated:
            bad.append(n)
if bad:
    print("  not exact and not reported truncated:", bad[:5], len(bad))
if complete and (len(exact) != len(want) or parts or report_temps or empty_marks):
    print("  complete run: %d of %d exact, %d part files, %d unfinished reports and %d empty"
          " marks files left" % (len(exact), len(want), parts, report_temps, empty_marks))
    sys.exit(1)
sys.exit(1 if bad else 0)
PY
}

# The unkilled run gives the run time over which the kills are spread.
export HOME=$work/home-full
start=$(date +%s%N)
"$extract" -q -o "$work/out-full" "$work/rec.ts" >/dev/null 2>&1 || fail unkilled "the run failed"
span_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "$work/out-full" "$HOME" complete || fail unkilled "files"

for ((i = 1; i <= points; i++)); do
  export HOME=$work/home-$i
  out=$work/out-$i
  delay_ms=$(( span_ms * i / (points + 1) ))
  "$extract" -q -o "$out" "$work/rec.ts" >/dev/null 2>&1 &
  server_pid=$!  # killed at exit if still there
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
  [ -d "$out" ] || continue
  check "$out" "$HOME" || fail "kill at ${delay_ms} ms" "files"
  "$extract" -q -o "$out" "$work/rec.ts" >/dev/null 2>&1 || fail "kill at ${delay_ms} ms" "the next run did not complete"
  check "$out" "$HOME" complete || fail "kill at ${delay_ms} ms" "files after the next run"
done

finish "kill -9 at $points moments of a ${span_ms} ms run of $files files: every file exact or reported truncated"
