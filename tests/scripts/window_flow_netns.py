#!/usr/bin/env python3
"""The user's whole flow through the application window, driven with
WebKitWebDriver (window_flow_netns.sh sets up the network namespace, the
display and a private HOME first).

Session 1: a recording split in two is added with the file picker, a folder
chosen, the run started; progress and the file list are watched while it
runs; the outcome, its diagnostics and the report through the opener are
checked; then sharing: the address on the veth pair, its QR code read back by
zbarimg, the listing fetched with curl, and Stop back to the extractor.
Session 2: a big recording cancelled mid-run, then the same recording
removed and started again, which fails.

Uses the WebDriver client of window_e2e.py. Exits 1 when any check fails.
"""
import base64
import html
import json
import os
import re
import signal
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_e2e import Checks, Session, read_lines, start_again, wait_until, window_args  # noqa: E402

REPORT = "zarvin-extraction-report.json"
URL_PATTERN = r"^http://10\.77\.0\.[12]:808[0-4]/\?t=[0-9a-f]{32}$"

# Notes what the results card shows at every change while a run is going:
# the percent text, the number of file rows and whether the card still runs.
WATCH_RUN = """
window.__flow = [];
const note = () => {
  const card = document.getElementById('resultsCard');
  window.__flow.push({pct: document.getElementById('progressPercent').textContent,
                      rows: document.getElementById('fileList').children.length,
                      running: !card.hidden && card.classList.contains('is-running')});
};
const watcher = new MutationObserver(note);
for (const id of ['progressPercent', 'fileList', 'resultsCard'])
  watcher.observe(document.getElementById(id), {childList: true, subtree: true, characterData: true,
                                                attributes: true});
window.__flowWatcher = watcher;
"""

# Presses Cancel at the first file row or the first percent above zero.
CANCEL_MID_RUN = """
window.__cancelledAt = null;
const cancelWatch = new MutationObserver(() => {
  const card = document.getElementById('resultsCard');
  const rows = document.getElementById('fileList').children.length;
  const pct = parseFloat(document.getElementById('progressPercent').textContent) || 0;
  if (window.__cancelledAt === null && card.classList.contains('is-running') && !card.hidden &&
      (rows > 0 || pct > 0)) {
    window.__cancelledAt = {rows, pct};
    document.getElementById('startBtn').click();
    cancelWatch.disconnect();
  }
});
for (const id of ['progressPercent', 'fileList'])
  cancelWatch.observe(document.getElementById(id), {childList: true, subtree: true, characterData: true});
"""

RUN_ENDED = ("['is-complete', 'is-error'].some(c => document.getElementById('resultsCard').classList.contains(c))"
             " && document.getElementById('startBtn').textContent === 'Start extraction'")


def card_state(s):
    state = s.js("""
        const card = document.getElementById('resultsCard');
        const cells = {};
        for (const cell of document.querySelectorAll('#diagnosticsGrid .diag-cell'))
          cells[cell.dataset.key] = cell.querySelector('.diag-value').textContent;
        return {title: document.getElementById('resultsTitle').textContent,
                caption: document.getElementById('resultsCaption').textContent,
                look: ['is-running', 'is-complete', 'is-error'].filter(c => card.classList.contains(c)),
                diagnosticsShown: !document.getElementById('diagnosticsSection').hidden,
                cells,
                shareShown: !document.getElementById('wifiShareAction').hidden &&
                            !document.getElementById('shareWifiBtn').hidden};""")
    # The page's whole list: only the rows in sight exist as elements.
    state["rows"] = s.page_js("return m['state.js'].state.files.map((f) => f.name);").get("ok") or []
    return state


def start_session(app, env, artifacts, name):
    s = Session(app, env, os.path.join(artifacts, f"driver-{name}.log"))
    s.wait_js("document.getElementById('appVersionBadge').textContent.startsWith('v')")
    # English texts, so the titles below read as the user sees them in English.
    s.js("const l = document.getElementById('langSelect'); l.value = 'en';"
         "l.dispatchEvent(new Event('change'));")
    return s


def pick_both(s, checks, what):
    s.click("chooseFileBtn")
    s.click("chooseDirBtn")
    checks.expect(f"{what}: the pickers fill steps 1 and 2",
                  s.wait_js("!document.getElementById('sourcePathBox').classList.contains('empty') && "
                            "!document.getElementById('outputPathBox').classList.contains('empty')"))


