'use strict';
// Cut files that an interrupted run left under their final names: named when
// their folder is chosen (a killed run leaves no report), and when the next
// run reports them, in both languages.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser(test);
const OUT = '/home/amir/Zarvin output';
const LEFT = [
  { name: 'movie clip.mp4', size: 13635189, truncated: true },
  { name: 'docs/گزارش.pdf', size: 2048, truncated: true },
];
const EXPECTED = {
  en: 'An earlier extraction left 2 cut files here. Under their own names they look whole, but they are not: '
    + 'movie clip.mp4 (13.0\u00a0MB), docs/گزارش.pdf (2.0\u00a0KB)',
  fa: 'یک استخراج قبلی ۲ فایل بریده‌شده در این پوشه گذاشته است. با نام خودشان کامل به نظر می‌رسند، اما کامل نیستند: '
    + 'movie clip.mp4 (۱۳٫۰\u00a0مگابایت)، docs/گزارش.pdf (۲٫۰\u00a0کیلوبایت)',
};

test('a folder with cut files of an interrupted run names them before Start, with no report there', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, {
      storage: { 'zarvin-lang': lang },
      answers: { read_last_diagnostic_report: { value: null }, read_incomplete_leftovers: { value: LEFT } },
    });
    await h.choose(page, ['/media/usb/rec.ts'], OUT);
    await h.until(() => h.isShown(page, 'folderLeftovers'));
    assert.equal(await h.isShown(page, 'folderNotice'), true);
    assert.equal(await h.text(page, 'folderLeftovers'), EXPECTED[lang]);
    assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('read_incomplete_leftovers').map((c) => c.args)),
      [{ outputDir: OUT }]);
    await h.screenshot(page, `leftovers-folder-${lang}`);
    // A folder without them: nothing is said.
    await page.evaluate(() => {
      window.__fake.answers.pick_output_directory = { value: '/home/amir/fresh' };
      window.__fake.answers.read_incomplete_leftovers = { value: [] };
    });
    await page.click('#otherFolderBtn');
    await h.until(async () => !(await h.isShown(page, 'folderNotice')));
    assert.equal(await h.isShown(page, 'folderLeftovers'), false);
  }
});

test('the run names the cut files an interrupted run left, beside its result, in the language shown', async (t) => {
  const { page } = await env.open(t, { storage: { 'zarvin-lang': 'en' } });
  await h.choose(page, ['/media/usb/rec.ts'], OUT);
  await h.runToEnd(page, {}, [{ type: 'incompleteLeftovers', files: LEFT }]);
  assert.equal(await h.text(page, 'runLeftovers'), EXPECTED.en);
  await h.screenshot(page, 'leftovers-run-en');
  await page.click('#settingsBtn');
  await page.selectOption('#langSelect', 'fa');
  await page.click('#settingsBtn');
  assert.equal(await h.text(page, 'runLeftovers'), EXPECTED.fa);
  await h.screenshot(page, 'leftovers-run-fa');
  // The next run starts without them.
  await h.runToEnd(page, {});
  assert.equal(await h.isShown(page, 'runLeftovers'), false);
});

// An output "folder" that is a file fails the run with a message that says
// so, in both languages (not a word about links).
test('an output folder that is a file is named as such, in both languages', async (t) => {
  const message = 'Could not create output directory for "intro.mp4": the output folder is a file'
    + ' \u2014 check free disk space and permissions';
  const expected = {
    en: `Error: ${message}`,
    fa: 'خطا: ساختن پوشه خروجی برای intro.mp4 ممکن نشد: پوشه خروجی در واقع یک فایل است، نه پوشه — فضای خالی دیسک و دسترسی‌ها را بررسی کنید',
  };
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, { storage: { 'zarvin-lang': lang } });
    await h.choose(page, ['/media/usb/rec.ts'], '/home/amir/notes.txt');
    await h.runToEnd(page, { type: 'failed', message });
    assert.equal(await h.text(page, 'resultsCaption'), expected[lang]);
    await h.screenshot(page, `output-folder-is-a-file-${lang}`);
  }
});
