'use strict';
// Update mode in the window: the setting beside the output folder (for each
// folder, sent with Start), the list's marks for files the folder held
// already or that completed an earlier run's cut one, the folder's summary,
// the earlier-results notice's third choice, and sharing the whole folder;
// in both languages, at a phone's width and a desktop's.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { FIXED_TEXT, I18N } = require('../../ui/i18n-tables.js');

const env = h.useBrowser(test);
const REC = '/media/usb/rec.ts';
const OUT = '/home/amir/Zarvin output';
const OTHER = '/home/amir/other';
const SETTING_EN = 'Keep one copy of each file: skip what is already here, complete what is incomplete';

const startArgs = (page) => page.evaluate(() => window.__fake.callsOf('start_extraction').map((c) => c.args.update));

async function pickFolder(page, dir) {
  await page.evaluate((d) => { window.__fake.answers.pick_output_directory = { value: d }; }, dir);
  await page.click('#chooseDirBtn');
  await page.waitForFunction((d) => document.getElementById('outputPathBox').title === d, dir);
}

test('the update setting: beside the folder, off at first, remembered for each folder, sent with Start', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, { storage: { 'zarvin-lang': lang } });
    assert.equal(await h.isShown(page, 'updateRow'), false, 'no folder, no setting');
    await h.choose(page, [REC], OUT);
    assert.equal(await h.isShown(page, 'updateRow'), true);
    assert.equal(await page.$eval('#updateRow label', (l) => l.textContent), FIXED_TEXT[lang].updateSetting);
    assert.equal(await page.$eval('#updateToggle', (el) => el.checked), false);
    await h.runToEnd(page);

    await page.click('#updateToggle');
    await pickFolder(page, OTHER);
    assert.equal(await page.$eval('#updateToggle', (el) => el.checked), false, 'another folder has its own choice');
    await h.runToEnd(page);
    await pickFolder(page, OUT);
    assert.equal(await page.$eval('#updateToggle', (el) => el.checked), true);
    await h.runToEnd(page);
    assert.deepEqual(await startArgs(page), [false, false, true]);

    // Kept across a reload, with the folder it belongs to.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.bridge === 'ready');
    await page.evaluate((d) => { window.__fake.validDirs.push(d); }, OUT);
    await pickFolder(page, OUT);
    assert.equal(await page.$eval('#updateToggle', (el) => el.checked), true);
  }
  assert.equal(FIXED_TEXT.en.updateSetting, SETTING_EN);
});

test('the choices kept are the last 50 folders', async (t) => {
  const seeded = JSON.stringify(Array.from({ length: 50 }, (_, i) => ['/f/' + i, true]));
  const { page } = await env.open(t, { storage: { 'zarvin-lang': 'en', 'zarvin-update-folders': seeded } });
  await h.choose(page, [REC], '/f/0');
  assert.equal(await page.$eval('#updateToggle', (el) => el.checked), true);
  await pickFolder(page, '/f/new');
  await page.click('#updateToggle');
  const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('zarvin-update-folders')));
  assert.equal(kept.length, 50);
  assert.deepEqual(kept[49], ['/f/new', true]);
  assert.equal(kept.some((e) => e[0] === '/f/0'), false, 'the oldest choice gave way');
  // Damaged storage reads as "never chosen".
  await page.evaluate(() => localStorage.setItem('zarvin-update-folders', '{not json'));
  await pickFolder(page, '/f/1');
  assert.equal(await page.$eval('#updateToggle', (el) => el.checked), false);
});

const done = (name, size) => ({ name, size, truncated: false });

