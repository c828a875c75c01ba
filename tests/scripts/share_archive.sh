#!/usr/bin/env bash
# "Download all" over loopback from zarvin-extract --share: the listing links
# the archive; HEAD announces the same length and entity tag as GET; the .zip
# holds every shared file with its exact bytes for every reader (Java's
# ZipInputStream reading standard input, Python's zipfile, unzip -t, bsdtar -x,
# 7z x), stored, UTF-8 flagged and without data descriptors, Persian names
# with spaces and an empty file included (folder paths are in the archive's
# own tests: a recording cannot carry them), and INCOMPLETE.txt
# names the file the recording cut short; an interrupted download resumed
# with curl -C -, or fetched from a random offset, gives the same archive, and
# If-Range with a stale tag gets the whole archive; the token rules hold;
# Ctrl-C during a slow archive download cuts it and the share still stops
# cleanly.
# Run by CTest as: bash share_archive.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=$(cd "${1:?usage: share_archive.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
tsgen=$build/tools/tsgen/zarvin-tsgen
extract=$build/src/main/cli/zarvin-extract
source "$(dirname "$0")/lib/script_test.sh"
require_built "$tsgen" "$extract"
require_commands curl unzip python3 java javac bsdtar 7z
curl_here() { curl -s --noproxy '*' --max-time 60 "$@"; }

# The recording cuts its last record short; which file that is shows on disk.
# The film outgrows the socket buffers, so that a slow download is still
# going when the share stops.
mkdir -p "$work/files"
head -c 24000000 /dev/urandom >"$work/files/فیلم کوتاه.mp4"
printf 'plain text\n' >"$work/files/a note.txt"
: >"$work/files/empty.bin"
head -c 5000 /dev/urandom >"$work/files/سند مهم.pdf"
head -c 3000 /dev/urandom >"$work/files/یادداشت ناقص.bin"  # last by name: the one cut short
"$tsgen" -o "$work/rec.ts" --seed 5 --cut body:1000 "$work/files" >/dev/null 2>"$work/gen.err" ||
  { echo "FAIL: zarvin-tsgen failed: $(cat "$work/gen.err")"; exit 1; }

