'use strict';
// What a user sees, measured in the rendered page: names of either direction
// isolated, aligned with their neighbours and cut at their own end; nothing
// overlapping; the outcome's words, colour and mark agreeing; feedback in
// view; no serious accessibility fault (axe-core) in any state of either
// language. Writes the screenshot set (states x languages x widths).

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

const env = h.useBrowser(test);
const AXE = path.join(h.SOURCE_DIR, 'node_modules', 'axe-core', 'axe.min.js');

const LATIN_LONG = 'Zarvin_weekly_broadcast_podcast_episode_03_final_master.mp4';
const PERSIAN_LONG = 'مستند هفتگی زروین مدیا قسمت سوم نسخه نهایی برای پخش.mp4';
const SOURCES = ['/media/usb/ضبط شبکه زروین.ts', `/media/usb/${LATIN_LONG.replace('.mp4', '.ts')}`];
const OUTPUT = '/home/amir/Downloads/Zarvin output/December broadcast/extracted files';

const FILES = [
  { name: 'فیلم کوتاه.mp4', size: 5_400_000, truncated: false },
  { name: LATIN_LONG, size: 1_536, truncated: true },
  { name: PERSIAN_LONG, size: 734_003_200, truncated: false },
  { name: 'a.apk', size: 12, truncated: false },
];

// The outcome table: what each end must show.
const OUTCOMES = {
  complete: {
    payload: { files: [FILES[0], FILES[2]], matched_pid_packets: 900, magics_found: 2, elapsed_ms: 432 },
    outcome: 'complete', mark: 'check', title: { en: 'Extraction complete', fa: 'استخراج کامل شد' },
    caption: { en: '2 files • 705.1\u00a0MB', fa: '۲ فایل • ۷۰۵٫۱\u00a0مگابایت' },
    percent: { en: '100%', fa: '۱۰۰٪' }, badge: 'rgb(31, 122, 85)',
  },
  partial: {
    payload: { files: FILES, matched_pid_packets: 900, magics_found: 4, cc_discontinuities: 3, elapsed_ms: 61_200 },
    outcome: 'partial', mark: 'warning', title: { en: 'Extraction ended with warnings', fa: 'استخراج با هشدار پایان یافت' },
    // How many files are whole and how many are not, beside the size.
    caption: { en: '4 files: 3 whole, 1 incomplete • 705.2\u00a0MB', fa: '۴ فایل: ۳ کامل، ۱ ناقص • ۷۰۵٫۲\u00a0مگابایت' },
    percent: { en: '', fa: '' }, badge: 'rgb(154, 91, 0)', bar: 'rgb(217, 164, 65)',
  },
  'empty, no channel': {
    payload: { files: [], matched_pid_packets: 0, magics_found: 0, total_bytes_read: 5_000_000, total_packets: 26_595 },
    outcome: 'empty', mark: 'warning', title: { en: 'No files extracted', fa: 'فایلی استخراج نشد' },
    caption: { en: /^0 files — No data channel was found/, fa: /^۰ فایل — کانال داده‌ای در فایل ضبط‌شده پیدا نشد/ },
    percent: { en: '', fa: '' }, badge: 'rgb(154, 91, 0)', bar: 'rgb(217, 164, 65)',
  },
  'empty, no records': {
    payload: { files: [], matched_pid_packets: 4000, magics_found: 0 },
    outcome: 'empty', mark: 'warning', title: { en: 'No files extracted', fa: 'فایلی استخراج نشد' },
    caption: { en: /^0 files — A data channel was found, but it carried no file records/, fa: /^۰ فایل — کانال داده پیدا شد/ },
    percent: { en: '', fa: '' }, badge: 'rgb(154, 91, 0)', bar: 'rgb(217, 164, 65)',
  },
  'empty, all broken': {
    payload: { files: [], matched_pid_packets: 4000, magics_found: 7, rejected_headers: 7 },
    outcome: 'empty', mark: 'warning', title: { en: 'No files extracted', fa: 'فایلی استخراج نشد' },
    caption: { en: /^0 files — File records were found, but every one of them was damaged/, fa: /^۰ فایل — فایل‌هایی پیدا شد، اما همه آسیب دیده بودند/ },
    percent: { en: '', fa: '' }, badge: 'rgb(154, 91, 0)', bar: 'rgb(217, 164, 65)',
  },
  failed: {
    payload: { type: 'failed', message: 'No such file or directory (os error 2)' },
    outcome: 'failed', mark: 'cross', title: { en: 'Extraction failed', fa: 'استخراج ناموفق بود' },
    caption: {
      en: `Error: Could not read the recording ${LATIN_LONG.replace('.mp4', '.ts')}: No such file or directory`,
      fa: `خطا: فایل ضبط‌شده خوانده نشد: ${LATIN_LONG.replace('.mp4', '.ts')} — چنین فایل یا پوشه‌ای وجود ندارد (۲)`,
    },
    percent: { en: '42.0%', fa: '۴۲٫۰٪' }, badge: 'rgb(163, 59, 53)', bar: 'rgb(192, 96, 90)',
  },
  cancelled: {
    // Cancelled where the last progress left it: 840 MB of 2 GB read.
    payload: { files: [FILES[0]], end_state: 'cancelled', matched_pid_packets: 900, magics_found: 1, total_bytes_read: 840_000_000 },
    outcome: 'cancelled', mark: 'stop', title: { en: 'Extraction stopped', fa: 'استخراج متوقف شد' },
    caption: { en: '1 file • 5.1\u00a0MB', fa: '۱ فایل • ۵٫۱\u00a0مگابایت' },
    percent: { en: '42.0%', fa: '۴۲٫۰٪' }, badge: 'rgb(95, 88, 80)', bar: 'rgb(166, 157, 144)',
  },
};