test('the list marks files the folder held already and files that completed an earlier run\'s cut one', async (t) => {
  const expected = {
    en: { already: 'already in the folder', earlier: 'completed from an earlier run' },
    fa: { already: 'از قبل در پوشه', earlier: 'تکمیل‌شده از استخراج قبلی' },
  };
  for (const lang of ['en', 'fa']) {
    for (const width of [360, 1280]) {
      const { page } = await env.open(t, { width, storage: { 'zarvin-lang': lang, 'zarvin-update-folders': JSON.stringify([[OUT, true]]) } });
      await h.choose(page, [REC], OUT);
      const runId = await h.clickStartHeld(page);
      assert.deepEqual(await startArgs(page), [true]);
      await h.answer(page, 'start_extraction');
      await h.waitAccepted(page);
      const send = (event) => h.emit(page, 'extraction-event', Object.assign({ runId }, event));
      const completed = (name, size, extra) => send(Object.assign({ type: 'fileCompleted', name, size, expected_size: size, truncated: false }, extra));
      await send({ type: 'alreadyInFolder', name: 'doc.pdf', size: 3000 });
      await completed('new.txt', 1234);
      // The earlier run's cut video.mp4, completed in place.
      await send({ type: 'promoted', name: 'video.mp4', previous_size: 69000, new_size: 70000, new_truncated: false });
      await completed('video.mp4', 70000);
      // A better copy within this run is no earlier run's file.
      await completed('clip.mp4', 10, { truncated: true });
      await send({ type: 'promoted', name: 'clip.mp4', previous_size: 10, new_size: 20, new_truncated: false });
      await completed('clip.mp4', 20);
      await send({ type: 'alreadyInFolder', name: 'sub/notes.txt', size: 500 });
      // The run's own list has only what it wrote.
      await h.emit(page, 'extraction-event', h.finishedPayload(runId, {
        files: [done('new.txt', 1234), done('video.mp4', 70000), done('clip.mp4', 20)],
        alreadyInFolder: 2, promotions: 2,
      }));
      await h.waitIdle(page);
      await page.click('#fileListToggleBtn');
      const rows = await page.$$eval('#fileList .file-entry', (lis) => lis.map((li) =>
        [li.dataset.name, li.querySelector('.file-tag') ? li.querySelector('.file-tag').textContent : null]));
      const mark = expected[lang];
      assert.deepEqual(rows, [['doc.pdf', mark.already], ['new.txt', null], ['video.mp4', mark.earlier],
        ['clip.mp4', null], ['sub/notes.txt', mark.already]]);
      const cells = await h.gridCells(page);
      const cell = cells.find((c) => c.key === 'alreadyInFolder');
      assert.ok(cell, 'the counter is in the grid');
      assert.equal(cell.label, I18N[lang].alreadyInFolder);
      assert.equal(cell.value, lang === 'en' ? '2' : '۲');
      // Extracted: what the run wrote, not the folder's own copies.
      assert.equal(cells.find((c) => c.key === 'diagFiles').value, lang === 'en' ? '3' : '۳');
      assert.equal(await h.text(page, 'fileCount'),
        lang === 'en' ? '3 extracted files, 2 already in the folder' : '۳ فایل استخراج‌شده، ۲ از قبل در پوشه');
      // A repeat here skips and completes: no word of numbered copies.
      assert.equal(await h.text(page, 'repeatOutputHint'), I18N[lang].repeatOutputHintUpdate);
      await page.click('#diagnosticsToggleBtn');
      await page.waitForTimeout(300);
      await page.$eval('#fileListSection', (el) => el.scrollIntoView({ block: 'start' }));
      await h.screenshot(page, `update-marks-${lang}-${width}`);
      // A mark on two lines leaves the name less room: it gives up letters
      // from its middle, never its extension; and a phone's width still
      // leaves room for a short name whole.
      const readings = await h.nameReadings(page, '#fileList .file-name');
      assert.deepEqual(readings.filter((r) => !(r.startShown && r.endShown && r.order && r.whole)), [], `${lang} ${width}`);
      // The marks stay inside their rows' fixed height.
      assert.deepEqual(await page.$$eval('#fileList .file-entry', (rows) => rows.filter((row) => {
        const r = row.getBoundingClientRect();
        return [...row.children].some((part) => {
          const p = part.getBoundingClientRect();
          return p.top < r.top - 0.5 || p.bottom > r.bottom + 0.5;
        });
      }).map((row) => row.dataset.name)), [], `${lang} ${width}`);
    }
  }
});

