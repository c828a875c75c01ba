'use strict';
// The screens in both languages at the window's width (720) and a narrow one
// (480): mirrored layout, no cut or overlapping text, and screenshots for a
// person to look at (saved under the build's artifacts/ui/).

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser(test);

const FILES = [
  { name: 'Zarvin-Weekly-Magazine-1403-Issue-27.pdf', size: 18874368, truncated: false },
  { name: 'آموزش زبان انگلیسی - درس ۱۲.mp4', size: 734003200, truncated: false },
  { name: 'images/cover.jpg', size: 245760, truncated: true },
];

// Texts that the layout cuts on purpose (one line with an ellipsis).
const ELLIPSIZED = ['path-text', 'file-name'];

// Finds text that is cut by its box, or text boxes that overlap, among the
// visible elements of the active screen and the app bar.
function layoutProblems(ellipsized) {
  const visible = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden' || e.hidden) return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const hasOwnText = (el) => Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
  const roots = [document.querySelector('.app-bar'), document.querySelector('.screen.active')];
  // A text cut on purpose counts as one box, whatever it holds.
  const cutOnPurpose = (el) => ellipsized.some((c) => el.classList.contains(c));
  const unitOf = (el) => ellipsized.map((c) => el.closest('.' + c)).find(Boolean) || el;
  const leaves = [];
  for (const root of roots) {
    for (const el of root.querySelectorAll('*')) {
      if (el.closest('.visually-hidden')) continue; // read aloud, never drawn
      if (hasOwnText(el) && visible(el) && !leaves.includes(unitOf(el))) leaves.push(unitOf(el));
    }
  }
  const problems = [];
  const name = (el) => el.id || el.className || el.tagName;
  for (const el of leaves) {
    if (cutOnPurpose(el)) continue;
    const label = `${name(el)} "${el.textContent.trim().slice(0, 40)}"`;
    if (el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && getComputedStyle(el).display !== 'inline') {
      problems.push(`cut: ${label} ${el.scrollWidth} > ${el.clientWidth}`);
      continue;
    }
    // Text that runs out of a clipping ancestor, or out of the window, is cut too.
    const range = document.createRange();
    range.selectNodeContents(el);
    const r = range.getBoundingClientRect();
    if (r.left < -1 || r.right > window.innerWidth + 1) {
      problems.push(`cut by the window: ${label}`);
      continue;
    }
    for (let e = el.parentElement; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.overflowX === 'visible') continue;
      const c = e.getBoundingClientRect();
      if (r.left < c.left - 1 || r.right > c.right + 1) {
        problems.push(`cut by ${name(e)}: ${label}`);
        break;
      }
    }
  }
  // Overlaps between text boxes that are not nested in each other; the
  // results card folds clip their content, so only what is inside the
  // visible part of a fold counts.
  const clipped = (el) => {
    const r = el.getBoundingClientRect();
    for (let e = el.parentElement; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.overflow !== 'visible' && style.overflowY !== 'visible') {
        const c = e.getBoundingClientRect();
        if (r.bottom <= c.top + 1 || r.top >= c.bottom - 1) return true;
      }
    }
    return false;
  };
  const boxes = leaves.filter((el) => !clipped(el)).map((el) => {
    if (cutOnPurpose(el)) return { el, r: el.getBoundingClientRect() };
    const range = document.createRange();
    range.selectNodeContents(el);
    return { el, r: range.getBoundingClientRect() };
  });
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i];
      const b = boxes[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      // An open menu is drawn over the page, on a background of its own.
      if (a.el.closest('[role="dialog"]') !== b.el.closest('[role="dialog"]')) continue;
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const hgt = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (w > 1 && hgt > 1) problems.push(`overlap: ${name(a.el)} / ${name(b.el)}`);
    }
  }
  return problems;
}

// The font families that render the visible texts, by text.
async function fontsOfTexts(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  // The Wi-Fi screen draws its activity lists anew every second: the probe
  // holds that still, so that every node it marked is still there when asked.
  await page.evaluate(() => import('./share-controller.js').then((m) => m.stopActivityPolling()));
  const marked = await page.evaluate(() => {
    const out = [];
    const roots = [document.querySelector('.app-bar'), document.querySelector('.screen.active')];
    for (const root of roots) {
      for (const el of root.querySelectorAll('*')) {
        const own = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
        const r = el.getBoundingClientRect();
        if (!own || r.width === 0 || r.height === 0) continue;
        el.setAttribute('data-font-probe', String(out.length));
        out.push(el.textContent.trim().slice(0, 30));
      }
    }
    return out;
  });
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const used = {};
  for (let i = 0; i < marked.length; i++) {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-font-probe="${i}"]` });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    used[marked[i]] = fonts.map((f) => ({ family: f.familyName, glyphs: f.glyphCount }));
  }
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('[data-font-probe]')) el.removeAttribute('data-font-probe');
  });
  await page.evaluate(() => import('./share-controller.js').then((m) => {
    if (document.getElementById('wifiScreen').classList.contains('active') && m.activityTimer === null) m.startActivityPolling();
  }));
  await cdp.detach();
  return used;
}

// Symbols that the text font has no glyph for come from the system's fonts;
// every other glyph must be Vazirmatn's.
const SYMBOLS = /[⚙✓✕▾▴📋←]/gu;

async function checkFonts(page, label) {
  const used = await fontsOfTexts(page);
  const strangers = Object.entries(used).filter(([text, fonts]) => {
    const foreign = fonts.filter((f) => !f.family.startsWith('Vazirmatn')).reduce((n, f) => n + f.glyphs, 0);
    return foreign > (text.match(SYMBOLS) || []).length;
  });
  assert.deepEqual(strangers, [], label);
  assert.ok(Object.keys(used).length > 5, label);
}

async function checkLayout(page, label) {
  const problems = await page.evaluate(layoutProblems, ELLIPSIZED);
  assert.deepEqual(problems, [], label);
}

// Opens both fold-outs of the results card (the details keep their state
// from one run to the next, the file list folds at every run's end).
async function unfold(page) {
  for (const id of ['fileListToggleBtn', 'diagnosticsToggleBtn']) {
    if (await page.$eval(`#${id}`, (b) => b.getAttribute('aria-expanded')) === 'false') await page.click(`#${id}`);
  }
}

