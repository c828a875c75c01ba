#!/usr/bin/env bash
# The run after a run in the application window, inside a private network
# namespace of the test's own that holds a veth pair (10.77.0.1 and
# 10.77.0.2): a cancelled run resumed, a run that left a cut file resumed
# with the next day's recording, numbered copies chosen as such, and the
# share's scope switched while a phone (headless Chromium) has its page open.
# Xvfb, the program, WebKitWebDriver and Chromium all run inside the
# namespace, so no traffic leaves it. Screenshots go to
# BUILD_DIR/artifacts/window-rerun/.
#
#   bash tests/scripts/window_rerun_netns.sh BUILD_DIR SOURCE_DIR
#
# A tree built without the window (ZARVIN_BUILD_GUI=OFF) has nothing to test
# and passes; so does a non-root user who may not make a network namespace.
set -euo pipefail
build=$(cd "${1:?usage: window_rerun_netns.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?usage: window_rerun_netns.sh BUILD_DIR SOURCE_DIR}" && pwd)
app=$build/src/main/shell/zarvin-extractor

if [ ! -x "$app" ]; then
  echo "window_rerun_netns: $app not built (ZARVIN_BUILD_GUI=OFF); nothing to test"
  exit 0
fi

if [ "${ZARVIN_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    reason=$(unshare -n true 2>&1 || true)
    if [ "$(id -u)" -eq 0 ]; then
      echo "window_rerun_netns: unshare -n is refused even to root: $reason" >&2
      exit 1
    fi
    echo "window_rerun_netns: skipped, unshare -n is not permitted here ($reason); run as root for this test"
    exit 0
  fi
  ZARVIN_IN_NETNS=1 exec unshare -n bash "$0" "$build" "$source_dir"
fi

for tool in WebKitWebDriver Xvfb python3 ip node pv; do
  command -v "$tool" >/dev/null || { echo "window_rerun_netns: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$build/tools/tsgen/zarvin-tsgen" ] || { echo "window_rerun_netns: zarvin-tsgen is not built" >&2; exit 1; }

ip link set lo up
ip link add v0 type veth peer name v1
ip addr add 10.77.0.1/24 dev v0
ip addr add 10.77.0.2/24 dev v1
ip link set v0 up
ip link set v1 up

work=$(mktemp -d "${TMPDIR:-/tmp}/zarvin-window-rerun.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Our own X server, on its Unix socket only.
source "$source_dir/tests/scripts/lib/private_xvfb.sh"
start_private_xvfb "$work" window_rerun_netns || exit 1

# A home of its own: the session logs, the web view's storage and caches.
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
export XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
unset ZARVIN_TEST_PICK_FILES ZARVIN_TEST_PICK_FOLDER ZARVIN_TEST_OPENER
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

cd "$source_dir"
status=0
python3 "$source_dir/tests/scripts/window_rerun_netns.py" \
  --app "$app" --tsgen "$build/tools/tsgen/zarvin-tsgen" --work "$work" \
  --artifacts "$build/artifacts/window-rerun" || status=$?
if [ "$status" != 0 ]; then
  kill -0 "$xvfb_pid" 2>/dev/null || echo "window_rerun_netns: Xvfb on $DISPLAY is gone" >&2
  ls -la /tmp/.X11-unix/ >&2 || true
  xdotool getdisplaygeometry >&2 || echo "window_rerun_netns: $DISPLAY does not answer" >&2
  cat "$work/xvfb.log" >&2
fi
[ "$status" = 0 ]