address="127.249.$((($$ >> 8) % 256)).$(($$ % 254 + 1))"
share_run "$address" -o "$work/out" "$work/rec.ts"
[ -n "$url" ] || { echo "FAIL: no share address: $(cat "$work/share.out" "$work/share.err")"; exit 1; }
base=${url%%/\?t=*}
token=${url##*t=}
zip_url="$base/%3Aall.zip?t=$token"

# --- the listing links the archive ---------------------------------------------
page=$(curl_here "$url")
grep -qF "<a class=\"download-all\" href=\"/%3Aall.zip?t=$token\" download=\"zarvin-files.zip\">" <<<"$page" ||
  fail listing "no download-all link on the page"
grep -qF "<span id=\"allLabel\">دانلود همه (zip)</span></a>" <<<"$page" || fail listing "the link has no text"

# --- HEAD and GET ------------------------------------------------------------------
curl_here -I "$zip_url" | tr -d '\r' >"$work/head.txt"
head -n1 "$work/head.txt" | grep -qx 'HTTP/1.1 200 OK' || fail head "HEAD answered $(head -n1 "$work/head.txt")"
grep -qx 'Content-Type: application/zip' "$work/head.txt" || fail head "no zip content type"
grep -qx "Content-Disposition: attachment; filename\*=UTF-8''zarvin-files.zip" "$work/head.txt" ||
  fail head "no download name"
grep -qx 'Accept-Ranges: bytes' "$work/head.txt" || fail head "the archive offers no ranges"
announced=$(awk -F': ' '/^Content-Length/ { print $2 }' "$work/head.txt")
etag=$(awk -F': ' '/^ETag/ { print $2 }' "$work/head.txt")
[ -n "$etag" ] || fail head "no entity tag"

code=$(curl_here -D "$work/get-head.txt" -o "$work/all.zip" -w '%{http_code}' "$zip_url")
[ "$code" = 200 ] || fail get "GET answered $code"
got=$(stat -c %s "$work/all.zip")
[ "$got" = "$announced" ] || fail get "GET sent $got bytes, HEAD announced $announced"
# The unencoded route is the same resource.
[ "$(curl_here -o /dev/null -w '%{size_download}' "$base/:all.zip?t=$token")" = "$got" ] ||
  fail get "/:all.zip differs from /%3Aall.zip"

tr -d '\r' <"$work/get-head.txt" | grep -qxF "ETag: $etag" || fail get "GET and HEAD give other entity tags"

unzip -tq "$work/all.zip" >"$work/unzip.txt" 2>&1 || fail unzip "unzip -t: $(cat "$work/unzip.txt")"

python3 - "$work/all.zip" "$work/out" "$work/files" <<'PY' || failures=$((failures + 1))
import os, sys, zipfile
archive, out, originals = sys.argv[1], sys.argv[2], sys.argv[3]
shared = sorted(os.path.relpath(os.path.join(d, n), out) for d, _, ns in os.walk(out) for n in ns
                if n != "zarvin-extraction-report.json")
cut = [n for n in shared if os.path.getsize(os.path.join(out, n)) != os.path.getsize(os.path.join(originals, n))]
problems = []
with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
    names = [i.filename for i in infos]
    if names[0] != "INCOMPLETE.txt":
        problems.append("INCOMPLETE.txt is not first: %r" % names)
    if sorted(names[1:]) != shared:
        problems.append("entries %r, shared %r" % (names[1:], shared))
    for i in infos:
        if i.flag_bits & 0x8:
            problems.append("%s has a data descriptor" % i.filename)
        if i.compress_type != zipfile.ZIP_STORED:
            problems.append("%s is compressed (%d)" % (i.filename, i.compress_type))
        if not i.filename.isascii() and not i.flag_bits & 0x800:
            problems.append("%s has no UTF-8 flag" % i.filename)
    for name in shared:
        with open(os.path.join(out, name), "rb") as f:
            if z.read(name) != f.read():
                problems.append("%s differs from the shared file" % name)
    listed = [n for n in z.read("INCOMPLETE.txt").decode("utf-8").splitlines() if n in shared]
    if len(cut) != 1 or listed != cut:
        problems.append("INCOMPLETE.txt lists %r, cut short: %r" % (listed, cut))
for p in problems:
    print("FAIL [zipfile]: " + p)
sys.exit(1 if problems else 0)
PY

# --- every reader, byte for byte ----------------------------------------------------
# What each entry holds, as "name<TAB>size<TAB>crc32": the shared files on the
# disk, and the list as Python's zipfile read it (checked above).
python3 - "$work/all.zip" "$work/out" >"$work/expected.txt" <<'PY'
import os, sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        path = os.path.join(sys.argv[2], i.filename)
        data = open(path, "rb").read() if i.filename != "INCOMPLETE.txt" else z.read(i)
        print("%s\t%d\t%08x" % (i.filename, len(data), zlib.crc32(data)))
PY
javac -d "$work/classes" "$source_dir/tests/wifi_share/ZipStreamList.java" 2>"$work/javac.err" || fail java "javac: $(cat "$work/javac.err")"
# Android's reader takes the archive as a stream, never seeing the central
# directory. It stops reading before the end, so it reads a downloaded copy:
# through a pipe, the download would fail whenever the reader closed first.
curl_here "$zip_url" >"$work/streamed.zip" || fail java "the download for ZipInputStream failed"
java -cp "$work/classes" ZipStreamList <"$work/streamed.zip" >"$work/java.txt" 2>&1 ||
  fail java "ZipInputStream failed: $(tail -n 3 "$work/java.txt")"
cmp -s "$work/java.txt" "$work/expected.txt" || fail java "ZipInputStream read: $(diff "$work/java.txt" "$work/expected.txt" | head -n 5)"
export LC_ALL=C.UTF-8
unzip -q "$work/all.zip" -d "$work/by-unzip" || fail unzip "unzip could not extract"
mkdir -p "$work/by-bsdtar"
bsdtar -xf "$work/all.zip" -C "$work/by-bsdtar" || fail bsdtar "bsdtar could not extract"
7z x -bd -y -o"$work/by-7z" "$work/all.zip" >"$work/7z.txt" 2>&1 || fail 7z "7z x: $(tail -n 3 "$work/7z.txt")"
for reader in unzip bsdtar 7z; do
  for file in "$work/out"/* "$work/out"/*/*; do
    [ -f "$file" ] || continue
    name=${file#"$work/out/"}
    [ "$name" = zarvin-extraction-report.json ] && continue
    cmp -s "$file" "$work/by-$reader/$name" || fail "$reader" "$name differs or is missing"
  done
done

# --- resuming ------------------------------------------------------------------------
# A download broken off part way (the connection cut by killing curl),
# resumed where the file on the phone ends.
curl_here --limit-rate 3M -o "$work/resumed.zip" "$zip_url" &
broken_pid=$!
for _ in $(seq 1 100); do
  [ "$(stat -c %s "$work/resumed.zip" 2>/dev/null || echo 0)" -gt 100000 ] && break
  sleep 0.05
done
kill "$broken_pid" 2>/dev/null
wait "$broken_pid" 2>/dev/null
partial=$(stat -c %s "$work/resumed.zip")
[ "$partial" -lt "$announced" ] || fail resume "the first download was not broken off ($partial bytes)"
code=$(curl_here -C - -o "$work/resumed.zip" -w '%{http_code}' "$zip_url")
[ "$code" = 206 ] || fail resume "the resumed download answered $code"
cmp -s "$work/resumed.zip" "$work/all.zip" || fail resume "the resumed archive differs from the whole one (from byte $partial)"
# Ranges from random offsets, and one inside the central directory at the end.
for offset in $((RANDOM * 700 % announced)) $((RANDOM % 2000)) $((announced - 1 - RANDOM % 500)); do
  curl_here -r "$offset-" -o "$work/tail.zip" "$zip_url"
  tail -c +$((offset + 1)) "$work/all.zip" | cmp -s - "$work/tail.zip" || fail range "bytes from $offset differ"
done
last=$((announced / 3))
curl_here -r "1000-$last" -D "$work/range-head.txt" -o "$work/middle.zip" "$zip_url"
tr -d '\r' <"$work/range-head.txt" | grep -qx "Content-Range: bytes 1000-$last/$announced" ||
  fail range "no Content-Range for bytes 1000-$last"
head -c $((last + 1)) "$work/all.zip" | tail -c +1001 | cmp -s - "$work/middle.zip" || fail range "bytes 1000-$last differ"
# If-Range: the archive's own tag resumes, another one gets the whole archive.
code=$(curl_here -r 500- -H "If-Range: $etag" -o /dev/null -w '%{http_code} %{size_download}' "$zip_url")
[ "$code" = "206 $((announced - 500))" ] || fail if-range "the current tag answered $code"
code=$(curl_here -r 500- -H 'If-Range: "stale-0"' -o "$work/stale.zip" -w '%{http_code}' "$zip_url")
[ "$code" = 200 ] || fail if-range "a stale tag answered $code"
cmp -s "$work/stale.zip" "$work/all.zip" || fail if-range "a stale tag did not get the whole archive"

# --- token rules -------------------------------------------------------------------
for target in "/%3Aall.zip" "/%3Aall.zip?t=0123456789abcdef0123456789abcdef" "/%3Aall.zip?T=$token"; do
  code=$(curl_here -o /dev/null -w '%{http_code}' "$base$target")
  [ "$code" = 403 ] || fail token "$target answered $code"
done

grep -qE 'download finished: zarvin-files\.zip' "$work/share.out" || fail log "no finished line for the archive"

# --- Ctrl-C cuts a slow archive download -----------------------------------------
curl_here --limit-rate 2M -o "$work/slow.zip" "$zip_url" &
slow_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/slow.zip" ] && break
  sleep 0.05
done
kill -INT "$server_pid"
for _ in $(seq 1 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$server_pid"
status=$?
server_pid=
[ "$status" = 3 ] || fail stop "exit status $status after Ctrl-C, the run's (partial) is 3"
wait "$slow_pid"
curl_status=$?
[ "$curl_status" = 18 ] || fail stop "curl ended with $curl_status, expected 18 (a short body)"
short=$(stat -c %s "$work/slow.zip")
[ "$short" -lt "$announced" ] || fail stop "the stop did not cut the archive ($short of $announced bytes)"
grep -qE 'download cut short: zarvin-files\.zip' "$work/share.out" || fail stop "no cut-short line"
grep -qx 'Sharing stopped.' "$work/share.out" || fail stop "the share did not drain: $(tail -n 2 "$work/share.out")"

finish "the archive holds every shared file and follows the share's rules ($announced bytes)"