test('a run that found every file in the folder is not empty, and its folder is what it shares', async (t) => {
  const { page } = await env.open(t, { storage: { 'zarvin-lang': 'en' } });
  await h.choose(page, [REC], OUT);
  await page.click('#updateToggle');
  const runId = await h.runToEnd(page, { alreadyInFolder: 1, files: [] },
    [{ type: 'alreadyInFolder', name: 'doc.pdf', size: 3000 }]);
  assert.equal(await page.$eval('#resultsCard', (el) => el.dataset.outcome), 'complete');
  await page.click('#shareWifiBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('start_wifi_share').length)) === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('start_wifi_share')[0].args),
    { runId, address: null, scope: 'folder' });
  assert.equal(await page.$eval('#shareScopeRun', (el) => el.disabled), true);
  assert.equal(await page.$eval('#shareScopeFolder', (el) => el.checked), true);
});

test('sharing offers the run\'s files or the whole folder, on the Wi-Fi screen, in both languages; a change keeps the address', async (t) => {
  for (const lang of ['en', 'fa']) {
    for (const width of [360, 1280]) {
      const { page } = await env.open(t, { width, storage: { 'zarvin-lang': lang } });
      await h.choose(page, [REC], OUT);
      const runId = await h.runToEnd(page, { files: [done('a.pdf', 10)] });
      await page.click('#shareWifiBtn');
      await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('generate_qr').length)) === 1);
      const url = await h.text(page, 'wifiUrl');
      assert.deepEqual(await page.$$eval('.scope-option', (ls) => ls.map((l) => l.textContent)),
        [FIXED_TEXT[lang].shareScopeRun, FIXED_TEXT[lang].shareScopeFolder]);
      assert.equal(await h.isShown(page, 'shareScopeNote'), false);
      await page.click('#shareScopeFolder');
      await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('start_wifi_share').length)) === 2);
      const calls = () => page.evaluate(() => window.__fake.callsOf('start_wifi_share').map((c) => c.args));
      // The first start picks the address; the change asks to keep the running one.
      assert.deepEqual((await calls()).map((a) => [a.scope, a.address, a.keepAddress]),
        [['run', null, undefined], ['folder', '192.168.1.20', true]]);
      assert.equal((await calls())[1].runId, runId);
      // The same address came back: the code and the address stay, and the
      // screen says what a phone that has the page open does.
      await h.until(() => h.isShown(page, 'shareScopeNote'));
      assert.equal(await h.text(page, 'shareScopeNote'), FIXED_TEXT[lang].shareScopeKept);
      assert.equal(await h.text(page, 'wifiUrl'), url);
      assert.equal(await page.evaluate(() => window.__fake.callsOf('generate_qr').length), 1);
      assert.equal(await page.$eval('#qrImage', (img) => !img.hidden && img.src.startsWith('data:image/png')), true);
      await page.waitForTimeout(200);
      await h.screenshot(page, `share-scope-${lang}-${width}`);
      // Back to the run's files.
      await page.click('#shareScopeRun');
      await h.until(async () => (await calls()).length === 3);
      assert.deepEqual((await calls())[2].scope, 'run');
    }
  }
});

const SUMMARY = { files: 12, incomplete: 2, lastRun: { endState: 'clean', files: 5, incomplete: 1, alreadyInFolder: 7, startedUnixMs: 1 } };
const SUMMARY_TEXT = {
  en: 'This folder holds 12 files, 2 of them incomplete. The last extraction here added 5 files and found 7 already here.',
  fa: 'این پوشه ۱۲ فایل دارد که ۲ تای آن‌ها ناقص است. آخرین استخراج در این پوشه ۵ فایل افزود و ۷ فایل را از قبل در پوشه یافت.',
};

