"""A small WebDriver client for the application window (WebKitWebDriver over
HTTP on 127.0.0.1), shared by the window tests, the install test and the
window benchmarks, with the page states they wait for, read from what the
page shows."""

import base64
import json
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

# A run is being started or runs: the pickers are locked meanwhile.
BUSY = "document.getElementById('chooseFileBtn').disabled"
IDLE = "!document.getElementById('chooseFileBtn').disabled"
# The native side has accepted the run: its card shows, running.
RUN_ACCEPTED = ("(document.getElementById('chooseFileBtn').disabled"
                " && !document.getElementById('resultsCard').hidden"
                " && document.getElementById('resultsCard').dataset.outcome === undefined)")
# The page's modules page_js hands over.
PAGE_MODULES = ["state.js", "view-selection.js", "view-results.js", "i18n-tables.js"]

IN_VIEW = """const el = document.getElementById(arguments[0]);
    const r = el.getBoundingClientRect();
    return !el.hidden && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;"""


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)



# Starts the screenshot's ticking dot (for ten seconds at most) and answers
# two frames later.
SHOT_TICK = """const done = arguments[arguments.length - 1];
if (window.__zarvinShotTick) window.__zarvinShotTick();
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
document.body.appendChild(dot);
let frames = 0, live = true;
window.__zarvinShotTick = () => { live = false; dot.remove(); delete window.__zarvinShotTick; };
const tick = () => {
  if (!live) return;
  dot.style.background = frames % 2 ? 'rgba(0,0,0,0.004)' : 'rgba(0,0,0,0.008)';
  if (++frames === 2) done(true);
  if (frames < 600) requestAnimationFrame(tick); else window.__zarvinShotTick();
};
requestAnimationFrame(tick);
setTimeout(() => done(false), 2000);"""

class Session:
    """One WebKitWebDriver process with one session of the application."""

    def __init__(self, app, env, log_path, args=(), cwd=None):
        self.port = free_port()
        self.log = open(log_path, "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, cwd=cwd,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        if not wait_until(self._ready, 20):
            raise WebDriverError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": ["--automation", *args]}}}}
        self.id = self.call("POST", "/session", caps)["sessionId"]
        self.call("POST", f"/session/{self.id}/timeouts", {"script": 120000})

    def _ready(self):
        try:
            return self.call("GET", "/status").get("ready", False)
        except Exception:
            return False

    def call(self, method, path, body=None, timeout=150):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read()).get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}")

    def js(self, script, *args):
        return self.call("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.call("POST", f"/session/{self.id}/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """{"ok": answer} or {"error": text}, as the page's promise settles."""
        return self.js_async(
            "const [c, a, done] = arguments;"
            "window.__ZARVIN__.invoke(c, a).then(v => done({ok: v}), e => done({error: e}));",
            command, args)

    def bridge_call(self, expression, *args):
        """Runs a bridge promise expression over `args` (a, b, ...)."""
        return self.js_async(
            "const done = arguments[arguments.length - 1]; const [a, b] = arguments;"
            f"Promise.resolve().then(() => {expression}).then(v => done({{ok: v === undefined ? null : v}}),"
            " e => done({error: typeof e === 'string' ? e : String(e)}));", *args)

    def in_background(self, fn, *args):
        result = {}
        thread = threading.Thread(target=lambda: result.update(value=fn(*args)), daemon=True)
        thread.start()
        return thread, result

    def page_js(self, body, *args):
        """Runs `body` with the page's own modules at hand as m["state.js"],
        m["view-selection.js"], ... and the arguments as args; answers
        {"ok": value} or {"error": text}. Only for what no control of the
        screen reaches (a pipe as a recording, a model of 100,000 names)."""
        return self.js_async(
            "const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);"
            f"const names = {json.dumps(PAGE_MODULES)};"
            "Promise.all(names.map((n) => import(new URL(n, location.href).href)))"
            ".then((mods) => { const m = Object.fromEntries(names.map((n, i) => [n, mods[i]]));"
            f" return (function (m, args) {{ {body} }})(m, args); }})"
            ".then((v) => done({ok: v === undefined ? null : v}), (e) => done({error: String(e)}));", *args)

    def click(self, element_id):
        self.js("document.getElementById(arguments[0]).click();", element_id)

    def wait_js(self, expression, timeout=30):
        return wait_until(lambda: self.js(f"return {expression};"), timeout, 0.2)

    def in_view(self, element_id, timeout=15):
        """Whether the element comes wholly into view (a smooth scroll may
        still be under way on a busy machine)."""
        return wait_until(lambda: self.js(IN_VIEW, element_id), timeout, 0.2)

    def screenshot(self, path):
        # What the page last changed is drawn first: on a busy machine the
        # capture can otherwise show an earlier frame. The capture waits for
        # the page's next paint, which a page painted without compositing
        # makes only when something on it changes: until the capture is in, a
        # dot of one all but transparent pixel changes at every frame.
        try:
            self.js_async(SHOT_TICK)
        except Exception:
            pass  # a page that draws no frames is captured as it is
        try:
            png = base64.b64decode(self.call("GET", f"/session/{self.id}/screenshot"))
        finally:
            try:
                self.js("if (window.__zarvinShotTick) window.__zarvinShotTick();")
            except Exception:
                pass
        with open(path, "wb") as f:
            f.write(png)

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.id}", timeout=30)
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(20)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        self.log.close()
