#!/usr/bin/env bash
# zarvin-extract from the outside: exit statuses for complete, partial,
# empty, failed, usage errors and Ctrl-C (also while the recording's pipe
# stalls); with
# --json nothing but one JSON line per event on standard output, each the
# session log's line plus the run id (and the report on the last); the report
# in the output folder and its copy in the log folder; plain lines without
# redraws when standard output is not a terminal.
# Run by CTest as: bash zarvin_extract_cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=${1:?usage: zarvin_extract_cli.sh BUILD_DIR SOURCE_DIR}
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
for tool in "$tsgen" "$extract"; do
  [ -x "$tool" ] || { echo "FAIL: $tool is not built"; exit 1; }
done

work=$(mktemp -d)
run_pid=
feeder_pid=
cleanup() {
  [ -n "$run_pid" ] && kill -KILL "$run_pid" 2>/dev/null
  [ -n "$feeder_pid" ] && kill -KILL "$feeder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
mkdir -p "$HOME"
logs=$HOME/Library/Logs/ZarvinExtractor

passed=0
failures=0
check() {  # check NAME CONDITION-COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAIL [$name]: $*"
    failures=$((failures + 1))
  fi
}
equals() { [ "$1" = "$2" ] || { echo "  got '$1', expected '$2'" >&2; return 1; }; }

gen() {  # gen NAME TSGEN-ARGS...
  local name=$1
  shift
  "$tsgen" -o "$work/$name.ts" --manifest "$work/$name.json" "$@" >/dev/null || {
    echo "FAIL: zarvin-tsgen $*"
    exit 1
  }
}

# run NAME ARGS...: runs zarvin-extract with stdout, stderr and status kept.
run() {
  local name=$1
  shift
  "$extract" "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.status"
}
status_of() { cat "$work/$1.status"; }

# Every stdout line is a JSON event envelope of one run; each equals the
# session log's line with "runId" (and "report" on the last) added; the
# report named there is in the output folder and, identical, in the log
# folder. Prints nothing and succeeds when all of that holds.
json_run_is_consistent() {
  python3 - "$work/$1.out" "$logs" "$2" <<'EOF'
import json, os, sys
out_path, logs, output_dir = sys.argv[1:4]
raw = open(out_path, encoding="utf-8").read()
assert raw.endswith("\n"), "stdout does not end with a line break"
lines = raw.splitlines()
envelopes = [json.loads(line) for line in lines]
# Compact: written again without spaces, a line comes out the same (progress
# lines aside, whose numbers may be spelled differently).
assert all(line == json.dumps(e, ensure_ascii=False, separators=(",", ":"))
           for line, e in zip(lines, envelopes) if e["type"] != "progress"), "a line is not compact JSON"
run_ids = {e["runId"] for e in envelopes}
assert len(run_ids) == 1, run_ids
assert all(list(e)[0] == "runId" and list(e)[1] == "type" for e in envelopes)
terminal = envelopes[-1]
assert terminal["type"] in ("finished", "failed")
assert all(e["type"] not in ("finished", "failed") for e in envelopes[:-1])
assert all("report" not in e for e in envelopes[:-1])
report = terminal["report"]
assert list(report) == ["runId", "sessionId", "reportPath", "logDir"], list(report)
assert report["runId"] == terminal["runId"]
assert report["logDir"] == logs, (report["logDir"], logs)
assert report["reportPath"] == os.path.join(output_dir, "zarvin-extraction-report.json")
log_lines = open(os.path.join(logs, report["sessionId"] + ".jsonl"), encoding="utf-8").read().splitlines()
assert len(log_lines) == len(envelopes), (len(log_lines), len(envelopes))
for line, envelope in zip(log_lines, envelopes):
    logged = [(k, v) for k, v in envelope.items() if k not in ("runId", "report")]
    assert list(json.loads(line).items()) == logged, (line, envelope)
copy = open(os.path.join(logs, report["sessionId"] + ".report.json"), "rb").read()
assert copy == open(report["reportPath"], "rb").read(), "the log folder's copy differs"
json.loads(copy)
EOF
}

last_json() {  # last_json NAME EXPRESSION: evaluates EXPRESSION on the last line as `e`
  python3 -c 'import json,sys; e=json.loads(open(sys.argv[1]).read().splitlines()[-1]); print(eval(sys.argv[2]))' \
    "$work/$1.out" "$2"
}

# --- version, help, usage errors -------------------------------------------
run version --version
check version equals "$(cat "$work/version.out")" "2.1.0"
check version-status equals "$(status_of version)" 0
run help --help
check help grep -q '^Usage: zarvin-extract -o DIR' "$work/help.out"
check help-status equals "$(status_of help)" 0

gen clean --random-files 3 --max-size 20K --seed 1
# usage WHY ARGS...: refused with status 2, WHY on the first line of stderr,
# then a blank line and the usage text; nothing on stdout.
usage() {
  local why=$1
  shift
  run usage "$@"
  check "usage '$*'" equals "$(status_of usage)" 2
  check "usage '$*' stdout" test ! -s "$work/usage.out"
  check "usage '$*' why" equals "$(head -n 1 "$work/usage.err")" "zarvin-extract: $why"
  check "usage '$*' text" equals "$(sed -n 2,3p "$work/usage.err")" $'\nUsage: zarvin-extract -o DIR [--json] [-q] [--no-rebuild] [--update] RECORDING...'
}
usage "an output folder is needed (-o DIR)"
usage "an output folder is needed (-o DIR)" "$work/clean.ts"
usage "no recordings given" -o "$work/u"
usage "option -o needs a value" -o
usage "option --bind needs a value" --share -o "$work/u" "$work/clean.ts" --bind
usage "unknown option --frobnicate" --frobnicate -o "$work/u" "$work/clean.ts"
usage "--bind goes with --share" --bind 127.0.0.1 -o "$work/u" "$work/clean.ts"

# --- complete: files, JSON lines, log, report -------------------------------
run complete --json -o "$work/out-complete" "$work/clean.ts"
check complete-status equals "$(status_of complete)" 0
check complete-json json_run_is_consistent complete "$work/out-complete"
check complete-stderr test ! -s "$work/complete.err"
check complete-files equals "$(last_json complete 'len(e["files"])')" 3
check complete-on-disk equals "$(find "$work/out-complete" -type f | wc -l)" 4

# --- copies that disagree: one bit flipped in the second copy, no error flag --
python3 - "$work/disagree.ts" <<'EOF'
import random, struct, sys
rnd = random.Random(3)
body = bytes(rnd.choice([b for b in range(256) if b != 0xCA]) for _ in range(3000))
flipped = bytearray(body)
flipped[1234] ^= 0x20
def record(data):
    return bytes([0xCA, 0xFE, 0xC0, 0xDE, 0xF0, 0x0D, 0, 0]) + struct.pack("<QQ", 9, len(data)) + b"notes.bin" + data
out, cc = bytearray(), 0
for rec in (record(body), record(bytes(flipped))):
    for pos in range(0, len(rec), 184):
        chunk = rec[pos:pos + 184]
        stuffing = 184 - len(chunk)
        packet = bytearray(b"\xff" * 188)
        packet[0:3] = b"\x47\x19\x82"  # data PID 6530
        packet[3] = (0x30 if stuffing else 0x10) | cc
        if stuffing:
            packet[4] = stuffing - 1
            if stuffing >= 2:
                packet[5] = 0
        packet[4 + stuffing:] = chunk
        cc = (cc + 1) & 15
        out += packet
open(sys.argv[1], "wb").write(out)
EOF
run disagree -o "$work/out-disagree" "$work/disagree.ts"
check disagree-status equals "$(status_of disagree)" 3
check disagree-line grep -q '^  ! notes.bin .*(incomplete: copies disagree)$' "$work/disagree.out"
check disagree-summary grep -q 'repeats that disagreed 1' "$work/disagree.out"
run disagree-json --json -o "$work/out-disagree-json" "$work/disagree.ts"
check disagree-json-counter equals "$(last_json disagree-json 'e["disagreeingRepeats"]')" 1
check disagree-json-files equals "$(last_json disagree-json 'e["files"]')" "[{'name': 'notes.bin', 'size': 3000, 'truncated': True}]"
check disagree-report-row equals "$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["files"][0]["incomplete_reason"], r["totals"]["disagreeingRepeats"])' "$work/out-disagree-json/zarvin-extraction-report.json")" "copies disagree 1"

# --- partial: plain lines, no redraws ---------------------------------------
gen partial --random-files 3 --min-size 4K --max-size 8K --seed 2 --cc-jump @4
run partial -o "$work/out-partial" "$work/partial.ts"
check partial-status equals "$(status_of partial)" 3
check partial-plain bash -c "! grep -q \$'[\\r\\033]' '$work/partial.out'"
check partial-incomplete grep -q '(incomplete)' "$work/partial.out"
check partial-outcome grep -q '^Partial' "$work/partial.out"
check partial-counters grep -q 'continuity errors 1' "$work/partial.out"
check partial-report grep -qF "Report: $work/out-partial/zarvin-extraction-report.json" "$work/partial.out"
check partial-report-file test -f "$work/out-partial/zarvin-extraction-report.json"

# --- on a terminal: the bar is redrawn in place, the outcome follows ------
if command -v script >/dev/null; then
  script -qec "'$extract' -o '$work/out-tty' '$work/clean.ts'" /dev/null >"$work/tty.out" 2>&1
  check tty-status equals "$?" 0
  check tty-redraws grep -q $'\r\033\[2K\[' "$work/tty.out"
  check tty-outcome grep -q $'\033\[2KComplete — 3 files' "$work/tty.out"
fi

# --- empty: records on a PID the engine does not read -----------------------
gen empty --random-files 2 --max-size 4K --data-pid 300
run empty --json -o "$work/out-empty" "$work/empty.ts"
check empty-status equals "$(status_of empty)" 4
check empty-json json_run_is_consistent empty "$work/out-empty"

# --- the full PID search is its own phase ----------------------------------
# Eight recordings, one of them past the head scan's 50,000 packets, and no
# marker anywhere: the whole recordings are searched before the run.
python3 - "$work/scan" <<'EOF'
import os, sys
os.makedirs(sys.argv[1])
null = b"\x47\x1f\xff\x10" + b"\xff" * 184
for i in range(1, 8):
    open(os.path.join(sys.argv[1], "part%d.ts" % i), "wb").write(null * 10)
open(os.path.join(sys.argv[1], "part8.ts"), "wb").write(null * 50001)
EOF
run scan -o "$work/out-scan" "$work"/scan/part*.ts
check scan-status equals "$(status_of scan)" 4
check scan-phase grep -q '^scanning for the data channel: ' "$work/scan.out"
check scan-before-run bash -c "grep -m1 -e '^scanning' -e '^Extracting' '$work/scan.out' | grep -q '^scanning'"
run scan-json --json -o "$work/out-scan-json" "$work"/scan/part*.ts
check scan-json-first equals "$(head -n 1 "$work/scan-json.out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["type"])')" scanning
check scan-json json_run_is_consistent scan-json "$work/out-scan-json"