async function openIn(t, lang, width, height = 860) {
  const opened = await env.open(t, { width, height, storage: { 'zarvin-lang': lang } });
  await h.choose(opened.page, SOURCES, OUTPUT);
  return opened;
}

// A run up to its progress: the recording opened, a file under way.
async function runningRun(page) {
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction', null);
  await h.waitAccepted(page);
  const events = [
    { type: 'started', total_bytes: 2_000_000_000, source_count: 2, pid: 4001 },
    { type: 'sourceOpened', path: SOURCES[0], index: 0, total: 2, size: 1_000_000_000 },
    { type: 'fileCompleted', name: FILES[0].name, size: FILES[0].size, expected_size: FILES[0].size, truncated: false },
    { type: 'fileStarted', name: LATIN_LONG, expected_size: 9000 },
    { type: 'progress', bytes_read: 840_000_000, total_bytes: 2_000_000_000, mbps: 96.4, percent: 42 },
  ];
  for (const e of events) await h.emit(page, 'extraction-event', Object.assign({ runId }, e));
  return runId;
}

async function endRun(page, runId, outcome) {
  const o = OUTCOMES[outcome];
  const payload = o.payload.type === 'failed'
    ? Object.assign({ runId }, o.payload)
    : h.finishedPayload(runId, Object.assign({ total_bytes_read: 2_000_000_000, total_packets: 10_638_297 }, o.payload));
  await h.emit(page, 'extraction-event', payload);
  await h.waitIdle(page);
}

// Waits until smooth scrolling has settled.
async function settled(page) {
  await page.waitForFunction(() => new Promise((resolve) => {
    const content = document.getElementById('content');
    const before = content.scrollTop;
    setTimeout(() => resolve(content.scrollTop === before), 150);
  }));
}

async function setLanguage(page, code) {
  await page.click('#settingsBtn');
  await page.selectOption('#langSelect', code);
  await page.click('#settingsBtn');
}

async function inViewport(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight + 0.5;
  });
}

