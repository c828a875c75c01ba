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
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from webdriver import Session, WebDriverError, wait_until  # noqa: E402

# The chosen recordings as the page holds them, with the label it shows.
LISTED = """const { state } = m['state.js'];
    const box = document.getElementById('sourcePathBox');
    return {paths: state.sourcePaths.slice(), label: box ? box.textContent : null};"""

PAGE_ASSETS = """const done = arguments[arguments.length - 1];
    const logo = document.getElementById('brandLogo');
    Promise.all(['400', '700'].map((w) => document.fonts.load(w + ' 16px Vazirmatn'))).then(
      (faces) => done({logo: logo.complete && logo.naturalWidth > 0 &&
                             !logo.src.endsWith('brand-logo-reference.jpg'),
                       fonts: faces.map((f) => f.length)}),
      () => done(null));"""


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

    try:
        s = Session(opts.app, None, opts.log, args=recordings, cwd=opts.cwd)
    except WebDriverError as e:
        print(f"  FAIL  {e}")
        return 1
    failed = 0
    try:
        def listed():
            try:
                got = s.page_js(LISTED).get("ok")
            except WebDriverError:
                return None
            return got if got and got["paths"] == expected else None

        got = wait_until(listed, 30, 0.2)
        if got:
            print(f"  ok    the page lists the recordings of the command line: {got['paths']}")
            print(f"  ok    the recordings' label reads: {got['label']}")
        else:
            failed += 1
            print(f"  FAIL  the page lists {s.page_js(LISTED)!r}, expected {expected!r}")

        # The logo and the fonts are built into the program.
        def page_assets():
            try:
                return s.js_async(PAGE_ASSETS)
            except WebDriverError:
                return None

        assets = wait_until(lambda: (lambda a: a if a and a["logo"] and 0 not in a["fonts"] else None)(
            page_assets()), 20, 0.2)
        if assets:
            print("  ok    the built-in logo and Vazirmatn fonts load")
        else:
            failed += 1
            print(f"  FAIL  the built-in logo and fonts: {page_assets()!r}")
        if opts.screenshot:
            s.screenshot(opts.screenshot)
    finally:
        s.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
