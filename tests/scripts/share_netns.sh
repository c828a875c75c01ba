#!/usr/bin/env bash
# The share's automatic address choice on real interfaces, inside a private
# network namespace of the test's own: with loopback alone the share is on
# 127.0.0.1; with a veth pair it is on the first non-loopback IPv4 address the
# system lists, bound to that address only, on a port of 8080-8084, and serves
# the listing and a file to a client on the pair's other end. Ctrl-C then
# ends it with the run's status. No traffic leaves the namespace.
# Run by CTest as: bash share_netns.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=$(cd "${1:?usage: share_netns.sh BUILD_DIR SOURCE_DIR}" && pwd)

if [ "${ZARVIN_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    reason=$(unshare -n true 2>&1)
    if [ "$(id -u)" -eq 0 ]; then
      echo "FAIL: unshare -n is refused even to root: $reason"
      exit 1
    fi
    echo "skipped: unshare -n is not permitted here ($reason); run as root for this test"
    exit 0
  fi
  ZARVIN_IN_NETNS=1 exec unshare -n bash "$0" "$build" "${2:-}"
fi

tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
source "$(dirname "$0")/lib/script_test.sh"
require_built "$tsgen" "$extract"
require_commands ip curl
curl_here() { curl -s --noproxy '*' --max-time 30 "$@"; }

# share NAME: runs zarvin-extract --share on the recording, waits for the
# address; sets server_pid, url, address and port.
share() {
  local name=$1
  "$extract" --share -o "$work/out-$name" "$work/rec.ts" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  url=
  for _ in $(seq 1 600); do
    grep -q 'Ctrl-C' "$work/$name.out" &&
      url=$(grep -oE 'http://[0-9.]+:[0-9]+/\?t=[0-9a-f]{32}' "$work/$name.out" | head -n 1)
    [ -n "$url" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    fail "$name" "no share address printed: $(cat "$work/$name.out" "$work/$name.err")"
    return 1
  fi
  [[ $url =~ ^http://([0-9.]+):([0-9]+)/\?t=([0-9a-f]{32})$ ]]
  address=${BASH_REMATCH[1]}
  port=${BASH_REMATCH[2]}
  token=${BASH_REMATCH[3]}
  { [ "$port" -ge 8080 ] && [ "$port" -le 8084 ]; } || fail "$name" "port $port is outside 8080-8084"
}

# stop NAME: Ctrl-C, then the exit status must be the run's (0: complete).
stop() {
  local name=$1
  kill -INT "$server_pid"
  for _ in $(seq 1 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$server_pid" 2>/dev/null && { fail "$name" "still running 10 s after Ctrl-C"; kill -KILL "$server_pid"; }
  wait "$server_pid"
  local status=$?
  server_pid=
  [ "$status" = 0 ] || fail "$name" "exit status $status after Ctrl-C, the run's is 0"
  grep -qx 'Sharing stopped.' "$work/$name.out" || fail "$name" "no stop line"
}

mkdir -p "$work/files"
head -c 70000 /dev/urandom >"$work/files/clip.mp4"
printf 'hello from the namespace\n' >"$work/files/readme.txt"
"$tsgen" -o "$work/rec.ts" --seed 7 "$work/files" >/dev/null 2>"$work/gen.err" ||
  { echo "FAIL: zarvin-tsgen failed: $(cat "$work/gen.err")"; exit 1; }

# --- loopback alone: the share falls back to 127.0.0.1 -------------------------
ip link set lo up
before=$failures
if share lo-only; then
  [ "$address" = 127.0.0.1 ] || fail lo-only "address $address with loopback alone, expected 127.0.0.1"
  [ "$(curl_here "$url" | grep -c 'class="file-card"')" = 2 ] || fail lo-only "the listing does not show both files"
  stop lo-only
fi
[ "$failures" = "$before" ] && echo "ok [lo-only]: $url"

# --- a veth pair: the first non-loopback IPv4 address the system lists ---------
ip link add v0 type veth peer name v1 || { echo "FAIL: cannot create a veth pair"; exit 1; }
ip addr add 10.77.0.1/24 dev v0
ip addr add 10.77.0.2/24 dev v1
ip link set v0 up
ip link set v1 up
# The system's own order (interface index order, as the share reads it).
expected=$(ip -o -4 addr show | awk '$2 != "lo" { split($4, a, "/"); print a[1]; exit }')
case $expected in
  10.77.0.1) other=10.77.0.2 ;;
  10.77.0.2) other=10.77.0.1 ;;
  *) echo "FAIL: the first non-loopback address is '$expected', not a veth end"; exit 1 ;;
esac

before=$failures
if share veth; then
  [ "$address" = "$expected" ] || fail veth "address $address, expected $expected (first non-loopback IPv4)"
  # The phone: a client on the pair's other end.
  page=$(curl_here --interface "$other" "$url")
  for name in clip.mp4 readme.txt; do
    grep -qF ">$name</span>" <<<"$page" || fail veth "the listing does not show $name"
  done
  curl_here --interface "$other" -o "$work/got-clip" "http://$address:$port/clip.mp4?t=$token"
  cmp -s "$work/got-clip" "$work/files/clip.mp4" || fail veth "clip.mp4 came back different"
  [ "$(curl_here --interface "$other" "http://$address:$port/readme.txt?t=$token")" = "hello from the namespace" ] ||
    fail veth "readme.txt came back different"
  # Bound to the chosen address only, not to every address.
  for elsewhere in "$other" 127.0.0.1; do
    code=$(curl_here -o /dev/null -w '%{http_code}' "http://$elsewhere:$port/?t=$token")
    [ "$code" = 000 ] || fail veth "the share also answers on $elsewhere (HTTP $code)"
  done
  grep -qE "download finished: clip\.mp4 \(68\.4 KB\) to $other\$" "$work/veth.out" ||
    fail veth "no finished line for clip.mp4 to $other"
  stop veth
fi
[ "$failures" = "$before" ] && echo "ok [veth]: $url, reached from $other"

finish "the share chose its address as expected"