test('the folder\'s summary before Start, read again when a run there ends', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, {
      storage: { 'zarvin-lang': lang },
      answers: { folder_summary: { value: SUMMARY } },
    });
    await h.choose(page, [REC], OUT);
    await h.until(() => h.isShown(page, 'folderSummary'));
    assert.equal(await h.text(page, 'folderSummary'), SUMMARY_TEXT[lang]);
    assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('folder_summary').map((c) => c.args)), [{ outputDir: OUT }]);
    const after = { files: 13, incomplete: 0, lastRun: { endState: 'clean', files: 1, incomplete: 0, alreadyInFolder: 0 } };
    await page.evaluate((s) => { window.__fake.answers.folder_summary = { value: s }; }, after);
    await h.runToEnd(page, { files: [done('one.bin', 1)] });
    const text = lang === 'en'
      ? 'This folder holds 13 files. The last extraction here added one file.'
      : 'این پوشه ۱۳ فایل دارد. آخرین استخراج در این پوشه یک فایل افزود.';
    await h.until(async () => (await h.text(page, 'folderSummary')) === text);
    // A folder that remembers nothing shows none, nor does a failed answer.
    await page.evaluate(() => { window.__fake.answers.folder_summary = { value: null }; });
    await pickFolder(page, OTHER);
    await h.until(async () => !(await h.isShown(page, 'folderSummary')));
    await page.evaluate(() => { window.__fake.answers.folder_summary = { error: 'boom' }; });
    await pickFolder(page, OUT);
    await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('folder_summary').length)) === 4);
    assert.equal(await h.isShown(page, 'folderSummary'), false);
  }
});

test('the earlier-results notice offers to resume (update the folder), and then says what a run there does', async (t) => {
  const text = {
    en: { button: 'Resume', update: FIXED_TEXT.en.folderHasRunUpdate },
    fa: { button: 'ادامه', update: FIXED_TEXT.fa.folderHasRunUpdate },
  };
  for (const lang of ['en', 'fa']) {
    for (const width of [360, 1280]) {
      const { page } = await env.open(t, {
        width,
        storage: { 'zarvin-lang': lang },
        answers: { read_last_diagnostic_report: { value: '{"totals":{}}' }, folder_summary: { value: SUMMARY } },
      });
      await h.choose(page, [REC], OUT);
      await h.until(() => h.isShown(page, 'folderNotice'));
      await h.until(() => h.isShown(page, 'folderSummary'));
      assert.equal(await h.text(page, 'folderNoticeText'), FIXED_TEXT[lang].folderHasRun);
      assert.deepEqual(await page.$$eval('#folderNotice button', (bs) => bs.filter((b) => !b.hidden).map((b) => b.textContent)),
        [text[lang].button, FIXED_TEXT[lang].numberedCopies, FIXED_TEXT[lang].otherFolder]);
      await page.$eval('#step2', (el) => el.scrollIntoView({ block: 'start' }));
      await h.screenshot(page, `folder-notice-${lang}-${width}`);

      // Resume: the folder keeps the setting, and the run starts with it.
      await page.evaluate(() => window.__fake.manual.add('start_extraction'));
      await page.click('#updateFolderBtn');
      await page.waitForFunction(() => window.__fake.pendingOf('start_extraction').length === 1);
      assert.equal(await h.isShown(page, 'folderNotice'), false);
      assert.equal(await page.$eval('#updateToggle', (el) => el.checked), true);
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('zarvin-update-folders'))), [[OUT, true]]);
      const runId = await page.evaluate(() => window.__fake.pendingOf('start_extraction')[0].args.runId);
      await h.answer(page, 'start_extraction', null);
      await h.waitAccepted(page);
      await h.emit(page, 'extraction-event', h.finishedPayload(runId, { files: [done('a.bin', 1)] }));
      await h.waitIdle(page);
      assert.deepEqual(await startArgs(page), [true]);

      // Chosen again, the folder is known to update: no numbered copies.
      await pickFolder(page, OUT);
      await h.until(() => h.isShown(page, 'folderNotice'));
      assert.equal(await h.text(page, 'folderNoticeText'), text[lang].update);
      assert.deepEqual(await page.$$eval('#folderNotice button', (bs) => bs.filter((b) => !b.hidden).map((b) => b.textContent)),
        [FIXED_TEXT[lang].ok, FIXED_TEXT[lang].otherFolder]);
      assert.equal(await page.$eval('#startBtn', (b) => b.disabled), false, 'with update on the notice only informs');
      await page.$eval('#step2', (el) => el.scrollIntoView({ block: 'start' }));
      await h.screenshot(page, `folder-notice-update-${lang}-${width}`);
      // Unticked, the choice about numbered copies is back, and Start waits for it.
      await page.click('#updateToggle');
      assert.equal(await h.text(page, 'folderNoticeText'), FIXED_TEXT[lang].folderHasRun);
      assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
      await page.evaluate(() => window.__fake.manual.add('start_extraction'));
      await page.click('#keepFolderBtn');
      await page.waitForFunction(() => window.__fake.pendingOf('start_extraction').length === 1);
      assert.deepEqual(await startArgs(page), [true, false]);
      assert.equal(await h.isShown(page, 'folderNotice'), false);
      const copiesRun = await page.evaluate(() => window.__fake.pendingOf('start_extraction')[0].args.runId);
      await h.answer(page, 'start_extraction', null);
      await h.waitAccepted(page);
      await h.emit(page, 'extraction-event', h.finishedPayload(copiesRun, { files: [done('a.bin', 1)] }));
      await h.waitIdle(page);
      assert.equal(await h.text(page, 'repeatOutputHint'), I18N[lang].repeatOutputHint);
    }
  }
});

