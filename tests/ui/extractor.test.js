'use strict';
// Extractor screen: selections, remembered folders, and the start of a run
// with its races (events before the answer, cancels before and after it,
// refusals).

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser(test);

const done = (name, size) => ({ name, size, truncated: false });

async function english(t, options = {}) {
  return env.open(t, Object.assign({ storage: { 'zarvin-lang': 'en' } }, options));
}

async function pick(page, answer) {
  await page.evaluate((value) => { window.__fake.answers.pick_source_files = { value }; }, answer);
  const before = await page.evaluate(() => window.__fake.callsOf('pick_source_files').length);
  await page.click('#chooseFileBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('pick_source_files').length)) > before);
  await page.waitForTimeout(30);
  return page.evaluate(() => window.__fake.callsOf('pick_source_files').slice(-1)[0].args);
}

function startButton(page) {
  return page.$eval('#startBtn', (b) => ({
    text: b.textContent,
    disabled: b.disabled,
    look: b.classList.contains('btn-danger') ? 'danger' : b.classList.contains('btn-outline') ? 'outline' : b.classList.contains('btn-primary') ? 'primary' : '?',
  }));
}

async function pickersDisabled(page) {
  return page.evaluate(() => [chooseFileBtn.disabled, chooseDirBtn.disabled, clearFilesBtn.disabled]);
}

test('recordings are added in order without duplicates, and their folder is remembered', async (t) => {
  const { page } = await english(t);
  assert.equal(await h.text(page, 'sourcePathBox'), 'No files chosen');
  assert.equal(await page.$eval('#sourcePathBox', (el) => el.classList.contains('empty')), true);
  assert.equal(await h.isShown(page, 'clearFilesBtn'), false);

  assert.deepEqual(await pick(page, ['/Volumes/USB/rec/part1.ts']), { defaultPath: null });
  assert.equal(await h.text(page, 'sourcePathBox'), 'part1.ts');
  assert.equal(await page.$eval('#sourcePathBox', (el) => el.classList.contains('empty')), false);
  assert.equal(await h.isShown(page, 'clearFilesBtn'), true);

  // A split recording added one dialog at a time; a repeated pick changes nothing.
  assert.deepEqual(await pick(page, ['/Volumes/USB/rec/part2.ts', '/Volumes/USB/rec/part1.ts']),
    { defaultPath: '/Volumes/USB/rec' });
  await pick(page, ['/Volumes/USB/rec/part2.ts']);
  assert.deepEqual(await h.sourceNames(page), ['part1.ts', 'part2.ts']);
  assert.equal(await h.text(page, 'sourcePathBox'), '2 files');
  assert.deepEqual(await page.$$eval('#sourceList .name-run', (x) => x.map((n) => n.textContent)), ['part1.ts', 'part2.ts']);

  // A cancelled dialog changes nothing.
  await pick(page, []);
  assert.equal(await h.text(page, 'sourcePathBox'), '2 files');
  assert.deepEqual(await page.$$eval('#sourceList .name-run', (x) => x.map((n) => n.textContent)), ['part1.ts', 'part2.ts']);

  // Where the folder of the first picked path is remembered.
  const parents = [
    ['/rec.ts', '/'],
    ['C:\\Users\\amir\\rec.ts', 'C:\\Users\\amir'],
    ['C:\\rec.ts', 'C:\\'],
    ['/Volumes/USB/folder-picked/', '/Volumes/USB'],
    ['plain-name.ts', '/Volumes/USB'],
  ];
  for (const [path, remembered] of parents) {
    await pick(page, [path]);
    assert.equal(await page.evaluate(() => localStorage.getItem('zarvin-last-source-dir')), remembered, path);
  }
  assert.equal(await h.text(page, 'sourcePathBox'), '7 files');
  assert.deepEqual(await page.$$eval('#sourceList .name-run', (x) => x.map((n) => n.textContent)),
    ['part1.ts', 'part2.ts', 'rec.ts', 'rec.ts', 'rec.ts', 'folder-picked', 'plain-name.ts']);

  await page.click('#clearFilesBtn');
  assert.equal(await h.text(page, 'sourcePathBox'), 'No files chosen');
  assert.equal(await h.isShown(page, 'clearFilesBtn'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('zarvin-last-source-dir')), '/Volumes/USB');
  assert.equal(await page.evaluate(() => window.__fake.focusRequests), 9);
});

test('the output folder: chosen, remembered, offered again, and restored only while it exists', async (t) => {
  const { page } = await env.open(t);
  assert.equal(await h.text(page, 'outputPathBox'), 'محل: انتخاب نشده');
  await page.evaluate(() => { window.__fake.answers.pick_output_directory = { value: '/Users/amir/Desktop/out' }; });
  await page.click('#chooseDirBtn');
  await page.waitForFunction(() => outputPathBox.title === '/Users/amir/Desktop/out');
  assert.equal(await h.text(page, 'outputPathBox'), 'محل: /Users/amir/Desktop/out');
  assert.equal(await page.evaluate(() => localStorage.getItem('zarvin-last-output-dir')), '/Users/amir/Desktop/out');
  // Cancelling keeps the folder; the dialog opens in the current one.
  await page.evaluate(() => { window.__fake.answers.pick_output_directory = { value: null }; });
  await page.click('#chooseDirBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('pick_output_directory').length)) === 2);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('pick_output_directory').map((c) => c.args)),
    [{ defaultPath: null }, { defaultPath: '/Users/amir/Desktop/out' }]);
  assert.equal(await h.outputDir(page), '/Users/amir/Desktop/out');

  // At start-up the remembered folder comes back when it still exists ...
  const kept = await env.open(t, {
    storage: { 'zarvin-last-output-dir': '/Users/amir/out' },
    validDirs: ['/Users/amir/out'],
  });
  await kept.page.waitForFunction(() => outputPathBox.title === '/Users/amir/out');
  assert.equal(await h.text(kept.page, 'outputPathBox'), 'محل: /Users/amir/out');
  // ... and is offered as the dialog's folder.
  await kept.page.click('#chooseDirBtn');
  await h.until(async () => (await kept.page.evaluate(() => window.__fake.callsOf('pick_output_directory').length)) === 1);
  assert.deepEqual(await kept.page.evaluate(() => window.__fake.callsOf('pick_output_directory')[0].args),
    { defaultPath: '/Users/amir/out' });

  // ... is forgotten when it is gone ...
  const gone = await env.open(t, { storage: { 'zarvin-last-output-dir': '/Volumes/Gone/out' } });
  await h.until(async () => (await gone.page.evaluate(() => localStorage.getItem('zarvin-last-output-dir'))) === null);
  assert.equal(await h.outputDir(gone.page), null);
  assert.deepEqual(await gone.page.evaluate(() => window.__fake.callsOf('validate_directory').map((c) => c.args)),
    [{ path: '/Volumes/Gone/out' }]);

  // ... and a failing check is no start-up error.
  const failing = await env.open(t, {
    storage: { 'zarvin-last-output-dir': '/Users/amir/out' },
    answers: { validate_directory: { error: 'bridge hiccup' } },
  });
  await failing.page.waitForTimeout(100);
  assert.equal(await failing.page.evaluate(() => window.__fake.messages.length), 0);
  assert.equal(await h.text(failing.page, 'resultsCaption'), '');
  assert.equal(await failing.page.evaluate(() => localStorage.getItem('zarvin-last-output-dir')), '/Users/amir/out');
});

test('Start waits for a selection: disabled, with what is missing beside it, and no message box', async (t) => {
  const { page } = await english(t);
  const reason = () => page.evaluate(() => [startBtn.disabled, startReason.hidden ? null : startReason.textContent]);
  assert.deepEqual(await reason(), [true, 'Add the recordings and choose a folder to start.']);
  await page.click('#startBtn', { force: true });
  await pick(page, ['/Volumes/USB/a.ts']);
  assert.deepEqual(await reason(), [true, 'Choose where the extracted files go to start.']);
  await page.click('#startBtn', { force: true });
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_extraction').length), 0);
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: true, look: 'outline' });
  await h.choose(page, [], '/Users/amir/out');
  assert.deepEqual(await reason(), [false, null]);
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: false, look: 'primary' });
});

