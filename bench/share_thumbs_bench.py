#!/usr/bin/env python3
"""Thumbnails of a share: how long one takes, the server's memory while many
are asked for at once, and what making them costs a download.

zarvin-extract --share on a loopback address shares the files of a run: 50
photos (JPEG, 3000x2000 by default) and one big file. Prints:
  - the time to a thumbnail per photo, each asked for alone with none made
    yet (median, mean, slowest), and once they are kept (median);
  - the server's peak RSS (VmHWM, reset first; needs root) while 50 different
    thumbnails are asked for at once, from 50 loopback addresses, each asking
    again after a refusal or a 503 until it has its picture, with the time
    until all 50 came and how many times they had to ask again;
  - the big file's download rate (curl, its own address) alone and while
    thumbnails are made without a pause (the kept ones removed each round),
    the best of --reps runs each.

Usage: python3 bench/share_thumbs_bench.py [--build DIR] [--photos 50]
       [--width 3000] [--height 2000] [--big-mib 1024] [--reps 3]
The recording is made once and kept in ~/.cache/zarvin-bench.
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ap = argparse.ArgumentParser()
ap.add_argument("--build", default=os.path.join(root, "build/release"))
ap.add_argument("--photos", type=int, default=50)
ap.add_argument("--width", type=int, default=3000)
ap.add_argument("--height", type=int, default=2000)
ap.add_argument("--big-mib", type=int, default=1024)
ap.add_argument("--reps", type=int, default=3)
args = ap.parse_args()

tsgen = os.path.join(args.build, "tools/tsgen/zarvin-tsgen")
extract = os.path.join(args.build, "src/main/cli/zarvin-extract")
for tool in (tsgen, extract):
    if not os.access(tool, os.X_OK):
        sys.exit("share_thumbs_bench: %s is not built" % tool)
for command in ("vips", "curl"):
    if shutil.which(command) is None:
        sys.exit("share_thumbs_bench: %s is not installed" % command)

cache = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "zarvin-bench")
os.makedirs(cache, exist_ok=True)
recording = os.path.join(cache, "thumbs-%dx%dx%d-%dM.ts" % (args.photos, args.width, args.height, args.big_mib))
if not os.path.exists(recording):
    print("making the recording once (kept in %s)..." % cache, flush=True)
    files = tempfile.mkdtemp()
    noise = os.path.join(files, "noise.v")
    for i in range(args.photos):
        # Smooth noise: compresses like a photo rather than like static.
        subprocess.run(["vips", "gaussnoise", noise, str(args.width // 8), str(args.height // 8),
                        "--sigma", "40", "--mean", str(100 + i)], check=True)
        subprocess.run(["vips", "resize", noise, os.path.join(files, "photo-%02d.jpg[Q=85]" % i), "8"],
                       check=True)
    os.unlink(noise)
    with open(os.path.join(files, "big.bin"), "wb") as f:
        piece = os.urandom(1 << 20)
        for _ in range(args.big_mib):
            f.write(piece)
    subprocess.run([tsgen, "-o", recording + ".tmp", "--seed", "5", files], check=True,
                   stdout=subprocess.DEVNULL)
    os.rename(recording + ".tmp", recording)
    shutil.rmtree(files)

work = tempfile.mkdtemp()
out = os.path.join(work, "out")
log = open(os.path.join(work, "share.out"), "w+")
server = subprocess.Popen([extract, "--share", "--bind", "127.0.0.1", "-q", "-o", out, recording],
                          stdout=log, stderr=subprocess.STDOUT)
url = None
for _ in range(6000):
    log.seek(0)
    m = re.search(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})", log.read())
    if m:
        url = m
        break
    if server.poll() is not None:
        break
    time.sleep(0.1)
if url is None:
    log.seek(0)
    sys.exit("share_thumbs_bench: no share address: " + log.read())
port, token = int(url.group(1)), url.group(2)
photos = ["photo-%02d.jpg" % i for i in range(args.photos)]
thumbs = os.path.join(out, ".zarvin", "thumbs")


def ask(source, name, query):
    """Status and body of one GET, or (0, b"") when the connection was closed unanswered."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    except OSError:
        return 0, b""
    with s:
        s.sendall(("GET /%s?t=%s&%s HTTP/1.1\r\nHost: x\r\n\r\n" % (name, token, query)).encode())
        data = b""
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.1 (\d+)", head)
    return (int(m.group(1)) if m else 0), body


