# shellcheck shell=bash
# Sourced by the window tests. Each starts an X server of its own, so that
# tests running side by side never see (or type into) each other's windows.

# start_private_xvfb WORK NAME: starts Xvfb on a free display number (on its
# Unix socket only; -displayfd writes the number once the server is up),
# exports DISPLAY and sets xvfb_pid. Its log goes to WORK/xvfb.log; NAME
# prefixes the failure message.
start_private_xvfb() {
  local work=$1 name=$2
  command -v Xvfb >/dev/null || { echo "$name: Xvfb is missing (scripts/install-deps)" >&2; return 1; }
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  # shellcheck disable=SC2034  # read by the script that sources this
  xvfb_pid=$!
  local _
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "$name: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; return 1; }
  DISPLAY=":$(head -n1 "$work/display")"
  export DISPLAY
}
