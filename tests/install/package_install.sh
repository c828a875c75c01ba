#!/usr/bin/env bash
# Install test of the Debian package that scripts/package left in dist/: as
# root, on a machine that may be changed (CI's): installs it with apt, uses
# the installed programs as a user would, and purges it again.
#
#   bash tests/install/package_install.sh BUILD_DIR SOURCE_DIR
#
# BUILD_DIR gives the recording generator (tools/tsgen/zarvin-tsgen); the
# window's screenshot goes to BUILD_DIR/artifacts/package/. Uses DISPLAY when
# set, else starts its own Xvfb. A zarvin-extractor package installed before
# is purged at the end too.
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
# shellcheck source=../scripts/lib/script_test.sh
source "$source_dir/tests/scripts/lib/script_test.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "package_install: needs root (it installs and purges the package)" >&2
  exit 1
fi
shopt -s nullglob
debs=("$source_dir"/dist/zarvin-extractor_*.deb)
if ((${#debs[@]} != 1)); then
  echo "package_install: expected one dist/zarvin-extractor_*.deb (bash scripts/package)" >&2
  exit 1
fi
deb=${debs[0]}
tsgen=$build/tools/tsgen/zarvin-tsgen
[ -x "$tsgen" ] || { echo "package_install: $tsgen is not built" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"; }

purge() { apt_get purge zarvin-extractor >"$work/purge.log" 2>&1; }
xvfb_pid=
cleanup_install() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if dpkg-query -W -f='${Status}' zarvin-extractor 2>/dev/null | grep -q 'installed'; then purge; fi
}
trap 'cleanup_install; script_test_cleanup' EXIT

ok() { echo "  ok    $1"; }
# check NAME COMMAND...: the command must succeed.
check() {
  local name=$1; shift
  if "$@"; then ok "$name"; else fail "$name" "failed: $*"; fi
}
# equal NAME GOT EXPECTED
equal() {
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1" "got '$2', expected '$3'"; fi
}

# Directories the package brings that were here before it: what may stay.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -e 's|^\./|/|' -e 's|/$||' | sed '/^$/d' >"$work/contents"
while read -r path; do
  [ -d "$path" ] && echo "$path"
done <"$work/contents" >"$work/dirs-before"

echo "== apt-get install $deb"
if apt_get install "$deb" >"$work/install.log" 2>&1; then
  ok "apt-get install ./dist/$(basename "$deb")"
else
  fail install "apt-get install ./dist/$(basename "$deb")"
  cat "$work/install.log"
  finish ""
fi
dpkg -L zarvin-extractor >"$work/files"

echo "== the installed programs"
for program in zarvin-extract zarvin-extractor; do
  check "$program is installed in /usr/bin" test -x "/usr/bin/$program"
  equal "$program --version" "$("/usr/bin/$program" --version 2>&1)" "$version"
  check "$program --help" bash -c "/usr/bin/$program --help | grep -q '^Usage: $program'"
done
check "no path of the source tree in the programs" \
  bash -c "! grep -qaF '$source_dir' /usr/bin/zarvin-extract /usr/bin/zarvin-extractor"

echo "== an extraction with the installed zarvin-extract"
mkdir -p "$work/files-in" "$work/out"
printf 'first file\n' >"$work/files-in/notes.txt"
head -c 300000 /dev/urandom >"$work/files-in/picture.bin"
printf 'سلام\n' >"$work/files-in/سلام.txt"
"$tsgen" --seed 5 --passes 2 -o "$work/recording.ts" "$work/files-in" >/dev/null
(cd "$work" && /usr/bin/zarvin-extract -q -o out recording.ts)
equal "zarvin-extract exit status" "$?" 0
for f in notes.txt picture.bin سلام.txt; do
  check "extracted $f" cmp -s "$work/files-in/$f" "$work/out/$f"
done
check "the report is written" test -s "$work/out/zarvin-extraction-report.json"

echo "== desktop integration"
check "desktop-file-validate" desktop-file-validate /usr/share/applications/zarvin-extractor.desktop
check "appstreamcli validate --pedantic" \
  appstreamcli validate --pedantic --no-net /usr/share/metainfo/app.zarvin.extractor.metainfo.xml
for page in zarvin-extract zarvin-extractor; do
  file=$(man -w "$page" 2>/dev/null)
  equal "man -w $page" "$file" "/usr/share/man/man1/$page.1.gz"
  check "man $page renders without warnings" bash -c \
    "out=\$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 '$file' 2>&1 >/dev/null); [ -z \"\$out\" ] || { echo \"\$out\"; exit 1; }"
done
for size in 16 22 24 32 48 64 128 256 512; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/zarvin-extractor.png
  got=$(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$icon" 2>&1)
  equal "icon $icon" "$got" "${size}x${size}"
done
check "scalable icon" test -s /usr/share/icons/hicolor/scalable/apps/zarvin-extractor.svg
check "bash completion" test -s /usr/share/bash-completion/completions/zarvin-extract
mime=$(gio mime video/mp2t 2>&1)
if grep -q 'zarvin-extractor\.desktop' <<<"$mime"; then
  ok "gio mime video/mp2t names zarvin-extractor.desktop"
else
  fail gio "gio mime video/mp2t: $mime"
fi

echo "== the installed window with recordings on its command line"
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$work/display")"
fi
mkdir -p "$work/home" "$build/artifacts/package"
cp "$work/recording.ts" "$work/second.ts"
# A home of its own: the session logs, the web view's storage and caches.
if HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache \
  XDG_CONFIG_HOME=$work/home/.config \
  python3 "$source_dir/tests/install/window_launch_files.py" --app /usr/bin/zarvin-extractor \
  --cwd "$work" --log "$work/driver.log" --screenshot "$build/artifacts/package/window-launch-files.png" \
  recording.ts "$work/second.ts" -- "$work/recording.ts" "$work/second.ts"; then
  ok "the window lists the recordings it was started with"
else
  fail window "the window does not list the recordings it was started with"
  tail -n 20 "$work/driver.log"
fi

echo "== apt-get purge"
if purge; then ok "apt-get purge zarvin-extractor"; else fail purge "apt-get purge zarvin-extractor"; cat "$work/purge.log"; fi
check "the package is gone" bash -c "! dpkg-query -W -f='\${Status}' zarvin-extractor 2>/dev/null | grep -q installed"
left=()
while read -r path; do
  [ "$path" = /. ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    grep -qxF "$path" "$work/dirs-before" || left+=("$path/")
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/files"
equal "files of the package left after purge" "${left[*]}" ""
finish "package_install: all checks passed"