// Rendered geometry of every list of names: no part of a row overlaps
// another, each name sits at the start edge of its box (aligned with the
// names above and below it), and its first letter is visible, so a cut
// happens at its own end. Returns the problems found.
function geometryProblems() {
  const problems = [];
  const rtl = document.documentElement.dir === 'rtl';
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const lists = [
    ['#fileList .file-entry', '.file-name'],
    ['#sourceList .source-item', '.source-name'],
  ];
  for (const [rowSelector, boxSelector] of lists) {
    const edges = [];
    for (const row of document.querySelectorAll(rowSelector)) {
      if (!shown(row)) continue;
      const parts = [...row.children].filter(shown);
      for (let i = 0; i < parts.length; i++) {
        for (let j = i + 1; j < parts.length; j++) {
          if (overlap(parts[i].getBoundingClientRect(), parts[j].getBoundingClientRect())) {
            problems.push(`${row.textContent}: ${parts[i].className} overlaps ${parts[j].className}`);
          }
        }
      }
      const box = row.querySelector(boxSelector).getBoundingClientRect();
      const run = row.querySelector('.name-run');
      const r = run.getBoundingClientRect();
      const edge = rtl ? r.right : r.left;
      edges.push(edge);
      if (Math.abs(edge - (rtl ? box.right : box.left)) > 1) problems.push(`${run.textContent}: not at the start of its box`);
      if (r.right > box.right + 0.5 || r.left < box.left - 0.5) problems.push(`${run.textContent}: wider than its box`);
      // A name cut in the middle shows its first letter and its whole tail
      // (extension and copy number).
      const head = run.querySelector('.name-head');
      const range = document.createRange();
      range.setStart(head ? head.firstChild : run.firstChild, 0);
      range.setEnd(head ? head.firstChild : run.firstChild, 1);
      const first = range.getBoundingClientRect();
      if (first.left < r.left - 1 || first.right > r.right + 1) problems.push(`${run.textContent}: cut at its beginning`);
      const tail = run.querySelector('.name-tail');
      if (tail) {
        const t = tail.getBoundingClientRect();
        if (t.left < box.left - 0.5 || t.right > box.right + 0.5 || t.width < 1) problems.push(`${run.textContent}: its end is not in sight`);
      }
      const size = row.querySelector('.file-size');
      if (size && size.getClientRects().length !== 1) problems.push(`${size.textContent}: size broken over lines`);
    }
    if (edges.length > 1 && Math.max(...edges) - Math.min(...edges) > 1) {
      problems.push(`${rowSelector}: names do not share one edge (${edges.join(', ')})`);
    }
  }
  // The source label and the path line: the label's text starts at its box's start.
  for (const id of ['sourcePathBox', 'outputPathBox']) {
    const box = document.getElementById(id);
    const r = box.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(box);
    const rects = [...range.getClientRects()].filter((x) => x.width > 0);
    const start = rtl ? Math.max(...rects.map((x) => x.right)) : Math.min(...rects.map((x) => x.left));
    if (Math.abs(start - (rtl ? r.right : r.left)) > 1) problems.push(`${id}: text does not start at the box's start`);
  }
  // The path keeps its beginning and its end; the middle gives way.
  const path = document.querySelector('#outputPathBox .path-run');
  const box = document.getElementById('outputPathBox');
  if (path && box.scrollWidth > box.clientWidth + 1) problems.push('the output path overflows its box');
  return problems;
}

async function axeProblems(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
  });
  return result.map((line) => `${what}: ${line}`);
}

