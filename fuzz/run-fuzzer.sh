#!/usr/bin/env bash
# run-fuzzer.sh FUZZER SECONDS WORK_CORPUS [SEED_DIR]
# Runs one libFuzzer target for a fixed time; exits non-zero on any finding.
set -euo pipefail
fuzzer=$1 seconds=$2 corpus=$3 seeds=${4:-}
mkdir -p "$corpus"
dirs=("$corpus")
if [ -n "$seeds" ] && [ -d "$seeds" ]; then dirs+=("$seeds"); fi
cd "$(dirname "$corpus")"
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 "${dirs[@]}"