def shot(s, artifacts, name):
    s.js("window.scrollTo(0, 0); const c = document.getElementById('resultsCard');"
         "if (!c.hidden) c.scrollIntoView({block: 'start'});")
    wait_until(lambda: False, 0.4)
    s.screenshot(os.path.join(artifacts, name))


def curl(url):
    return subprocess.run(["curl", "-s", "--noproxy", "*", "--max-time", "20", "-w", "\n%{http_code}", url],
                          capture_output=True, text=True)


def files_on_disk(out):
    return sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs
                  if f != REPORT)


def main():
    opts = window_args().parse_args()
    work, artifacts = opts.work, opts.artifacts
    os.makedirs(artifacts, exist_ok=True)
    checks = Checks()

    rec = os.path.join(work, "rec")
    big_dir = os.path.join(work, "big")
    out1 = os.path.join(work, "out one")
    out2 = os.path.join(work, "out two")
    for d in (rec, big_dir, out1, out2):
        os.makedirs(d)
    # Large enough to outlast a few 250 ms progress intervals.
    subprocess.run([opts.tsgen, "--random-files", "24", "--min-size", "3M", "--max-size", "7M",
                    "--split", "2", "--seed", "5", "-o", os.path.join(rec, "flow.ts")],
                   check=True, stdout=subprocess.DEVNULL)
    recordings = sorted(os.path.join(rec, n) for n in os.listdir(rec) if n.endswith(".ts"))
    checks.equal("the recording is split in two", len(recordings), 2)
    # The run to be cancelled reads its recording through a pipe at 20 MB/s,
    # so that Cancel always lands mid-run, however fast the machine.
    big_source = os.path.join(work, "big-source.ts")
    subprocess.run([opts.tsgen, "--random-files", "40", "--min-size", "2M", "--max-size", "4M",
                    "--seed", "9", "-o", big_source], check=True, stdout=subprocess.DEVNULL)
    big = os.path.join(big_dir, "big.ts")
    os.mkfifo(big)
    # The feeder loops while this test lives: it must not outlive it whatever
    # fails on the way, or however the test is ended (an orphan keeps CTest's
    # output open and CTest waits for it).
    feeder = subprocess.Popen(["sh", "-c", 'while kill -0 "$2" 2>/dev/null; do pv -q -L 20m "$1" > "$0"; done',
                               big, big_source, str(os.getpid())],
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        opened = os.path.join(work, "opened.txt")
        opener = os.path.join(work, "opener.sh")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\t%s\\n' \"$#\" \"$1\" >> '{opened}'\n")
        os.chmod(opener, 0o755)

        env = dict(os.environ)
        env["ZARVIN_TEST_OPENER"] = opener
        env1 = dict(env, ZARVIN_TEST_PICK_FILES="\n".join(recordings), ZARVIN_TEST_PICK_FOLDER=out1)
        env2 = dict(env, ZARVIN_TEST_PICK_FILES=big, ZARVIN_TEST_PICK_FOLDER=out2)

        print("session 1: extract, open the report, share on the veth address, stop")
        s = start_session(opts.app, env1, artifacts, "1")
        try:
            flow_complete(s, checks, artifacts, out1, opened, work)
        except Exception as e:
            checks.expect("session 1 ran to the end", False, repr(e))
        finally:
            s.close()

        print("session 2: a cancelled run, then a failed one")
        s = start_session(opts.app, env2, artifacts, "2")
        try:
            flow_cancel_and_fail(s, checks, artifacts, big, out2)
        except Exception as e:
            checks.expect("session 2 ran to the end", False, repr(e))
        finally:
            s.close()
    finally:
        os.killpg(feeder.pid, signal.SIGKILL)
        feeder.wait()

    print(f"window flow: {checks.passed} checks passed, {len(checks.failed)} failed")
    if checks.failed:
        print("driver logs (with the page's console) and screenshots are in " + artifacts)
    return 1 if checks.failed else 0


def flow_complete(s, checks, artifacts, out, opened, work):
    shot(s, artifacts, "01-ready.png")
    pick_both(s, checks, "complete run")
    s.js(WATCH_RUN)
    s.click("startBtn")
    ended = s.wait_js(RUN_ENDED, timeout=180)
    checks.expect("the run ends", ended)
    seen = s.js("window.__flowWatcher.disconnect(); return window.__flow;")
    running = [n for n in seen if n["running"]]
    percents = [float(n["pct"].rstrip("%")) for n in running if n["pct"].endswith("%")]
    # The engine reports progress every 250 ms: a run over in less time than
    # a few of those (a fast machine) shows none on the way, which is right.
    # The window test's run fed slowly through a pipe checks it always.
    with open(os.path.join(out, "zarvin-extraction-report.json"), encoding="utf-8") as f:
        elapsed_ms = json.load(f)["elapsed_ms"]
    if elapsed_ms >= 750:
        checks.expect("progress moves between 0% and 100% while running",
                      any(0 < p < 100 for p in percents), sorted(set(n["pct"] for n in running))[:20])
    else:
        print(f"  --    progress on the way not looked for: the run took {elapsed_ms} ms")
    checks.expect("the file list fills while running", any(n["rows"] > 0 for n in running),
                  [n["rows"] for n in running][-5:])
    rows = [n["rows"] for n in running]
    checks.expect("the file list only grows while running", rows == sorted(rows), rows[:40])

    state = card_state(s)
    on_disk = files_on_disk(out)
    checks.equal("outcome title and look", (state["title"], state["look"]),
                 ("Extraction complete", ["is-complete"]))
    checks.expect("files were extracted", len(on_disk) == 24, on_disk)
    checks.equal("the file list names the output folder's files", sorted(state["rows"]), on_disk)
    checks.expect("the diagnostics grid is shown", state["diagnosticsShown"])
    checks.equal("diagnostics: files and end state",
                 (state["cells"].get("diagFiles"), state["cells"].get("diagFilesTruncated"),
                  state["cells"].get("diagEndState")),
                 (str(len(on_disk)), "0", "Complete — all files finished normally"))
    checks.expect("Share over Wi-Fi is offered", state["shareShown"])
    shot(s, artifacts, "02-complete.png")

    report = os.path.join(out, REPORT)
    checks.expect("the report is written", os.path.isfile(report))
    s.click("openReportBtn")
    checks.expect("Open report file hands the report path to the opener",
                  wait_until(lambda: f"1\t{report}" in read_lines(opened), 10), read_lines(opened))

    s.click("shareWifiBtn")
    shared = s.wait_js("document.getElementById('wifiScreen').classList.contains('active') && "
                       "(document.getElementById('qrImage').src || '').startsWith('data:image/png;base64,') && "
                       "document.getElementById('wifiUrl').textContent.trim() !== ''", timeout=30)
    url = s.js("return document.getElementById('wifiUrl').textContent.trim();")
    checks.expect("the Wi-Fi screen shows an address on the pair, port 8080-8084",
                  shared and re.match(URL_PATTERN, url), url)
    qr_src = s.js("return document.getElementById('qrImage').src;")
    shot(s, artifacts, "03-sharing.png")
    qr_png = os.path.join(artifacts, "03-qr.png")
    with open(qr_png, "wb") as f:
        f.write(base64.b64decode(qr_src.split(",", 1)[1]))
    scanned = subprocess.run(["zbarimg", "--raw", "-q", qr_png], capture_output=True, text=True)
    checks.equal("the QR code reads back as the shown address", scanned.stdout.strip(), url)

    listing = curl(url)
    body, _, status = listing.stdout.rpartition("\n")
    checks.equal("the listing answers 200 over the pair", status, "200")
    missing = [n for n in on_disk if n not in body and html.escape(n) not in body]
    checks.expect("the listing names every extracted file", on_disk and not missing, missing[:5])

    # Both ends of the pair are candidates: the screen offers the other one.
    choice = s.js("const row = document.getElementById('wifiAddressRow');"
                  "const sel = document.getElementById('wifiAddressSelect');"
                  "return {shown: !row.hidden, options: Array.from(sel.options).map(o => o.value),"
                  "        selected: sel.value};")
    host = re.match(r"^http://([0-9.]+):", url).group(1) if re.match(URL_PATTERN, url) else ""
    checks.equal("the address choice offers both ends of the pair, the shown one selected",
                 (choice["shown"], sorted(choice["options"]), choice["selected"]),
                 (True, ["10.77.0.1", "10.77.0.2"], host))
    other = "10.77.0.2" if host == "10.77.0.1" else "10.77.0.1"
    s.js("const sel = document.getElementById('wifiAddressSelect'); sel.value = arguments[0];"
         "sel.dispatchEvent(new Event('change'));", other)
    moved = s.wait_js(f"document.getElementById('wifiUrl').textContent.includes('//{other}:') && "
                      "(document.getElementById('qrImage').src || '').startsWith('data:image/png;base64,')",
                      timeout=30)
    url = s.js("return document.getElementById('wifiUrl').textContent.trim();")
    checks.expect("picking the other address restarts the share there", moved and f"//{other}:" in url, url)
    checks.equal("the picked address is remembered",
                 s.js("return localStorage.getItem('zarvin-share-address');"), other)
    qr_png = os.path.join(artifacts, "03-qr-other.png")
    with open(qr_png, "wb") as f:
        f.write(base64.b64decode(s.js("return document.getElementById('qrImage').src;").split(",", 1)[1]))
    scanned = subprocess.run(["zbarimg", "--raw", "-q", qr_png], capture_output=True, text=True)
    checks.equal("the QR code carries the picked address", scanned.stdout.strip(), url)

    # A file and the whole archive fetched: the screen counts them.
    token = url.rsplit("t=", 1)[1]
    base = url.split("/?t=", 1)[0]
    first = on_disk[0]
    got = subprocess.run(["curl", "-s", "--noproxy", "*", "--max-time", "60", "-o", os.devnull, "-w", "%{http_code}",
                          f"{base}/{urllib.parse.quote(first, safe='')}?t={token}"], capture_output=True, text=True)
    checks.equal("a file downloads over the picked address", got.stdout, "200")
    zip_path = os.path.join(work, "all.zip")
    got = subprocess.run(["curl", "-s", "--noproxy", "*", "--max-time", "120", "-o", zip_path, "-w", "%{http_code}",
                          f"{base}/%3Aall.zip?t={token}"], capture_output=True, text=True)
    checks.equal("download all answers 200", got.stdout, "200")
    tested = subprocess.run(["unzip", "-tq", zip_path], capture_output=True, text=True)
    checks.expect("the archive passes unzip -t", tested.returncode == 0, tested.stdout[-200:])
    fetched = ("const m = {}; for (const r of document.querySelectorAll('#wifiFetches .file-entry'))"
               " m[r.querySelector('.file-name').textContent] = r.querySelector('.file-size').textContent;"
               " return m[arguments[0]];")
    counts = wait_until(lambda: s.js(fetched, first) == "× 2", 10, 0.2)
    checks.expect("the screen counts the file fetched twice (alone and in the archive)", bool(counts),
                  s.js("return document.getElementById('wifiFetches').textContent.slice(0, 200);"))
    shot(s, artifacts, "03-sharing-other-address.png")

    s.click("stopWifiBtn")
    back = s.wait_js("document.getElementById('extractorScreen').classList.contains('active') && "
                     "!document.getElementById('wifiScreen').classList.contains('active')", timeout=20)
    checks.expect("Stop sharing returns to the extractor screen", back)
    checks.equal("the share is stopped", s.invoke("get_wifi_share_state").get("ok", {}).get("running"), False)
    after = curl(url)
    checks.expect("the address no longer answers", after.stdout.rpartition("\n")[2] == "000",
                  after.stdout[-40:])
    shot(s, artifacts, "04-stopped.png")


def flow_cancel_and_fail(s, checks, artifacts, big, out):
    pick_both(s, checks, "cancelled run")
    s.js(CANCEL_MID_RUN)
    s.click("startBtn")
    ended = s.wait_js(RUN_ENDED, timeout=180)
    checks.expect("the cancelled run ends", ended)
    cancelled_at = s.js("return window.__cancelledAt;")
    checks.expect("Cancel was pressed mid-run", cancelled_at is not None)
    state = card_state(s)
    checks.equal("cancelled: title and look", (state["title"], state["look"]), ("Extraction stopped", ["is-error"]))
    checks.equal("cancelled: end state in the diagnostics", state["cells"].get("diagEndState"), "Stopped by user")
    checks.expect("cancelled: the run stopped before the end", len(state["rows"]) < 40, len(state["rows"]))
    shot(s, artifacts, "05-cancelled.png")

    # The recording disappears between picking and starting.
    os.remove(big)
    start_again(s)
    ended = s.wait_js(RUN_ENDED + " && document.getElementById('resultsTitle').textContent !== 'Extraction stopped'",
                      timeout=60)
    checks.expect("the failed run ends", ended)
    state = card_state(s)
    checks.equal("failed: title and look", (state["title"], state["look"]), ("Extraction failed", ["is-error"]))
    checks.expect("failed: the caption names the error and the recording",
                  state["caption"].startswith("Error: ") and "No such file or directory" in state["caption"]
                  and os.path.basename(big) in state["caption"], state["caption"])
    checks.expect("failed: the diagnostics are shown", state["diagnosticsShown"])
    checks.expect("failed: no share offered", not state["shareShown"])
    shot(s, artifacts, "06-failed.png")


if __name__ == "__main__":
    sys.exit(main())
