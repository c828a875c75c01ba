#!/usr/bin/env bash
# The files a desktop installation gets besides the programs, checked where
# they are made: one version in CMakeLists.txt, debian/changelog, the
# AppStream release and the manual pages; the desktop entry and the AppStream
# metadata pass their validators; both manual pages render without a groff
# warning; the bash completion completes options, folders for -o and only
# recordings otherwise; the window answers --help, --version and refuses an
# unknown option without a display.
# Run by CTest as: bash desktop_files.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "${1:?usage: desktop_files.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?usage: desktop_files.sh BUILD_DIR SOURCE_DIR}" && pwd)
# shellcheck source=lib/script_test.sh
source "$source_dir/tests/scripts/lib/script_test.sh"
require_commands desktop-file-validate appstreamcli man dpkg-parsechangelog
data=$source_dir/data

# check NAME COMMAND...: the command must succeed.
check() {
  local name=$1; shift
  "$@" || fail "$name" "failed: $*"
}
# equal NAME GOT EXPECTED
equal() {
  [ "$2" = "$3" ] || fail "$1" "got '$2', expected '$3'"
}

version=$(sed -nE 's/^project\([A-Za-z]+ VERSION ([0-9.]+).*/\1/p' "$source_dir/CMakeLists.txt")
equal "debian/changelog version" "$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)" "$version"
equal "AppStream release" \
  "$(grep -m1 -oE '<release version="[^"]+"' "$data/app.zarvin.extractor.metainfo.xml" | cut -d'"' -f2)" "$version"

check "desktop-file-validate" desktop-file-validate "$data/zarvin-extractor.desktop"
check "appstreamcli validate --pedantic" \
  appstreamcli validate --pedantic --no-net "$data/app.zarvin.extractor.metainfo.xml"

for page in zarvin-extract zarvin-extractor; do
  file=$build/data/man/$page.1
  if [ ! -f "$file" ]; then
    fail "man $page" "$file is not configured"
    continue
  fi
  equal "man $page version" "$(sed -nE '1s/.*"Zarvin Extractor ([^"]*)".*/\1/p' "$file")" "$version"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$file" 2>&1 >/dev/null)
  equal "man $page renders without warnings" "$warnings" ""
done

# The completion, with bash-completion's helpers when they are installed.
helpers=/usr/share/bash-completion/bash_completion
if [ -f "$helpers" ]; then
  mkdir -p "$work/dir/out" "$work/dir/rec"
  touch "$work/dir/a.ts" "$work/dir/b.TS" "$work/dir/c.m2ts" "$work/dir/-d.ts" "$work/dir/notes.txt"
  # complete WORD...: what completing the last word of "zarvin-extract WORD..." offers, sorted.
  complete_words() {
    (cd "$work/dir" && bash --norc -c '
      source "$1"; source "$2"; shift 2
      COMP_WORDS=(zarvin-extract "$@"); COMP_CWORD=$#
      COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
      _zarvin_extract zarvin-extract "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' _ "$helpers" "$data/completion/zarvin-extract" "$@")
  }
  equal "completion of --j" "$(complete_words --j)" "--json "
  equal "completion of -" "$(complete_words -)" \
    "-- --bind --help --json --no-rebuild --output --quiet --share --update --version -h -o -q "
  equal "completion after -o: folders" "$(complete_words -o '')" "out rec "
  equal "completion of a recording" "$(complete_words -o out '')" "-d.ts a.ts b.TS c.m2ts out rec "
  equal "completion of a recording after --" "$(complete_words -o out -- -)" "-d.ts "
else
  echo "desktop_files: $helpers is missing; the completion is not tried"
fi

window=$build/src/main/shell/zarvin-extractor
if [ -x "$window" ]; then
  equal "zarvin-extractor --version" "$(env -u DISPLAY -u WAYLAND_DISPLAY "$window" --version)" "$version"
  check "zarvin-extractor --help" bash -c "env -u DISPLAY '$window' --help | grep -q '^Usage: zarvin-extractor \[RECORDING...\]'"
  env -u DISPLAY "$window" --no-such-option >/dev/null 2>"$work/err"
  equal "zarvin-extractor with an unknown option" "$?" 2
  check "the unknown option is named" grep -q 'unknown option --no-such-option' "$work/err"
fi

finish "desktop_files: all checks passed"
