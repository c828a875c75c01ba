#!/usr/bin/env bash
# The long form of the loss property test: many more seeded recordings with
# bursts, repetitive content and every layout than CI runs. Prints the
# test's tally (cases, files, files called complete, files excused as
# blind) and fails when any file called complete differs from its original.
#   bash bench/loss_property.sh [CASES]   (default 5000; release tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
test_binary=$root/build/release/tests/loss_property_test
if [ ! -x "$test_binary" ]; then
  echo "no $test_binary: build the release tree first" >&2
  exit 1
fi
start=$(date +%s)
ZARVIN_LOSS_CASES=${1:-5000} "$test_binary" --gtest_brief=1
echo "elapsed $(($(date +%s) - start)) s"
