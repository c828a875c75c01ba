#!/usr/bin/env bash
# The listing page of a real share in headless Chromium at a phone's viewport
# (360 x 780 and 390 x 844): every file has its card (a name too long for the
# width cut in its middle, whole once tapped), without overlaps, with tap
# targets of 44 px and no serious axe-core finding, and each card's download
# button and each link of the plain list (script off) saves exactly the bytes
# on disk. The share is zarvin-extract --share on a loopback
# address of its own; screenshots go to BUILD_DIR/artifacts/share/.
# Run by CTest as: bash share_page_chromium.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=$(cd "${1:?usage: share_page_chromium.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?usage: share_page_chromium.sh BUILD_DIR SOURCE_DIR}" && pwd)
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
source "$(dirname "$0")/lib/script_test.sh"
require_built "$tsgen" "$extract"
[ -x /usr/bin/chromium ] || { echo "FAIL: /usr/bin/chromium is not installed"; exit 1; }
require_commands node

# The page driver: the repository's own, else a private install.
if [ ! -d "$source_dir/node_modules/playwright-core" ] || [ ! -d "$source_dir/node_modules/axe-core" ]; then
  (cd "$work" && npm install --no-save --no-audit --no-fund --loglevel=error playwright-core axe-core >/dev/null 2>&1) ||
    { echo "FAIL: playwright-core is not installed and could not be"; exit 1; }
  export NODE_PATH=$work/node_modules
fi

# Names that test the page: Persian with a space, HTML specials, a capital
# film extension, an empty file, a name too long for the width; the last one
# is cut short by the recording, so it is shown as incomplete.
mkdir -p "$work/files"
head -c 300000 /dev/urandom >"$work/files/Film & <Clip> \"one\".MP4"
: >"$work/files/empty.txt"
printf 'x' >"$work/files/it's a name with a very long title that will not fit on a phone screen at all.tar.gz"
head -c 5000 /dev/urandom >"$work/files/سند مهم.pdf"
# Too long for three lines at a phone's width: cut in its middle, its end kept.
printf 'y' >"$work/files/Zarvin weekly broadcast schedule for the whole month of December with all the programmes and their repeats_2.pdf"
# (No zero-width non-joiner: Chromium saves it as "_".)
printf 'z' >"$work/files/برنامه هفتگی پخش زروین مدیا برای تمام ماه آذر با همه برنامه ها، تکرارها و زیرنویس های کامل_3.pdf"
"$tsgen" -o "$work/rec.ts" --seed 11 --cut body:1000 "$work/files" >/dev/null 2>"$work/gen.err" ||
  { echo "FAIL: zarvin-tsgen failed: $(cat "$work/gen.err")"; exit 1; }

address="127.251.$((($$ >> 8) % 256)).$(($$ % 254 + 1))"
share_run "$address" -o "$work/out" "$work/rec.ts"
[ -n "$url" ] || { echo "FAIL: no share address: $(cat "$work/share.out" "$work/share.err")"; exit 1; }

# What the share serves: every file of the output folder but the report.
node -e '
  const fs = require("fs"), path = require("path");
  const dir = process.argv[1];
  const files = fs.readdirSync(dir).filter((n) => n !== "zarvin-extraction-report.json")
    .map((n) => ({ name: n, path: path.join(dir, n) }));
  fs.writeFileSync(process.argv[2], JSON.stringify(files));
' "$work/out" "$work/files.json"
[ "$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).length)' "$work/files.json")" = 6 ] ||
  { echo "FAIL: the run did not give six files: $(ls "$work/out")"; exit 1; }

node "$source_dir/tests/scripts/share_page_chromium.js" "$url" "$work/files.json" "$build/artifacts/share" |
  tee "$work/page.out"
[ "${PIPESTATUS[0]}" = 0 ] || failures=$((failures + 1))
# Two downloads a file: its card's button and its link in the plain list.
if ! grep -q '<small>ناقص</small>' <(curl -s --noproxy '*' --max-time 30 "$url"); then
  echo "FAIL: the cut file is not marked incomplete"
  failures=$((failures + 1))
fi
downloads=$(grep -c 'download finished' "$work/share.out")
if [ "$downloads" != 12 ]; then
  echo "FAIL: the share saw $downloads finished downloads, not 12 (two a file)"
  failures=$((failures + 1))
fi

kill -INT "$server_pid"
wait "$server_pid"
status=$?
server_pid=
if [ "$status" != 3 ]; then
  echo "FAIL: exit status $status after Ctrl-C, the run's (partial) is 3"
  failures=$((failures + 1))
fi

finish "the listing page works in Chromium at a phone's size"
