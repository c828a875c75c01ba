#!/usr/bin/env bash
# Runs shellcheck over the scripts (scripts/, tests/scripts, .ci); any finding
# fails. Sourced helpers are followed (.shellcheckrc).
# Usage: lint_shellcheck.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${2:?usage: lint_shellcheck.sh BUILD_DIR SOURCE_DIR}" && pwd)
cd "$source_dir"

command -v shellcheck >/dev/null || { echo "lint_shellcheck: shellcheck is missing (scripts/install-deps)" >&2; exit 1; }
scripts=(scripts/* .ci/*)
while IFS= read -r -d '' file; do scripts+=("$file"); done < <(find tests/scripts -name '*.sh' -print0 | sort -z)
shellcheck "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts are clean"
