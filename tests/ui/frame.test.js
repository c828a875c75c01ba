'use strict';
// Page frame: waiting for the bridge, the start-up error, the version, error
// reporting fallbacks, the logo fallback, fonts, menus and the scroll repair.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser(test);

const INIT_FAILED_FA = 'خطا در بارگذاری برنامه. لطفاً اپ را ببندید و دوباره باز کنید.';
const INIT_FAILED_EN = 'Failed to initialize the app. Please quit and reopen.';
const STILL_STARTING_FA = 'برنامه هنوز آماده نیست. چند ثانیه صبر کنید.';

test('a bridge that never appears shows the start-up error at 20 s, in the language current then', async (t) => {
  const { page } = await env.open(t, { clock: true, bridgeDelayMs: null });
  await page.clock.runFor(10000);
  // The user switches to English while the page waits.
  await page.click('#settingsBtn');
  await page.selectOption('#langSelect', 'en');
  await page.clock.runFor(9900);
  assert.equal(await h.isShown(page, 'bootError'), false);
  assert.equal(await h.bridgeBound(page), false);
  await page.clock.runFor(150);
  assert.equal(await h.isShown(page, 'bootError'), true);
  assert.equal(await h.text(page, 'bootError'), INIT_FAILED_EN);
  assert.equal(await page.$eval('#bootError', (el) => el.getAttribute('role')), 'alert');
  // The box covers the whole page.
  const box = await page.$eval('#bootError', (el) => el.getBoundingClientRect().toJSON());
  assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 720, 860]);
  // Nothing binds after the deadline, even if the bridge shows up later.
  await page.evaluate(() => window.__fake.inject());
  await page.clock.runFor(1000);
  assert.equal(await h.bridgeBound(page), false);
});

test('the start-up error in Persian by default', async (t) => {
  const { page } = await env.open(t, { clock: true, bridgeDelayMs: null });
  await page.clock.runFor(20050);
  assert.equal(await h.text(page, 'bootError'), INIT_FAILED_FA);
});

test('a bridge that appears after 3 s binds within 50 ms, shows the version and no error', async (t) => {
  const { page } = await env.open(t, { clock: true, bridgeDelayMs: 3000 });
  await page.clock.runFor(2990);
  assert.equal(await h.bridgeBound(page), false);
  assert.equal(await h.text(page, 'appVersionBadge'), '');
  await page.clock.runFor(60);
  assert.equal(await h.bridgeBound(page), true);
  await page.waitForFunction(() => document.getElementById('appVersionBadge').textContent !== '');
  assert.equal(await h.text(page, 'appVersionBadge'), 'v2.1.0');
  assert.equal(await h.text(page, 'appVersionValue'), '2.1.0');
  assert.equal(await page.$eval('#appVersionRow', (el) => el.hidden), false);
  await page.clock.runFor(25000);
  assert.equal(await h.isShown(page, 'bootError'), false);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('get_app_version').length), 1);
});

test('pickers and Start before binding report the still-starting text and call nothing', async (t) => {
  // Time stands still: on a busy machine the clicks below could otherwise
  // outlast the 20 s after which the page gives up on the bridge.
  const { page, alerts } = await env.open(t, { clock: true, bridgeDelayMs: null });
  await page.click('#chooseFileBtn');
  await page.waitForFunction(() => document.getElementById('resultsCaption').textContent !== '');
  assert.equal(await h.text(page, 'resultsCaption'), 'خطا: ' + STILL_STARTING_FA);
  await page.click('#chooseDirBtn');
  // No screen action fills the selection before the bridge binds: the
  // page's own modules do.
  await page.evaluate(async () => {
    const { state } = await import(new URL('state.js', location.href).href);
    const { drawSelectionLabels } = await import(new URL('view-selection.js', location.href).href);
    state.sourcePaths = ['/media/usb/a.ts'];
    state.outputDir = '/tmp/out';
    drawSelectionLabels();
  });
  await page.click('#startBtn');
  // Without the bridge there is no message box: the page's alert tells.
  await h.until(() => alerts.length === 3);
  assert.deepEqual(alerts, Array(3).fill('خطا: ' + STILL_STARTING_FA));
  assert.deepEqual(await page.evaluate(() => window.__fake.calls), []);
  assert.equal(await h.extracting(page), false);
  assert.equal(await h.text(page, 'startBtn'), 'شروع استخراج');
});

