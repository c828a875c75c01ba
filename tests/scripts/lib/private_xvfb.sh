# shellcheck shell=bash
# Sourced by the window tests. Each starts an X server of its own, so that
# tests running side by side never see (or type into) each other's windows.

# start_private_xvfb WORK NAME: starts Xvfb on a free display number (on its
# Unix socket only; -displayfd writes the number once the server is up),
# exports DISPLAY and sets xvfb_pid. Its log goes to WORK/xvfb.log; NAME
# prefixes the failure message. The number is drawn far from the low ones
# that X servers pick for themselves: two servers in different network
# namespaces can both take a number whose socket file the first one's exit
# then removes. A number already taken makes Xvfb exit, and another is tried.
start_private_xvfb() {
  local work=$1 name=$2 n _
  command -v Xvfb >/dev/null || { echo "$name: Xvfb is missing (scripts/install-deps)" >&2; return 1; }
  for n in $(shuf -i 400-899 -n 20); do
    [ -e "/tmp/.X$n-lock" ] && continue
    : >"$work/display"
    Xvfb ":$n" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    # shellcheck disable=SC2034  # read by the script that sources this
    xvfb_pid=$!
    for _ in $(seq 100); do
      { [ -s "$work/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; } && break
      sleep 0.1
    done
    if [ -s "$work/display" ]; then
      DISPLAY=":$(head -n1 "$work/display")"
      export DISPLAY
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
  done
  echo "$name: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  return 1
}
