#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it.
# Usage: format_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${2:?usage: format_check.sh BUILD_DIR SOURCE_DIR}" && pwd)
exec bash "$source_dir/scripts/format" --check
