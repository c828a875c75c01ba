#!/usr/bin/env bash
# Clean recordings from zarvin-tsgen must read as valid transport streams in
# every layout: ffprobe reports no error, lists the data PID as a data stream
# of the program, and finds one data packet per PES packet the generator sent.
# Run by CTest as: bash tsgen_ffprobe.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=${1:?usage: tsgen_ffprobe.sh BUILD_DIR SOURCE_DIR}
tsgen=$build/tools/tsgen/zarvin-tsgen
source "$(dirname "$0")/lib/script_test.sh"
require_built "$tsgen"
require_commands ffprobe

# check NAME LAYOUT PID [generator options...]
check() {
  local name=$1 layout=$2 pid=$3 before=$failures
  shift 3
  local rec=$work/$name.ts manifest=$work/$name.json
  if ! "$tsgen" -o "$rec" --manifest "$manifest" --layout "$layout" --data-pid "$pid" \
      --random-files 40 --min-size 1 --max-size 64K --seed "$layout" "$@" 2>"$work/$name.gen"; then
    fail "$name" "zarvin-tsgen failed: $(cat "$work/$name.gen")"
    return
  fi

  local hex_pid
  hex_pid=$(printf '0x%x' "$pid")
  if ! ffprobe -v error -show_streams -show_programs -of flat "$rec" >"$work/$name.probe" 2>"$work/$name.err"; then
    fail "$name" "ffprobe exited with an error: $(cat "$work/$name.err")"
    return
  fi
  [ -s "$work/$name.err" ] && fail "$name" "ffprobe reported: $(head -c 2000 "$work/$name.err")"

  local stream
  stream=$(grep -E "^streams\.stream\.[0-9]+\.id=\"$hex_pid\"$" "$work/$name.probe" | sed -E 's/^streams\.stream\.([0-9]+)\..*/\1/')
  if [ -z "$stream" ]; then
    fail "$name" "ffprobe does not list PID $hex_pid: $(grep '\.id=' "$work/$name.probe" | tr '\n' ' ')"
    return
  fi
  grep -qx "streams.stream.$stream.codec_type=\"data\"" "$work/$name.probe" ||
    fail "$name" "PID $hex_pid is not a data stream"
  grep -qE "^programs\.program\.0\.streams\.stream\.[0-9]+\.id=\"$hex_pid\"$" "$work/$name.probe" ||
    fail "$name" "the program does not list PID $hex_pid"

  # Read the whole recording, not just its head.
  if ! ffprobe -v error -show_entries packet=stream_index -of csv=p=0 "$rec" \
      >"$work/$name.packets" 2>"$work/$name.err"; then
    fail "$name" "ffprobe failed reading every packet: $(cat "$work/$name.err")"
    return
  fi
  [ -s "$work/$name.err" ] && fail "$name" "ffprobe reported while reading: $(head -c 2000 "$work/$name.err")"
  local seen sent
  seen=$(grep -cE "^$stream,?\$" "$work/$name.packets")
  sent=$(grep -oE '"pes": [0-9]+' "$manifest" | grep -oE '[0-9]+')
  [ "$seen" = "$sent" ] || fail "$name" "ffprobe found $seen data packets, the generator sent $sent PES packets"
  [ "$failures" -eq "$before" ] && echo "ok [$name]: PID $hex_pid, $seen data packets"
}

check layout188 188 6530
check layout192 192 6530
check layout204 204 6530
check pid258 188 258 --passes 2 --data-share 0.5
check big-chunks 188 6530 --chunk 20000:65000 --data-share 1

finish "all recordings read cleanly"
