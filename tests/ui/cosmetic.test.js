'use strict';
// What a careful look at the window finds, each in both languages: the
// filter's match count, emoji in names drawn in colour, one percentage in
// one format on the card and the strip (and the read share on a stopped
// card), the result card gone once the folder or the recordings change, and
// no code to scan when phones cannot reach the share.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser(test);
const REC = '/media/usb/rec.ts';
const OUT = '/home/amir/Zarvin output';
const done = (name, size) => ({ name, size, truncated: false });
const LANGS = ['en', 'fa'];

const openIn = (t, lang, options = {}) => env.open(t, Object.assign({ storage: { 'zarvin-lang': lang } }, options));

test('the file filter says how many rows it lets through', async (t) => {
  const expected = { en: ['3 of 12 extracted files', '12 extracted files'], fa: ['۳ از ۱۲ فایل استخراج‌شده', '۱۲ فایل استخراج‌شده'] };
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, [REC], OUT);
    const files = Array.from({ length: 12 }, (_, i) => done(i < 3 ? `report ${i}.pdf` : `clip ${i}.mp4`, 10 + i));
    await h.runToEnd(page, { files });
    await page.click('#fileListToggleBtn');
    await page.fill('#fileFilter', 'report');
    assert.equal(await h.text(page, 'fileCount'), expected[lang][0]);
    await page.fill('#fileFilter', '');
    assert.equal(await h.text(page, 'fileCount'), expected[lang][1]);
  }
});

test('emoji in names are drawn in colour, not as empty boxes', async (t) => {
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, [REC], OUT);
    await h.runToEnd(page, { files: [done('🎬 فیلم جشن.mp4', 10), done('party 🎉 2026.jpg', 20)] });
    await page.click('#fileListToggleBtn');
    await page.waitForFunction(() => document.getAnimations().length === 0);
    // The row's own font, with an emoji drawn on a canvas: a colour font
    // gives pixels whose channels differ; a missing glyph is a grey box.
    const coloured = await page.$eval('#fileList .file-entry .file-name', (el) => {
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 64;
      const ctx = canvas.getContext('2d');
      ctx.font = getComputedStyle(el).font.replace(/\d+(\.\d+)?px/, '40px');
      ctx.fillText('🎉', 4, 48);
      const px = ctx.getImageData(0, 0, 64, 64).data;
      let count = 0;
      for (let i = 0; i < px.length; i += 4) {
        if (px[i + 3] > 0 && (Math.abs(px[i] - px[i + 1]) > 40 || Math.abs(px[i + 1] - px[i + 2]) > 40)) count++;
      }
      return count;
    });
    assert.ok(coloured > 50, `${lang}: ${coloured} coloured pixels`);
    await h.screenshot(page, `emoji-names-${lang}`);
  }
});

test('one percentage, in one format, on the card and the strip; a stopped card shows what was read', async (t) => {
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, [REC], OUT);
    const runId = await h.clickStartHeld(page);
    await h.answer(page, 'start_extraction', null);
    await h.waitAccepted(page);
    const both = () => page.evaluate(() => [progressPercent.textContent, stripPercent.textContent]);
    const zero = lang === 'en' ? '0.0%' : '۰٫۰٪';
    assert.deepEqual(await both(), [zero, zero], 'accepted');
    await h.emit(page, 'extraction-event', { runId, type: 'started', total_bytes: 1000, sources: 1, pid: 1 });
    assert.deepEqual(await both(), [zero, zero], 'started');
    await h.emit(page, 'extraction-event', { runId, type: 'progress', bytes_read: 715, total_bytes: 1000, mbps: 1, percent: 71.5 });
    const mid = lang === 'en' ? '71.5%' : '۷۱٫۵٪';
    assert.deepEqual(await both(), [mid, mid], 'progress');
    // The cancel came later than the last progress: the card shows the share
    // the run's counters say it read.
    await h.emit(page, 'extraction-event', h.finishedPayload(runId, { end_state: 'cancelled', total_bytes_read: 820 }));
    await h.waitIdle(page);
    assert.equal(await h.text(page, 'progressPercent'), lang === 'en' ? '82.0%' : '۸۲٫۰٪');
  }
});

test('the result card goes when the folder or the recordings change', async (t) => {
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, [REC], OUT);
    await h.runToEnd(page, { files: [done('a.bin', 1)] });
    assert.equal(await h.isShown(page, 'resultsCard'), true);
    await page.evaluate(() => { window.__fake.answers.pick_output_directory = { value: '/home/amir/other' }; });
    await page.click('#chooseDirBtn');
    await h.until(async () => !(await h.isShown(page, 'resultsCard')));
    await h.runToEnd(page, { files: [done('b.bin', 1)] });
    assert.equal(await h.isShown(page, 'resultsCard'), true);
    await page.evaluate(() => { window.__fake.answers.pick_source_files = { value: ['/media/usb/other.ts'] }; });
    await page.click('#chooseFileBtn');
    await h.until(async () => !(await h.isShown(page, 'resultsCard')));
  }
});

test('on the loopback fallback there is no code to scan and no word about scanning', async (t) => {
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang, {
      answers: {
        get_share_addresses: { value: [] },
        start_wifi_share: { value: { running: true, stopping: false, url: 'http://127.0.0.1:8080/?t=bG9vcGJhY2tvbmx5MTIzNDU2Nzg5MDEy', port: 8080 } },
      },
    });
    await h.choose(page, [REC], OUT);
    await h.runToEnd(page, { files: [done('a.bin', 1)] });
    await page.click('#shareWifiBtn');
    await h.until(() => h.isShown(page, 'wifiLocalOnly'));
    assert.deepEqual(await Promise.all(['qrBox', 'wifiQrHint'].map((id) => h.isShown(page, id))), [false, false]);
    await page.waitForTimeout(200);
    await h.screenshot(page, `wifi-loopback-${lang}`);
  }
});

test('the Persian texts use one term for each thing, with their half-spaces', () => {
  const { FIXED_TEXT, I18N } = require('../../ui/i18n-tables.js');
  const texts = [...Object.entries(I18N.fa), ...Object.entries(FIXED_TEXT.fa)].filter(([, v]) => typeof v === 'string');
  // Latin or loan words where Persian has its own, and compounds written
  // apart that the rest of the window joins with a ZWNJ.
  const wrong = [/Wi-?Fi/, /وای فای/, /پکت/, /استریم/, /لاگ/, /فایل ها/, /دستگاه های/, /اشتراک گذاری/, / رد شده/, /استخراج شده/, /ضبط شده/, /راه اندازی/];
  const found = texts.filter(([, v]) => wrong.some((w) => w.test(v))).map(([k]) => k);
  assert.deepEqual(found, []);
});