test('events that arrive before the answer are held back, then shown in order', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts', '/Volumes/USB/b.ts'], '/Users/amir/out');
  const runId = await h.clickStartHeld(page);

  const call = await page.evaluate(() => window.__fake.callsOf('start_extraction')[0].args);
  assert.deepEqual(call, { sourcePaths: ['/Volumes/USB/a.ts', '/Volumes/USB/b.ts'], outputDir: '/Users/amir/out', runId, rebuild: true, update: false });
  assert.match(runId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(await page.evaluate(() => Object.keys(window.__fake.listeners)), ['extraction-event', 'diagnostic-report-ready']);
  assert.deepEqual(await startButton(page), { text: 'Cancel', disabled: false, look: 'danger' });
  assert.deepEqual(await pickersDisabled(page), [true, true, true]);

  const report = { runId, sessionId: 'sess', reportPath: '/Users/amir/out/zarvin-extraction-report.json', logDir: '/logs' };
  const send = (name, payload) => h.emit(page, name, payload);
  await send('extraction-event', { runId, type: 'started', total_bytes: 4000, source_count: 2, pid: 4112 });
  await send('extraction-event', { runId, type: 'fileCompleted', name: 'one.pdf', size: 1024, expected_size: 1024, truncated: false });
  await send('extraction-event', { runId: 'someone-else', type: 'fileCompleted', name: 'stray.bin', size: 1, expected_size: 1, truncated: false });
  await send('extraction-event', { runId, type: 'fileCompleted', name: 'two.pdf', size: 2048, expected_size: 2048, truncated: false });
  await send('diagnostic-report-ready', report);
  await send('extraction-event', h.finishedPayload(runId, {
    files: [done('one.pdf', 1024), done('two.pdf', 2048)], total_bytes_read: 4000, elapsed_ms: 1200, report,
  }));
  // Nothing shows before the answer.
  assert.equal(await h.isShown(page, 'resultsCard'), false);
  assert.equal(await h.extracting(page), true);

  await h.answer(page, 'start_extraction');
  await h.waitIdle(page);
  assert.equal(await h.text(page, 'resultsTitle'), 'Extraction complete');
  assert.equal(await h.text(page, 'resultsCaption'), '2 files • 3.0\u00a0KB');
  assert.equal(await h.text(page, 'progressPercent'), '100%');
  assert.deepEqual(await page.$$eval('#fileList .file-name', (x) => x.map((n) => n.textContent)), ['one.pdf', 'two.pdf']);
  assert.equal((await h.gridCells(page)).length, 5);
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: false, look: 'primary' });
  assert.deepEqual(await pickersDisabled(page), [false, false, false]);
  await page.click('#diagnosticsToggleBtn');
  await page.click('#openReportBtn');
  await page.click('#openLogDirBtn');
  // A loaded machine can take its time over the two clicks.
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('open_path').length)) === 2, 20000);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('open_path').map((c) => c.args.path)), [report.reportPath, '/logs']);
  assert.equal(await page.evaluate(() => window.__fake.subscriberCount()), 0);
  assert.equal(await h.isShown(page, 'shareWifiBtn'), true);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('get_diagnostic_log_dir').length), 0);
});

