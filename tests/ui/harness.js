'use strict';
// Shared pieces of the page tests: a static server for ui/, a headless
// Chromium, and a fake of the window shell's bridge that the test drives
// (late answers, refusals, events sent before an answer).

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS, CHROMIUM_PATH } = require('../scripts/lib/chromium');
const readNames = require('../scripts/lib/name_readings');

const SOURCE_DIR = process.env.ZARVIN_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const UI_DIR = path.join(SOURCE_DIR, 'ui');
const ARTIFACTS_DIR = process.env.ZARVIN_UI_ARTIFACTS ||
  path.join(os.tmpdir(), 'zarvin-ui-artifacts');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.woff2': 'font/woff2',
};

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
    const file = path.normalize(path.join(UI_DIR, rel));
    if (!file.startsWith(UI_DIR + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, {
        'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, origin: `http://127.0.0.1:${server.address().port}` });
    });
  });
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    // Playwright gives every launch a fresh temporary --user-data-dir.
    args: [...CHROMIUM_ARGS],
  });
}

// The counters the window's summary lists, [{key, tone}] in its order, from
// the build's list of native texts (native-texts.json, written from the run
// counters' one declaration), so that the fake bridge hands the page what
// the window would.
function declaredWindowCounters() {
  const listPath = process.env.ZARVIN_NATIVE_TEXTS;
  if (!listPath) throw new Error('ZARVIN_NATIVE_TEXTS names the build\'s native-texts.json');
  const cells = JSON.parse(fs.readFileSync(listPath, 'utf8')).windowCounters
    .map(({ key, warn, place }) => ({ key, tone: warn ? 'warn' : '', place }))
    .sort((a, b) => a.place - b.place);
  if (cells.length === 0) throw new Error('no window counters in ' + listPath);
  return cells.map(({ key, tone }) => ({ key, tone }));
}
const WINDOW_COUNTERS = declaredWindowCounters();

// A 1x1 PNG, so that the QR image really loads.
const TINY_PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

// Runs in the page before its own script. `opts.bridgeDelayMs`: null keeps
// the bridge away, 0 injects it at once, n injects it after n ms.
function fakeBridgeScript(opts) {
  const fake = {
    calls: [],
    listeners: {},
    manual: new Set(opts.manual || []),
    pending: [],
    holdListens: false,
    failListen: {},
    pendingListens: [],
    messages: [],
    opened: [],
    focusRequests: 0,
    validDirs: opts.validDirs || [],
    readOrder: opts.readOrder || [],
    sourceProblems: opts.sourceProblems || {},
    answers: Object.assign({
      get_app_version: { value: '2.1.0' },
      pick_source_files: { value: [] },
      pick_output_directory: { value: null },
      start_extraction: { value: null },
      cancel_extraction: { value: null },
      get_diagnostic_log_dir: { value: '/Users/amir/Library/Logs/ZarvinExtractor' },
      open_path: { value: null },
      start_wifi_share: { value: { running: true, stopping: false, url: 'http://192.168.1.20:8080/?t=Qm9vbXNoYWthbGFrYTEyMzQ1Njc4OTAx', port: 8080 } },
      stop_wifi_share: { value: { running: false, stopping: false, url: null, port: null } },
      generate_qr: { value: opts.qrPicture },
      get_share_addresses: { value: [{ address: '192.168.1.20', interface: 'wlan0', defaultRoute: true }] },
      get_wifi_share_activity: { value: { downloads: [], files: [] } },
      folder_summary: { value: null },
    }, opts.answers || {}),
  };
  window.__fake = fake;

  const settle = (resolve, reject, answer) => {
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) reject(answer.error);
    else resolve(answer ? answer.value : null);
  };

  const bridge = {
    invoke(command, args) {
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      return new Promise((resolve, reject) => {
        if (fake.manual.has(command)) {
          fake.pending.push({ command, args, resolve, reject });
          return;
        }
        if (command === 'check_sources' && !fake.answers.check_sources) {
          // The native side's read order is given by the test (fake.readOrder,
          // paths in their order); anything else keeps the order asked.
          const rank = (p) => (fake.readOrder.includes(p) ? fake.readOrder.indexOf(p) : fake.readOrder.length);
          const paths = args.paths.slice().sort((a, b) => rank(a) - rank(b));
          resolve(paths.map((p) => ({ path: p, problem: fake.sourceProblems[p] || null })));
          return;
        }
        if (command === 'validate_directory' && !fake.answers.validate_directory) {
          resolve(fake.validDirs.includes(args.path) ? args.path : null);
          return;
        }
        const answer = fake.answers[command];
        if (answer === undefined) {
          reject(`unknown command ${command}`);
          return;
        }
        settle(resolve, reject, answer);
      });
    },
    listen(name, handler) {
      if (fake.failListen[name] !== undefined) return Promise.reject(fake.failListen[name]);
      const subscribe = () => {
        (fake.listeners[name] = fake.listeners[name] || []).push(handler);
        return () => {
          fake.listeners[name] = (fake.listeners[name] || []).filter((h) => h !== handler);
        };
      };
      if (fake.holdListens) {
        return new Promise((resolve) => fake.pendingListens.push({ name, go: () => resolve(subscribe()) }));
      }
      return Promise.resolve(subscribe());
    },
    dialog: {
      message(text, options) {
        fake.messages.push(Object.assign({ text }, options));
        return Promise.resolve();
      },
    },
    opener: {
      open(url) {
        fake.opened.push(url);
        return Promise.resolve();
      },
    },
    window: {
      setFocus() {
        fake.focusRequests += 1;
        return Promise.reject('window focus is not allowed');
      },
    },
    counters: opts.counters,
  };

  fake.emit = (name, payload) => {
    for (const handler of (fake.listeners[name] || []).slice()) handler({ event: name, payload });
  };
  fake.pendingOf = (command) => fake.pending.filter((p) => p.command === command);
  const take = (command) => {
    const index = fake.pending.findIndex((p) => p.command === command);
    if (index < 0) throw new Error(`no pending ${command}`);
    return fake.pending.splice(index, 1)[0];
  };
  fake.answer = (command, value) => take(command).resolve(value);
  fake.refuse = (command, error) => take(command).reject(error);
  fake.releaseListens = () => {
    fake.holdListens = false;
    for (const p of fake.pendingListens.splice(0)) p.go();
  };
  fake.callsOf = (command) => fake.calls.filter((c) => c.command === command);
  fake.subscriberCount = () =>
    Object.values(fake.listeners).reduce((n, list) => n + list.length, 0);
  fake.inject = () => {
    window.__ZARVIN__ = bridge;
  };

  if (opts.storage) {
    for (const [key, value] of Object.entries(opts.storage)) {
      if (!sessionStorage.getItem('zarvin-test-seeded')) localStorage.setItem(key, value);
    }
    sessionStorage.setItem('zarvin-test-seeded', '1');
  }
  if (opts.bridgeDelayMs === 0) fake.inject();
  else if (opts.bridgeDelayMs !== null) setTimeout(fake.inject, opts.bridgeDelayMs);
}

