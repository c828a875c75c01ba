#!/usr/bin/env python3
"""The run after a run, in the real window (window_rerun_netns.sh sets up the
network namespace, the display and a private HOME first).

Session 1: a run read through a pipe at 20 MB/s is cancelled mid-way; the
window then asks before the next run, and its default answer (Resume) runs
in update mode: no numbered copy, the cut file completed in place, the
folder's summary right.
Session 2: a default-mode run of a recording that lost a packet leaves a cut
file; Resume with the next day's recording completes it in place. Then the
share: a phone (headless Chromium, in Persian) has the page open while the
window switches what is shared; the address stays and the page goes on.
Session 3: numbered copies, chosen as such, after a run that left a cut file:
the folder's summary still counts the first cut file beside its cut copy.

Uses the WebDriver client of window_e2e.py. Exits 1 when any check fails.
"""
import filecmp
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_e2e import Checks, Session, wait_until, window_args  # noqa: E402
from window_flow_netns import CANCEL_MID_RUN, REPORT, card_state, pick_both, start_session  # noqa: E402
ENDED = ("!m['state.js'].state.extracting && m['state.js'].state.lastResult &&"
         " m['state.js'].state.lastResult.id !== args[0] && m['state.js'].state.lastOutcome")


def files_on_disk(out):
    """The output files, without the report and the folder's own memory."""
    return sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs
                  if f != REPORT and not os.path.relpath(os.path.join(d, f), out).startswith(".zarvin"))


def feed(fifo, source):
    """`source` into `fifo` at 20 MB/s, a whole pass for each reader."""
    return subprocess.Popen(["sh", "-c", 'while :; do pv -q -L 20m "$1" > "$0"; sleep 1; done', fifo, source],
                            stderr=subprocess.DEVNULL, start_new_session=True)


def last_run_id(s):
    return s.page_js("const r = m['state.js'].state.lastResult; return r ? r.id : null;").get("ok")


def wait_run_after(s, previous, timeout=180):
    return wait_until(lambda: s.page_js(f"return Boolean({ENDED});", previous).get("ok"), timeout, 0.2)


def shot(s, artifacts, name, element="resultsCard"):
    s.js("window.scrollTo(0, 0); const c = document.getElementById(arguments[0]);"
         "if (c && !c.hidden) c.scrollIntoView({block: 'start'});", element)
    time.sleep(0.4)
    s.screenshot(os.path.join(artifacts, name))


def report_cut(out):
    with open(os.path.join(out, REPORT), encoding="utf-8") as f:
        report = json.load(f)
    return sorted(row["name"] for row in report["files"] if row.get("truncated"))


def report_totals(out):
    with open(os.path.join(out, REPORT), encoding="utf-8") as f:
        report = json.load(f)
    return {k: v for k, v in report["totals"].items() if v}


def summary(s):
    return s.js("const el = document.getElementById('folderSummary'); return el.hidden ? '' : el.textContent;")


def notice(s):
    return s.js("""
        const n = document.getElementById('folderNotice');
        return {shown: !n.hidden,
                buttons: [...n.querySelectorAll('button')].filter(b => !b.hidden)
                           .map(b => [b.id, b.classList.contains('btn-primary')]),
                leftovers: document.getElementById('folderLeftovers').hidden ? ''
                           : document.getElementById('folderLeftovers').textContent,
                startDisabled: document.getElementById('startBtn').disabled,
                focus: document.activeElement ? document.activeElement.id : ''};""")


def check_question(s, checks, what, cut):
    """After a run without update mode: the question is up, Start waits, the
    keyboard is off Start, Resume is the default, the cut files are named."""
    checks.expect(f"{what}: the folder's question is shown", s.wait_js(
        "!document.getElementById('folderNotice').hidden", timeout=20))
    seen = notice(s)
    checks.equal(f"{what}: Resume first and the default, then numbered copies, then another folder",
                 seen["buttons"], [["updateFolderBtn", True], ["keepFolderBtn", False], ["otherFolderBtn", False]])
    checks.expect(f"{what}: Start waits for the answer", seen["startDisabled"])
    checks.expect(f"{what}: the keyboard is not on Start", seen["focus"] != "startBtn", seen["focus"])
    for name in cut:
        checks.expect(f"{what}: the question names the cut file {name}",
                      s.wait_js("document.getElementById('folderLeftovers').textContent.includes("
                                + json.dumps(name) + ")", timeout=10), seen["leftovers"])


