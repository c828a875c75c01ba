#!/usr/bin/env python3
"""Drives the real application window through WebKitWebDriver (window_e2e.sh
sets up the display and a private HOME first).

Session A answers the pickers from presets and records what the opener is
asked to open: the bridge's shape, the version badge, the window, the nine
built-in files, every command's answers and error texts through the real
bridge, a whole extraction started from the page with its events checked
against the session log, the open buttons, sharing and the message box.
Session B shows the real GTK file dialogs and answers them with xdotool.

Standard library only. Exits 1 when any check fails.
"""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

from webdriver import (IDLE, RUN_ACCEPTED, Session, WebDriverError,  # noqa: F401 (used by the other window tests)
                       free_port, wait_until)

WIFI_BUSY = "Stop Wi-Fi sharing and finish active downloads before extracting"


def start_again(s):
    """Start in a folder an earlier run filled: the folder's question comes
    first, answered with numbered copies (what these tests always ran)."""
    if s.js("return !document.getElementById('folderNotice').hidden && "
            "document.getElementById('startBtn').disabled;"):
        s.click("keepFolderBtn")
    else:
        s.click("startBtn")


def page_files(app):
    """The page's files as the build put them into the program (one list,
    written beside it)."""
    with open(os.path.join(os.path.dirname(app), "page-files.txt"), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def expect(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"  ok    {name}")
        else:
            self.failed.append(name)
            print(f"  FAIL  {name}  {detail}")
        return condition

    def equal(self, name, got, expected):
        return self.expect(name, got == expected, f"got {got!r}, expected {expected!r}")


def xdotool(*args):
    out = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return out.stdout.split()


def visible_app_windows():
    return set(xdotool("search", "--onlyvisible", "--class", "zarvin-extractor"))


def answer_dialog(window_filter, keys, typed=None, timeout=20):
    """Waits for a new window, focuses it and types into it."""
    window = wait_until(window_filter, timeout)
    if not window:
        return False
    time.sleep(0.5)  # let the dialog finish laying out
    xdotool("windowfocus", "--sync", window)
    if typed is not None:
        xdotool("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.3)
        xdotool("type", "--delay", "20", typed)
        time.sleep(0.5)
    for key in keys:
        xdotool("key", "--clearmodifiers", key)
        time.sleep(0.2)
    return True


def new_window_of(before):
    def find():
        fresh = visible_app_windows() - before
        return next(iter(fresh), None)
    return find


def read_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def window_args(*extra):
    """The options every window script takes, with `extra` required ones."""
    ap = argparse.ArgumentParser()
    for name in ("--app", "--tsgen", "--work", "--artifacts", *extra):
        ap.add_argument(name, required=True)
    return ap


def main():
    opts = window_args("--source").parse_args()
    work = opts.work
    os.makedirs(opts.artifacts, exist_ok=True)
    checks = Checks()
    home = os.environ["HOME"]
    log_dir = os.path.join(home, "Library", "Logs", "ZarvinExtractor")

    # A recording split in three, with a carousel repeat, and a folder whose
    # name has a space in it.
    rec = os.path.join(work, "rec")
    out = os.path.join(work, "Output files")
    os.makedirs(rec)
    os.makedirs(out)
    subprocess.run([opts.tsgen, "--random-files", "30", "--min-size", "1K", "--max-size", "300K",
                    "--passes", "2", "--split", "3", "--seed", "11", "-o", os.path.join(rec, "sample.ts")],
                   check=True, stdout=subprocess.DEVNULL)
    recordings = sorted(os.path.join(rec, n) for n in os.listdir(rec) if n.endswith(".ts"))

    opened = os.path.join(work, "opened.txt")
    opener = os.path.join(work, "opener.sh")
    with open(opener, "w") as f:
        # A target named no-handler has nothing to open it, as xdg-open says with status 3.
        f.write(f"#!/bin/sh\nprintf '%s\\t%s\\n' \"$#\" \"$1\" >> '{opened}'\n"
                "case \"$1\" in *no-handler*) exit 3;; esac\n")
    os.chmod(opener, 0o755)

    env = dict(os.environ)
    env["ZARVIN_TEST_OPENER"] = opener
    preset_env = dict(env)
    preset_env["ZARVIN_TEST_PICK_FILES"] = "\n".join(reversed(recordings))
    preset_env["ZARVIN_TEST_PICK_FOLDER"] = out

    print("session A: presets, the page, the commands, a whole run")
    a = Session(opts.app, preset_env, os.path.join(opts.artifacts, "driver-a.log"))
    try:
        run_session_a(a, checks, opts, out, recordings, opened, log_dir)
    except Exception as e:
        checks.expect("session A ran to the end", False, repr(e))
    finally:
        a.close()

    print("session B: the real file dialogs")
    b = Session(opts.app, env, os.path.join(opts.artifacts, "driver-b.log"))
    try:
        run_session_b(b, checks, rec, out, recordings, work)
    except Exception as e:
        checks.expect("session B ran to the end", False, repr(e))
    finally:
        b.close()

    print("session C: a keyboard-only run from first launch to a shared file")
    keys_home = os.path.join(work, "keyboard-home")
    os.makedirs(keys_home)
    keys_env = dict(preset_env)
    keys_env.update(HOME=keys_home, XDG_DATA_HOME=os.path.join(keys_home, ".local/share"),
                    XDG_CACHE_HOME=os.path.join(keys_home, ".cache"),
                    XDG_CONFIG_HOME=os.path.join(keys_home, ".config"))
    keys_out = os.path.join(work, "keyboard output")
    os.makedirs(keys_out)
    keys_env["ZARVIN_TEST_PICK_FOLDER"] = keys_out
    c = Session(opts.app, keys_env, os.path.join(opts.artifacts, "driver-c.log"))
    try:
        run_keyboard_only(c, checks, opts, keys_out, opened)
    except Exception as e:
        checks.expect("session C ran to the end", False, repr(e))
    finally:
        c.close()

    print("the window's size and place are kept between runs")
    try:
        run_window_memory(opts, checks, work)
    except Exception as e:
        checks.expect("the window memory check ran to the end", False, repr(e))

    print(f"window e2e: {checks.passed} checks passed, {len(checks.failed)} failed")
    if checks.failed:
        print("driver logs (with the page's console) are in " + opts.artifacts)
    return 1 if checks.failed else 0


def run_session_a(s, checks, opts, out, recordings, opened, log_dir):
    shape = s.js("""
        const b = window.__ZARVIN__;
        return {keys: Object.keys(b), dialog: Object.keys(b.dialog), opener: Object.keys(b.opener),
                counters: Object.isFrozen(b.counters) && b.counters.every(c => Object.isFrozen(c)),
                window: Object.keys(b.window),
                kinds: [b.invoke, b.listen, b.dialog.message, b.opener.open, b.window.setFocus,
                        b.launchFiles].map(f => typeof f)};""")
    checks.equal("bridge object members", shape["keys"],
                 ["invoke", "listen", "dialog", "opener", "window", "launchFiles", "counters"])
    checks.expect("the counter list cannot be changed by the page", shape["counters"])
    checks.equal("bridge module members", [shape["dialog"], shape["opener"], shape["window"]],
                 [["message"], ["open"], ["setFocus"]])
    checks.equal("bridge functions", shape["kinds"], ["function"] * 6)

    badge = s.wait_js("document.getElementById('appVersionBadge').textContent === 'v2.1.0'")
    checks.expect("version badge reads v2.1.0", badge,
                  s.js("return document.getElementById('appVersionBadge').textContent"))
    rect = s.call("GET", f"/session/{s.id}/window/rect")
    checks.equal("window size", (rect["width"], rect["height"]), (720, 860))
    checks.equal("page title", s.call("GET", f"/session/{s.id}/title"), "زروین اکسترکتور")
    # The window shows the page's title (xdotool prints it split at blanks).
    checks.expect("window title follows the page",
                  wait_until(lambda: [xdotool("getwindowname", w) for w in visible_app_windows()]
                             == [["زروین", "اکسترکتور"]], 10),
                  [xdotool("getwindowname", w) for w in visible_app_windows()])
    s.screenshot(os.path.join(opts.artifacts, "window-start.png"))

    # The built-in files, byte for byte the size of their sources.
    built_in = page_files(opts.app)
    checks.expect("the page's entry and its modules are built in",
                  {"index.html", "main.js", "state.js", "bridge.js"} <= set(built_in), built_in)
    fonts = os.path.join(opts.source, "node_modules", "vazirmatn", "fonts", "webfonts")
    if not os.path.isdir(fonts):
        fonts = os.path.join(opts.source, "ui", "fonts")
    served = s.js_async("""
        const [paths, done] = arguments;
        Promise.all(paths.map(p => fetch('/' + p).then(async r => [r.status, (await r.arrayBuffer()).byteLength,
                                                                  r.headers.get('Content-Type')])))
          .then(done, e => done(String(e)));""", built_in + ["nothing-here.html", "../main.js"])
    for path, (status, size, _type) in zip(built_in, served):
        src = os.path.join(fonts, os.path.basename(path)) if path.startswith("fonts/") else \
            os.path.join(opts.source, "ui", path)
        checks.equal(f"/{path} served", (status, size), (200, os.path.getsize(src)))
    checks.equal("unknown path answers 404", served[len(built_in)][0], 404)

    # Every command through the bridge.
    a_file = recordings[0]
    cases = [
        ("get_app_version", None, {"ok": "2.1.0"}),
        ("validate_directory", {"path": out}, {"ok": out}),
        ("validate_directory", {"path": a_file}, {"ok": None}),
        ("read_last_diagnostic_report", {"outputDir": out}, {"ok": None}),
        ("get_diagnostic_log_dir", {}, {"ok": log_dir}),
        ("get_wifi_share_state", None, {"ok": {"running": False, "stopping": False, "url": None, "port": None}}),
        ("stop_wifi_share", None, {"ok": {"running": False, "stopping": False, "url": None, "port": None}}),
        ("start_wifi_share", {"runId": "never-ran"}, {"error": "No finalized files for this extraction"}),
        ("start_extraction", {"sourcePaths": [], "outputDir": out, "runId": ""},
         {"error": "No source files selected"}),
        ("start_extraction", {"sourcePaths": [a_file], "outputDir": out, "runId": "r" * 129},
         {"error": "Invalid extraction run ID"}),
        ("cancel_extraction", {"runId": "nobody"}, {"ok": None}),
        ("generate_qr", {"url": "x" * 3000}, {"error": "data too long"}),
        ("open_path", {"path": "/a folder/it's $HOME"}, {"ok": None}),
        ("pick_source_files", {"defaultPath": None}, {"ok": list(reversed(recordings))}),
        ("pick_output_directory", {}, {"ok": out}),
        ("no_such_command", {}, {"error": "command no_such_command not found"}),
        ("validate_directory", {}, {"error": "invalid argument `path` for command validate_directory: "
                                             "missing required key"}),
        ("start_extraction", {"sourcePaths": "a.ts", "outputDir": out, "runId": "r"},
         {"error": "invalid argument `sourcePaths` for command start_extraction: expected an array of "
                   "strings, found a string"}),
    ]
    for command, args, expected in cases:
        checks.equal(f"{command} {json.dumps(args)[:60]}", s.invoke(command, args), expected)
    qr = s.invoke("generate_qr", {"url": "http://127.0.0.1:8080/?t=0123456789abcdef0123456789abcdef"})
    checks.expect("generate_qr answers a PNG data URL",
                  qr.get("ok", "").startswith("data:image/png;base64,iVBORw0KGgo"), str(qr)[:80])
    checks.expect("open_path hands one argument to the opener",
                  wait_until(lambda: "1\t/a folder/it's $HOME" in read_lines(opened), 10), read_lines(opened))
    checks.equal("no recordings on the command line", s.bridge_call("window.__ZARVIN__.launchFiles()"),
                 {"ok": []})
    checks.equal("window focus is refused", s.bridge_call("window.__ZARVIN__.window.setFocus()"),
                 {"error": "window.setFocus is not allowed for this window"})
    checks.equal("the opener refuses what is not a web URL",
                 s.bridge_call("window.__ZARVIN__.opener.open(a)", "file:///etc/passwd"),
                 {"error": "opener: only http, https, mailto and tel URLs can be opened"})
    checks.expect("listen resolves with an unlisten function",
                  s.js_async("const done = arguments[0];"
                             "window.__ZARVIN__.listen('x', () => {}).then(u => { u(); done(typeof u); });")
                  == "function")

    # A whole run from the page, with our own listeners noting every event.
    s.js("""window.__e2e = [];
            for (const name of ['extraction-event', 'diagnostic-report-ready'])
              window.__ZARVIN__.listen(name, e => window.__e2e.push(e));""")
    s.click("chooseFileBtn")
    s.click("chooseDirBtn")
    checks.expect("pickers fill the page",
                  s.wait_js("!document.getElementById('sourcePathBox').classList.contains('empty') && "
                            "!document.getElementById('outputPathBox').classList.contains('empty')"))
    s.click("startBtn")
    done = s.wait_js("['is-complete', 'is-error'].some(c => document.getElementById('resultsCard')"
                     ".classList.contains(c))", timeout=180)
    checks.expect("the run ends complete on the page",
                  done and s.js("return document.getElementById('resultsCard').classList.contains('is-complete')"))
    checks.expect("at the end the outcome is in view", s.in_view("resultsTitle"))
    s.screenshot(os.path.join(opts.artifacts, "window-finished.png"))
    events = s.js("return window.__e2e;")
    check_events(checks, events, out, log_dir)
    check_counter_cells(s, checks, events)
    run_id = next((e["payload"]["runId"] for e in events if e["event"] == "extraction-event"), None)
    session_id = next((e["payload"]["sessionId"] for e in events if e["event"] == "diagnostic-report-ready"), None)

    report = s.invoke("read_last_diagnostic_report", {"outputDir": out})
    with open(os.path.join(out, "zarvin-extraction-report.json")) as f:
        on_disk = f.read()
    checks.expect("read_last_diagnostic_report answers the run's report",
                  report.get("ok") == on_disk and json.loads(on_disk).get("session_id") == session_id,
                  str(report)[:120])
    checks.equal("cancel_extraction after the run has ended",
                 s.invoke("cancel_extraction", {"runId": run_id}), {"ok": None})

    # The open buttons of the results card.
    s.click("openFolderBtn")
    s.click("openReportBtn")
    s.click("openLogDirBtn")
    wanted = [f"1\t{out}", f"1\t{os.path.join(out, 'zarvin-extraction-report.json')}", f"1\t{log_dir}"]
    checks.expect("open buttons reach the opener",
                  wait_until(lambda: all(w in read_lines(opened) for w in wanted), 10), read_lines(opened))

    # Sharing from the page.
    s.click("shareWifiBtn")
    shared = s.wait_js("(document.getElementById('qrImage').src || '').startsWith('data:image/png;base64,') && "
                       "/^http:\\/\\/[0-9.]+:808[0-4]\\/\\?t=[0-9a-f]{32}$/.test("
                       "document.getElementById('wifiUrl').textContent.trim())")
    url = s.js("return document.getElementById('wifiUrl').textContent.trim();")
    checks.expect("the Wi-Fi screen shows the address and its QR code", shared, url)
    state = s.invoke("get_wifi_share_state")
    checks.equal("get_wifi_share_state while sharing",
                 (state.get("ok", {}).get("running"), state.get("ok", {}).get("url")), (True, url))
    checks.equal("start_extraction while sharing",
                 s.invoke("start_extraction", {"sourcePaths": recordings, "outputDir": out, "runId": "next"}),
                 {"error": WIFI_BUSY})
    checks.equal("start_wifi_share for another run", s.invoke("start_wifi_share", {"runId": "other"}),
                 {"error": "No finalized files for this extraction"})
    s.screenshot(os.path.join(opts.artifacts, "window-sharing.png"))
    s.click("openBrowserBtn")
    checks.expect("the address goes to the opener through opener.open",
                  wait_until(lambda: f"1\t{url}" in read_lines(opened), 10), read_lines(opened))
    # Back on the main screen the share stays in sight, with its address and Stop.
    s.click("backToExtractorBtn")
    banner = s.wait_js("!document.getElementById('shareBanner').hidden && "
                       f"document.getElementById('shareBannerUrl').textContent === {json.dumps(url)}", 10)
    checks.expect("the running share shows on the main screen with its address", banner)
    s.js("document.getElementById('content').scrollTop = 0;")
    time.sleep(0.3)
    s.screenshot(os.path.join(opts.artifacts, "window-sharing-main.png"))
    s.click("shareStopBtn")
    checks.expect("stop on the main screen ends the share",
                  wait_until(lambda: s.invoke("get_wifi_share_state").get("ok", {}).get("running") is False, 10))
    checks.expect("the banner goes with the share", s.wait_js("document.getElementById('shareBanner').hidden", 10))

    run_update_mode(s, checks, opts, out, events)

    # An open that nothing can handle says so, naming what could not be opened.
    s.page_js("m['state.js'].state.lastReportPath = args[0]; m['view-results.js'].drawDiagnostics();",
              os.path.join(out, "no-handler.json"))
    before = visible_app_windows()
    s.click("openReportBtn")
    shown = answer_dialog(new_window_of(before), ["Return"])
    checks.expect("a failed open shows a message box", shown)
    # It sits beside the run's result, which keeps its own line.
    caption = s.js("return document.getElementById('actionError').textContent;")
    checks.equal("the failed open's message names the file and the reason", caption,
                 "خطا: باز نشد: " + os.path.join(out, "no-handler.json") +
                 " — برنامه‌ای برای باز کردن آن تنظیم نشده است")

    run_slow_recording(s, checks, opts, os.path.dirname(recordings[0]), out)

    # The message box: shown natively, answered with Return.
    before = visible_app_windows()
    thread, result = s.in_background(
        s.bridge_call, "window.__ZARVIN__.dialog.message(a, {title: 'Zarvin e2e', kind: 'error'})",
        "Error: shown by the test")
    checks.expect("message box appears", answer_dialog(new_window_of(before), ["Return"]))
    thread.join(30)
    checks.equal("message box resolves when closed", result.get("value"), {"ok": None})


def run_update_mode(s, checks, opts, out, first_events):
    """The same recording again into the same folder, with update mode ticked
    beside it: nothing is written, every file is listed as already in the
    folder, the folder's summary says so, and the whole folder can be shared."""
    first = next((e["payload"] for e in reversed(first_events) if e["event"] == "extraction-event"), {})
    written = sorted(f["name"] for f in first.get("files", []))
    summary = s.invoke("folder_summary", {"outputDir": out}).get("ok") or {}
    checks.equal("folder_summary after a run without update: its files and what it added",
                 (summary.get("files"), summary.get("incomplete"), (summary.get("lastRun") or {}).get("files")),
                 (len(written), 0, len(written)))
    checks.expect("looking at the folder made no index", not os.path.exists(os.path.join(out, ".zarvin")))
    checks.expect("the summary shows beside the folder",
                  s.wait_js("!document.getElementById('folderSummary').hidden", 10))
    checks.equal("a folder never updated starts with the setting off",
                 s.js("return document.getElementById('updateToggle').checked;"), False)

    s.click("updateToggle")
    before = {name: os.stat(os.path.join(out, name)).st_mtime_ns for name in written}
    s.js("window.__e2e = [];")
    s.click("startBtn")
    done = s.wait_js("['is-complete', 'is-error'].some(c => document.getElementById('resultsCard')"
                     ".classList.contains(c)) && !document.getElementById('chooseFileBtn').disabled", timeout=180)
    checks.expect("the update run ends complete, not empty",
                  done and s.js("return document.getElementById('resultsCard').dataset.outcome;") == "complete",
                  s.js("return document.getElementById('resultsCard').dataset.outcome;"))
    events = [e["payload"] for e in s.js("return window.__e2e;") if e["event"] == "extraction-event"]
    already = sorted({p["name"] for p in events if p["type"] == "alreadyInFolder"})
    checks.equal("every file was found in the folder", already, written)
    checks.equal("nothing was written again",
                 {name: os.stat(os.path.join(out, name)).st_mtime_ns for name in written}, before)
    s.click("fileListToggleBtn")
    s.wait_js("document.getElementById('fileListWrap').classList.contains('open')", 10)
    rows = s.js("""return [...document.querySelectorAll('#fileList .file-entry')].map(li =>
        [li.dataset.name, (li.querySelector('.file-tag') || {}).textContent || null]);""")
    checks.expect("the list marks them already in the folder",
                  rows and all(tag == "از قبل در پوشه" for _, tag in rows), rows)
    checks.equal("the counter's cell", s.js(
        "const c = document.querySelector('#diagnosticsGrid .diag-cell[data-key=alreadyInFolder]');"
        "return c && c.querySelector('.diag-label').textContent;"), "فایل\u200cهایی که از قبل در پوشه بودند")
    time.sleep(0.3)
    s.js("document.getElementById('fileListSection').scrollIntoView({block: 'start'});")
    time.sleep(0.3)
    s.screenshot(os.path.join(opts.artifacts, "window-update-run.png"))
    checks.expect("the summary is read again after the run", s.wait_js(
        "document.getElementById('folderSummary').textContent.includes('از قبل در پوشه یافت')", 10),
        s.js("return document.getElementById('folderSummary').textContent;"))

    # A run that wrote nothing shares its folder.
    s.click("shareWifiBtn")
    shared = s.wait_js("/^http:\\/\\/[0-9.]+:808[0-4]\\/\\?t=[0-9a-f]{32}$/.test("
                       "document.getElementById('wifiUrl').textContent.trim())", 20)
    checks.expect("the whole folder is shared after a run that wrote nothing", shared)
    activity = s.invoke("get_wifi_share_activity").get("ok") or {}
    checks.equal("the share offers the folder's files", sorted(f["name"] for f in activity.get("files", [])), written)
    s.screenshot(os.path.join(opts.artifacts, "window-share-folder.png"))
    s.click("stopWifiBtn")
    checks.expect("the folder's share stops",
                  wait_until(lambda: s.invoke("get_wifi_share_state").get("ok", {}).get("running") is False, 10))
    # The next runs here are the plain kind again, and the folder is as the
    # later checks know it: the GTK dialog's location bar, given its name,
    # would go into a folder it holds.
    s.click("backToExtractorBtn")
    s.click("updateToggle")
    shutil.rmtree(os.path.join(out, ".zarvin"))


# The focused element and whether a person can see it: on screen, not
# hidden by itself or a parent, not inside inert or folded-away content.
FOCUSED = """const el = document.activeElement;
    if (!el || el === document.body) return {id: null, seen: false};
    const r = el.getBoundingClientRect();
    let seen = r.width > 0 && r.height > 0;
    for (let e = el; e && seen; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (e.inert || style.visibility === 'hidden' || style.display === 'none') seen = false;
      if (e !== el && style.overflow === 'hidden' && e.getBoundingClientRect().height < 1) seen = false;
    }
    return {id: el.id || el.className, seen};"""

KEY = {"Tab": "\ue004", "Enter": "\ue007", "ArrowDown": "\ue015", "Escape": "\ue00c"}


def press(s, key):
    code = KEY[key]
    s.call("POST", f"/session/{s.id}/actions", {"actions": [{
        "type": "key", "id": "keyboard",
        "actions": [{"type": "keyDown", "value": code}, {"type": "keyUp", "value": code}]}]})
    s.call("DELETE", f"/session/{s.id}/actions")


def tab_to(s, checks, target, stops_seen, limit=40):
    """Presses Tab until `target` has the focus, checking every stop on the
    way can be seen."""
    for _ in range(limit):
        press(s, "Tab")
        time.sleep(0.05)
        focused = s.js(FOCUSED)
        if focused["id"] is None:
            continue
        stops_seen.append(focused)
        if not focused["seen"]:
            checks.expect(f"the keyboard never lands on an invisible control ({focused['id']})", False)
        if focused["id"] == target:
            return True
    checks.expect(f"Tab reaches {target}", False)
    return False


def run_keyboard_only(s, checks, opts, out, opened):
    """First launch to a shared file with the keyboard alone: pick, choose,
    start, open a file, show it in its folder, share, stop."""
    stops = []
    s.wait_js("document.getElementById('startBtn').disabled === true", 20)
    checks.expect("on first launch Start waits and says why",
                  s.js("return !document.getElementById('startReason').hidden;"))
    tab_to(s, checks, "chooseFileBtn", stops)
    press(s, "Enter")
    s.wait_js("!document.getElementById('sourcePathBox').classList.contains('empty')", 20)
    tab_to(s, checks, "chooseDirBtn", stops)
    press(s, "Enter")
    checks.expect("keyboard: Start can run once both are chosen",
                  s.wait_js("document.getElementById('startBtn').disabled === false", 20))
    tab_to(s, checks, "startBtn", stops)
    press(s, "Enter")
    ended = s.wait_js("['is-complete', 'is-error'].some(c => document.getElementById('resultsCard')"
                      ".classList.contains(c))", timeout=180)
    checks.expect("keyboard: the run ends", ended)
    s.screenshot(os.path.join(opts.artifacts, "window-keyboard-ended.png"))
    tab_to(s, checks, "fileListToggleBtn", stops)
    press(s, "Enter")
    # The list unfolds (slowly on a busy machine); a person waits for it.
    s.wait_js("document.getElementById('fileListWrap').getBoundingClientRect().height > 40", 10)
    tab_to(s, checks, "fileList", stops)
    press(s, "ArrowDown")
    name = s.js("const row = document.querySelector('#fileList .is-active'); return row ? row.dataset.name : null;")
    press(s, "Enter")
    target = os.path.join(out, name or "?")
    checks.expect("keyboard: Enter on a row opens that file",
                  wait_until(lambda: f"1\t{target}" in read_lines(opened), 10), (target, read_lines(opened)[-3:]))
    s.screenshot(os.path.join(opts.artifacts, "window-keyboard-file.png"))
    # No file manager answers on the test's session bus (if it has one): the
    # folder opens instead.
    tab_to(s, checks, "showInFolderBtn", stops)
    press(s, "Enter")
    checks.expect("keyboard: Show in folder opens the file's folder where nothing can select it",
                  wait_until(lambda: f"1\t{out.rstrip('/')}" in read_lines(opened), 10), read_lines(opened)[-3:])
    tab_to(s, checks, "shareWifiBtn", stops)
    press(s, "Enter")
    checks.expect("keyboard: sharing starts",
                  s.wait_js("document.getElementById('shareBannerUrl').textContent !== ''"
                            " && document.getElementById('wifiRunning').style.display !== 'none'", 20))
    tab_to(s, checks, "stopWifiBtn", stops)
    press(s, "Enter")
    checks.expect("keyboard: Stop ends the share",
                  wait_until(lambda: s.invoke("get_wifi_share_state").get("ok", {}).get("running") is False, 15))
    s.screenshot(os.path.join(opts.artifacts, "window-keyboard-stopped.png"))
    checks.expect(f"keyboard: every one of {len(stops)} stops could be seen", all(st["seen"] for st in stops),
                  [st for st in stops if not st["seen"]])


def run_window_memory(opts, checks, work):
    """A person's window (not a driven one) comes back at the size and place
    it had when the program last ended."""
    home = os.path.join(work, "memory-home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))

    def launch():
        app = subprocess.Popen([opts.app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = wait_until(lambda: subprocess.run(["xdotool", "search", "--pid", str(app.pid), "--onlyvisible",
                                                    "--name", "."], capture_output=True, text=True)
                            .stdout.split()[:1], 30)
        return app, (window or [None])[0]

    def geometry(window):
        text = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                              capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in text.split() if "=" in line)
        return tuple(int(values.get(k, -1)) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    app, window = launch()
    try:
        checks.equal("a first window opens at 720x860", geometry(window)[2:], (720, 860))
        xdotool("windowsize", window, "1000", "700")
        xdotool("windowmove", window, "50", "40")
        time.sleep(2)
    finally:
        app.terminate()
        app.wait(20)
    app, window = launch()
    try:
        checks.equal("the next window has the last size and place", geometry(window), (50, 40, 1000, 700))
    finally:
        app.terminate()
        app.wait(20)
        # The web view's own processes notice their parent's end a moment later
        # and may still write their caches until then.
        for _ in range(20):
            shutil.rmtree(home, ignore_errors=True)
            if not os.path.exists(home):
                break
            time.sleep(0.5)


def run_slow_recording(s, checks, opts, rec, out):
    """A run fed slowly through a pipe, so that its progress can be watched."""
    fifo = os.path.join(os.path.dirname(rec), "slow.ts")
    os.mkfifo(fifo)
    source = sorted(os.path.join(rec, n) for n in os.listdir(rec) if n.endswith(".ts"))
    # Each opening of the pipe gets the whole recording again, at 2 MB/s.
    # It loops only while this test lives, however the test ends.
    feeder = subprocess.Popen(["sh", "-c", 'while kill -0 "$ZARVIN_FEEDER_PARENT" 2>/dev/null; do cat "$@" | pv -q -L 2m > "$0"; done',
                               fifo, *source], stderr=subprocess.DEVNULL, start_new_session=True,
                              env=dict(os.environ, ZARVIN_FEEDER_PARENT=str(os.getpid())))
    try:
        # No picker chooses a pipe: the page's own modules put it in the list.
        s.page_js("m['state.js'].state.sourcePaths = [args[0]]; m['view-selection.js'].drawSelectionLabels();", fifo)
        s.js("document.getElementById('content').scrollTop = 0;")
        start_again(s)
        running = s.wait_js(RUN_ACCEPTED, 30)
        checks.expect("after Start the status strip is in view",
                      running and s.in_view("statusStrip"), s.js("return document.title"))
        checks.expect("after Start the progress is in view", running and s.in_view("progressBarTrack"))
        checks.expect("the window title shows the state",
                      s.js("return document.title").startswith("زروین اکسترکتور، "), s.js("return document.title"))
        s.screenshot(os.path.join(opts.artifacts, "window-running.png"))
        ended = s.wait_js(IDLE, 120)
        checks.expect("the slow run ends", ended)
        checks.expect("at the end of the slow run the outcome is in view", s.in_view("resultsTitle"))
    finally:
        # The loop, its pipeline and a subshell still waiting to open the pipe
        # all go: a lone SIGTERM to the loop would leave those behind.
        os.killpg(feeder.pid, signal.SIGKILL)
        feeder.wait(10)


def check_events(checks, events, out, log_dir):
    names = [e["event"] for e in events]
    run_events = [e["payload"] for e in events if e["event"] == "extraction-event"]
    checks.expect("events arrived", len(run_events) > 10, len(run_events))
    if not run_events:
        return
    run_id = run_events[0]["runId"]
    checks.expect("every event carries the run id", all(p["runId"] == run_id for p in run_events))
    checks.equal("the terminal event comes last, after the report announcement",
                 (names[-2:], run_events[-1]["type"]), (["diagnostic-report-ready", "extraction-event"], "finished"))
    ready = [e["payload"] for e in events if e["event"] == "diagnostic-report-ready"]
    checks.equal("one report announcement",
                 [(r["runId"], r["reportPath"]) for r in ready],
                 [(run_id, os.path.join(out, "zarvin-extraction-report.json"))])

    # The session log holds the same events in the order they were sent.
    logs = sorted(f for f in os.listdir(log_dir) if f.endswith(".jsonl")) if os.path.isdir(log_dir) else []
    checks.equal("one session log", len(logs), 1)
    if logs:
        logged = [json.loads(line) for line in read_lines(os.path.join(log_dir, logs[0])) if line]
        delivered = [{k: v for k, v in p.items() if k not in ("runId", "report")} for p in run_events]
        logged_types = [e.get("type") for e in logged]
        checks.expect("events reach the page in the order they were sent", delivered == logged,
                      f"page {[d['type'] for d in delivered][:20]} log {logged_types[:20]}")

    finished = run_events[-1]
    on_disk = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs
                     if f != "zarvin-extraction-report.json")
    checks.equal("the finished files are the output folder's", sorted(f["name"] for f in finished["files"]), on_disk)
    checks.expect("the carousel repeat was recognised",
                  any(p["type"] == "skippedRepeat" for p in run_events))


def check_counter_cells(s, checks, events):
    """The summary grid lists, after its five fixed cells, the counters the
    native side names, in its order, each while it is above zero, labelled
    from the page's texts under the counter's key."""
    listed = s.page_js("const { I18N } = m['i18n-tables.js'];"
                       "return window.__ZARVIN__.counters.map(c => [c.key, c.tone, I18N.en[c.key], I18N.fa[c.key]]);"
                       ).get("ok")
    checks.expect("every counter the window lists has its labels in both languages",
                  listed and all(isinstance(en, str) and en and isinstance(fa, str) and fa
                                 for _, _, en, fa in listed), listed)
    finished = next((e["payload"] for e in reversed(events) if e["event"] == "extraction-event"), {})
    persian = str.maketrans("0123456789", "۰۱۲۳۴۵۶۷۸۹")
    expected = [[key, fa, str(finished[key]).translate(persian), tone]
                for key, tone, _, fa in listed if finished.get(key, 0) > 0]
    cells = s.js("""return [...document.querySelectorAll('#diagnosticsGrid .diag-cell')].slice(5).map(c =>
        [c.dataset.key, c.querySelector('.diag-label').textContent, c.querySelector('.diag-value').textContent,
         c.classList.contains('warn') ? 'warn' : '']);""")
    checks.expect("the run counted something the grid lists", len(expected) > 0, finished)
    checks.equal("the grid lists the run's counters in the window's order", cells, expected)


def run_session_b(s, checks, rec, out, recordings, work):
    s.wait_js("document.getElementById('appVersionBadge').textContent === 'v2.1.0'")
    cases = [
        ("pick_source_files", {"defaultPath": rec}, os.path.basename(recordings[1]), ["Return"],
         {"ok": [recordings[1]]}),
        ("pick_output_directory", {"defaultPath": work}, os.path.basename(out), ["Return"], {"ok": out}),
        ("pick_source_files", {"defaultPath": None}, None, ["Escape"], {"ok": []}),
        ("pick_output_directory", {"defaultPath": rec}, None, ["Escape"], {"ok": None}),
    ]
    for command, args, typed, keys, expected in cases:
        before = visible_app_windows()
        thread, result = s.in_background(s.invoke, command, args)
        shown = answer_dialog(new_window_of(before), keys, typed)
        thread.join(30)
        what = f"{command} through the GTK dialog ({'typed' if typed else 'cancelled'})"
        checks.expect(what + ": dialog shown", shown)
        checks.equal(what, result.get("value"), expected)


if __name__ == "__main__":
    sys.exit(main())