// Opens the page in a fresh context. Options: width (720), height (860),
// bridgeDelayMs (0), clock (install the fake clock first), storage (seed
// local storage), answers, manual, validDirs, readOrder and sourceProblems
// (what check_sources answers), userAgent, locale, counters
// (the bridge's counter list; the declared one by default).
async function openPage(browser, origin, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width || 720, height: options.height || 860 },
    deviceScaleFactor: 1,
    userAgent: options.userAgent,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  const alerts = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  if (options.clock) {
    // The page starts with time standing still; the test moves it.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript(fakeBridgeScript, {
    bridgeDelayMs: options.bridgeDelayMs === undefined ? 0 : options.bridgeDelayMs,
    storage: options.storage,
    answers: options.answers,
    manual: options.manual,
    validDirs: options.validDirs,
    readOrder: options.readOrder,
    sourceProblems: options.sourceProblems,
    counters: options.counters || WINDOW_COUNTERS,
    qrPicture: TINY_PNG,
  });
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.goto(`${origin}/index.html`);
  if (options.bridgeDelayMs === undefined || options.bridgeDelayMs === 0) {
    await page.waitForFunction(() => document.documentElement.dataset.bridge === 'ready');
  }
  return { page, context, errors, alerts };
}

// --- what the page shows of its state, read from the page itself ----------

// Whether the bridge is bound: the root says so once it is.
async function bridgeBound(page) {
  return page.evaluate(() => document.documentElement.dataset.bridge === 'ready');
}

// A run is being started or runs: the pickers are locked meanwhile.
async function extracting(page) {
  return page.$eval('#chooseFileBtn', (b) => b.disabled);
}

function waitIdle(page) {
  return page.waitForFunction(() => !document.getElementById('chooseFileBtn').disabled);
}

// The native side has accepted the run: its card shows, running.
function waitAccepted(page) {
  return page.waitForFunction(() => {
    const card = document.getElementById('resultsCard');
    return !card.hidden && card.dataset.outcome === undefined && document.getElementById('chooseFileBtn').disabled;
  });
}

// The chosen recordings by name, in the order the page lists them.
async function sourceNames(page) {
  return page.evaluate(() => {
    if (document.getElementById('sourceList').hidden) {
      return [...document.querySelectorAll('#sourcePathBox .name-run')].map((n) => n.textContent);
    }
    return [...document.querySelectorAll('#sourceList .source-name .name-run')].map((n) => n.textContent);
  });
}

// The chosen output folder, whole (the label's tooltip), or null.
async function outputDir(page) {
  return page.$eval('#outputPathBox', (el) => el.getAttribute('title'));
}

// --- helpers that drive the page ------------------------------------------