# --- quiet --------------------------------------------------------------------
run quiet -q -o "$work/out-quiet" "$work/clean.ts"
check quiet-status equals "$(status_of quiet)" 0
check quiet-stdout test ! -s "$work/quiet.out"

# --- update mode: the second run writes nothing; each run's report is kept ---
check default-has-no-memory test ! -e "$work/out-quiet/.zarvin"
run update-1 --update -o "$work/out-update" "$work/clean.ts"
run update-2 --update -o "$work/out-update" "$work/clean.ts"
check update-status equals "$(status_of update-1) $(status_of update-2)" "0 0"
check update-second-run-writes-nothing grep -q "already in the folder" "$work/update-2.out"
check update-no-numbered-copies equals "$(find "$work/out-update" -name '*_2*' | wc -l)" 0
update_history=("$work/out-update/.zarvin/reports/"session-*.json)
check update-history-keeps-both equals "${#update_history[@]}" 2
check update-history-newest-is-the-report cmp -s "${update_history[1]}" "$work/out-update/zarvin-extraction-report.json"
check update-history-oldest-is-the-first-run grep -q '"file_count": [1-9]' "${update_history[0]}"

# --- update mode: a file a cut recording left incomplete is completed later ---
clean_packets=$(( $(stat -c %s "$work/clean.ts") / 188 ))
half_packets=$(( clean_packets / 2 ))
head -c $(( half_packets * 188 )) "$work/clean.ts" >"$work/clean-cut.ts"
run update-cut --update -o "$work/out-update-cut" "$work/clean-cut.ts"
check update-cut-leaves-one-incomplete grep -q "(incomplete)" "$work/update-cut.out"
run update-whole --update -o "$work/out-update-cut" "$work/clean.ts"
check update-whole-completes-it grep -q "(completed: an earlier run left it incomplete)" "$work/update-whole.out"
check update-whole-is-complete equals "$(status_of update-whole)" 0