test('Cancel while subscribing undoes the start locally: nothing is sent and the previous result stays', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  const firstRun = await h.runToEnd(page, { files: [done('kept.pdf', 10)] });
  const caption = await h.text(page, 'resultsCaption');

  await page.evaluate(() => { window.__fake.holdListens = true; });
  await page.click('#startBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.pendingListens.length)) === 1);
  assert.deepEqual(await startButton(page), { text: 'Cancel', disabled: false, look: 'danger' });
  await page.click('#startBtn');
  assert.deepEqual(await startButton(page), { text: 'Stopping...', disabled: true, look: 'danger' });
  await page.evaluate(() => window.__fake.releaseListens());
  await h.waitIdle(page);

  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_extraction').length), 1);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('cancel_extraction').length), 0);
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: false, look: 'primary' });
  assert.equal(await page.evaluate(() => window.__fake.subscriberCount()), 0);
  assert.equal(await h.text(page, 'resultsCaption'), caption);
  assert.equal(await h.text(page, 'resultsTitle'), 'Extraction complete');
  assert.equal(await h.extracting(page), false);
  // Sharing offers the first run still.
  await page.click('#shareWifiBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('start_wifi_share').length)) === 1);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_wifi_share')[0].args.runId), firstRun);
});

test('Cancel between the call and its answer: one cancel at once, one after the answer, and the bar keeps its value', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  await page.evaluate(() => window.__fake.manual.add('cancel_extraction'));
  const runId = await h.clickStartHeld(page);
  await page.click('#startBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.pendingOf('cancel_extraction').length)) === 1);
  assert.deepEqual(await startButton(page), { text: 'Stopping...', disabled: true, look: 'danger' });
  // The native side ignored that cancel: the run was not registered yet.
  await h.answer(page, 'cancel_extraction');

  await h.answer(page, 'start_extraction');
  await h.until(async () => (await page.evaluate(() => window.__fake.pendingOf('cancel_extraction').length)) === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('cancel_extraction').map((c) => c.args)),
    [{ runId }, { runId }]);
  assert.equal(await h.text(page, 'resultsCaption'), 'Stopping...');
  assert.equal(await h.text(page, 'resultsTitle'), 'Progress');
  assert.deepEqual(await startButton(page), { text: 'Stopping...', disabled: true, look: 'danger' });
  await h.answer(page, 'cancel_extraction');

  await h.emit(page, 'extraction-event', { runId, type: 'progress', bytes_read: 40, total_bytes: 100, mbps: 1, percent: 40 });
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, { files: [done('half.bin', 5)], end_state: 'cancelled' }));
  assert.equal(await h.text(page, 'resultsTitle'), 'Extraction stopped');
  assert.equal(await h.text(page, 'resultsCaption'), '1 file • 5\u00a0B');
  assert.equal(await h.text(page, 'progressPercent'), '40.0%');
  assert.equal(await page.$eval('#progressFill', (el) => el.style.width), '40%');
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: false, look: 'primary' });
  assert.equal(await page.evaluate(() => window.__fake.callsOf('cancel_extraction').length), 2);
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);
});

