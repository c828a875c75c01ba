# shellcheck shell=bash
# Sourced by the test scripts: checks for what they need, a work folder that
# is removed at exit (after killing the background server in `server_pid`, if
# one was started), and a failure counter with the closing summary.

# require_built PATH...: each must be an executable the build produced.
require_built() {
  local tool
  for tool; do
    [ -x "$tool" ] || { echo "FAIL: $tool is not built"; exit 1; }
  done
}

# require_commands NAME...: each must be installed.
require_commands() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
  done
}

work=$(mktemp -d)
server_pid=
script_test_cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap script_test_cleanup EXIT

# share_run ADDRESS ARGS...: starts `$extract --share --bind ADDRESS ARGS...` in
# the background (its output in $work/share.out and share.err) and waits until
# it serves; sets server_pid and url (empty when no address came).
# $extract is the command-line program, set by the script that sources this.
# shellcheck disable=SC2154
share_run() {
  local address=$1; shift
  "$extract" --share --bind "$address" "$@" >"$work/share.out" 2>"$work/share.err" &
  server_pid=$!
  await_share_url "$work/share.out"
}

# await_share_url OUT: waits (up to a minute) until the share running as
# $server_pid has printed its address into the file OUT; sets url (empty when
# none came or the share ended first).
await_share_url() {
  local out=$1
  url=
  for _ in $(seq 1 600); do
    grep -q 'Ctrl-C' "$out" &&
      url=$(grep -oE 'http://[0-9.]+:[0-9]+/\?t=[0-9a-f]{32}' "$out" | head -n 1)
    [ -n "$url" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
}

failures=0
# fail LABEL MESSAGE: reports one failed check and goes on.
fail() {
  echo "FAIL [$1]: $2"
  failures=$((failures + 1))
}

# finish MESSAGE: the closing line; exits 1 when any check failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1"
}