def vm(field):
    with open("/proc/%d/status" % server.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/%d/clear_refs" % server.pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def forget_thumbnails():
    shutil.rmtree(thumbs, ignore_errors=True)


try:
    # 1. One at a time, none kept.
    forget_thumbnails()
    made = []
    for name in photos:
        start = time.monotonic()
        status, body = ask("127.0.0.2", name, "thumb=1")
        made.append(time.monotonic() - start)
        if status != 200 or not body.startswith(b"\xff\xd8"):
            sys.exit("share_thumbs_bench: no thumbnail for %s (status %d)" % (name, status))
    kept = []
    for name in photos:
        start = time.monotonic()
        ask("127.0.0.2", name, "thumb=1")
        kept.append(time.monotonic() - start)
    print("thumbnail of a %dx%d JPEG, made: median %.1f ms, mean %.1f ms, slowest %.1f ms; kept: median %.2f ms"
          % (args.width, args.height, statistics.median(made) * 1e3, statistics.mean(made) * 1e3,
             max(made) * 1e3, statistics.median(kept) * 1e3))

    # 2. All at once.
    forget_thumbnails()
    peak_resettable = reset_peak()
    rss_before = vm("VmRSS")
    asks = [0] * len(photos)

    def one(i):
        while True:
            asks[i] += 1
            status, body = ask("127.0.0.%d" % (10 + i), photos[i], "thumb=1")
            if status == 200 and body.startswith(b"\xff\xd8"):
                return
            time.sleep(0.1)

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(photos))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    burst = time.monotonic() - start
    print("%d thumbnails asked for at once: all came in %.1f s, %d requests in all; server RSS %.1f MiB before, "
          "peak %.1f MiB%s"
          % (len(photos), burst, sum(asks), rss_before / 1024, vm("VmHWM") / 1024,
             "" if peak_resettable else " (peak not reset: not root, includes the extraction)"))

    # 3. A download alone and while thumbnails are made.
    def download():
        r = subprocess.run(["curl", "-s", "--noproxy", "*", "--interface", "127.0.0.3", "-o", "/dev/null",
                            "-w", "%{speed_download} %{size_download}",
                            "http://127.0.0.1:%d/big.bin?t=%s" % (port, token)],
                           capture_output=True, text=True, check=True)
        speed, size = r.stdout.split()
        if int(size) != args.big_mib << 20:
            sys.exit("share_thumbs_bench: the download was cut: %s bytes" % size)
        return float(speed) / 1e6

    download()  # warm the page cache
    alone = [download() for _ in range(args.reps)]
    busy = threading.Event()
    made_meanwhile = [0]

    def keep_making():
        while not busy.is_set():
            forget_thumbnails()
            for name in photos:
                if busy.is_set():
                    break
                if ask("127.0.0.4", name, "thumb=1")[0] == 200:
                    made_meanwhile[0] += 1

    maker = threading.Thread(target=keep_making)
    maker.start()
    time.sleep(0.5)
    during = [download() for _ in range(args.reps)]
    busy.set()
    maker.join()
    print("download of %d MiB: alone %s MB/s (best %.0f); while thumbnails are made %s MB/s (best %.0f), "
          "%d thumbnails made meanwhile; best during / best alone: %.1f %%"
          % (args.big_mib, " ".join("%.0f" % s for s in alone), max(alone),
             " ".join("%.0f" % s for s in during), max(during), made_meanwhile[0],
             100.0 * max(during) / max(alone)))
finally:
    server.send_signal(2)
    try:
        server.wait(30)
    except subprocess.TimeoutExpired:
        server.kill()
    shutil.rmtree(work, ignore_errors=True)