test('errors go to the message box as error-kind messages, the version failure nowhere', async (t) => {
  // The box's one button is named in the page's language.
  const { page: persian } = await env.open(t, { answers: { pick_source_files: { error: 'dialog failed to open' } } });
  await persian.click('#chooseFileBtn');
  await persian.waitForFunction(() => window.__fake.messages.length === 1);
  assert.deepEqual(await persian.evaluate(() => window.__fake.messages),
    [{ text: 'خطا: dialog failed to open', kind: 'error', button: 'تأیید' }]);

  const { page, alerts } = await env.open(t, {
    storage: { 'zarvin-lang': 'en' },
    answers: {
      get_app_version: { error: 'version unavailable' },
      pick_source_files: { error: 'dialog failed to open' },
    },
  });
  await page.click('#chooseFileBtn');
  await page.waitForFunction(() => window.__fake.messages.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.messages),
    [{ text: 'Error: dialog failed to open', kind: 'error', button: 'OK' }]);
  assert.equal(await h.text(page, 'resultsCaption'), 'Error: dialog failed to open');
  assert.deepEqual(alerts, []);
  assert.equal(await h.text(page, 'appVersionBadge'), '');
  assert.equal(await page.$eval('#appVersionRow', (el) => el.hidden), true);
  // The focus request before the picker was made and its refusal ignored.
  assert.equal(await page.evaluate(() => window.__fake.focusRequests), 1);
});

test('the logo falls back to the reference picture when it cannot load', async (t) => {
  const { page } = await env.open(t, {
    beforeLoad: (p) => p.route('**/logo.png', (route) => route.abort()),
  });
  await page.waitForFunction(() => {
    const img = document.getElementById('brandLogo');
    return img.src.endsWith('/brand-logo-reference.jpg') && img.complete && img.naturalWidth > 0;
  });
  assert.deepEqual(await page.$eval('#brandLogo', (img) => [img.naturalWidth, img.naturalHeight, img.alt]),
    [480, 408, 'زروین مدیا']);
});

test('the four Vazirmatn weights are served and used', async (t) => {
  const { page } = await env.open(t);
  const loaded = await page.evaluate(async () => {
    const out = {};
    for (const weight of [400, 500, 700, 800]) {
      const faces = await document.fonts.load(`${weight} 16px Vazirmatn`, 'فایل');
      out[weight] = faces.map((f) => f.status);
    }
    return out;
  });
  assert.deepEqual(loaded, { 400: ['loaded'], 500: ['loaded'], 700: ['loaded'], 800: ['loaded'] });
  assert.match(await page.$eval('body', (b) => getComputedStyle(b).fontFamily), /^Vazirmatn, Vazir, Tahoma, Arial, sans-serif$/);
});

