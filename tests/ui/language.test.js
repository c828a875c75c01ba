'use strict';
// Language tables, the language switch and the remembered language.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { I18N } = require('../../ui/i18n-tables.js');
const { state } = require('../../ui/state.js');
const { t: lookUp } = require('../../ui/i18n.js');

const env = h.useBrowser(test);

const EN = I18N.en;
const FA = I18N.fa;

async function switchTo(page, code) {
  await page.click('#settingsBtn');
  await page.selectOption('#langSelect', code);
  await page.click('#step3 .step-title');
}

// Every element that carries a text key, with the text it shows.
async function keyedTexts(page) {
  return page.$$eval('[data-i18n]', (els) => els.map((el) => ({
    key: el.dataset.i18n,
    prefix: el.dataset.i18nPrefix || '',
    text: el.textContent,
  })));
}

test('the two tables: the same keys, no empty text, and every key the markup names', async (t) => {
  assert.deepEqual(Object.keys(I18N), ['en', 'fa']);
  assert.deepEqual(Object.keys(FA), Object.keys(EN));
  for (const [code, table] of Object.entries(I18N)) {
    for (const [key, text] of Object.entries(table)) assert.ok(typeof text === 'string' && text.trim() !== '', `${code}.${key}`);
  }
  // The non-joiners are really there, e.g. in "Add files".
  assert.equal(FA.chooseFile, 'افزودن فایل\u200cها');
  const { page } = await env.open(t);
  const named = await page.$$eval('[data-i18n]', (els) => els.map((el) => el.dataset.i18n));
  assert.ok(named.length > 0);
  for (const key of named) assert.ok(Object.hasOwn(EN, key), key);
  // A key that no table has shows as itself, also in Persian.
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fa');
  state.lang = 'fa';
  assert.deepEqual([lookUp('noSuchKey'), lookUp('chooseFile')], ['noSuchKey', FA.chooseFile]);
});

test('switching to English and back restores every text exactly', async (t) => {
  const { page } = await env.open(t);
  await h.choose(page, ['/Volumes/USB/rec/a.ts', '/Volumes/USB/rec/b.ts'], '/Users/amir/out');
  const before = await page.$eval('#app', (el) => el.innerHTML);

  for (const item of await keyedTexts(page)) assert.equal(item.text, item.prefix + FA[item.key], item.key);
  // The arrow is drawn (and mirrored in Persian), not part of the text.
  assert.equal((await h.text(page, 'backToExtractorBtn')).trim(), 'بازگشت');
  assert.equal(await h.text(page, 'sourcePathBox'), '۲ فایل');
  assert.equal(await h.text(page, 'outputPathBox'), 'محل: /Users/amir/out');
  assert.equal(await h.text(page, 'startBtn'), FA.startExtraction);
  assert.equal(await page.$eval('#clearFilesBtn', (b) => [b.title, b.getAttribute('aria-label')].join('|')),
    FA.clearSelection + '|' + FA.clearSelection);

  await switchTo(page, 'en');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
  for (const item of await keyedTexts(page)) assert.equal(item.text, item.prefix + EN[item.key], item.key);
  assert.equal((await h.text(page, 'backToExtractorBtn')).trim(), 'Back');
  assert.equal(await h.text(page, 'sourcePathBox'), '2 files');
  assert.equal(await h.text(page, 'outputPathBox'), 'Location: /Users/amir/out');
  assert.equal(await h.text(page, 'startBtn'), 'Start extraction');
  assert.equal(await h.text(page, 'resultsTitle'), 'Progress');
  assert.equal(await page.evaluate(() => localStorage.getItem('zarvin-lang')), 'en');

  await switchTo(page, 'fa');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['fa', 'rtl']);
  assert.equal(await page.$eval('#app', (el) => el.innerHTML), before);
  assert.equal(await page.evaluate(() => localStorage.getItem('zarvin-lang')), 'fa');
});