# --- update mode after default runs: a cut file their report names is completed
run default-cut -o "$work/out-default-cut" "$work/clean-cut.ts"
check default-cut-leaves-one-incomplete grep -q "(incomplete)" "$work/default-cut.out"
run update-after-default --update -o "$work/out-default-cut" "$work/clean.ts"
check update-after-default-completes-it grep -q "(completed: an earlier run left it incomplete)" "$work/update-after-default.out"
check update-after-default-no-numbered-copies equals "$(find "$work/out-default-cut" -name '*_2*' | wc -l)" 0
check update-after-default-is-complete equals "$(status_of update-after-default)" 0

# --- one run at a time: a folder another run holds is refused, untouched ------
holder_ready=$work/holder.ready
python3 -c '
import fcntl, os, sys, time
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").write("held")
time.sleep(120)
' "$work/out-update/.zarvin/lock" "$holder_ready" &
holder_pid=$!
for _ in $(seq 1 500); do [ -s "$holder_ready" ] && break; sleep 0.02; done
report_before=$(cksum <"$work/out-update/zarvin-extraction-report.json")
run busy -o "$work/out-update" "$work/clean.ts"
run busy-update --update --json -o "$work/out-update" "$work/clean.ts"
kill -KILL "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
busy_text="Another run is writing into this output folder"
check busy-status equals "$(status_of busy) $(status_of busy-update)" "5 5"
check busy-stderr grep -qxF "zarvin-extract: extraction failed: $busy_text" "$work/busy.err"
check busy-json-message equals "$(last_json busy-update 'e["message"]')" "$busy_text"
check busy-no-numbered-copies equals "$(find "$work/out-update" -name '*_2*' | wc -l)" 0
check busy-report-untouched equals "$(cksum <"$work/out-update/zarvin-extraction-report.json")" "$report_before"
# The holder was killed: its lock went with it.
run after-busy --update -o "$work/out-update" "$work/clean.ts"
check after-busy-runs equals "$(status_of after-busy)" 0

