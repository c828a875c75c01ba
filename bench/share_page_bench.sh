#!/usr/bin/env bash
# The phone page of a share of many files (5,000 by default, in 25 folders,
# Persian and Latin names), served by zarvin-share-page-server on a loopback
# address: the page's size in bytes (all of it, its data, and the plain list
# for browsers without script, and as sent gzipped), then its first paint, first contentful paint
# and first cards drawn in headless Chromium at 390 px with the CPU slowed
# 4x, and the redraw after a search keystroke and a kind chip. Run at the end
# of share_bench.sh, or alone.
# Usage: bash bench/share_page_bench.sh [--build DIR] [--files 5000] [--reps 3]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
count=5000
reps=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --files) count=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "share_page_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
server=$build/tests/zarvin-share-page-server
[ -x "$server" ] || { echo "share_page_bench: $server is not built" >&2; exit 1; }
[ -d "$root/node_modules/playwright-core" ] || { echo "share_page_bench: playwright-core is not installed (npm ci)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Empty files: the page reads no file, only the names and sizes.
kinds=(mp4 pdf jpg mp3 zip apk txt bin)
words=("برنامه هفتگی" "Weekly programme" "قسمت" "Episode" "مستند طبیعت" "News bulletin")
for i in $(seq 1 "$count"); do
  folder=$((i % 25))
  [ "$folder" = 0 ] && dir=$work/lib || dir="$work/lib/پوشه $folder"
  mkdir -p "$dir"
  : >"$dir/${words[$((i % 6))]} $i.${kinds[$((i % 8))]}"
done
address="127.253.$((($$ >> 8) % 256)).$(($$ % 254 + 1))"
"$server" --bind "$address" "$work/lib" >"$work/share.out" 2>"$work/share.err" &
server_pid=$!
url=
for _ in $(seq 1 600); do
  url=$(grep -oE 'http://[0-9.]+:[0-9]+/\?t=[0-9a-f]{32}' "$work/share.out" | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "share_page_bench: the share ended: $(cat "$work/share.err")" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "share_page_bench: no share address" >&2; exit 1; }

curl -s --noproxy '*' --max-time 60 -H 'Accept-Language: fa' -o "$work/page.html" "$url"
page_bytes=$(stat -c %s "$work/page.html")
data_bytes=$(sed -n 's/.*<script type="application\/json" id="data">\(.*\)<\/script>.*/\1/p' "$work/page.html" | wc -c)
plain_bytes=$(sed -n '/<noscript>/,/<\/noscript>/p' "$work/page.html" | wc -c)
sent_bytes=$(curl -s --noproxy '*' --max-time 60 -H 'Accept-Encoding: gzip' -o /dev/null -w '%{size_download}' "$url")
echo "phone page of $count files: $page_bytes bytes ($data_bytes of data, $plain_bytes of plain list), $sent_bytes bytes sent gzipped"
NODE_PATH=$root/node_modules node "$root/bench/share_page_first_paint.js" "$url" "$reps"
echo "target: first contentful paint and first cards within 1 s at 4x slowdown"
