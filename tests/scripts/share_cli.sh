#!/usr/bin/env bash
# zarvin-extract --share over loopback: the printed address and its QR code,
# the listing and the files byte for byte, a line for each download that
# starts and ends (also one cut short by the stop), Ctrl-C or SIGTERM ending
# the share with the run's exit status, and the cases where nothing is shared.
# Every server binds its own 127.250.x.y address, so parallel tests never meet.
# Run by CTest as: bash share_cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=${1:?usage: share_cli.sh BUILD_DIR SOURCE_DIR}
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
source "$(dirname "$0")/lib/script_test.sh"
require_built "$tsgen" "$extract"
require_commands curl
address="127.250.$((($$ >> 8) % 256)).$(($$ % 254 + 1))"
curl_local() { curl -s --noproxy '*' --max-time 30 "$@"; }

# start_share NAME MARKER [zarvin-extract arguments...]: runs the share in
# the background and waits for its address and the text MARKER after it (or
# for its end). Sets server_pid and url.
start_share() {
  local name=$1 marker=$2
  shift 2
  "$extract" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  url=
  for _ in $(seq 1 600); do
    url=$(grep -oE 'http://[0-9.]+:[0-9]+/\?t=[0-9a-f]{32}' "$work/$name.out" "$work/$name.err" 2>/dev/null |
      head -n 1 | sed -E 's/^[^:]*:(http)/\1/')
    [ -n "$url" ] && grep -qF -- "$marker" "$work/$name.out" "$work/$name.err" && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_share NAME SIGNAL: sends the signal and sets `status` to the exit status.
stop_share() {
  kill "-$2" "$server_pid"
  status=
  for _ in $(seq 1 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "$1" "still running 10 s after SIG$2"
    kill -KILL "$server_pid"
  fi
  wait "$server_pid"
  status=$?
  server_pid=
}

# The printed QR code must scan as the address (zbarimg plays the phone).
check_qr() {
  local name=$1 text=$2
  command -v zbarimg >/dev/null || { echo "note [$name]: zbarimg missing, QR code not scanned"; return; }
  command -v python3 >/dev/null || { echo "note [$name]: python3 missing, QR code not scanned"; return; }
  python3 - "$text" "$work/$name.pgm" <<'EOF' || { fail "$name" "no QR code block in the output"; return; }
import sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
def drawing(line):
    return line != "" and not line.strip(" █▀▄")
first = next(i for i, l in enumerate(lines) if drawing(l) and l.strip())
while first > 0 and drawing(lines[first - 1]):
    first -= 1
last = first
while last + 1 < len(lines) and drawing(lines[last + 1]):
    last += 1
block = lines[first:last + 1]
width = max(len(l) for l in block)
rows = []
for l in block:
    l = l.ljust(width)
    rows.append([c in "█▀" for c in l])
    rows.append([c in "█▄" for c in l])
scale = 6
with open(sys.argv[2], "wb") as out:
    out.write(b"P5\n%d %d\n255\n" % (width * scale, len(rows) * scale))
    for r in rows:
        out.write(bytes(0 if d else 255 for d in r for _ in range(scale)) * scale)
EOF
  local read
  read=$(zbarimg --quiet --raw "$work/$name.pgm" 2>/dev/null)
  [ "$read" = "$url" ] || fail "$name" "the QR code reads '$read', not '$url'"
}

# --- a complete run: page, files, download lines, Ctrl-C ---------------------
mkdir -p "$work/files"
head -c 12345 /dev/urandom >"$work/files/notes.txt"
head -c 3000000 /dev/urandom >"$work/files/film one.mp4"
# Larger than what the loopback socket buffers hold, so a slow download is
# still running when the share stops.
head -c 40000000 /dev/urandom >"$work/files/big.bin"
"$tsgen" -o "$work/full.ts" --seed 3 "$work/files" >/dev/null 2>"$work/full.gen" ||
  fail full "zarvin-tsgen failed: $(cat "$work/full.gen")"
if ! start_share full Ctrl-C --share --bind "$address" -o "$work/out-full" "$work/full.ts"; then
  fail full "no share address printed: $(cat "$work/full.out" "$work/full.err")"
else
  [[ $url =~ ^http://$address:(808[0-4])/\?t=[0-9a-f]{32}$ ]] || fail full "address $url is not on $address:8080-8084"
  grep -qx "  $url" "$work/full.out" || fail full "the address is not on a line of its own"
  grep -q $'\033' "$work/full.out" && fail full "colour codes written to a file"
  check_qr full "$work/full.out"
  base=${url%%/\?t=*}
  token=${url##*t=}

  page=$(curl_local "$url")
  for name in notes.txt "film one.mp4" big.bin; do
    grep -qF ">$name</a><small>" <<<"$page" || fail full "the listing does not show $name"
  done
  grep -qF 'href="/film%20one.mp4?t='"$token"'"' <<<"$page" || fail full "the listing has no link to film one.mp4"
  curl_local -o "$work/got-notes" "$base/notes.txt?t=$token"
  cmp -s "$work/got-notes" "$work/files/notes.txt" || fail full "notes.txt came back different"
  curl_local -o "$work/got-film" "$base/film%20one.mp4?t=$token"
  cmp -s "$work/got-film" "$work/files/film one.mp4" || fail full "film one.mp4 came back different"
  [ "$(curl_local -r 100-109 "$base/notes.txt?t=$token" | od -An -tx1)" = "$(tail -c +101 "$work/files/notes.txt" | head -c 10 | od -An -tx1)" ] ||
    fail full "a byte range came back different"
  [ "$(curl_local -o /dev/null -w '%{http_code}' "$base/notes.txt?t=0000")" = 403 ] || fail full "a wrong token was not refused"

  # A download still running when Ctrl-C comes is cut, and says so.
  curl_local --limit-rate 200K -o /dev/null "$base/big.bin?t=$token" &
  slow=$!
  for _ in $(seq 1 100); do
    grep -q 'download started: big.bin' "$work/full.out" && break
    sleep 0.1
  done
  sleep 0.5
  stop_share full INT
  # It still holds what the socket buffers took before the cut; no need to read that.
  kill "$slow" 2>/dev/null
  wait "$slow" 2>/dev/null
  [ "$status" = 0 ] || fail full "exit status $status after Ctrl-C, the run's is 0"

  expect_line() {
    grep -qE "^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] $1 to 127\.0\.0\.1\$" "$work/full.out" ||
      fail full "no line matching '$1'"
  }
  expect_line 'download started: notes\.txt \(12\.1 KB\)'
  expect_line 'download finished: notes\.txt \(12\.1 KB\)'
  expect_line 'download finished: film one\.mp4 \(2\.9 MB\)'
  expect_line 'download started: notes\.txt \(bytes 100-109 of 12\.1 KB\)'
  expect_line 'download finished: notes\.txt \(bytes 100-109 of 12\.1 KB\)'
  expect_line 'download started: big\.bin \(38\.1 MB\)'
  expect_line 'download cut short: big\.bin, [0-9.]+ [KM]B of 38\.1 MB sent'
  [ "$(grep -c 'download started' "$work/full.out")" = 4 ] || fail full "not one started line per download"
  [ "$(grep -c 'download \(finished\|cut short\)' "$work/full.out")" = 4 ] || fail full "not one end line per download"
  tail -n 2 "$work/full.out" | grep -qx 'Sharing stopped.' || fail full "no stop line at the end"
  curl_local -o /dev/null "$url" && fail full "the share still answers after Ctrl-C"
  [ -s "$work/full.err" ] && fail full "unexpected errors: $(cat "$work/full.err")"
  [ "$failures" = 0 ] && echo "ok [full]: $url served, cut and stopped"
fi

# --- a partial run ends a SIGTERM-stopped share with its own status (3) ------
before=$failures
"$tsgen" -o "$work/cut.ts" --seed 4 --random-files 3 --cut body:100 >/dev/null 2>"$work/cut.gen" ||
  fail cut "zarvin-tsgen failed: $(cat "$work/cut.gen")"
if start_share cut "$address" --share -q --bind "$address" -o "$work/out-cut" "$work/cut.ts"; then
  [ "$(curl_local -o /dev/null -w '%{http_code}' "$url")" = 200 ] || fail cut "the listing did not answer"
  stop_share cut TERM
  [ "$status" = 3 ] || fail cut "exit status $status after SIGTERM, the run's is 3"
  [ "$(cat "$work/cut.out")" = "Sharing the extracted files at
  $url" ] || fail cut "-q printed more than the address: $(cat "$work/cut.out")"
else
  fail cut "no share address printed: $(cat "$work/cut.out" "$work/cut.err")"
fi
[ "$failures" = "$before" ] && echo "ok [cut]: partial run shared, status 3"

# --- --json keeps standard output for the events ------------------------------
before=$failures
if start_share json Ctrl-C --share --json --bind "$address" -o "$work/out-json" "$work/full.ts"; then
  grep -q 'Ctrl-C' "$work/json.err" || fail json "the share did not talk on standard error"
  grep -vq '^{' "$work/json.out" && fail json "standard output holds more than JSON lines"
  stop_share json INT
  [ "$status" = 0 ] || fail json "exit status $status"
else
  fail json "no share address printed: $(cat "$work/json.out" "$work/json.err")"
fi
[ "$failures" = "$before" ] && echo "ok [json]: events on stdout, share on stderr"

# --- nothing to share ---------------------------------------------------------
# expect_refusal NAME STATUS MESSAGE [zarvin-extract arguments...]
expect_refusal() {
  local name=$1 want_status=$2 message=$3
  shift 3
  timeout 60 "$extract" "$@" >"$work/$name.out" 2>"$work/$name.err"
  local got=$?
  [ "$got" = "$want_status" ] || fail "$name" "exit status $got, expected $want_status"
  grep -qF -- "$message" "$work/$name.err" || fail "$name" "no '$message' in: $(cat "$work/$name.err")"
  grep -q 'http://' "$work/$name.out" && fail "$name" "an address was printed"
  [ "$got" = "$want_status" ] && echo "ok [$name]: $message"
}
# A recording whose only record ends inside its header: no file at all.
"$tsgen" -o "$work/empty.ts" --seed 5 --random-files 1 --cut header:8 >/dev/null 2>&1
expect_refusal empty 4 "zarvin-extract: not sharing: the run finalized no files" \
  --share --bind "$address" -o "$work/out-empty" "$work/empty.ts"
expect_refusal failed 1 "zarvin-extract: not sharing: the run finalized no files" \
  --share --bind "$address" -o "$work/out-failed" "$work/missing.ts"
expect_refusal bad-bind 2 'zarvin-extract: --bind needs an IPv4 address such as 192.168.1.20, or the name of an interface that has one such as wlan0, not "localhost"' \
  --share --bind localhost -o "$work/out-bad" "$work/full.ts"
# An address this machine does not have: binding fails before anything is sent.
expect_refusal foreign-bind 0 "zarvin-extract: cannot share: cannot listen on 192.0.2.1: Cannot assign requested address (os error 99)" \
  --share --bind 192.0.2.1 -o "$work/out-foreign" "$work/full.ts"

finish "all share runs behaved"