def check_resumed(s, checks, what, out, reference, expected_count):
    on_disk = files_on_disk(out)
    broadcast = files_on_disk(reference)
    checks.equal(f"{what}: no numbered copy (nothing beside the broadcast names)",
                 [n for n in on_disk if n not in broadcast], [])
    checks.equal(f"{what}: the folder holds every file once", on_disk, broadcast)
    differing = [n for n in files_on_disk(reference)
                 if not filecmp.cmp(os.path.join(out, n), os.path.join(reference, n), shallow=False)]
    checks.equal(f"{what}: every file is byte for byte the broadcast one (the cut file completed in place)",
                 differing, [])
    checks.equal(f"{what}: the report names no cut file", report_cut(out), [])
    text = wait_until(lambda: summary(s) if summary(s).startswith(f"This folder holds {expected_count} files.")
                      else None, 15)
    checks.expect(f"{what}: the summary counts {expected_count} files and none incomplete",
                  text and "incomplete" not in text, summary(s))


def reference_of(opts, work, recording, name):
    ref = os.path.join(work, name)
    subprocess.run([os.path.join(os.path.dirname(opts.tsgen), "..", "..", "src", "main", "cli", "zarvin-extract"),
                    "-q", "-o", ref, recording], check=False, stdout=subprocess.DEVNULL)
    return ref


def main():
    opts = window_args().parse_args()
    work, artifacts = opts.work, opts.artifacts
    os.makedirs(artifacts, exist_ok=True)
    checks = Checks()

    # Session 1's recording comes through a pipe at 20 MB/s, so that Cancel
    # lands mid-run however fast the machine. Each reader gets it once from
    # its start: the pause after a pass lets the reader see the end before
    # the next pass opens the pipe.
    big_source = os.path.join(work, "big-source.ts")
    subprocess.run([opts.tsgen, "--random-files", "40", "--min-size", "2M", "--max-size", "4M",
                    "--seed", "9", "-o", big_source], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(work, "pipe"))
    big = os.path.join(work, "pipe", "big.ts")
    os.mkfifo(big)
    feeder = feed(big, big_source)
    # Sessions 2 and 3: a day's recording that lost one packet, and the next
    # day's, whole, under the same name.
    damaged = os.path.join(work, "day-damaged.ts")
    whole = os.path.join(work, "day-whole.ts")
    for path, faults in ((damaged, ["--drop", "@300"]), (whole, [])):
        subprocess.run([opts.tsgen, "--random-files", "8", "--min-size", "1M", "--max-size", "2M", "--seed", "4",
                        *faults, "-o", path], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(work, "usb"))
    day = os.path.join(work, "usb", "day.ts")
    ref_big = reference_of(opts, work, big_source, "ref-big")
    ref_day = reference_of(opts, work, whole, "ref-day")

    outs = [os.path.join(work, n) for n in ("out one", "out two", "out three")]
    for d in outs:
        os.makedirs(d)
    env = dict(os.environ, ZARVIN_TEST_OPENER="/bin/true")

    print("session 1: cancel mid-way, then Resume")
    s = start_session(opts.app, dict(env, ZARVIN_TEST_PICK_FILES=big, ZARVIN_TEST_PICK_FOLDER=outs[0]), artifacts, "1")
    try:
        flow_cancel_resume(s, checks, artifacts, outs[0], ref_big)
    except Exception as e:
        checks.expect("session 1 ran to the end", False, repr(e))
    finally:
        s.close()
        os.killpg(feeder.pid, signal.SIGKILL)
        feeder.wait()

    print("session 2: a run that left a cut file, Resume with the next day's recording, then share")
    os.symlink(damaged, day)
    s = start_session(opts.app, dict(env, ZARVIN_TEST_PICK_FILES=day, ZARVIN_TEST_PICK_FOLDER=outs[1]), artifacts, "2")
    try:
        completed = flow_partial_resume(s, checks, artifacts, outs[1], ref_day, day, whole)
        flow_share_scope(s, checks, artifacts, work, outs[1], completed)
    except Exception as e:
        checks.expect("session 2 ran to the end", False, repr(e))
    finally:
        s.close()

    print("session 3: numbered copies after a run that left a cut file")
    os.remove(day)
    os.symlink(damaged, day)
    s = start_session(opts.app, dict(env, ZARVIN_TEST_PICK_FILES=day, ZARVIN_TEST_PICK_FOLDER=outs[2]), artifacts, "3")
    try:
        flow_numbered_copies(s, checks, artifacts, outs[2])
    except Exception as e:
        checks.expect("session 3 ran to the end", False, repr(e))
    finally:
        s.close()

    print(f"window rerun: {checks.passed} checks passed, {len(checks.failed)} failed")
    if checks.failed:
        print("driver logs (with the page's console) and screenshots are in " + artifacts)
    return 1 if checks.failed else 0


