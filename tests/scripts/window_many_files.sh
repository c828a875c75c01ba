#!/usr/bin/env bash
# The application window with a recording of 20,000 small files: every file
# reaches the page's list, the list scrolls and its filter finds a name.
# Screenshots go to BUILD_DIR/artifacts/window-many/.
#
#   bash tests/scripts/window_many_files.sh BUILD_DIR SOURCE_DIR
#
# Starts an Xvfb of its own. A tree built without the
# window (ZARVIN_BUILD_GUI=OFF) has nothing to test and passes.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
app=$build/src/main/shell/zarvin-extractor

if [ ! -x "$app" ]; then
  echo "window_many_files: $app not built (ZARVIN_BUILD_GUI=OFF); nothing to test"
  exit 0
fi
for tool in WebKitWebDriver python3; do
  command -v "$tool" >/dev/null || { echo "window_many_files: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$source_dir/tests/scripts/lib/private_xvfb.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvin-window-many.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# An X server of its own even when DISPLAY is set: other window tests may run
# beside this one.
start_private_xvfb "$work" window_many_files || exit 1
# A home of its own: the session logs, the web view's storage and caches.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
export XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"

run=(python3 "$source_dir/tests/scripts/window_many_files.py" --app "$app"
     --tsgen "$build/tools/tsgen/zarvin-tsgen" --work "$work" --artifacts "$build/artifacts/window-many")
"${run[@]}"