test('the remembered language: exactly "en" is English, anything else Persian', async (t) => {
  const cases = [
    { stored: 'en', lang: 'en', dir: 'ltr', start: 'Start extraction' },
    { stored: 'EN', lang: 'fa', dir: 'rtl', start: 'شروع استخراج' },
    { stored: 'fr', lang: 'fa', dir: 'rtl', start: 'شروع استخراج' },
    { stored: undefined, lang: 'fa', dir: 'rtl', start: 'شروع استخراج' },
    { stored: 'throws', lang: 'fa', dir: 'rtl', start: 'شروع استخراج' },
  ];
  for (const c of cases) {
    const { page, errors } = await env.open(t, {
      storage: c.stored && c.stored !== 'throws' ? { 'zarvin-lang': c.stored } : undefined,
      beforeLoad: c.stored === 'throws'
        ? (p) => p.addInitScript(() => {
          Storage.prototype.getItem = () => { throw new Error('storage disabled'); };
          Storage.prototype.setItem = () => { throw new Error('storage disabled'); };
        })
        : undefined,
    });
    const shown = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      select: document.getElementById('langSelect').value,
      start: document.getElementById('startBtn').textContent,
    }));
    assert.deepEqual(shown, { lang: c.lang, dir: c.dir, select: c.lang, start: c.start }, String(c.stored));
    assert.deepEqual(errors, [], String(c.stored));
  }
});

test('the language switch redraws an ended run, its tags and the running caption, digits included', async (t) => {
  const { page } = await env.open(t);
  await h.choose(page, ['/Volumes/USB/rec/a.ts'], '/Users/amir/out');
  await h.runToEnd(page, {
    files: [
      { name: 'report.pdf', size: 2048, truncated: false },
      { name: 'movie.mp4', size: 1048576, truncated: true },
    ],
    total_bytes_read: 5000000,
    elapsed_ms: 61000,
    cc_discontinuities: 2,
  });
  assert.equal(await h.text(page, 'resultsTitle'), FA.partialTitle);
  assert.equal(await h.text(page, 'resultsCaption'), '۲ فایل: ۱ کامل، ۱ ناقص • ۱٫۰\u00a0مگابایت');

  await switchTo(page, 'en');
  assert.equal(await h.text(page, 'resultsTitle'), 'Extraction ended with warnings');
  assert.equal(await h.text(page, 'resultsCaption'), '2 files: 1 whole, 1 incomplete • 1.0\u00a0MB');
  assert.equal(await h.text(page, 'fileCount'), '2 extracted files');
  assert.equal(await h.text(page, 'fileListToggleText'), 'Show files');
  assert.equal(await h.text(page, 'diagnosticsToggleText'), 'Show details');
  assert.deepEqual((await h.gridCells(page)).map((c) => [c.label, c.value]), [
    ['Files extracted', '2'],
    ['Incomplete files', '1'],
    ['Recording ended', 'Ended normally — some files are incomplete'],
    ['Duration', '1m 1s'],
    ['Data scanned', '4.8\u00a0MB'],
    ['Signal errors (lost packets)', '2'],
  ]);
  // The incomplete tags follow the switch.
  assert.deepEqual(await page.$$eval('.file-tag', (tags) => tags.map((x) => x.textContent)), ['partial']);

  // While a run is starting, the title reads Progress and the button Cancel,
  // even after Cancel was clicked; the running caption follows the language.
  const runId = await h.clickStartHeld(page);
  await page.click('#startBtn');
  assert.equal(await h.text(page, 'startBtn'), 'Stopping...');
  await switchTo(page, 'fa');
  assert.equal(await h.text(page, 'resultsTitle'), FA.progressTitle);
  assert.equal(await h.text(page, 'startBtn'), FA.cancel);
  await h.answer(page, 'start_extraction');
  await h.emit(page, 'extraction-event', { runId, type: 'progress', bytes_read: 1536, total_bytes: 3072, mbps: 2.25, percent: 50 });
  assert.equal(await h.text(page, 'resultsCaption'), 'در حال توقف...');
  await switchTo(page, 'en');
  assert.equal(await h.text(page, 'resultsCaption'), 'Stopping...');
  assert.equal(await h.text(page, 'resultsTitle'), 'Progress');
});