def flow_cancel_resume(s, checks, artifacts, out, reference):
    pick_both(s, checks, "cancelled run")
    s.js(CANCEL_MID_RUN)
    before = last_run_id(s)
    s.click("startBtn")
    checks.expect("the cancelled run ends", wait_run_after(s, before))
    checks.expect("Cancel was pressed mid-run", s.js("return window.__cancelledAt;") is not None)
    checks.equal("cancelled: the title", card_state(s)["title"], "Extraction stopped")
    cut = report_cut(out)
    checks.expect("the cancel cut a file, kept under its name", len(cut) == 1, cut)
    check_question(s, checks, "after the cancel", cut)
    checks.expect("after the cancel: the summary counts the cut file",
                  wait_until(lambda: ", 1 of them incomplete." in summary(s), 15), summary(s))
    shot(s, artifacts, "rerun-01-after-cancel.png", "step2")

    # The next pass starts once the cut-off one has ended.
    time.sleep(1.5)
    previous = last_run_id(s)
    s.click("updateFolderBtn")
    checks.expect("Resume runs and ends", wait_run_after(s, previous))
    checks.equal("Resume ran in update mode", s.js("return document.getElementById('updateToggle').checked;"), True)
    checks.expect("resumed: the title", card_state(s)["title"] == "Extraction complete",
                  f"{card_state(s)['title']!r}, the report's totals: {report_totals(out)}")
    check_resumed(s, checks, "after Resume", out, reference, 40)
    shot(s, artifacts, "rerun-02-resumed.png")


def flow_partial_resume(s, checks, artifacts, out, reference, day, whole):
    pick_both(s, checks, "damaged run")
    before = last_run_id(s)
    s.click("startBtn")
    checks.expect("the damaged run ends", wait_run_after(s, before))
    checks.equal("damaged: the title", card_state(s)["title"], "Extraction ended with warnings")
    cut = report_cut(out)
    checks.expect("the lost packet left one cut file", len(cut) == 1, cut)
    check_question(s, checks, "after the damaged run", cut)
    checks.expect("after the damaged run: the summary counts the cut file",
                  wait_until(lambda: summary(s) == "This folder holds 8 files, 1 of them incomplete."
                             " The last extraction here added 8 files.", 15), summary(s))

    # The next day's recording, whole, under the same name.
    os.remove(day)
    os.symlink(whole, day)
    previous = last_run_id(s)
    s.click("updateFolderBtn")
    checks.expect("Resume with the next day's recording ends", wait_run_after(s, previous))
    check_resumed(s, checks, "after the next day's Resume", out, reference, 8)
    shot(s, artifacts, "rerun-03-next-day.png")
    return cut[0] if cut else None