async function outcomeView(page) {
  return page.evaluate(() => {
    const card = document.getElementById('resultsCard');
    const mark = document.querySelector('#resultsCheck svg');
    return {
      outcome: card.dataset.outcome,
      mark: mark ? mark.dataset.mark : null,
      markShown: mark ? mark.getBoundingClientRect().width > 0 : false,
      title: document.getElementById('resultsTitle').textContent,
      caption: document.getElementById('resultsCaption').textContent,
      percent: document.getElementById('progressPercent').textContent,
      badge: getComputedStyle(document.querySelector('.results-badge')).backgroundColor,
      bar: ((fill) => (fill.backgroundImage === 'none' ? fill.backgroundColor : fill.backgroundImage))(
        getComputedStyle(document.getElementById('progressFill'))),
      incompleteRowsMarked: [...document.querySelectorAll('#fileList .file-entry')].every((row) =>
        row.querySelector('.file-mark svg').dataset.mark === (row.classList.contains('is-incomplete') ? 'warning' : 'check')),
      windowTitle: document.title,
    };
  });
}

test('every outcome shows its words, colour and marks, in both languages', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page, errors } = await openIn(t, lang, 720);
    for (const [name, o] of Object.entries(OUTCOMES)) {
      const runId = await runningRun(page);
      await endRun(page, runId, name);
      const view = await outcomeView(page);
      const what = `${lang} ${name}`;
      assert.equal(view.outcome, o.outcome, what);
      assert.equal(view.mark, o.mark, what);
      assert.ok(view.markShown, `${what}: the badge shows its mark`);
      assert.equal(view.title, o.title[lang], what);
      if (o.caption[lang] instanceof RegExp) assert.match(view.caption, o.caption[lang], what);
      else assert.equal(view.caption, o.caption[lang], what);
      assert.equal(view.percent, o.percent[lang], what);
      assert.equal(view.badge, o.badge, what);
      // The bar takes the outcome's tone; only a whole run keeps a gradient,
      // which runs from the start side.
      if (o.bar) assert.equal(view.bar, o.bar, what);
      assert.ok(view.incompleteRowsMarked, `${what}: an incomplete file never has the complete mark`);
      assert.ok(view.windowTitle.startsWith(lang === 'en' ? 'Zarvin Extractor, ' : 'زروین اکسترکتور، '), what);
    }
    // An empty run's end state says so instead of "Complete".
    const runId = await runningRun(page);
    await endRun(page, runId, 'empty, no channel');
    const endState = (await h.gridCells(page)).find((c) => c.key === 'diagEndState');
    assert.equal(endState.value, lang === 'en' ? 'Ended without any file' : 'بدون هیچ فایلی تمام شد');
    assert.equal(endState.tone, 'warn');
    assert.deepEqual(errors, []);
  }
});

test('a recording\'s name and the file under way keep their extension where the line is short', async (t) => {
  for (const lang of ['en', 'fa']) {
    for (const width of [480, 720]) {
      const { page } = await openIn(t, lang, width);
      await runningRun(page);
      const readings = [...await h.nameReadings(page, '#sourceList .name-run'), ...await h.nameReadings(page, '#stripFile')];
      assert.deepEqual(readings.map((r) => r.name), [...SOURCES.map((p) => p.split('/').pop()), LATIN_LONG], `${lang} ${width}`);
      assert.deepEqual(readings.filter((r) => !(r.order && r.startShown && r.endShown)), [], `${lang} ${width}`);
      // The whole name on hover.
      const titles = (selector) => page.$$eval(selector, (els) => els.map((el) => el.title));
      assert.deepEqual([...await titles('#sourceList .name-run'), ...await titles('#stripFile')],
        readings.map((r) => r.name), `${lang} ${width}`);
    }
  }
});

