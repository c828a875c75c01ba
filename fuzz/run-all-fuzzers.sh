#!/usr/bin/env bash
# run-all-fuzzers.sh BUILD_DIR CPU_SECONDS [LOG_DIR]
# The long form of the fuzz tests, for outside CI: every fuzz target of a tree
# configured with -DZARVIN_SANITIZE=ON -DZARVIN_FUZZ=ON (so under ASan and
# UBSan) runs for CPU_SECONDS of its own CPU time, all at once and at the
# lowest priority, each from the seeds and its own corpus in BUILD_DIR/fuzz.
# Prints per target the executions and whether anything was found; the full
# output is in LOG_DIR/<target>.log. Exits non-zero when any target found
# something.
set -uo pipefail
build=$(cd "${1:?usage: run-all-fuzzers.sh BUILD_DIR CPU_SECONDS [LOG_DIR]}" && pwd)
seconds=${2:?usage: run-all-fuzzers.sh BUILD_DIR CPU_SECONDS [LOG_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
logs=${3:-$build/fuzz/long-runs}
mkdir -p "$logs"

targets=()
for source in "$here"/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  [ -x "$build/fuzz/$name" ] || { echo "run-all-fuzzers: $build/fuzz/$name is not built" >&2; exit 1; }
  targets+=("$name")
done

pids=()
for name in "${targets[@]}"; do
  nice -n 19 bash "$here/run-fuzzer.sh" --cpu "$build/fuzz/$name" "$seconds" \
    "$build/fuzz/corpus-$name" "$here/corpus/$name" >"$logs/$name.log" 2>&1 &
  pids+=($!)
done

found=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' | tail -n 1)
  if [ "$status" -eq 0 ]; then
    verdict="no findings"
  else
    verdict="FINDING (status $status, see $logs/$name.log)"
    found=1
  fi
  echo "$name: ${execs:-?} executions in $seconds CPU seconds, $verdict"
done
exit "$found"