test('the settings menu and the instructions panel open, exclude each other and close on outside clicks', async (t) => {
  const { page } = await env.open(t);
  const state = () => page.evaluate(() => ({
    menu: !document.getElementById('settingsMenu').hidden,
    gear: document.getElementById('settingsBtn').getAttribute('aria-expanded'),
    info: !document.getElementById('instructionsDropdown').hidden,
    card: document.getElementById('satelliteToggleBtn').getAttribute('aria-expanded'),
    chevron: getComputedStyle(document.getElementById('satChevron')).transform,
  }));
  const turned = 'matrix(-1, 0, 0, -1, 0, 0)';

  await page.click('#satelliteToggleBtn');
  await page.waitForTimeout(250);
  assert.deepEqual(await state(), { menu: false, gear: 'false', info: true, card: 'true', chevron: turned });
  // A click inside the panel keeps it open.
  await page.click('#instructionsDropdown li');
  assert.equal((await state()).info, true);

  await page.click('#settingsBtn');
  let s = await state();
  assert.deepEqual([s.menu, s.gear, s.info, s.card], [true, 'true', false, 'false']);
  await page.selectOption('#langSelect', 'en');
  assert.equal((await state()).menu, true);

  await page.click('#step1 .step-title');
  s = await state();
  assert.deepEqual([s.menu, s.gear, s.info], [false, 'false', false]);

  await page.click('#satelliteToggleBtn');
  await page.waitForTimeout(250);
  assert.equal((await state()).chevron, turned);
  await page.click('#satelliteToggleBtn');
  assert.equal((await state()).info, false);
});

test('on the desktop web view the page scrolls the file list, then the content area, by itself', async (t) => {
  const { page } = await env.open(t, {
    height: 600,
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  });
  await h.choose(page, ['/media/usb/rec.ts'], '/tmp/out');
  const many = Array.from({ length: 30 }, (_, i) => ({ name: `file-${i}.bin`, size: 1000 + i, truncated: false }));
  await h.runToEnd(page, { files: many });
  await page.click('#fileListToggleBtn');
  await page.click('#diagnosticsToggleBtn');
  await page.waitForTimeout(300);
  await page.$eval('#fileList', (el) => el.scrollIntoView({ block: 'start' }));
  const before = await page.$eval('main', (m) => m.scrollTop);
  assert.ok(before + 60 < await page.$eval('main', (m) => m.scrollHeight - m.clientHeight));

  const wheelOnList = (deltaY, extra = {}) => page.$eval('#fileList', (list, { deltaY, extra }) => {
    const ev = new WheelEvent('wheel', Object.assign({ deltaY, deltaMode: 0, bubbles: true, cancelable: true }, extra));
    list.firstElementChild.dispatchEvent(ev);
    return ev.defaultPrevented;
  }, { deltaY, extra });

  assert.equal(await wheelOnList(100), true);
  assert.equal(await page.$eval('#fileList', (el) => el.scrollTop), 100);
  assert.equal(await page.$eval('main', (m) => m.scrollTop), before);
  // Line mode: 3 lines are 48 pixels.
  assert.equal(await wheelOnList(3, { deltaMode: 1 }), true);
  assert.equal(await page.$eval('#fileList', (el) => el.scrollTop), 148);

  // Run the list to its end; the next wheel moves the content area.
  await page.$eval('#fileList', (el) => { el.scrollTop = el.scrollHeight; });
  assert.equal(await wheelOnList(-40), true);
  const listEnd = await page.$eval('#fileList', (el) => el.scrollTop);
  await page.$eval('#fileList', (el) => { el.scrollTop = el.scrollHeight; });
  const atEnd = await page.$eval('#fileList', (el) => el.scrollTop);
  assert.ok(listEnd < atEnd);
  assert.equal(await wheelOnList(60), true);
  assert.equal(await page.$eval('#fileList', (el) => el.scrollTop), atEnd);
  assert.equal(await page.$eval('main', (m) => m.scrollTop), before + 60);

  // A pinch gesture (Control held) and a sideways wheel are left alone.
  assert.equal(await wheelOnList(50, { ctrlKey: true }), false);
  assert.equal(await page.$eval('#fileList', (el) => {
    const ev = new WheelEvent('wheel', { deltaX: 30, deltaY: 0, bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    return ev.defaultPrevented;
  }), false);
});

test('elsewhere wheel scrolling stays native', async (t) => {
  const { page } = await env.open(t, { height: 500 });
  const prevented = await page.$eval('#step1', (el) => {
    const ev = new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(prevented, false);
});
