#!/usr/bin/env bash
# zarvin-extract against the world around it: SIGHUP, SIGTERM and SIGINT at
# several moments of a run, and a standard output that is closed under it,
# each end with status 130, a report of a cancelled run and no part file left;
# recordings that can be read only once (a FIFO fed by a writer, standard
# input as "-", character devices) give the same files, events and report as
# the regular file, apart from the sizes nobody can know in advance, within
# 40 MiB; Ctrl-C ends a wait for a writer that never comes at once; part files
# of a killed run are removed by the next run in the folder and logged.
# Run by CTest as: bash zarvin_extract_streams.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=${1:?usage: zarvin_extract_streams.sh BUILD_DIR SOURCE_DIR}
source "${2:?}/tests/scripts/lib/script_test.sh"
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
require_built "$tsgen" "$extract"
require_commands python3 mkfifo

export HOME=$work/home
mkdir -p "$HOME"
logs=$HOME/Library/Logs/ZarvinExtractor
pids=()
kill_started() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  pids=()
}
trap 'kill_started; script_test_cleanup' EXIT

check() {  # check LABEL COMMAND...: the command must succeed
  local label=$1
  shift
  "$@" || fail "$label" "$*"
}
equals() { [ "$1" = "$2" ] || { echo "  got '$1', expected '$2'" >&2; return 1; }; }

# Larger than the reader's 512 KiB working buffer, which a pipe has to fill
# before its packets are judged.
"$tsgen" -o "$work/rec.ts" --random-files 12 --min-size 100K --max-size 200K --seed 11 >/dev/null ||
  { echo "FAIL: zarvin-tsgen"; exit 1; }
python3 -c 'import sys; sys.stdout.buffer.write((b"\x47\x1f\xff\x10" + b"\xff" * 184) * 2000)' >"$work/nulls.ts"

wait_for() {  # wait_for FILE TEXT: up to 20 s
  local _
  for _ in $(seq 1 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_gone PID SECONDS: the process has ended within SECONDS.
wait_gone() {
  local _
  for _ in $(seq 1 $(($2 * 20))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

# The last JSON line of a file, as `e`, evaluated in EXPRESSION.
last_json() {
  python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).read().splitlines()[-1]); print(eval(sys.argv[2]))' "$1" "$2"
}
# The end state in the report of the run whose JSON lines are in FILE (the
# report named by its terminal event: in the output folder, or in the log
# folder when the run ended before the output folder was made).
report_end_state() {
  python3 -c 'import json,sys
e = json.loads(open(sys.argv[1]).read().splitlines()[-1])
print(json.load(open(e["report"]["reportPath"]))["totals"]["end_state"])' "$1" 2>/dev/null
}
# The same for a run whose standard output was cut: its newest report copy.
newest_report_end_state() {
  python3 -c 'import glob,json,os,sys
print(json.load(open(max(glob.glob(sys.argv[1] + "/*.report.json"), key=os.path.getmtime)))["totals"]["end_state"])' "$logs" 2>/dev/null
}
no_part_files() { [ -z "$(find "$1" -name '.zarvin-part-*')" ]; }

# feed FIFO stall|stream [STALLED]: one process writes the recording into
# FIFO and then either stops 3000 bytes before its end and keeps the pipe
# open without data (creating STALLED), or goes on with null packets.
feed() {
  exec python3 -c '
import sys, time
fifo, mode, stalled, rec, nulls = sys.argv[1:6]
data, filler = open(rec, "rb").read(), open(nulls, "rb").read()
try:
    with open(fifo, "wb", buffering=0) as out:
        if mode == "stall":
            out.write(data[:-3000])
            open(stalled, "w").close()
            time.sleep(60)
        else:
            out.write(data)
            while True:
                out.write(filler)
                time.sleep(0.02)
except BrokenPipeError:
    pass' "$1" "$2" "${3:-}" "$work/rec.ts" "$work/nulls.ts" 2>/dev/null
}

# --- signals at several moments --------------------------------------------
# A FIFO feeds the run; the feeder decides where the run is when the signal
# comes: waiting for a writer, waiting for data in the middle of the last
# file's body (the pipe stalls), or reading while null packets stream on.
start_fed() {  # start_fed NAME MOMENT
  local name=$1 moment=$2 fifo=$work/$1.fifo
  mkfifo "$fifo"
  case $moment in
    no-writer) ;;
    stalled)
      feed "$fifo" stall "$work/$name.stalled" &
      pids+=($!) ;;
    streaming)
      feed "$fifo" stream &
      pids+=($!) ;;
  esac
  "$extract" --json -o "$work/out-$name" "$fifo" >"$work/$name.out" 2>"$work/$name.err" &
  run_pid=$!
  pids+=("$run_pid")
  case $moment in
    no-writer) sleep 0.5 ;;
    stalled) wait_for "$work/$name.out" '"type":"started"'; while [ ! -e "$work/$name.stalled" ]; do sleep 0.05; done; sleep 0.3 ;;
    streaming) wait_for "$work/$name.out" '"type":"fileCompleted"' ;;
  esac
}