test('Cancel and the terminal event both before the answer: the run ends at the answer, no second cancel', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  const runId = await h.clickStartHeld(page);
  await h.emit(page, 'extraction-event', { runId, type: 'progress', bytes_read: 10, total_bytes: 100, mbps: 1, percent: 10 });
  await page.click('#startBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('cancel_extraction').length)) === 1);
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, { end_state: 'cancelled', elapsed_ms: 0 }));
  assert.equal(await h.isShown(page, 'resultsCard'), false);

  await h.answer(page, 'start_extraction');
  await h.waitIdle(page);
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('cancel_extraction').length), 1);
  assert.equal(await h.text(page, 'resultsTitle'), 'Extraction stopped');
  assert.equal(await h.text(page, 'resultsCaption'), '0 files');
  assert.equal(await h.text(page, 'progressPercent'), '10.0%');
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: false, look: 'primary' });
  // Nothing to open or share but the folder.
  assert.equal(await h.isShown(page, 'openFolderBtn'), true);
  assert.equal(await h.isShown(page, 'shareWifiBtn'), false);
});

test('a failing cancel after acceptance gives the button back and reports the error', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  await page.evaluate(() => { window.__fake.answers.cancel_extraction = { error: 'registry lock poisoned' }; });
  await page.click('#startBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.messages.length)) === 1);
  assert.deepEqual(await startButton(page), { text: 'Cancel', disabled: false, look: 'danger' });
  assert.equal(await h.text(page, 'resultsCaption'), 'Error: registry lock poisoned');
  // Cancel works once the native side accepts it.
  await page.evaluate(() => { window.__fake.answers.cancel_extraction = { value: null }; });
  await page.click('#startBtn');
  await h.until(async () => (await h.text(page, 'resultsCaption')) === 'Stopping...');
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, { end_state: 'cancelled' }));
  assert.equal(await h.text(page, 'resultsTitle'), 'Extraction stopped');
});

test('a refused start keeps the previous run, its result and its caption', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  const firstRun = await h.runToEnd(page, { files: [done('kept.pdf', 1536), done('also.pdf', 512)] });
  const before = await page.evaluate(() => ({
    title: resultsTitle.textContent,
    caption: resultsCaption.textContent,
    rows: fileList.innerHTML,
    grid: diagnosticsGrid.innerHTML,
  }));

  await h.clickStartHeld(page);
  await h.refuse(page, 'start_extraction', 'Extraction already running');
  await h.waitIdle(page);
  await h.until(async () => (await page.evaluate(() => window.__fake.messages.length)) === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.messages), [{ text: 'Error: Extraction already running', kind: 'error', button: 'OK' }]);
  assert.deepEqual(await page.evaluate(() => ({
    title: resultsTitle.textContent,
    caption: resultsCaption.textContent,
    rows: fileList.innerHTML,
    grid: diagnosticsGrid.innerHTML,
  })), before);
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: false, look: 'primary' });
  assert.deepEqual(await pickersDisabled(page), [false, false, false]);
  assert.equal(await page.evaluate(() => window.__fake.subscriberCount()), 0);
  assert.equal(await h.isShown(page, 'shareWifiBtn'), true);

  // Events of the refused run, or late ones of the first, are dropped.
  const refusedId = await page.evaluate(() => window.__fake.callsOf('start_extraction')[1].args.runId);
  assert.notEqual(refusedId, firstRun);
  await h.emit(page, 'extraction-event', { runId: firstRun, type: 'fileStarted', name: 'late', expected_size: 1 });
  assert.equal(await h.text(page, 'resultsCaption'), before.caption);
  // Sharing offers the first run still.
  await page.click('#shareWifiBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('start_wifi_share').length)) === 1);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_wifi_share')[0].args.runId), firstRun);
});