def flow_share_scope(s, checks, artifacts, work, out, completed):
    s.click("shareWifiBtn")
    shared = s.wait_js("document.getElementById('wifiScreen').classList.contains('active') && "
                       "document.getElementById('wifiUrl').textContent.trim() !== ''", timeout=30)
    url = s.js("return document.getElementById('wifiUrl').textContent.trim();")
    checks.expect("the share runs on the pair's address", shared and url.startswith("http://10.77.0."), url)
    state_dir = os.path.join(work, "phone")
    os.makedirs(state_dir)
    phone = subprocess.Popen(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "phone_page_watch.js"),
                              url, "fa", state_dir])
    try:
        checks.expect("the phone has the page open", wait_until(
            lambda: os.path.exists(os.path.join(state_dir, "opened")), 60))
        s.click("shareScopeFolder")
        kept = s.wait_js("!document.getElementById('shareScopeNote').hidden", timeout=30)
        checks.expect("the window says the address stays", kept)
        checks.equal("the address is the same", s.js("return document.getElementById('wifiUrl').textContent.trim();"),
                     url)
        checks.equal("the share is running at that address", s.invoke("get_wifi_share_state").get("ok", {}).get("url"), url)
        shot(s, artifacts, "rerun-04-scope-kept.png", "wifiScreen")
        with open(os.path.join(state_dir, "go"), "w"):
            pass
        phone.wait(120)
    finally:
        if phone.poll() is None:
            phone.kill()
    with open(os.path.join(state_dir, "result.json"), encoding="utf-8") as f:
        result = json.load(f)
    folder = files_on_disk(out)
    before = result.get("before", {})
    checks.expect("the phone's page worked before the change", before.get("status") == 200, result)
    checks.equal("before, it listed the run's one file", [n for n in before.get("names", []) if n in folder],
                 [completed])
    after = result.get("after", {})
    checks.equal("after the change the phone's page answers at the same address", after.get("status"), 200)
    checks.equal("and lists the whole folder", [n for n in folder if n not in after.get("names", [])], [])
    checks.equal("a file downloads from it", result.get("download", {}).get("status"), 200)
    os.replace(os.path.join(state_dir, "phone-after.png"), os.path.join(artifacts, "rerun-05-phone-after.png"))
    s.click("stopWifiBtn")
    s.wait_js("document.getElementById('extractorScreen').classList.contains('active')", timeout=20)


def flow_numbered_copies(s, checks, artifacts, out):
    pick_both(s, checks, "damaged run before copies")
    before = last_run_id(s)
    s.click("startBtn")
    checks.expect("the damaged run ends", wait_run_after(s, before))
    first = files_on_disk(out)
    cut = report_cut(out)
    checks.expect("it left one cut file", len(cut) == 1, cut)
    check_question(s, checks, "before numbered copies", cut)
    previous = last_run_id(s)
    s.click("keepFolderBtn")
    checks.expect("numbered copies, chosen, run and end", wait_run_after(s, previous))
    copies = [n for n in files_on_disk(out) if n not in first]
    checks.equal("the copies are numbered, as chosen",
                 sorted(copies), sorted(re.sub(r"(\.[^.]+)$", r"_2\1", n) for n in first))
    checks.expect("the summary still counts the first cut file beside its cut copy",
                  wait_until(lambda: summary(s).startswith("This folder holds 16 files, 2 of them incomplete."), 15),
                  summary(s))
    checks.expect("the question names the first cut file again", s.wait_js(
        "document.getElementById('folderLeftovers').textContent.includes(" + json.dumps(cut[0] if cut else "?") + ")",
        timeout=10))
    s.js("const l = document.getElementById('langSelect'); l.value = 'fa'; l.dispatchEvent(new Event('change'));")
    shot(s, artifacts, "rerun-06-copies-fa.png", "step2")


if __name__ == "__main__":
    sys.exit(main())
