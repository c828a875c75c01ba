#!/usr/bin/env bash
# Share server throughput, first byte and memory: zarvin-extract --share on a
# loopback address shares the files of a run (by default ten of 1 GiB, a
# 10 GiB share); one of them goes to several parallel curl downloads (each
# from its own loopback source address, since a share serves at most 3
# connections per peer), then the same number of parallel "download all"
# streams (the whole share as one stored .zip). Prints the aggregate MB/s of
# every repetition of each, the longest time to the first byte among the
# parallel downloads, the server's peak RSS while serving each (VmHWM, reset
# before each, so the extraction before it does not count), and the peak of
# the whole process. Before that, the time to the first byte of "download all"
# right after the share started (the checksum pass over the files is then
# still going), how long that pass took, and the time to the first byte
# once it is over.
#
# Usage: bash bench/share_bench.sh [--build DIR] [--size 1G] [--files 10] [--parallel 8] [--reps 3]
# The build tree defaults to build/release (bash scripts/test builds it). The
# generated recording is cached in ~/.cache/zarvin-bench. The files are read
# from the page cache in every repetition (one warm-up download of the file,
# and of the archive, first).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
size=1G
files=10
parallel=8
reps=3
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --size) size=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "share_bench: unknown option $1" >&2; exit 2 ;;
  esac
done
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
for tool in "$tsgen" "$extract"; do
  [ -x "$tool" ] || { echo "share_bench: $tool is not built" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || echo "share_bench: not root, the RSS peak cannot be reset and includes the extraction" >&2

cache=${XDG_CACHE_HOME:-$HOME/.cache}/zarvin-bench
mkdir -p "$cache"
recording=$cache/share-${files}x$size.ts
if [ ! -s "$recording" ]; then
  echo "generating a recording with $files files of $size (once, cached in $cache)..."
  "$tsgen" -o "$recording.tmp" --seed 9 --random-files "$files" --min-size "$size" --max-size "$size" \
    --data-share 1 --chunk 60000:65000 >/dev/null
  mv "$recording.tmp" "$recording"
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

address="127.252.$((($$ >> 8) % 256)).$(($$ % 254 + 1))"
"$extract" --share -q --bind "$address" -o "$work/out" "$recording" >"$work/share.out" 2>"$work/share.err" &
server_pid=$!
url=
for _ in $(seq 1 3000); do
  url=$(grep -oE 'http://[0-9.]+:[0-9]+/\?t=[0-9a-f]{32}' "$work/share.out" | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "share_bench: the share ended: $(cat "$work/share.err")" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "share_bench: no share address" >&2; exit 1; }
zip_url="${url%%/\?t=*}/%3Aall.zip?t=${url##*t=}"
# The first byte of "download all" at once, while the checksum pass is still
# going: the first entry's header waits for the first file's checksum only.
started=$(date +%s.%N)
first_fresh=$(curl -s --noproxy '*' --max-time 600 -r 0-65535 -o /dev/null -w '%{time_starttransfer}' "$zip_url")
# The last central records need the last files' checksums: they come when
# the pass is over.
curl -s --noproxy '*' --max-time 600 -r -512 -o /dev/null "$zip_url"
pass_done=$(date +%s.%N)
first_settled=$(curl -s --noproxy '*' --max-time 600 -r 0-65535 -o /dev/null -w '%{time_starttransfer}' "$zip_url")
echo "download all, first byte right after the share started: $(awk -v t="$first_fresh" 'BEGIN { printf "%.1f", t * 1000 }') ms"
echo "checksum pass over the share: over $(awk -v s="$started" -v e="$pass_done" 'BEGIN { printf "%.2f", e - s }') s after the share started"
echo "download all, first byte once the checksums are taken: $(awk -v t="$first_settled" 'BEGIN { printf "%.1f", t * 1000 }') ms"
file=$(cd "$work/out" && ls | grep -v '^zarvin-extraction-report.json$' | head -n 1)
bytes=$(stat -c %s "$work/out/$file")
file_url="${url%%/\?t=*}/$file?t=${url##*t=}"
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$server_pid/status"; }
run_hwm_kib=$(hwm)

fetch() { curl -s --noproxy '*' --max-time 900 --interface "$1" -o /dev/null -w '%{size_download} %{time_starttransfer}\n' "$2"; }
reset_hwm() { [ "$(id -u)" -eq 0 ] && echo 5 >"/proc/$server_pid/clear_refs"; }  # VmHWM := current RSS

# measure LABEL URL BYTES: reps of $parallel parallel downloads of URL, each
# expected to bring BYTES; prints each rep and the peak RSS while serving.
measure() {
  local label=$1 target=$2 expect=$3 rep start end i pids
  reset_hwm
  for rep in $(seq 1 "$reps"); do
    start=$(date +%s.%N)
    pids=()
    for i in $(seq 1 "$parallel"); do
      fetch "127.0.8.$((i + 1))" "$target" >"$work/got-$i" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    end=$(date +%s.%N)
    first=0
    for i in $(seq 1 "$parallel"); do
      read -r got ttfb <"$work/got-$i"
      [ "$got" = "$expect" ] || { echo "share_bench: $label download $i got $got bytes" >&2; exit 1; }
      first=$(awk -v a="$first" -v b="$ttfb" 'BEGIN { print (b > a ? b : a) }')
    done
    awk -v b="$expect" -v n="$parallel" -v s="$start" -v e="$end" -v r="$rep" -v l="$label" -v f="$first" \
      'BEGIN { t = e - s; printf "%s rep %d: %.2f s, aggregate %.0f MB/s (%.0f MiB/s), first byte within %.1f ms\n", l, r, t, b * n / t / 1e6, b * n / t / 1048576, f * 1000 }'
  done
  echo "$label: server peak RSS while serving $(awk -v k="$(hwm)" 'BEGIN { printf "%.1f", k / 1024 }') MiB (VmHWM)"
}

echo "file: $file, $bytes bytes; $parallel parallel downloads over loopback from $address"
fetch 127.0.8.1 "$file_url" >/dev/null  # warm the page cache
reset_hwm
idle_kib=$(awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status")
echo "server RSS idle: $((idle_kib / 1024)) MiB"
measure file "$file_url" "$bytes"

# "Download all": the share as one .zip; HEAD gives its length.
zip_bytes=$(curl -s --noproxy '*' --max-time 600 -I "$zip_url" | tr -d '\r' | awk -F': ' '/^Content-Length/ { print $2 }')
[ -n "$zip_bytes" ] || { echo "share_bench: no archive length" >&2; exit 1; }
echo "download all: $zip_bytes bytes a stream; $parallel parallel streams"
fetch 127.0.8.1 "$zip_url" >/dev/null  # every shared file into the page cache, as the single one above
measure "download all" "$zip_url" "$zip_bytes"

echo "process peak including the extraction: $(awk -v k="$run_hwm_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
echo "targets: aggregate >= 1000 MB/s, download all within 10 % of the single file's, its first byte within 100 ms, serving peak RSS <= 48 MiB"

# The phone page of a large share: its size and first paint.
bash "$root/bench/share_page_bench.sh" --build "$build"
