"""Idle and slow connections against a running share, inside the caller's
network namespace: eight attacker addresses hold connections without ever
finishing a request head (four send one byte of a head every 3 s, four send
nothing), each reconnecting at once when dropped. Meanwhile one download of a
big file runs slowly from its own address, and twenty plain downloads follow
one another from another address. Checks that at least 19 of the 20 get their
response head within 2 s and arrive byte-exact, that the slow download is not
cut, and that the server's resident memory stays flat.

Usage: share_idle_flood.py HOST PORT TOKEN SERVER_PID SMALL_FILE BIG_FILE
(the files' shared names are their base names)."""

import os
import socket
import sys
import threading
import time

host, port, token, server_pid, small_path, big_path = sys.argv[1:7]
port = int(port)
small = open(small_path, "rb").read()
big = open(big_path, "rb").read()
stop = threading.Event()
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def connect_from(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def dropped(s, wait):
    """Whether the server closed `s` within `wait` seconds."""
    s.settimeout(wait)
    try:
        return s.recv(4096) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def attacker(source, slow):
    head = b"GET /?t=" + token.encode() + b" HTTP/1.1\r\nHost: x\r\n"
    while not stop.is_set():
        try:
            s = connect_from(source)
        except OSError:
            time.sleep(0.01)
            continue
        with s:
            sent = 0
            while not stop.is_set():
                if dropped(s, 3.0):
                    break
                if slow:
                    try:
                        s.send(head[sent % len(head):sent % len(head) + 1])
                    except OSError:
                        break
                    sent += 1


def request(source, name):
    s = connect_from(source)
    s.sendall(("GET /%s?t=%s HTTP/1.1\r\nHost: x\r\n\r\n" % (name, token)).encode())
    return s


def read_head(s, wait):
    """The response head, waiting at most `wait` seconds for all of it."""
    s.settimeout(wait)
    data = b""
    deadline = time.monotonic() + wait
    while b"\r\n\r\n" not in data:
        s.settimeout(max(deadline - time.monotonic(), 0.001))
        piece = s.recv(4096)
        if not piece:
            break
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def read_body(s, rest, length, pace=None):
    body = bytearray(rest)
    s.settimeout(30)
    while len(body) < length:
        piece = s.recv(min(65536, length - len(body)))
        if not piece:
            break
        body += piece
        if pace:
            time.sleep(pace)
    return bytes(body)


def rss_kib():
    with open("/proc/%s/status" % server_pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


attackers = [threading.Thread(target=attacker, args=("127.0.0.%d" % (11 + i), i < 4), daemon=True)
             for i in range(8)]
for t in attackers:
    t.start()
# Longer than the head deadline, so the slots have been dropped and refilled.
time.sleep(6)
rss_start = rss_kib()

# The slow download: admitted like the others, then read at about 1 MiB/s
# through the whole flood.
slow_result = {}


def slow_download():
    try:
        s = request("127.0.0.40", os.path.basename(big_path))
        head, rest = read_head(s, 5)
        if b" 200 " not in head.split(b"\r\n")[0]:
            slow_result["error"] = "answered %r" % head[:40]
            return
        slow_result["body"] = read_body(s, rest, len(big), pace=0.06)
    except OSError as e:
        slow_result["error"] = str(e)


slow = threading.Thread(target=slow_download)
slow.start()

started = 0
exact = 0
rss_samples = []
for i in range(20):
    try:
        s = request("127.0.0.30", os.path.basename(small_path))
        head, rest = read_head(s, 2.0)
        if b" 200 " not in head.split(b"\r\n")[0]:
            print("download %d: no answer within 2 s (%r)" % (i + 1, head[:40]), flush=True)
            s.close()
            continue
        started += 1
        if read_body(s, rest, len(small)) == small:
            exact += 1
        else:
            print("download %d: body differs" % (i + 1), flush=True)
        s.close()
    except OSError as e:
        print("download %d: %s" % (i + 1, e), flush=True)
    rss_samples.append(rss_kib())
    time.sleep(1)

slow.join(60)
stop.set()
rss_end = rss_kib()
print("downloads started within 2 s: %d of 20, byte-exact: %d" % (started, exact))
print("server RSS: %d KiB after the flood's first 6 s, %d KiB at the end, at most %d KiB"
      % (rss_start, rss_end, max(rss_samples + [rss_end])))

if started < 19:
    fail("only %d of 20 downloads started within 2 s" % started)
if exact < started:
    fail("%d downloads were not byte-exact" % (started - exact))
if "error" in slow_result:
    fail("the slow download failed: " + slow_result["error"])
elif slow_result.get("body") != big:
    fail("the slow download was cut or differs: %d of %d bytes"
         % (len(slow_result.get("body", b"")), len(big)))
# Flat: no growth with the connections churned, beyond allocator noise.
if max(rss_samples + [rss_end]) > rss_start + 16 * 1024:
    fail("the server's RSS grew from %d KiB to %d KiB" % (rss_start, max(rss_samples + [rss_end])))
sys.exit(1 if failures else 0)
