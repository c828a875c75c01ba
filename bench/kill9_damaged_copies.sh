#!/usr/bin/env bash
# The long form of tests/scripts/kill9_damaged_copies.sh: kill -9 at 60
# moments of a run of 10 files of 17 MiB sent three times (about 540 MB), the
# first copies damaged, bit errors in every other third copy. Prints the
# check's closing line; exits 1 on any file under a final name that is
# neither exact nor named truncated with its size, or a next run that does
# not complete and name the cut files.
# With ZARVIN_KILL9_REBUILD=1 (three passes, every copy damaged) the files
# come whole only by being put together from their damaged copies.
# Usage: bash bench/kill9_damaged_copies.sh [BUILD_DIR] [POINTS]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
ZARVIN_KILL9_POINTS=${2:-60} ZARVIN_KILL9_FILES=10 ZARVIN_KILL9_SIZE=17M \
  exec bash "$here/tests/scripts/kill9_damaged_copies.sh" "$build" "$here"
