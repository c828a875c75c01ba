#!/usr/bin/env python3
"""Starts the installed window through WebKitWebDriver with recordings on its
command line and checks that the page lists them as picked.

    window_launch_files.py --app /usr/bin/zarvin-extractor --cwd DIR \
        --screenshot PNG RECORDING... -- EXPECTED_PATH...

The recordings are passed as given (relative ones are taken from --cwd); the
page must list EXPECTED_PATH... in that order. Standard library only; prints
one line per check and exits 1 when one fails.
"""
import argparse
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None, timeout=120):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read())["value"]
    except urllib.error.HTTPError as e:
        value = json.loads(e.read()).get("value", {})
        raise RuntimeError(f"{value.get('error')}: {value.get('message')}")


def wait_until(condition, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--cwd", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--log", default=os.devnull)
    parser.add_argument("recordings", nargs="+")
    argv = sys.argv[1:]
    if "--" not in argv:
        parser.error("the expected paths follow --")
    cut = len(argv) - 1 - argv[::-1].index("--")
    opts = parser.parse_args(argv[:cut])
    recordings, expected = opts.recordings, argv[cut + 1:]

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    with open(opts.log, "w") as log:
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], cwd=opts.cwd,
                                  stdout=log, stderr=subprocess.STDOUT)
    failed = 0
    try:
        def ready():
            try:
                return call(base, "GET", "/status", timeout=5).get("ready", False)
            except Exception:
                return False

        if not wait_until(ready, 20):
            print("  FAIL  WebKitWebDriver did not start")
            return 1
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": opts.app, "args": ["--automation", *recordings]}}}}
        session = call(base, "POST", "/session", caps)["sessionId"]

        def listed():
            try:
                got = call(base, "POST", f"/session/{session}/execute/sync", {"script": """
                    const box = document.getElementById('sourcePathBox');
                    return {paths: typeof state === 'undefined' ? null : state.sourcePaths.slice(),
                            label: box ? box.textContent : null};""", "args": []})
            except RuntimeError:
                return None
            return got if got["paths"] == expected else None

        got = wait_until(listed, 30)
        if got:
            print(f"  ok    the page lists the recordings of the command line: {got['paths']}")
            print(f"  ok    the recordings' label reads: {got['label']}")
        else:
            failed += 1
            last = call(base, "POST", f"/session/{session}/execute/sync", {"script": """
                return typeof state === 'undefined' ? null : state.sourcePaths;""", "args": []})
            print(f"  FAIL  the page lists {last!r}, expected {expected!r}")
        # The logo and the fonts are built into the program.
        def page_assets():
            try:
                return call(base, "POST", f"/session/{session}/execute/async", {"script": """
                    const done = arguments[arguments.length - 1];
                    const logo = document.getElementById('brandLogo');
                    Promise.all(['400', '700'].map((w) => document.fonts.load(w + ' 16px Vazirmatn'))).then(
                      (faces) => done({logo: logo.complete && logo.naturalWidth > 0 &&
                                             !logo.src.endsWith('brand-logo-reference.jpg'),
                                       fonts: faces.map((f) => f.length)}),
                      () => done(null));""", "args": []})
            except RuntimeError:
                return None

        assets = wait_until(lambda: (lambda a: a if a and a["logo"] and 0 not in a["fonts"] else None)(
            page_assets()), 20)
        if assets:
            print("  ok    the built-in logo and Vazirmatn fonts load")
        else:
            failed += 1
            print(f"  FAIL  the built-in logo and fonts: {page_assets()!r}")
        if opts.screenshot:
            png = call(base, "GET", f"/session/{session}/screenshot")
            with open(opts.screenshot, "wb") as f:
                f.write(base64.b64decode(png))
        call(base, "DELETE", f"/session/{session}")
    finally:
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