test('durations, sizes and digits follow the language', async (t) => {
  const { page } = await openIn(t, 'fa', 720);
  const runId = await runningRun(page);
  await endRun(page, runId, 'partial');
  const cells = Object.fromEntries((await h.gridCells(page)).map((c) => [c.key, c.value]));
  assert.equal(cells.diagDuration, '۱ دقیقه ۱ ثانیه');
  assert.equal(cells.diagFiles, '۴');
  assert.equal(cells.diagTotalRead, '۱٫۸۶\u00a0گیگابایت');
  assert.equal(await page.$eval('#step1 .step-kicker', (el) => el.textContent), 'مرحله ۱');
  await setLanguage(page, 'en');
  const en = Object.fromEntries((await h.gridCells(page)).map((c) => [c.key, c.value]));
  assert.equal(en.diagDuration, '1m 1s');
  assert.equal(await page.$eval('.instruction-num', (el) => el.textContent), '1');
  // The incomplete tags follow the switch too.
  assert.deepEqual(await page.$$eval('#fileList .file-tag', (els) => els.map((e) => e.textContent)), ['partial']);
  // A run under a second shows milliseconds, in both languages.
  const quick = await runningRun(page);
  await endRun(page, quick, 'complete');
  assert.equal((await h.gridCells(page)).find((c) => c.key === 'diagDuration').value, '432 ms');
  await setLanguage(page, 'fa');
  assert.equal((await h.gridCells(page)).find((c) => c.key === 'diagDuration').value, '۴۳۲ میلی‌ثانیه');
});

test('Start brings the progress into view with the status strip; the end brings the outcome', async (t) => {
  for (const [width, height] of [[720, 860], [480, 800], [1280, 1000]]) {
    const { page } = await openIn(t, 'en', width, height);
    const runId = await runningRun(page);
    await settled(page);
    assert.ok(await inViewport(page, '#statusStrip'), `${width}: the status strip is in view`);
    assert.ok(await inViewport(page, '#progressBarTrack'), `${width}: the progress is in view`);
    assert.match(await page.$eval('#statusStrip', (el) => el.textContent), /Extracting\.\.\.\s*42\.0%\s*Zarvin_weekly\S+\s*96\.4\u00a0MB\/s\s*\d+s left/);
    assert.equal(await page.title(), 'Zarvin Extractor, 42%');
    await endRun(page, runId, 'partial');
    await settled(page);
    assert.ok(await inViewport(page, '#resultsTitle'), `${width}: the outcome is in view`);
    assert.equal(await h.isShown(page, 'statusStrip'), false);
  }
});

test('a run that ends while the window is not focused sends a notification', async (t) => {
  const { page } = await env.open(t, {
    beforeLoad: (p) => p.addInitScript(() => {
      window.__notes = [];
      window.Notification = class { constructor(title, options) { window.__notes.push([title, options.body]); } };
      window.Notification.permission = 'granted';
      document.hasFocus = () => false;
    }),
  });
  await h.choose(page, SOURCES, OUTPUT);
  await endRun(page, await runningRun(page), 'complete');
  assert.deepEqual(await page.evaluate(() => window.__notes),
    [['زروین اکسترکتور، کامل شد', 'استخراج کامل شد — ۲ فایل • ۷۰۵٫۱\u00a0مگابایت']]);
});

