#!/usr/bin/env bash
# kill -9 at many moments of a run in which every file is put together from
# damaged copies (no copy of any file is whole): under final names only
# byte-exact files or files named as cut, and the next run completes them.
# Run by CTest as: bash kill9_rebuild.sh BUILD_DIR SOURCE_DIR
ZARVIN_KILL9_REBUILD=1 exec bash "$(dirname "$0")/kill9_damaged_copies.sh" "$@"