test('a folder another run writes into: said at once, waited for until it is free, or another one chosen', async (t) => {
  const BUSY = 'Another run is writing into this output folder';
  const pending = (page) => page.evaluate(() => window.__fake.pendingOf('start_extraction').length);
  const endPending = async (page, terminal) => {
    await page.waitForFunction(() => window.__fake.pendingOf('start_extraction').length === 1, null, { timeout: 8000 });
    const runId = await page.evaluate(() => window.__fake.pendingOf('start_extraction')[0].args.runId);
    await h.answer(page, 'start_extraction', null);
    await h.emit(page, 'extraction-event', Object.assign({}, terminal, { runId }));
    await page.waitForFunction(() => !document.getElementById('chooseFileBtn').disabled);
  };
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, { storage: { 'zarvin-lang': lang } });
    await h.choose(page, [REC], OUT);
    assert.equal(await h.isShown(page, 'folderBusy'), false);
    await h.runToEnd(page, { type: 'failed', message: BUSY });
    assert.equal(await h.isShown(page, 'folderBusy'), true);
    assert.equal(await h.text(page, 'folderBusyText'), FIXED_TEXT[lang].folderBusy);
    assert.equal(await h.text(page, 'busyWaitBtn'), FIXED_TEXT[lang].waitForFolder);
    if (lang === 'fa') assert.match(await h.text(page, 'resultsCaption'), /استخراج دیگری در حال نوشتن در این پوشه خروجی است/);
    await h.screenshot(page, `folder-busy-${lang}`);

    // Waiting: Start again at once, and again while the folder stays busy.
    await page.click('#busyWaitBtn');
    assert.equal(await h.text(page, 'folderBusyText'), FIXED_TEXT[lang].folderBusyWaiting);
    assert.equal(await h.text(page, 'busyWaitBtn'), FIXED_TEXT[lang].stopWaiting);
    await endPending(page, { type: 'failed', message: BUSY });
    assert.equal(await pending(page), 0, 'the next try waits a while');
    await endPending(page, h.finishedPayload('x'));
    assert.equal(await h.isShown(page, 'folderBusy'), false, 'the run went: nothing to wait for');
    assert.equal(await page.evaluate(() => window.__fake.callsOf('start_extraction').length), 3);

    // Stopped waiting: no further try; another folder: the notice goes.
    await h.runToEnd(page, { type: 'failed', message: BUSY });
    await page.click('#busyWaitBtn');
    await page.waitForFunction(() => window.__fake.pendingOf('start_extraction').length === 1);
    await page.click('#busyWaitBtn');
    await endPending(page, { type: 'failed', message: BUSY });
    await new Promise((resolve) => setTimeout(resolve, 2500));
    assert.equal(await pending(page), 0, 'no try once the waiting stopped');
    await page.evaluate((d) => { window.__fake.answers.pick_output_directory = { value: d }; }, OTHER);
    await page.click('#busyOtherBtn');
    await page.waitForFunction((d) => document.getElementById('outputPathBox').title === d, OTHER);
    assert.equal(await h.isShown(page, 'folderBusy'), false);
  }
});