test('native errors are shown in the language with what they concern; the events keep them', async (t) => {
  const { page } = await openIn(t, 'fa', 720);
  await page.evaluate(() => { window.__fake.answers.open_path = { error: 'No application could open it (the opener ended with status 3)' }; });
  const runId = await runningRun(page);
  await endRun(page, runId, 'complete');
  await page.click('#openFolderBtn');
  await h.until(() => page.evaluate(() => window.__fake.messages.length === 1));
  const expected = `خطا: باز نشد: ${OUTPUT} — برنامه‌ای برای باز کردن آن تنظیم نشده است`;
  assert.equal(await page.evaluate(() => window.__fake.messages[0].text), expected);
  // A later action's error sits beside the run's summary, which stays.
  assert.equal(await h.text(page, 'actionError'), expected);
  assert.equal(await h.text(page, 'resultsCaption'), '۲ فایل • ۷۰۵٫۱\u00a0مگابایت');
  // It goes with its cause: a successful open takes it away.
  await page.evaluate(() => { window.__fake.answers.open_path = { value: null }; });
  await page.click('#openFolderBtn');
  await h.until(async () => !(await h.isShown(page, 'actionError')));

  // An output failure: verb, file and reason in Persian.
  const second = await runningRun(page);
  await h.emit(page, 'extraction-event', { runId: second, type: 'failed',
    message: 'Could not write output file for "news/clip.mp4": No space left on device (os error 28) — check free disk space and permissions' });
  await h.waitIdle(page);
  assert.equal(await h.text(page, 'resultsCaption'),
    'خطا: نوشتن فایل خروجی برای news/clip.mp4 ممکن نشد: فضای خالی دیسک تمام شده است (۲۸) — فضای خالی دیسک و دسترسی‌ها را بررسی کنید');
  // The share's refusal on the Wi-Fi screen.
  await page.evaluate(() => { window.__fake.answers.start_wifi_share = { error: 'No Wi-Fi sharing port is available' }; });
  await endRun(page, await runningRun(page), 'complete');
  await page.click('#shareWifiBtn');
  await h.until(async () => (await h.text(page, 'wifiErrorMsg')) !== '');
  assert.equal(await h.text(page, 'wifiErrorMsg'), 'هیچ درگاهی (۸۰۸۰ تا ۸۰۸۴) برای اشتراک وای‌فای آزاد نیست');
  await setLanguage(page, 'en');
  assert.equal(await h.text(page, 'wifiErrorMsg'), 'No Wi-Fi sharing port is available');
});

test('sharing stays on the main screen with its address and Stop; Start while sharing offers to stop it', async (t) => {
  const { page } = await openIn(t, 'en', 720);
  await endRun(page, await runningRun(page), 'complete');
  await page.click('#shareWifiBtn');
  await h.until(async () => (await h.text(page, 'wifiUrl')) !== '');
  await page.click('#backToExtractorBtn');
  assert.ok(await h.isShown(page, 'shareBanner'));
  assert.equal(await h.text(page, 'shareBannerUrl'), 'http://192.168.1.20:8080/?t=Qm9vbXNoYWthbGFrYTEyMzQ1Njc4OTAx');
  // Share again: the same link, no new server.
  await page.click('#shareWifiBtn');
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_wifi_share').length), 1);
  await page.click('#backToExtractorBtn');
  // Start while sharing: an offer in place, no message box.
  await page.click('#startBtn');
  assert.ok(await h.isShown(page, 'shareConflict'));
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);
  await page.click('#conflictStopBtn');
  await page.waitForFunction(() => window.__fake.callsOf('start_extraction').length === 2);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('stop_wifi_share').length), 1);
  assert.equal(await h.isShown(page, 'shareBanner'), false);
  assert.equal(await h.isShown(page, 'shareConflict'), false);
});

test('the address is copied with a visible "Copied"', async (t) => {
  const { page } = await openIn(t, 'fa', 720);
  await endRun(page, await runningRun(page), 'complete');
  await page.click('#shareWifiBtn');
  await h.until(async () => (await h.text(page, 'wifiUrl')) !== '');
  await page.focus('#wifiUrlBox');
  await page.keyboard.press('Enter');
  await h.until(async () => (await h.text(page, 'copyStatus')) === 'کپی شد');
  assert.ok(await page.$eval('#wifiUrlBox .copied-icon', (el) => el.getBoundingClientRect().width > 0));
});

test('a single recording can be removed; the output path is whole on hover and cut in the middle', async (t) => {
  const { page } = await openIn(t, 'en', 480);
  assert.equal(await page.$$eval('#sourceList .remove-btn', (b) => b.length), 2);
  await page.focus('#sourceList .remove-btn');
  await page.keyboard.press('Enter');
  assert.deepEqual(await h.sourceNames(page), [SOURCES[1].split('/').pop()]);
  assert.equal(await page.$eval('#outputPathBox', (el) => el.title), OUTPUT);
  const shown = await page.$eval('#outputPathBox .path-run', (el) => el.textContent);
  assert.match(shown, /^\/home\/.+….+extracted files$/);
});

