#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over every C++ file the release tree compiles,
# with the time it took; a finding fails. The test command's tidy_check
# looks only at changed files and a core set.
# Usage: bench/tidy_full.sh [BUILD_DIR] (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build/release}" && pwd)
cd "$root"

mapfile -t files < <(python3 - "$build_dir/compile_commands.json" "$root" <<'PY'
import json, os, sys
root = os.path.realpath(sys.argv[2])
for e in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(path, root)
    if path.endswith(".cpp") and not rel.startswith(("../", "build/")):
        print(rel)
PY
)
jobs=$(nproc 2>/dev/null || echo 2)
started=$(date +%s)
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build_dir" --quiet 2> >(grep -vE '^[0-9]+ warnings? generated\.$' >&2) ||
  status=$?
echo "clang-tidy: ${#files[@]} files, $jobs jobs, $(($(date +%s) - started)) s, $([ "$status" -eq 0 ] && echo clean || echo findings)"
exit "$status"