// Waits (at most 5 s) for a condition on the test's side.
async function until(condition, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function text(page, id) {
  return page.$eval(`#${id}`, (el) => el.textContent);
}

async function isShown(page, id) {
  return page.$eval(`#${id}`, (el) => {
    if (el.hidden) return false;
    for (let e = el; e; e = e.parentElement) {
      if (getComputedStyle(e).display === 'none') return false;
    }
    return true;
  });
}

// Picks recordings and an output folder through the fake pickers.
async function choose(page, sources, outputDir) {
  await page.evaluate(({ sources, outputDir }) => {
    window.__fake.answers.pick_source_files = { value: sources };
    window.__fake.answers.pick_output_directory = { value: outputDir };
  }, { sources, outputDir });
  if (sources.length) {
    await page.click('#chooseFileBtn');
    await page.waitForFunction((n) => {
      const list = document.getElementById('sourceList');
      const shown = list.hidden ? document.querySelectorAll('#sourcePathBox .name-run').length : list.children.length;
      return shown >= n;
    }, new Set(sources).size);
  }
  if (outputDir) {
    await page.click('#chooseDirBtn');
    await page.waitForFunction((dir) => document.getElementById('outputPathBox').title === dir, outputDir);
  }
}

function finishedPayload(runId, overrides = {}) {
  return Object.assign({
    runId,
    type: 'finished',
    files: [],
    total_bytes_read: 0,
    elapsed_ms: 0,
    total_packets: 1000,
    matched_pid_packets: 0,
    magics_found: 0,
    rejected_headers: 0,
    resync_count: 0,
    false_positive_magics: 0,
    skipped_repeats: 0,
    promotions: 0,
    cc_discontinuities: 0,
    duplicate_packets_skipped: 0,
    damaged_names: 0,
    tei_packets: 0,
    scrambled_packets: 0,
    end_state: 'clean',
  }, overrides);
}

// Clicks Start with start_extraction answered by the test; resolves with the
// run identifier once the call is pending.
async function clickStartHeld(page) {
  await page.evaluate(() => window.__fake.manual.add('start_extraction'));
  await page.click('#startBtn');
  await page.waitForFunction(() => window.__fake.pendingOf('start_extraction').length === 1);
  return page.evaluate(() => window.__fake.pendingOf('start_extraction')[0].args.runId);
}

async function emit(page, name, payload) {
  await page.evaluate(({ name, payload }) => window.__fake.emit(name, payload), { name, payload });
}

async function answer(page, command, value = null) {
  await page.evaluate(({ command, value }) => window.__fake.answer(command, value), { command, value });
}

async function refuse(page, command, error) {
  await page.evaluate(({ command, error }) => window.__fake.refuse(command, error), { command, error });
}

// One accepted run that ends with `terminal` (payload overrides of finished,
// or a full payload when it has a type of "failed").
async function runToEnd(page, terminal = {}, events = []) {
  const runId = await clickStartHeld(page);
  await answer(page, 'start_extraction', null);
  await waitAccepted(page);
  for (const event of events) await emit(page, 'extraction-event', Object.assign({ runId }, event));
  const payload = terminal.type === 'failed'
    ? Object.assign({ runId }, terminal)
    : finishedPayload(runId, terminal);
  await emit(page, 'extraction-event', payload);
  await waitIdle(page);
  return runId;
}

async function gridCells(page) {
  return page.$$eval('#diagnosticsGrid .diag-cell', (cells) => cells.map((c) => ({
    key: c.dataset.key,
    label: c.querySelector('.diag-label').textContent,
    value: c.querySelector('.diag-value').textContent,
    tone: c.classList.contains('ok') ? 'ok' : c.classList.contains('warn') ? 'warn' : '',
  })));
}

// How each name in `selector` reads on the screen (tests/scripts/lib).
async function nameReadings(page, selector) {
  return page.evaluate(readNames, selector);
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(ARTIFACTS_DIR, `${name}.png`), fullPage: false });
}

// Starts one server and one browser for a test file.
function useBrowser(test) {
  const env = {};
  test.before(async () => {
    const { server, origin } = await startServer();
    env.server = server;
    env.origin = origin;
    env.browser = await launchBrowser();
  });
  test.after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) await new Promise((resolve) => env.server.close(resolve));
  });
  env.open = async (t, options) => {
    const opened = await openPage(env.browser, env.origin, options);
    t.after(() => opened.context.close());
    return opened;
  };
  return env;
}

module.exports = {
  ARTIFACTS_DIR,
  SOURCE_DIR,
  WINDOW_COUNTERS,
  answer,
  bridgeBound,
  choose,
  clickStartHeld,
  emit,
  extracting,
  finishedPayload,
  gridCells,
  isShown,
  nameReadings,
  outputDir,
  refuse,
  runToEnd,
  screenshot,
  sourceNames,
  text,
  until,
  useBrowser,
  waitAccepted,
  waitIdle,
};