test('a refused start without an earlier result writes the caption; a failed subscription is a refusal too', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  await h.clickStartHeld(page);
  await h.refuse(page, 'start_extraction', 'Stop Wi-Fi sharing and finish active downloads before extracting');
  await h.waitIdle(page);
  assert.equal(await h.text(page, 'resultsCaption'), 'Error: Stop Wi-Fi sharing and finish active downloads before extracting');
  assert.equal(await h.isShown(page, 'resultsCard'), false);
  assert.equal(await h.extracting(page), false);

  await page.evaluate(() => { window.__fake.failListen['diagnostic-report-ready'] = 'event bridge closed'; });
  await page.click('#startBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.messages.length)) === 2);
  assert.equal(await page.evaluate(() => window.__fake.messages[1].text), 'Error: event bridge closed');
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_extraction').length), 1);
  assert.equal(await page.evaluate(() => window.__fake.subscriberCount()), 0);
  assert.deepEqual(await startButton(page), { text: 'Start extraction', disabled: false, look: 'primary' });
});

test('clearing is ignored while a run is in progress', async (t) => {
  const { page } = await english(t);
  await h.choose(page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  await h.clickStartHeld(page);
  assert.equal(await page.$eval('#clearFilesBtn', (b) => { b.click(); return b.disabled; }), true);
  assert.deepEqual(await h.sourceNames(page), ['a.ts']);
});

test('recordings named on the command line are listed as if picked, asked for once', async (t) => {
  const launch = ['/home/amir/rec/part1.ts', '/home/amir/rec/part2.ts', '/home/amir/rec/part1.ts'];
  // The fake bridge is in place before this script runs.
  const { page } = await english(t, {
    beforeLoad: (p) => p.addInitScript((paths) => {
      window.__launchCalls = 0;
      window.__ZARVIN__.launchFiles = () => { window.__launchCalls += 1; return Promise.resolve(paths); };
    }, launch),
  });
  await page.waitForFunction(() => sourceList.children.length === 2);
  assert.deepEqual(await h.sourceNames(page), ['part1.ts', 'part2.ts']);
  assert.equal(await h.text(page, 'sourcePathBox'), '2 files');
  assert.deepEqual(await page.$$eval('#sourceList .name-run', (x) => x.map((n) => n.textContent)), ['part1.ts', 'part2.ts']);
  assert.equal(await page.evaluate(() => localStorage.getItem('zarvin-last-source-dir')), '/home/amir/rec');
  assert.equal(await page.evaluate(() => window.__launchCalls), 1);

  // A later pick adds to them, as after any pick.
  await pick(page, ['/home/amir/rec/part2.ts', '/home/amir/rec/part3.ts']);
  assert.equal(await h.text(page, 'sourcePathBox'), '3 files');
  assert.deepEqual(await page.$$eval('#sourceList .name-run', (x) => x.map((n) => n.textContent)), ['part1.ts', 'part2.ts', 'part3.ts']);
});

test('a bridge without launchFiles, or one that refuses it, leaves the list empty', async (t) => {
  for (const launchFiles of [undefined, 'refuse']) {
    const { page, errors } = await english(t, {
      beforeLoad: (p) => p.addInitScript((how) => {
        if (how === 'refuse') window.__ZARVIN__.launchFiles = () => Promise.reject('no such operation');
      }, launchFiles),
    });
    await page.waitForTimeout(100);
    assert.equal(await h.text(page, 'sourcePathBox'), 'No files chosen');
    assert.deepEqual(errors, []);
  }
});
