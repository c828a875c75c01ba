#!/usr/bin/env bash
# Idle and slow connections do not lock phones out of a share: inside a
# private network namespace, eight loopback addresses hold connections that
# never finish a request head (reconnecting whenever dropped) while another
# address downloads; the checks are share_idle_flood.py's. No traffic leaves
# the namespace.
# Run by CTest as: bash share_idle_flood_netns.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=$(cd "${1:?usage: share_idle_flood_netns.sh BUILD_DIR SOURCE_DIR}" && pwd)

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
require_commands ip python3

ip link set lo up

mkdir -p "$work/files"
head -c 262144 /dev/urandom >"$work/files/small.bin"
head -c 16777216 /dev/urandom >"$work/files/big.bin"
"$tsgen" -o "$work/rec.ts" --seed 3 "$work/files" >/dev/null 2>"$work/gen.err" ||
  { echo "FAIL: zarvin-tsgen failed: $(cat "$work/gen.err")"; exit 1; }

share_run 127.0.0.1 -o "$work/out" "$work/rec.ts"
[ -n "$url" ] || { echo "FAIL: no share address: $(cat "$work/share.out" "$work/share.err")"; exit 1; }
[[ $url =~ ^http://([0-9.]+):([0-9]+)/\?t=([0-9a-f]{32})$ ]]
port=${BASH_REMATCH[2]}
token=${BASH_REMATCH[3]}

python3 "$(dirname "$0")/share_idle_flood.py" 127.0.0.1 "$port" "$token" "$server_pid" \
  "$work/files/small.bin" "$work/files/big.bin" ||
  fail flood "the share did not hold up (above)"

# The share's lines say that connections were turned away.
for _ in $(seq 1 30); do
  grep -q 'connections turned away: [0-9]* closed while waiting for a request' "$work/share.out" && break
  sleep 0.2
done
grep -q 'connections turned away: [0-9]* closed while waiting for a request' "$work/share.out" ||
  fail lines "no line about the evicted connections: $(tail -n 5 "$work/share.out")"

kill -INT "$server_pid"
wait "$server_pid"
server_pid=
finish "idle and slow connections leave room for downloads"