async function scrollTo(page, selector) {
  await page.$eval(selector, (el) => el.scrollIntoView({ block: 'start' }));
  await page.waitForTimeout(350);
}

for (const lang of ['fa', 'en']) {
  for (const width of [720, 480]) {
    test(`screens in ${lang} at ${width} px`, async (t) => {
      const { page, errors } = await env.open(t, { width, storage: { 'zarvin-lang': lang } });
      const shot = (state) => h.screenshot(page, `${state}-${lang}-${width}`);
      await page.evaluate(() => document.fonts.ready);

      // The bar mirrors: the gear sits at the inline start.
      const bar = await page.evaluate(() => [
        settingsBtn.getBoundingClientRect().x, appVersionBadge.getBoundingClientRect().x,
      ]);
      assert.equal(bar[0] > bar[1], lang === 'fa', 'gear side');
      await checkLayout(page, 'idle');
      await checkFonts(page, 'idle');
      await shot('idle');

      await page.click('#satelliteToggleBtn');
      await page.waitForTimeout(300);
      await checkLayout(page, 'instructions');
      await shot('instructions');
      await page.click('#satelliteToggleBtn');
      await page.click('#settingsBtn');
      await checkLayout(page, 'settings');
      await shot('settings');
      await page.click('#step1 .step-kicker');

      await h.choose(page, [
        '/Volumes/ZARVIN USB/recordings/2024-03-18 Yahsat 11766 V 27500 part 1.ts',
        '/Volumes/ZARVIN USB/recordings/2024-03-18 Yahsat 11766 V 27500 part 2.ts',
      ], '/Users/amir/Documents/Zarvin Extracted Files');
      const runId = await h.clickStartHeld(page);
      await h.answer(page, 'start_extraction');
      const send = (event) => h.emit(page, 'extraction-event', Object.assign({ runId }, event));
      await send({ type: 'fileCompleted', name: FILES[0].name, size: FILES[0].size, expected_size: FILES[0].size, truncated: false });
      await send({ type: 'progress', bytes_read: 1288490188, total_bytes: 3221225472, mbps: 38.46, percent: 40 });
      await scrollTo(page, '#step3');
      await checkLayout(page, 'running');
      await shot('running');

      await send({ type: 'fileCompleted', name: FILES[1].name, size: FILES[1].size, expected_size: FILES[1].size, truncated: false });
      await send(h.finishedPayload(runId, {
        files: FILES.slice(0, 2), total_bytes_read: 3221225472, elapsed_ms: 3723000, skipped_repeats: 12,
      }));
      await unfold(page);
      await scrollTo(page, '#resultsCard');
      await checkLayout(page, 'complete');
      await checkFonts(page, 'complete');
      await shot('complete');
      await scrollTo(page, '#diagnosticsSection');
      await shot('complete-details');

      await h.runToEnd(page, {
        files: FILES, total_bytes_read: 3221225472, elapsed_ms: 3723000, cc_discontinuities: 41,
        tei_packets: 7, resync_count: 2, rejected_headers: 3, damaged_names: 1, scrambled_packets: 1200,
        skipped_repeats: 12, end_state: 'mid-body',
      }, FILES.map((f) => ({ type: 'fileCompleted', name: f.name, size: f.size, expected_size: f.size, truncated: f.truncated })));
      await unfold(page);
      await scrollTo(page, '#resultsCard');
      await checkLayout(page, 'partial');
      await shot('partial');
      await scrollTo(page, '#diagnosticsGrid');
      await checkLayout(page, 'partial details');
      await shot('partial-details');

      // In Persian the file names are right-aligned, in English left-aligned.
      const align = await page.$eval('.file-name', (el) => getComputedStyle(el).textAlign);
      // The name box follows the list's direction (rendered positions are checked in finish.test.js).
      assert.equal(align, 'start');

      await page.click('#shareWifiBtn');
      await page.waitForFunction(() => !qrImage.hidden && qrImage.complete);
      await checkLayout(page, 'wifi');
      await checkFonts(page, 'wifi');
      await shot('wifi');
      const actions = await page.$$eval('.wifi-actions .btn', (b) => b.map((x) => x.getBoundingClientRect().y));
      assert.equal(actions[0] === actions[1], width > 560, 'Wi-Fi buttons share a row only when wide');

      await page.evaluate(() => { window.__fake.answers.stop_wifi_share = { value: { running: false, stopping: true, url: null, port: null } }; });
      await page.click('#stopWifiBtn');
      await page.waitForFunction(() => getComputedStyle(wifiError).display !== 'none');
      await checkLayout(page, 'wifi stopping');
      await shot('wifi-stopping');
      assert.deepEqual(errors, []);
    });
  }
}

test('the start-up error screen', async (t) => {
  const { page } = await env.open(t, { clock: true, bridgeDelayMs: null });
  await page.clock.runFor(20100);
  assert.equal(await h.isShown(page, 'bootError'), true);
  await page.evaluate(() => document.fonts.load('600 16px Vazirmatn', 'خطا'));
  await page.clock.runFor(100);
  await h.screenshot(page, 'startup-error-fa-720');
});