for signal in HUP TERM INT; do
  for moment in no-writer stalled streaming; do
    name=sig-$signal-$moment
    start_fed "$name" "$moment"
    kill -"$signal" "$run_pid"
    if wait_gone "$run_pid" 5; then
      wait "$run_pid"
      status=$?
    else
      status=timeout
    fi
    kill_started
    check "$name status" equals "$status" 130
    check "$name last event" equals "$(last_json "$work/$name.out" 'e["type"] + " " + e["end_state"]')" "finished cancelled"
    check "$name report" equals "$(report_end_state "$work/$name.out")" cancelled
    [ -d "$work/out-$name" ] && check "$name no part file" no_part_files "$work/out-$name"
  done
done

# --- standard output closed under the run ----------------------------------
# A reader that takes lines until one contains TEXT and then goes away; the
# run's next write fails, and the run is cancelled like by a signal.
for moment in first-line started fileCompleted; do
  name=pipe-$moment
  fifo=$work/$name.fifo
  mkfifo "$fifo"
  feed "$fifo" stream &
  pids+=($!)
  if [ "$moment" = first-line ]; then
    reader=(head -n 1)
  else
    reader=(python3 -c 'import sys
for line in sys.stdin:
    if sys.argv[1] in line: break' "\"type\":\"$moment\"")
  fi
  timeout 20 "$extract" --json -o "$work/out-$name" "$fifo" 2>"$work/$name.err" | "${reader[@]}" >/dev/null
  status=${PIPESTATUS[0]}
  kill_started
  check "$name status" equals "$status" 130
  check "$name report" equals "$(newest_report_end_state)" cancelled
  check "$name report in the output folder" test -f "$work/out-$name/zarvin-extraction-report.json"
  check "$name no part file" no_part_files "$work/out-$name"
  check "$name quiet stderr" test ! -s "$work/$name.err"
done
# Plain lines too.
name=pipe-plain
mkfifo "$work/$name.fifo"
feed "$work/$name.fifo" stream &
pids+=($!)
timeout 20 "$extract" -o "$work/out-$name" "$work/$name.fifo" 2>"$work/$name.err" | head -n 1 >/dev/null
status=${PIPESTATUS[0]}
kill_started
check "$name status" equals "$status" 130
check "$name report" equals "$(newest_report_end_state)" cancelled
check "$name no part file" no_part_files "$work/out-$name"

# --- read once: FIFO, standard input, character devices ---------------------
"$extract" --json -o "$work/out-regular" "$work/rec.ts" >"$work/regular.out" 2>&1
check "regular status" equals "$?" 0

mkfifo "$work/fed.fifo"
cat "$work/rec.ts" >"$work/fed.fifo" &
pids+=($!)
python3 - "$extract" "$work/out-fifo" "$work/fed.fifo" "$work/fifo.out" <<'EOF' >"$work/fifo.rss"
import resource, subprocess, sys
extract, out, rec, log = sys.argv[1:5]
with open(log, "w") as f:
    status = subprocess.call([extract, "--json", "-o", out, rec], stdout=f, stderr=subprocess.STDOUT)
print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
EOF
read -r fifo_status fifo_rss_kib <"$work/fifo.rss"
kill_started
check "fifo status" equals "$fifo_status" 0
# The memory target is the product's; AddressSanitizer's shadow memory and
# quarantine are not part of it.
if grep -q '^ZARVIN_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "note: peak RSS $fifo_rss_kib KiB under the sanitizers (the 40 MiB target is checked in the plain tree)"
else
  check "fifo peak RSS $fifo_rss_kib KiB within 40 MiB" test "$fifo_rss_kib" -le 40960
fi

# A pipe on purpose: standard input that cannot seek.
# shellcheck disable=SC2002
cat "$work/rec.ts" | "$extract" --json -o "$work/out-stdin" - >"$work/stdin.out" 2>&1
check "stdin status" equals "$?" 0

# Same files, the same events and the same report, apart from sizes, paths of
# the recordings, timings and the session's identity.
same_run() {  # same_run NAME: NAME's run against the regular file's
  python3 - "$work" "$1" <<'EOF'
import json, os, sys, filecmp
work, name = sys.argv[1:3]
def events(n):
    out = []
    for line in open(os.path.join(work, n + ".out")):
        e = json.loads(line)
        if e["type"] in ("progress", "scanning"):
            continue
        for k in ("runId", "report", "elapsed_ms", "path", "size", "total_bytes"):
            if k in e and not (k == "size" and e["type"] != "sourceOpened"):
                e.pop(k)
        if "counters" in e:
            e["counters"].pop("elapsed_ms", None)
        out.append(e)
    return out
a, b = events("regular"), events(name)
assert a == b, "events differ:\n%s\n%s" % (a, b)
ra, rb = (os.path.join(work, "out-" + n) for n in ("regular", name))
names = sorted(os.listdir(ra))
assert names == sorted(os.listdir(rb)), (names, os.listdir(rb))
for f in names:
    if f != "zarvin-extraction-report.json":
        assert filecmp.cmp(os.path.join(ra, f), os.path.join(rb, f), shallow=False), f
def report(n):
    r = json.load(open(os.path.join(work, "out-" + n, "zarvin-extraction-report.json")))
    def scrub(v):
        if isinstance(v, dict):
            return {k: scrub(x) for k, x in v.items()
                    if k not in ("session_id", "started_unix_ms", "elapsed_ms", "output_dir", "sources")}
        if isinstance(v, list):
            return [scrub(x) for x in v]
        return v
    return scrub(r)
assert report("regular") == report(name), "reports differ"
EOF
}
check "fifo same run" same_run fifo
check "stdin same run" same_run stdin

# A character device: /dev/null reads like an empty recording.
: >"$work/empty.ts"
"$extract" --json -o "$work/out-empty-file" "$work/empty.ts" >"$work/empty-file.out" 2>&1
check "empty file status" equals "$?" 4
"$extract" --json -o "$work/out-devnull" /dev/null >"$work/devnull.out" 2>&1
check "/dev/null status" equals "$?" 4
check "/dev/null events" equals \
  "$(python3 -c 'import json,sys; print([json.loads(l)["type"] for l in open(sys.argv[1])])' "$work/devnull.out")" \
  "$(python3 -c 'import json,sys; print([json.loads(l)["type"] for l in open(sys.argv[1])])' "$work/empty-file.out")"
# /dev/zero never ends: read once (no reopening after the search), and a
# signal ends it.
"$extract" --json -o "$work/out-zero" /dev/zero >"$work/zero.out" 2>&1 &
run_pid=$!
pids+=("$run_pid")
check "/dev/zero started" wait_for "$work/zero.out" '"type":"started"'
sleep 0.3
kill -INT "$run_pid"
if wait_gone "$run_pid" 5; then wait "$run_pid"; status=$?; else status=timeout; fi
kill_started
check "/dev/zero status" equals "$status" 130
check "/dev/zero cancelled" equals "$(last_json "$work/zero.out" 'e["end_state"]')" cancelled
check "/dev/zero read on" test "$(last_json "$work/zero.out" 'e["total_bytes_read"]')" -gt 0

# Ctrl-C while nobody writes into the FIFO: the run ends at once.
mkfifo "$work/lonely.fifo"
"$extract" -q -o "$work/out-lonely" "$work/lonely.fifo" &
run_pid=$!
pids+=("$run_pid")
sleep 0.5
check "lonely still waiting" kill -0 "$run_pid"
kill -INT "$run_pid"
if wait_gone "$run_pid" 5; then wait "$run_pid"; status=$?; else status=timeout; fi
kill_started
check "lonely status" equals "$status" 130

# --- leftovers of a killed run ------------------------------------------------
# A run killed inside a body leaves its part file; the next run in the folder
# removes it (and logs how many), and keeps a live process's part file and
# every other name.
mkfifo "$work/killed.fifo"
feed "$work/killed.fifo" stall "$work/killed.stalled" &
pids+=($!)
"$extract" --json -o "$work/out-killed" "$work/killed.fifo" >"$work/killed.out" 2>&1 &
run_pid=$!
pids+=("$run_pid")
while [ ! -e "$work/killed.stalled" ]; do sleep 0.05; done
sleep 0.5
kill -KILL "$run_pid"
wait "$run_pid" 2>/dev/null
kill_started
left=$(find "$work/out-killed" -name '.zarvin-part-*' | wc -l)
check "killed run left a part file" test "$left" -ge 1
sleep 30 &
live_pid=$!
: >"$work/out-killed/.zarvin-part-$live_pid-0"
: >"$work/out-killed/.zarvin-part-notes.txt"
"$extract" --json -o "$work/out-killed" "$work/empty.ts" >"$work/after.out" 2>&1
session=$(last_json "$work/after.out" 'e["report"]["sessionId"]')
check "leftovers logged" grep -qx "{\"type\":\"leftoverPartFilesRemoved\",\"count\":$left}" "$logs/$session.jsonl"
check "leftovers removed" equals "$(find "$work/out-killed" -name '.zarvin-part-*' | sort | xargs -n1 basename | tr '\n' ' ')" \
  ".zarvin-part-$live_pid-0 .zarvin-part-notes.txt "
kill "$live_pid"

finish "streams and signals: all checks passed"