# --- failed: a folder given as a recording ----------------------------------
mkdir -p "$work/folder.ts"
run failed -o "$work/out-failed" "$work/clean.ts" "$work/folder.ts"
check failed-status equals "$(status_of failed)" 1
folder_error="Could not read recording \"$work/folder.ts\": Is a directory (os error 21)"
check failed-stderr grep -qxF "zarvin-extract: extraction failed: $folder_error" "$work/failed.err"
run failed-json --json -o "$work/out-failed-json" "$work/clean.ts" "$work/folder.ts"
check failed-json-status equals "$(status_of failed-json)" 1
check failed-json-stderr grep -qxF "zarvin-extract: extraction failed: $folder_error" "$work/failed-json.err"
check failed-json json_run_is_consistent failed-json "$work/out-failed-json"
check failed-json-message equals "$(last_json failed-json 'e["message"]')" "$folder_error"

# --- an output "folder" that is a file: named as such, not as a link -----------
echo "my notes" >"$work/notes.txt"
run notes -o "$work/notes.txt" "$work/clean.ts"
check notes-status equals "$(status_of notes)" 1
check notes-stderr grep -qF ': the output folder is a file' "$work/notes.err"
check notes-no-link bash -c "! grep -q symlink '$work/notes.err'"
check notes-kept equals "$(cat "$work/notes.txt")" "my notes"

# --- cut files that an interrupted run left are named by the next run -------
mkdir -p "$work/out-leftover"
python3 - "$work/out-leftover" <<'EOF2'
import json, os, subprocess, sys
out = sys.argv[1]
with open(os.path.join(out, "cut.bin"), "wb") as f:
    f.write(b"x" * 1000)
