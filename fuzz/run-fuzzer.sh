#!/usr/bin/env bash
# run-fuzzer.sh [--cpu] FUZZER SECONDS WORK_CORPUS [SEED_DIR]
# Runs one libFuzzer target for a fixed time; exits non-zero on any finding.
# SECONDS is wall-clock time, or with --cpu the CPU time the fuzzer itself
# uses, so that a long run on a busy (or niced) machine still does the work
# asked for. The final statistics (executions among them) end the output.
set -euo pipefail
cpu=0
if [ "${1:-}" = --cpu ]; then
  cpu=1
  shift
fi
fuzzer=$1 seconds=$2 corpus=$3 seeds=${4:-}
mkdir -p "$corpus"
dirs=("$corpus")
if [ -n "$seeds" ] && [ -d "$seeds" ]; then dirs+=("$seeds"); fi
cd "$(dirname "$corpus")"
options=(-timeout=20 -rss_limit_mb=4096 -print_final_stats=1)
if [ "$cpu" -eq 0 ]; then
  exec "$fuzzer" -max_total_time="$seconds" "${options[@]}" "${dirs[@]}"
fi

# CPU time: the fuzzer runs without a time limit and is asked to stop (SIGUSR1:
# it finishes the input at hand, prints its statistics and exits 0) once its
# user and system time reach SECONDS.
"$fuzzer" "${options[@]}" "${dirs[@]}" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null' INT TERM
ticks_per_second=$(getconf CLK_TCK)
while kill -0 "$pid" 2>/dev/null; do
  # Fields 14 and 15 of /proc/PID/stat, counted after the command name.
  read -r -a stat <"/proc/$pid/stat" 2>/dev/null || break
  used=$(( (stat[13] + stat[14]) / ticks_per_second ))
  if [ "$used" -ge "$seconds" ]; then
    kill -USR1 "$pid" 2>/dev/null
    break
  fi
  sleep 2
done
status=0
wait "$pid" || status=$?
exit "$status"
