#!/usr/bin/env bash
# End-to-end test of the application window: the real program under an X
# server, driven through WebKitWebDriver (WebDriver over HTTP on 127.0.0.1).
# Screenshots go to BUILD_DIR/artifacts/window/.
#
#   bash tests/scripts/window_e2e.sh BUILD_DIR SOURCE_DIR
#
# Starts an Xvfb of its own. A tree built without the
# window (ZARVIN_BUILD_GUI=OFF) has nothing to test and passes.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
app=$build/src/main/shell/zarvin-extractor

if [ ! -x "$app" ]; then
  echo "window_e2e: $app not built (ZARVIN_BUILD_GUI=OFF); nothing to test"
  exit 0
fi
for tool in WebKitWebDriver xdotool python3; do
  command -v "$tool" >/dev/null || { echo "window_e2e: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$source_dir/tests/scripts/lib/private_xvfb.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zarvin-window-e2e.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# An X server of its own even when DISPLAY is set: other window tests may run
# beside this one, and their windows must not count as this one's.
start_private_xvfb "$work" window_e2e || exit 1

# A home of its own: the session logs, the web view's storage and caches.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
export XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
unset ZARVIN_TEST_PICK_FILES ZARVIN_TEST_PICK_FOLDER ZARVIN_TEST_OPENER

python3 "$source_dir/tests/scripts/window_e2e.py" \
  --app "$app" --tsgen "$build/tools/tsgen/zarvin-tsgen" --work "$work" \
  --artifacts "$build/artifacts/window" --source "$source_dir"