st = os.stat(os.path.join(out, "cut.bin"))
gone = subprocess.Popen(["true"]); gone.wait()  # a process that is no more
mark = {"name": "cut.bin", "truncated": True, "size": st.st_size, "inode": st.st_ino,
        "mtimeNs": st.st_mtime_ns, "pid": gone.pid, "run": 1}
with open(os.path.join(out, ".zarvin-incomplete.jsonl"), "w") as f:
    f.write(json.dumps(mark) + "\n")
EOF2
run leftover -o "$work/out-leftover" "$work/clean.ts"
check leftover-status equals "$(status_of leftover)" 0
check leftover-said grep -q '^An earlier run left a cut file in the output folder' "$work/leftover.out"
check leftover-named grep -qxF '  ! cut.bin  1000 B  (incomplete)' "$work/leftover.out"
run leftover-json --json -o "$work/out-leftover" "$work/clean.ts"
check leftover-json grep -qF '"type":"incompleteLeftovers","files":[{"name":"cut.bin","size":1000,"truncated":true}]}' "$work/leftover-json.out"

# --- Ctrl-C ---------------------------------------------------------------------
# The recording arrives through a pipe, read once: the PID search looks at
# its head and the run goes on from there; once the run has started, the pipe
# goes on with null packets (or stalls) so that the run is still going when
# the signal comes.
python3 -c 'import sys; sys.stdout.buffer.write((b"\x47\x1f\xff\x10" + b"\xff" * 184) * 1000)' >"$work/nulls.ts"
gen live --random-files 3 --max-size 20K --seed 3

wait_for() {  # wait_for FILE TEXT: up to 20 s
  for _ in $(seq 1 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

wait_for_file() {
  for _ in $(seq 1 200); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# start_live NAME TAIL: TAIL is "stream" (null packets go on) or "stall"
# (the pipe stays open without data; NAME.stalled tells when).
start_live() {
  local name=$1 tail=$2 fifo=$work/$1.ts
  mkfifo "$fifo"
  (
    # The reader judges packets once its 512 KiB working buffer is full.
    cat "$work/live.ts" "$work/nulls.ts" "$work/nulls.ts" "$work/nulls.ts"
    wait_for "$work/$name.out" '"type":"started"' || exit 0
    if [ "$tail" = stream ]; then
      while cat "$work/nulls.ts"; do sleep 0.05; done
    else
      : >"$work/$name.stalled"
      sleep 5
    fi
  ) >"$fifo" 2>/dev/null &
  feeder_pid=$!
  "$extract" --json -o "$work/out-$name" "$fifo" >"$work/$name.out" 2>"$work/$name.err" &
  run_pid=$!
}

# finish_live: waits up to 10 s for the run; sets `status` (timeout: empty).
finish_live() {
  status=
  for _ in $(seq 1 100); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL "$run_pid"
  fi
  wait "$run_pid"
  status=${status:-$?}
  kill -KILL "$feeder_pid" 2>/dev/null
  wait "$feeder_pid" 2>/dev/null
  run_pid=
  feeder_pid=
}

start_live interrupted stream
# A body is known whole once the next record's marker follows it (or the
# stream ends): the last file of the recording waits for the interrupt, the
# one before it comes out while the pipe goes on.
last_name=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["files"][-2]["name_text"])' "$work/live.json")
check interrupted-files-first wait_for "$work/interrupted.out" "\"type\":\"fileCompleted\",\"name\":\"$last_name\""
kill -INT "$run_pid"
finish_live
check interrupted-status equals "$status" 130
check interrupted-json json_run_is_consistent interrupted "$work/out-interrupted"
check interrupted-cancelled equals "$(last_json interrupted 'e["end_state"]')" cancelled
check interrupted-kept-files equals "$(last_json interrupted 'len(e["files"])')" 3
check interrupted-files-on-disk equals "$(find "$work/out-interrupted" -type f | wc -l)" 4

# The pipe stalls: the run waits for data, and one Ctrl-C ends the wait.
start_live stalled stall
check stalled-waiting wait_for_file "$work/stalled.stalled"
sleep 0.3
kill -INT "$run_pid"
finish_live
check stalled-status equals "$status" 130
check stalled-json json_run_is_consistent stalled "$work/out-stalled"
check stalled-cancelled equals "$(last_json stalled 'e["end_state"]')" cancelled

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
