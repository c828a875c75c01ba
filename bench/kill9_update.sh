#!/usr/bin/env bash
# The long form of tests/scripts/kill9_update.sh: kill -9 at 60 moments of
# update-mode runs of 10 files of 8 MiB sent three times. Prints the check's
# closing line; exits 1 on any file under a final name that is neither exact
# nor marked cut, an index that lies about a file, or a folder that does not
# converge.
# Usage: bash bench/kill9_update.sh [BUILD_DIR] [POINTS]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
ZARVIN_KILL9_POINTS=${2:-60} ZARVIN_KILL9_FILES=10 ZARVIN_KILL9_SIZE=8M \
  exec bash "$here/tests/scripts/kill9_update.sh" "$build" "$here"
