#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the C++ files whose code changed since
# this branch left main (origin/main, else main), or since the last change to
# .clang-tidy when that is more recent, and over a fixed core set; a finding
# fails. The whole tree takes too long for the test command on a small
# machine: bench/tidy_full.sh runs every file.
# Usage: tidy_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: tidy_check.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?usage: tidy_check.sh BUILD_DIR SOURCE_DIR}" && pwd)
cd "$source_dir"

command -v clang-tidy >/dev/null || { echo "tidy_check: clang-tidy is missing (scripts/install-deps)" >&2; exit 1; }
[ -f "$build_dir/compile_commands.json" ] || { echo "tidy_check: no $build_dir/compile_commands.json" >&2; exit 1; }

# Checked always: the lock discipline and the engine's core.
core=(
  src/main/core/run_registry.cpp
  src/wifi_share/share_slot.cpp
  src/wifi_share/share_listener.cpp
  src/wifi_share/http_route.cpp
  src/extractor/record_parser.cpp
  src/extractor/ts_packet_reader.cpp
)

changed=()
if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  upstream=origin/main
  git rev-parse --verify -q "$upstream" >/dev/null || upstream=main
  base=$(git merge-base HEAD "$upstream" 2>/dev/null || true)
  tidy_change=$(git log -1 --format=%H -- .clang-tidy)
  if [ -n "$tidy_change" ] && { [ -z "$base" ] || git merge-base --is-ancestor "$base" "$tidy_change"; }; then
    base=$tidy_change
  fi
  if [ -n "$base" ]; then
    # The commits' files and the uncommitted ones. A commit made by
    # scripts/format (its subject starts with "Format:") changes no code.
    while IFS= read -r file; do changed+=("$file"); done < <(
      { git log --format= --name-only --invert-grep --grep='^Format:' "$base..HEAD"
        git diff --name-only HEAD --
        git ls-files --others --exclude-standard; } |
        grep -E '^(src|tests|bench|fuzz|tools)/.*\.(cpp|h)$' | sort -u)
  fi
fi

# A header is checked through its own .cpp and its test.
candidates=("${core[@]}")
for file in "${changed[@]}"; do
  [ -f "$file" ] || continue
  case $file in
    *.cpp) candidates+=("$file") ;;
    *.h)
      stem=$(basename "$file" .h)
      [ -f "${file%.h}.cpp" ] && candidates+=("${file%.h}.cpp")
      while IFS= read -r test; do candidates+=("$test"); done < <(find tests -name "${stem}_test.cpp")
      ;;
  esac
done

# Only what the build compiles (the fuzz targets are not in this tree).
mapfile -t files < <(python3 - "$build_dir/compile_commands.json" "$source_dir" "${candidates[@]}" <<'PY'
import json, os, sys
db, root, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
compiled = {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(db))}
seen = set()
for f in wanted:
    path = os.path.realpath(os.path.join(root, f))
    if path in compiled and path not in seen:
        seen.add(path)
        print(f)
PY
)

jobs=$(nproc 2>/dev/null || echo 2)
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build_dir" --quiet 2> >(grep -vE '^[0-9]+ warnings? generated\.$' >&2)
echo "clang-tidy: ${#files[@]} files are clean"
