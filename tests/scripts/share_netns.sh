#!/usr/bin/env bash
# The share's automatic address choice on real interfaces, inside a private
# network namespace of the test's own. With loopback alone the share is on
# 127.0.0.1 and says that phones cannot reach it. With a bridge (a veth port
# gives it carrier), a dummy link, a tun device where /dev/net/tun allows it,
# and a veth pair, created in that order so that the virtual links come first
# in the system's list (the dummy and the tun device where the machine has
# them): the share passes over the virtual ones; the end of
# the pair that holds the default route wins; without a default route the
# system's order decides among the real ones; --bind IFNAME binds that
# interface's address. The chosen address alone is bound, and a client on
# the pair's other end gets the listing and a file. Ctrl-C then ends the
# share with the run's status. No traffic leaves the namespace.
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

# share NAME [OPTION...]: runs zarvin-extract --share on the recording, waits
# for the address; sets server_pid, url, address and port.
share() {
  local name=$1
  shift
  "$extract" --share "$@" -o "$work/out-$name" "$work/rec.ts" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  await_share_url "$work/$name.out"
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
  grep -q 'No network that phones can reach is up' "$work/lo-only.out" ||
    fail lo-only "no word that phones cannot reach 127.0.0.1"
  [ "$(curl_here "$url" | grep -c '<li><a href=')" = 2 ] || fail lo-only "the listing does not show both files"
  stop lo-only
fi
[ "$failures" = "$before" ] && echo "ok [lo-only]: $url"

# --- virtual links first, then a veth pair ---------------------------------------
ip link add br0 type bridge || { echo "FAIL: cannot create a bridge"; exit 1; }
ip link add vb0 type veth peer name vb1
ip link set vb0 master br0
ip addr add 10.88.0.1/24 dev br0
ip link set vb0 up
ip link set vb1 up
ip link set br0 up
virtual_links="br0"
if ip link add d0 type dummy 2>/dev/null; then
  ip addr add 10.99.0.1/24 dev d0
  ip link set d0 up
  virtual_links="$virtual_links d0"
else
  echo "note: no dummy links here (no dummy module)"
fi
if ip tuntap add dev t0 mode tun 2>/dev/null; then
  ip addr add 10.66.0.1/24 dev t0
  ip link set t0 up
  virtual_links="$virtual_links t0"
else
  echo "note: no tun device here (/dev/net/tun); the bridge and the dummy stand for the virtual links"
fi
ip link add v0 type veth peer name v1 || { echo "FAIL: cannot create a veth pair"; exit 1; }
ip addr add 10.77.0.1/24 dev v0
ip addr add 10.77.0.2/24 dev v1
ip link set v0 up
ip link set v1 up
for _ in $(seq 1 50); do
  ip link show br0 | grep -q 'LOWER_UP' && ip link show v0 | grep -q 'LOWER_UP' && break
  sleep 0.1
done
# The old rule (first non-loopback IPv4 address) would take the bridge.
first=$(ip -o -4 addr show | awk '$2 != "lo" { split($4, a, "/"); print a[1]; exit }')
[ "$first" = 10.88.0.1 ] || echo "note: the first listed address is $first, not the bridge's"

# check_served NAME CLIENT_ADDRESS: the phone on the other end gets the
# listing and a file, and the share answers on the chosen address alone.
check_served() {
  local name=$1 other=$2 page code elsewhere
  page=$(curl_here --interface "$other" "$url")
  for file in clip.mp4 readme.txt; do
    grep -qF ">$file</a><small>" <<<"$page" || fail "$name" "the listing does not show $file"
  done
  curl_here --interface "$other" -o "$work/got-clip-$name" "http://$address:$port/clip.mp4?t=$token"
  cmp -s "$work/got-clip-$name" "$work/files/clip.mp4" || fail "$name" "clip.mp4 came back different"
  for elsewhere in "$other" 127.0.0.1 10.88.0.1 10.99.0.1; do
    code=$(curl_here -o /dev/null -w '%{http_code}' "http://$elsewhere:$port/?t=$token")
    [ "$code" = 000 ] || fail "$name" "the share also answers on $elsewhere (HTTP $code)"
  done
  grep -qE "download finished: clip\.mp4 \(68\.4 KB\) to $other\$" "$work/$name.out" ||
    fail "$name" "no finished line for clip.mp4 to $other"
}

# Which end of the pair the system lists first (interface index order).
first_veth=$(ip -o -4 addr show | awk '$2 == "v0" || $2 == "v1" { print $2; exit }')
case $first_veth in
  v0) first_addr=10.77.0.1 later=v1 later_addr=10.77.0.2 ;;
  v1) first_addr=10.77.0.2 later=v0 later_addr=10.77.0.1 ;;
  *) echo "FAIL: the pair's addresses are not listed"; exit 1 ;;
esac

# The default route goes through the end listed later: it wins all the same.
ip route add default via "$first_addr" dev "$later"
before=$failures
if share default-route; then
  [ "$address" = "$later_addr" ] || fail default-route "address $address, expected $later's $later_addr (default route)"
  check_served default-route "$first_addr"
  stop default-route
fi
[ "$failures" = "$before" ] && echo "ok [default-route]: $url on $later; passed over $virtual_links and $first_veth"

# Without a default route the system's order decides among the real links.
ip route del default
before=$failures
if share order; then
  [ "$address" = "$first_addr" ] || fail order "address $address, expected $first_veth's $first_addr (first real link)"
  check_served order "$later_addr"
  stop order
fi
[ "$failures" = "$before" ] && echo "ok [order]: $url on $first_veth"

# --bind with an interface name binds that interface's address.
before=$failures
if share bind-ifname --bind v1; then
  [ "$address" = 10.77.0.2 ] || fail bind-ifname "--bind v1 gave $address, expected 10.77.0.2"
  check_served bind-ifname 10.77.0.1
  stop bind-ifname
fi
[ "$failures" = "$before" ] && echo "ok [bind-ifname]: $url"

finish "the share chose its address as expected"
