#!/usr/bin/env bash
# The phone page as a library, in headless Chromium at 360 and 390 px in
# Persian and English: search (Persian and Latin, letter variants), sort,
# kinds, folders, what is new, a film that plays and seeks, a damaged picture
# that shows its kind's icon, text shown in the page, the language switch, the plain list with script off, axe-core,
# the access token and the page's policy. The share is a whole folder
# (zarvin-share-page-server on a loopback address of its own, three files
# marked as the last run's); screenshots go to
# BUILD_DIR/artifacts/share-library/.
# Run by CTest as: bash share_library_chromium.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=$(cd "${1:?usage: share_library_chromium.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?usage: share_library_chromium.sh BUILD_DIR SOURCE_DIR}" && pwd)
server=$build/tests/zarvin-share-page-server
source "$(dirname "$0")/lib/script_test.sh"
require_built "$server"
[ -x /usr/bin/chromium ] || { echo "FAIL: /usr/bin/chromium is not installed"; exit 1; }
require_commands node ffmpeg curl

if [ ! -d "$source_dir/node_modules/playwright-core" ] || [ ! -d "$source_dir/node_modules/axe-core" ]; then
  (cd "$work" && npm install --no-save --no-audit --no-fund --loglevel=error playwright-core axe-core >/dev/null 2>&1) ||
    { echo "FAIL: playwright-core is not installed and could not be"; exit 1; }
  export NODE_PATH=$work/node_modules
fi

# The folder: films, a sound, pictures (one damaged), documents, an archive,
# an app, a text, three folders, and 120 plain files whose sizes grow with
# their number while their dates fall.
lib=$work/lib
mkdir -p "$lib/فیلم‌ها" "$lib/docs/old" "$lib/batch"
ffmpeg -v error -f lavfi -i testsrc=duration=6:size=160x120:rate=10 -c:v libvpx -b:v 150k -g 10 \
  "$lib/قسمت 12.webm" || { echo "FAIL: ffmpeg could not make the film"; exit 1; }
cp "$lib/قسمت 12.webm" "$lib/فیلم‌ها/سریال كتاب_2.webm"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -c:a libopus "$lib/آهنگ.ogg" ||
  { echo "FAIL: ffmpeg could not make the sound"; exit 1; }
ffmpeg -v error -f lavfi -i testsrc=size=1200x900 -frames:v 1 -q:v 3 "$lib/عکس ساحل.jpg" ||
  { echo "FAIL: ffmpeg could not make the picture"; exit 1; }
# A picture no decoder reads: its thumbnail fails, whoever makes it.
printf 'damaged' >"$lib/broken.jpg"
head -c 4000 /dev/urandom >>"$lib/broken.jpg"
printf 'سلام دنیا\nsecond line\n' >"$lib/یادداشت.txt"
head -c 3000 /dev/urandom >"$lib/docs/Report.pdf"
head -c 100 /dev/urandom >"$lib/docs/old/Zarvin weekly broadcast schedule for the whole month of December 2026_2.pdf"
head -c 2000 /dev/urandom >"$lib/برنامه‌ي هفتگی.pdf"
head -c 1500 /dev/urandom >"$lib/رسالة.zip"
head -c 900 /dev/urandom >"$lib/app.apk"
for n in $(seq 1 120); do
  head -c $((n * 100)) /dev/zero >"$lib/batch/item $n.bin"
  touch -d "@$((1700000000 + (121 - n) * 3600))" "$lib/batch/item $n.bin"
done

address="127.252.$((($$ >> 8) % 256)).$(($$ % 254 + 1))"
"$server" --bind "$address" "$lib" --fresh "قسمت 12.webm" --fresh "batch/item 7.bin" \
  --fresh "یادداشت.txt" >"$work/share.out" 2>"$work/share.err" &
server_pid=$!
await_share_url "$work/share.out"
[ -n "$url" ] || { echo "FAIL: no share address: $(cat "$work/share.out" "$work/share.err")"; exit 1; }

# Behind the token, with the page's policy.
origin=${url%%/\?*}
for target in "/" "/?t=" "/?t=00000000000000000000000000000000" "/app.apk" "/app.apk?t=0"; do
  status=$(curl -s --noproxy '*' --max-time 30 -o /dev/null -w '%{http_code}' "$origin$target")
  [ "$status" = 403 ] || fail token "$target answered $status, not 403"
done
curl -s --noproxy '*' --max-time 30 -D "$work/head.txt" -o /dev/null "$url"
grep -qi "^Content-Security-Policy: default-src 'none'; script-src 'sha256-" "$work/head.txt" ||
  fail policy "the page comes without its policy: $(cat "$work/head.txt")"

node "$source_dir/tests/scripts/share_library_chromium.js" "$url" "$build/artifacts/share-library" ||
  failures=$((failures + 1))

kill -INT "$server_pid"
wait "$server_pid"
status=$?
server_pid=
[ "$status" = 0 ] || fail stop "the share ended with status $status"

finish "the phone page works as a library in Chromium"