test('the flow works from the keyboard with a visible focus', async (t) => {
  const { page } = await openIn(t, 'en', 720);
  // Tab from the top reaches Start; Enter starts the run.
  const seen = [];
  for (let i = 0; i < 20 && seen[seen.length - 1] !== 'startBtn'; i++) {
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return { id: el.id, ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };
    });
    seen.push(focus.id);
    assert.ok(focus.ring, `focus on ${focus.id || 'an element'} is visible`);
  }
  assert.equal(seen[seen.length - 1], 'startBtn');
  await page.evaluate(() => window.__fake.manual.add('start_extraction'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__fake.pendingOf('start_extraction').length === 1);
  // Escape closes the settings menu and gives focus back to its button.
  await page.focus('#settingsBtn');
  await page.keyboard.press('Enter');
  assert.ok(await h.isShown(page, 'settingsMenu'));
  await page.keyboard.press('Escape');
  assert.equal(await h.isShown(page, 'settingsMenu'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settingsBtn');
});

// Every width both languages: geometry of names; at the three window widths
// also every state's screenshot and axe-core.
test('names, overlaps, axe-core and the screenshot set at every width in both languages', async (t) => {
  const problems = [];
  for (const width of [360, 390, 480, 720, 1280]) {
    for (const lang of ['fa', 'en']) {
      const shots = [480, 720, 1280].includes(width);
      const height = width === 1280 ? 1000 : 860;
      const { page, errors } = await openIn(t, lang, width, height);
      const tag = `${lang}-${width}`;
      const snap = async (state) => {
        if (!shots) return;
        await settled(page);
        await page.waitForTimeout(350); // the bar's width transition
        await h.screenshot(page, `state-${state}-${tag}`);
      };
      const scan = async (state) => {
        if (width !== 720 && width !== 390) return;
        await settled(page);
        problems.push(...await axeProblems(page, `${tag} ${state}`));
      };
      await snap('idle');
      await scan('idle');
      await page.click('#satelliteToggleBtn');
      await scan('instructions open');
      await page.click('#satelliteToggleBtn');
      await page.click('#settingsBtn');
      await scan('settings open');
      await page.click('#settingsBtn');

      let runId = await runningRun(page);
      await snap('running');
      await scan('running');
      problems.push(...(await page.evaluate(geometryProblems)).map((p) => `${tag} running: ${p}`));
      await endRun(page, runId, 'complete');
      await snap('complete');
      await scan('complete');

      await page.click('#shareWifiBtn');
      await h.until(async () => (await h.text(page, 'wifiUrl')) !== '');
      await page.waitForFunction(() => !document.getElementById('qrImage').hidden);
      await snap('sharing-qr');
      await scan('sharing screen');
      await page.click('#backToExtractorBtn');
      await page.evaluate(() => { document.getElementById('content').scrollTop = 0; });
      await snap('sharing');
      await scan('sharing banner');
      await page.click('#shareStopBtn');
      await page.waitForFunction(() => document.getElementById('shareBannerUrl').textContent === '');

      runId = await runningRun(page);
      await endRun(page, runId, 'partial');
      await page.click('#fileListToggleBtn');
      await page.click('#diagnosticsToggleBtn');
      await page.waitForTimeout(400);
      problems.push(...(await page.evaluate(geometryProblems)).map((p) => `${tag} partial: ${p}`));
      await snap('partial');
      await scan('partial, lists open');

      runId = await runningRun(page);
      await endRun(page, runId, 'empty, no channel');
      await snap('empty');
      await scan('empty');

      runId = await runningRun(page);
      await endRun(page, runId, 'failed');
      await snap('failed');
      await scan('failed');
      assert.deepEqual(errors, [], tag);
    }
  }
  assert.deepEqual(problems, []);
});
