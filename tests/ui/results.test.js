'use strict';
// Results card: outcome rules, end-state labels, the diagnostics grid, sizes
// and durations, the file list and the open buttons.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { FIXED_TEXT, I18N } = require('../../ui/i18n-tables.js');

const env = h.useBrowser(test);
const EN = I18N.en;

const done = (name, size) => ({ name, size, truncated: false });
const cut = (name, size) => ({ name, size, truncated: true });

async function englishPageWithSelection(t, options = {}) {
  const opened = await env.open(t, Object.assign({ storage: { 'zarvin-lang': 'en' } }, options));
  await h.choose(opened.page, ['/Volumes/USB/rec/a.ts'], '/Users/amir/out');
  return opened;
}

async function resultsView(page) {
  return page.evaluate(() => {
    const card = document.getElementById('resultsCard');
    return {
      look: ['is-running', 'is-complete', 'is-error'].filter((c) => card.classList.contains(c)),
      title: document.getElementById('resultsTitle').textContent,
      caption: document.getElementById('resultsCaption').textContent,
      percent: document.getElementById('progressPercent').textContent,
    };
  });
}

test('outcome, end-state label and grid tones follow the rules', async (t) => {
  const { page } = await englishPageWithSelection(t);
  // Base cells of a run: [label, value, tone]; extra cells follow them.
  const cases = [
    {
      name: 'no files', terminal: { files: [], end_state: 'clean' },
      title: 'emptyTitle', look: 'is-error',
      caption: '0 files — No data channel was found in the recording. Check the satellite, frequency and channel, then record again.',
      // A clean end with nothing extracted is not called complete.
      cells: [['diagFiles', '0', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', 'Ended without any file', 'warn']],
    },
    {
      name: 'clean, all complete', terminal: { files: [done('a.bin', 1536)], end_state: 'clean' },
      title: 'finishedTitle', look: 'is-complete', caption: '1 file • 1.5\u00a0KB', percent: '100%',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateClean, 'ok']],
    },
    {
      name: 'trailing marker after complete files',
      terminal: { files: [done('a', 10), done('b', 20)], end_state: 'mid-magic' },
      title: 'finishedTitle', look: 'is-complete', caption: '2 files • 30\u00a0B',
      cells: [['diagFiles', '2', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateMidMagicTrailing, 'ok']],
    },
    {
      name: 'trailing marker with a lost packet',
      terminal: { files: [done('a', 10)], end_state: 'mid-magic', cc_discontinuities: 1 },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateMidMagic, 'warn']],
      extra: [['cc_discontinuities', '1', 'warn']],
    },
    {
      name: 'clean with an incomplete file',
      terminal: { files: [done('a', 10), cut('b', 5)], end_state: 'clean' },
      title: 'partialTitle', look: 'is-error', caption: '2 files: 1 whole, 1 incomplete • 15\u00a0B',
      cells: [['diagFiles', '2', ''], ['diagFilesTruncated', '1', 'warn'], ['diagEndState', EN.diagEndStateCleanWithTruncated, 'warn']],
    },
    {
      name: 'stopped in a body after complete files',
      terminal: { files: [done('a', 10)], end_state: 'mid-body' },
      title: 'finishedTitle', look: 'is-complete', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateClean, 'ok']],
    },
    {
      name: 'stopped in a body with damage',
      terminal: { files: [done('a', 10)], end_state: 'mid-body', resync_count: 2 },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateMidBody, 'warn']],
      extra: [['resync_count', '2', 'warn']],
    },
    {
      name: 'stopped in a header', terminal: { files: [done('a', 10)], end_state: 'mid-header' },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateMidHeader, 'warn']],
    },
    {
      name: 'stopped after a doubled marker', terminal: { files: [done('a', 10)], end_state: 'mid-magic2' },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateMidHeader, 'warn']],
    },
    {
      name: 'stopped in a name', terminal: { files: [done('a', 10)], end_state: 'mid-filename' },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateMidName, 'warn']],
    },
    {
      name: 'an end state the page does not know', terminal: { files: [done('a', 10)], end_state: 'sideways' },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', 'sideways', 'warn']],
    },
    {
      name: 'repeats and scrambled packets do not count against completeness',
      terminal: { files: [done('a', 10)], end_state: 'clean', skipped_repeats: 4, scrambled_packets: 9 },
      title: 'finishedTitle', look: 'is-complete', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateClean, 'ok']],
      extra: [['scrambled_packets', '9', ''], ['skipped_repeats', '4', '']],
    },
    {
      name: 'every counter, in grid order',
      terminal: {
        files: [done('a', 10)], end_state: 'clean', cc_discontinuities: 1, tei_packets: 2, scrambled_packets: 3,
        damaged_names: 4, resync_count: 5, rejected_headers: 6, skipped_repeats: 7,
      },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateClean, 'warn']],
      extra: [['cc_discontinuities', '1', 'warn'], ['tei_packets', '2', 'warn'], ['scrambled_packets', '3', ''],
        ['damaged_names', '4', 'warn'], ['resync_count', '5', 'warn'], ['rejected_headers', '6', 'warn'],
        ['skipped_repeats', '7', '']],
    },
    {
      name: 'the same counters under camel-case names',
      terminal: {
        end_state: undefined, cc_discontinuities: undefined, tei_packets: undefined, scrambled_packets: undefined,
        damaged_names: undefined, resync_count: undefined, rejected_headers: undefined, skipped_repeats: undefined,
        files: [done('a', 10)], endState: 'clean', ccDiscontinuities: 1, teiPackets: 2,
        scrambledPackets: 3, damagedNames: 4, resyncCount: 5, rejectedHeaders: 6, skippedRepeats: 7,
        total_bytes_read: undefined, totalBytesRead: 2048, elapsed_ms: undefined, elapsedMs: 4000,
      },
      title: 'partialTitle', look: 'is-error', caption: '1 file • 10\u00a0B',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', EN.diagEndStateClean, 'warn']],
      duration: '4.0s', read: '2.0\u00a0KB',
      extra: [['cc_discontinuities', '1', 'warn'], ['tei_packets', '2', 'warn'], ['scrambled_packets', '3', ''],
        ['damaged_names', '4', 'warn'], ['resync_count', '5', 'warn'], ['rejected_headers', '6', 'warn'],
        ['skipped_repeats', '7', '']],
    },
    {
      name: 'cancelled keeps the bar and shows the files kept',
      events: [{ type: 'progress', bytes_read: 10, total_bytes: 40, mbps: 1, percent: 25 }],
      terminal: { files: [done('a', 2048), cut('b', 1024)], end_state: 'cancelled' },
      title: 'extractionStopped', look: 'is-error', caption: '2 files: 1 whole, 1 incomplete • 3.0\u00a0KB', percent: '25.0%',
      cells: [['diagFiles', '2', ''], ['diagFilesTruncated', '1', 'warn'], ['diagEndState', EN.diagEndStateCancelled, '']],
    },
    {
      name: 'failed shows the message and keeps the listed files',
      events: [
        { type: 'progress', bytes_read: 30, total_bytes: 40, mbps: 1, percent: 75 },
        { type: 'fileCompleted', name: 'early.bin', size: 100, expected_size: 100, truncated: false },
      ],
      terminal: { type: 'failed', message: 'No source files provided' },
      title: 'failedTitle', look: 'is-error', caption: 'Error: No source files provided', percent: '75.0%',
      cells: [['diagFiles', '1', ''], ['diagFilesTruncated', '0', 'ok'], ['diagEndState', 'Stopped by an error', 'warn']],
    },
  ];

  for (const c of cases) {
    await h.runToEnd(page, c.terminal, c.events || []);
    const view = await resultsView(page);
    assert.deepEqual(view, {
      look: [c.look],
      title: EN[c.title],
      caption: c.caption,
      // A complete run shows 100 %; warnings and empty runs show no percentage.
      percent: c.percent !== undefined ? c.percent : c.look === 'is-complete' ? '100%' : '',
    }, c.name);
    const expected = c.cells.map(([key, value, tone]) => [EN[key], value, tone]);
    expected.push([EN.diagDuration, c.duration || '0s', ''], [EN.diagTotalRead, c.read || '0\u00a0B', '']);
    for (const [key, value, tone] of c.extra || []) expected.push([EN[key], value, tone]);
    assert.deepEqual((await h.gridCells(page)).map((x) => [x.label, x.value, x.tone]), expected, c.name);
  }
});

test('every counter the window lists has its labels in both languages', () => {
  const labels = h.WINDOW_COUNTERS.map(({ key }) => [key, I18N.en[key], I18N.fa[key]]);
  assert.ok(labels.length > 0);
  for (const [key, en, fa] of labels) assert.ok(typeof en === 'string' && en && typeof fa === 'string' && fa, key);
});

test('the grid lists the counters the bridge names, in its order and tone', async (t) => {
  const { page } = await englishPageWithSelection(t, {
    counters: [{ key: 'promotions', tone: 'warn' }, { key: 'skipped_repeats', tone: '' },
      { key: 'false_positive_magics', tone: 'loud' }, { key: 'total_packets', tone: 'warn' }],
  });
  // A new counter's labels go into the tables under its key.
  await page.evaluate(async () => {
    const { I18N } = await import(new URL('i18n-tables.js', location.href).href);
    I18N.en.promotions = 'Better copies kept';
    I18N.en.false_positive_magics = 'False markers';
  });
  await h.runToEnd(page, {
    files: [done('a', 10)], end_state: 'clean', promotions: 2, skipped_repeats: 3, false_positive_magics: 1,
    cc_discontinuities: 5, tei_packets: 4, total_packets: 0,
  });
  const cells = await h.gridCells(page);
  assert.deepEqual(cells.slice(5).map((c) => [c.key, c.label, c.value, c.tone]), [
    ['promotions', 'Better copies kept', '2', 'warn'],
    ['skipped_repeats', EN.skipped_repeats, '3', ''],
    // An unknown tone is plain; a counter at zero is left out.
    ['false_positive_magics', 'False markers', '1', ''],
  ]);
  // Counters the list leaves out still decide the outcome.
  assert.equal(await h.text(page, 'resultsTitle'), EN.partialTitle);
});

test('a run with no files: Persian caption, no file list, no share button, the folder button shown', async (t) => {
  const { page } = await env.open(t);
  await h.choose(page, ['/Volumes/USB/rec/a.ts'], '/Users/amir/out');
  await h.runToEnd(page, { files: [], end_state: 'clean' });
  assert.equal(await h.text(page, 'resultsTitle'), 'فایلی استخراج نشد');
  assert.equal(await h.text(page, 'resultsCaption'),
    '۰ فایل — کانال داده‌ای در فایل ضبط‌شده پیدا نشد. ماهواره، فرکانس و کانال را بررسی کنید و دوباره ضبط کنید.');
  assert.equal(await h.isShown(page, 'fileListSection'), false);
  assert.equal(await h.isShown(page, 'wifiShareAction'), true);
  assert.equal(await h.isShown(page, 'openFolderBtn'), true);
  assert.equal(await h.isShown(page, 'shareWifiBtn'), false);
  assert.equal(await h.isShown(page, 'diagnosticsSection'), true);
});

test('sizes and durations are written as the tables say', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const sizes = [
    [0, '0\u00a0B'], [1023, '1023\u00a0B'], [1024, '1.0\u00a0KB'], [1536, '1.5\u00a0KB'], [1048575, '1024.0\u00a0KB'],
    [1048576, '1.0\u00a0MB'], [1073741823, '1024.0\u00a0MB'], [1073741824, '1.00\u00a0GB'], [3221225472, '3.00\u00a0GB'],
  ];
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  for (const [bytes, written] of sizes) {
    await h.emit(page, 'extraction-event', { runId, type: 'progress', bytes_read: bytes, total_bytes: 3221225472, mbps: 12.34, percent: 1 });
    assert.equal(await h.text(page, 'resultsCaption'), `${written} of 3.00\u00a0GB • 12.3\u00a0MB/s`, String(bytes));
  }
  await h.emit(page, 'extraction-event', h.finishedPayload(runId));

  const durations = [
    // Under a second, milliseconds; under a minute, tenths of a second.
    [undefined, '0s'], [0, '0s'], [-5, '0s'], [49, '49 ms'], [499, '499 ms'], [1500, '1.5s'], [59499, '59.5s'],
    [59949, '59.9s'], [59950, '1m 0s'], [3600000, '1h 0m 0s'], [3723000, '1h 2m 3s'],
  ];
  for (const [ms, written] of durations) {
    await h.runToEnd(page, { files: [done('x', 1)], elapsed_ms: ms });
    const cell = (await h.gridCells(page)).find((c) => c.key === 'diagDuration');
    assert.equal(cell.value, written, String(ms));
  }
});

test('progress and scanning captions, percentages and the bar', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  const bar = () => page.evaluate(() => [
    document.getElementById('progressFill').style.width,
    document.getElementById('progressPercent').textContent,
    document.getElementById('resultsCaption').textContent,
  ]);
  const send = (event) => h.emit(page, 'extraction-event', Object.assign({ runId }, event));

  // One format from the start: the accepted run's "0.0%" is not "0%".
  assert.deepEqual(await bar(), ['0%', '0.0%', 'Extracting...']);
  await send({ type: 'scanning', bytes_scanned: 500, total_bytes: 0 });
  assert.deepEqual(await bar(), ['0%', '0.0%', 'Searching for data…']);
  await send({ type: 'scanning', bytesScanned: 1, totalBytes: 3 });
  assert.deepEqual(await bar(), ['33.3%', '33.3%', 'Searching for data…']);
  await send({ type: 'scanning', bytes_scanned: 900, total_bytes: 300 });
  assert.deepEqual(await bar(), ['100%', '100.0%', 'Searching for data…']);
  await send({ type: 'started', total_bytes: 300, source_count: 1, pid: 4112 });
  assert.deepEqual(await bar(), ['0%', '0.0%', 'Extracting...']);
  await send({ type: 'progress', bytes_read: 100, total_bytes: 300, mbps: null, percent: 150 });
  assert.deepEqual(await bar(), ['100%', '100.0%', '100\u00a0B of 300\u00a0B • 0.0\u00a0MB/s']);
  await send({ type: 'progress', bytesRead: 2048, totalBytes: 4096, percent: null });
  assert.deepEqual(await bar(), ['0%', '0.0%', '2.0\u00a0KB of 4.0\u00a0KB • 0.0\u00a0MB/s']);
  await send({ type: 'progress', bytes_read: 1, total_bytes: 3, mbps: 0.04, percent: 33.333 });
  assert.deepEqual(await bar(), ['33.3%', '33.3%', '1\u00a0B of 3\u00a0B • 0.0\u00a0MB/s']);
  await send({ type: 'fileStarted', name: 'docs/manual.pdf', expected_size: 10 });
  assert.equal((await bar())[2], 'Extracting: docs/manual.pdf');
  // Events of no interest change nothing.
  await send({ type: 'promoted', name: 'x', previous_size: 1, new_size: 2, new_truncated: false });
  await send({ type: 'sourceOpened', path: '/a.ts', index: 0, total: 1, size: 3 });
  assert.equal((await bar())[2], 'Extracting: docs/manual.pdf');
});

test('file rows: a repeated name replaces its row, names are shown literally, the list folds', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  const completed = (name, size, truncated) => h.emit(page, 'extraction-event',
    { runId, type: 'fileCompleted', name, size, expected_size: size, truncated });
  const rows = () => page.$$eval('#fileList .file-entry', (lis) => lis.map((li) => ({
    data: li.dataset.name,
    name: li.querySelector('.file-name').textContent,
    tag: li.querySelector('.file-tag') ? li.querySelector('.file-tag').textContent : null,
    size: li.querySelector('.file-size').textContent,
    check: li.querySelector('.file-mark svg').dataset.mark,
  })));

  const tricky = '<b>bold</b> & "quoted" \'x\'.txt';
  await completed(tricky, 2048, false);
  await completed('movie.mp4', 1000, true);
  await completed('movie.mp4', 1048576, false);
  assert.deepEqual(await rows(), [
    { data: tricky, name: tricky, tag: null, size: '2.0\u00a0KB', check: 'check' },
    { data: 'movie.mp4', name: 'movie.mp4', tag: null, size: '1.0\u00a0MB', check: 'check' },
  ]);
  assert.equal(await page.$$eval('#fileList b', (b) => b.length), 0);
  assert.equal(await h.text(page, 'fileCount'), '2 extracted files');
  assert.equal(await h.isShown(page, 'fileListSection'), true);

  const fold = () => page.evaluate(() => [
    document.getElementById('fileListToggleBtn').getAttribute('aria-expanded'),
    document.getElementById('fileListToggleText').textContent,
    document.getElementById('fileListWrap').classList.contains('open'),
  ]);
  assert.deepEqual(await fold(), ['false', 'Show files', false]);
  await page.click('#fileListToggleBtn');
  assert.deepEqual(await fold(), ['true', 'Hide files', true]);
  await page.waitForTimeout(300);
  assert.ok(await page.$eval('#fileListWrap', (el) => el.getBoundingClientRect().height) > 80);
  // A new file folds the list again.
  await completed('third.zip', 5, true);
  assert.deepEqual(await fold(), ['false', 'Show files', false]);
  assert.equal(await h.text(page, 'fileCount'), '3 extracted files');

  // The terminal list is what the run kept; rows drawn already stay.
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, {
    files: [done(tricky, 2048), done('movie.mp4', 1048576), cut('third.zip', 5)],
    end_state: '<i>odd</i>',
  }));
  assert.deepEqual((await rows()).map((r) => [r.name, r.tag, r.check]),
    [[tricky, null, 'check'], ['movie.mp4', null, 'check'], ['third.zip', 'partial', 'warning']]);
  const state = (await h.gridCells(page)).find((c) => c.key === 'diagEndState');
  assert.equal(state.value, '<i>odd</i>');
  assert.equal(await page.$$eval('#diagnosticsGrid i', (x) => x.length), 0);
  assert.equal(await h.text(page, 'fileCount'), '3 extracted files');

  const diag = () => page.evaluate(() => [
    document.getElementById('diagnosticsToggleBtn').getAttribute('aria-expanded'),
    document.getElementById('diagnosticsToggleText').textContent,
    document.getElementById('diagnosticsWrap').classList.contains('open'),
  ]);
  assert.deepEqual(await diag(), ['false', 'Show details', false]);
  await page.click('#diagnosticsToggleBtn');
  assert.deepEqual(await diag(), ['true', 'Hide details', true]);
});

test('many files: one delivery of 5,000 draws only the rows in sight; the list scrolls and its filter finds names', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  // One delivery, as the window sends a batch: every event in one task.
  await page.evaluate((runId) => {
    for (let i = 0; i < 5000; i++) {
      const name = i % 2 ? `docs/Report_${i}.PDF` : `سند_${i}.txt`;
      window.__fake.emit('extraction-event', { runId, type: 'fileStarted', name, expected_size: 100 + i });
      window.__fake.emit('extraction-event', { runId, type: 'fileCompleted', name, size: 100 + i, truncated: false });
    }
  }, runId);
  const view = () => page.evaluate(() => {
    const list = document.getElementById('fileList');
    return {
      rows: [...list.children].map((li) => [li.dataset.name, li.getAttribute('aria-posinset'), li.getAttribute('aria-setsize')]),
      count: document.getElementById('fileCount').textContent,
      height: list.scrollHeight,
      none: !document.getElementById('fileFilterNone').hidden,
    };
  });
  let v = await view();
  assert.equal(v.count, '5000 extracted files');
  assert.ok(v.rows.length > 0 && v.rows.length <= 40, String(v.rows.length));
  assert.deepEqual(v.rows[0], ['سند_0.txt', '1', '5000']);
  assert.equal(v.height, 5000 * 42);

  await page.click('#fileListToggleBtn');
  await page.$eval('#fileList', (el) => { el.scrollTop = el.scrollHeight; });
  await h.until(async () => (await view()).rows.slice(-1)[0][1] === '5000');
  v = await view();
  assert.deepEqual(v.rows.slice(-1)[0], ['docs/Report_4999.PDF', '5000', '5000']);
  assert.ok(v.rows.length <= 40, String(v.rows.length));

  // Letter case does not matter; only matching names stay, numbered anew.
  await page.fill('#fileFilter', 'report_499');
  v = await view();
  assert.deepEqual(v.rows.map((r) => r[0]), ['docs/Report_499.PDF', 'docs/Report_4991.PDF', 'docs/Report_4993.PDF',
    'docs/Report_4995.PDF', 'docs/Report_4997.PDF', 'docs/Report_4999.PDF']);
  assert.deepEqual(v.rows.map((r) => r[1] + '/' + r[2]), ['1/6', '2/6', '3/6', '4/6', '5/6', '6/6']);
  // A file that arrives while filtering shows when it matches.
  await h.emit(page, 'extraction-event', { runId, type: 'fileCompleted', name: 'REPORT_4990.bin', size: 1, truncated: false });
  assert.equal((await view()).rows.length, 7);
  // (A new file folds the list, as it always did.)
  await page.click('#fileListToggleBtn');
  await page.fill('#fileFilter', 'سند_4998');
  assert.deepEqual((await view()).rows.map((r) => r[0]), ['سند_4998.txt']);
  await page.fill('#fileFilter', 'nothing like it');
  v = await view();
  assert.deepEqual([v.rows.length, v.none], [0, true]);
  assert.equal(await h.text(page, 'fileFilterNone'), EN.fileFilterNone);
  assert.equal(await page.$eval('#fileFilter', (el) => el.getAttribute('aria-label')), EN.fileFilterLabel);
  await page.fill('#fileFilter', '');
  assert.equal((await view()).rows[0][2], '5001');
});

test('the terminal list wins over the rows that came one by one', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const rows = () => page.$$eval('#fileList .file-entry', (x) => x.map((li) => [li.dataset.name,
    li.querySelector('.file-size').textContent, li.classList.contains('is-incomplete'), li.getAttribute('aria-setsize')]));
  const cases = [
    {
      name: 'the same names in the same order: sizes and marks are brought up to date',
      terminal: [done('a', 2048), cut('b', 5)],
      expected: [['a', '2.0\u00a0KB', false, '2'], ['b', '5\u00a0B', true, '2']],
    },
    {
      name: 'another order and another file: the terminal list as it is',
      terminal: [done('c', 1), done('b', 20), done('a', 10)],
      expected: [['c', '1\u00a0B', false, '3'], ['b', '20\u00a0B', false, '3'], ['a', '10\u00a0B', false, '3']],
    },
    {
      name: 'a file fewer',
      terminal: [done('b', 20)],
      expected: [['b', '20\u00a0B', false, '1']],
    },
  ];
  for (const c of cases) {
    await h.runToEnd(page, { files: c.terminal }, [
      { type: 'fileCompleted', name: 'a', size: 10, truncated: false },
      { type: 'fileCompleted', name: 'b', size: 20, truncated: false },
    ]);
    assert.deepEqual(await rows(), c.expected, c.name);
    assert.deepEqual(await page.$$eval('#fileList .file-entry', (rows) => rows.map((r) => r.dataset.name)), c.expected.map((r) => r[0]), c.name);
  }
});

test('files arriving below the view leave the rows in sight as they are; a new run starts at the top', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  const deliver = (from, to) => page.evaluate(({ runId, from, to }) => {
    for (let i = from; i < to; i++) {
      window.__fake.emit('extraction-event', { runId, type: 'fileCompleted', name: `f${i}.bin`, size: i, truncated: false });
    }
  }, { runId, from, to });
  await deliver(0, 100);
  await page.evaluate(() => { window.__firstRow = document.querySelector('#fileList .file-entry'); });
  await deliver(100, 200);
  assert.deepEqual(await page.evaluate(() => {
    const row = document.querySelector('#fileList .file-entry');
    return [row === window.__firstRow, row.dataset.name, row.getAttribute('aria-setsize')];
  }), [true, 'f0.bin', '200']);

  // Scrolled to the end, the list draws its last rows; the next run's list
  // starts again at its first.
  await page.click('#fileListToggleBtn');
  await page.$eval('#fileList', (el) => { el.scrollTop = el.scrollHeight; });
  await h.until(async () => (await page.$eval('#fileList', (el) => el.lastElementChild.dataset.name)) === 'f199.bin');
  const all = Array.from({ length: 200 }, (_, i) => done(`f${i}.bin`, i));
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, { files: all }));
  assert.ok(await page.$eval('#fileList', (el) => el.scrollTop > 0));
  await h.runToEnd(page, { files: [done('next-0', 1), done('next-1', 1)] }, [
    { type: 'fileCompleted', name: 'next-0', size: 1, truncated: false },
    { type: 'fileCompleted', name: 'next-1', size: 1, truncated: false },
  ]);
  assert.deepEqual(await page.$$eval('#fileList .file-entry', (x) => x.map((li) => li.dataset.name)), ['next-0', 'next-1']);
  assert.equal(await page.$eval('#fileList', (el) => el.scrollTop), 0);
});

test('rows held back until the answer are drawn from the terminal list when none were drawn', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, { files: [done('one', 1), cut('two', 2)] }));
  assert.deepEqual(await page.$$eval('#fileList .file-name', (x) => x.map((n) => n.textContent)), ['one', 'two']);
  assert.equal(await h.text(page, 'fileCount'), '2 extracted files');
  assert.equal(await h.text(page, 'resultsCaption'), '2 files: 1 whole, 1 incomplete • 3\u00a0B');
});

test('open buttons: folder, report and log folder, with the log folder fetched when missing', async (t) => {
  const { page } = await englishPageWithSelection(t, { manual: ['get_diagnostic_log_dir'] });
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction');
  const report = { runId, sessionId: 's-1', reportPath: '/Users/amir/out/zarvin-extraction-report.json', logDir: '/Users/amir/Library/Logs/ZarvinExtractor' };
  await h.emit(page, 'diagnostic-report-ready', report);
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, { files: [done('a', 1)], report }));
  await page.click('#diagnosticsToggleBtn');
  assert.deepEqual(await page.evaluate(() => [openReportBtn.disabled, openLogDirBtn.disabled]), [false, false]);
  // The log folder is known from the report, so nobody asked for it.
  assert.equal(await page.evaluate(() => window.__fake.callsOf('get_diagnostic_log_dir').length), 0);
  await page.click('#openReportBtn');
  await page.click('#openLogDirBtn');
  await page.click('#openFolderBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('open_path').length)) === 3);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('open_path').map((c) => c.args)), [
    { path: report.reportPath }, { path: report.logDir }, { path: '/Users/amir/out' },
  ]);

  // A run without a report asks for the log folder by itself: a failure
  // leaves the button disabled, an answer enables it.
  await h.runToEnd(page, { files: [done('b', 1)] });
  assert.deepEqual(await page.evaluate(() => [openReportBtn.disabled, openLogDirBtn.disabled]), [true, true]);
  await page.evaluate(() => window.__fake.refuse('get_diagnostic_log_dir', 'Permission denied (os error 13)'));
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => openLogDirBtn.disabled), true);
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);
  await h.runToEnd(page, { files: [done('c', 1)] });
  await h.answer(page, 'get_diagnostic_log_dir', '/tmp/ZarvinExtractor/logs');
  await h.until(() => page.evaluate(() => !openLogDirBtn.disabled));
  await page.click('#openLogDirBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('open_path').length)) === 4);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('open_path')[3].args), { path: '/tmp/ZarvinExtractor/logs' });

  // An answer that arrives after a newer run ended does not land on it.
  await h.runToEnd(page, { files: [done('d', 1)] });
  await h.runToEnd(page, { files: [done('e', 1)] });
  await page.evaluate(() => window.__fake.answer('get_diagnostic_log_dir', '/stale/logs'));
  await page.waitForTimeout(50);
  assert.equal(await page.$eval('#openLogDirBtn', (b) => b.disabled), true);

  // A failing open is reported.
  await page.evaluate(() => { window.__fake.answers.open_path = { error: 'No such file or directory (os error 2)' }; });
  await page.click('#openFolderBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.messages.length)) === 1);
  // It says what could not be opened, beside the run's summary, which stays.
  assert.equal(await h.text(page, 'actionError'), 'Error: Could not open /Users/amir/out: No such file or directory');
  assert.equal(await h.text(page, 'resultsCaption'), '1 file • 1\u00a0B');
});

test('a report that could not go into the output folder is announced with its place', async (t) => {
  const { page } = await englishPageWithSelection(t);
  const notice = () => page.evaluate(() => {
    const n = document.getElementById('reportPlaceNotice');
    return { shown: !n.hidden && n.getBoundingClientRect().height > 0, text: n.textContent };
  });
  const cases = [
    { reportPath: '/Users/amir/out/zarvin-extraction-report.json', shown: false },
    { reportPath: '/Users/amir/Library/Logs/ZarvinExtractor/s-1.report.json', shown: true },
  ];
  for (const c of cases) {
    const runId = await h.clickStartHeld(page);
    await h.answer(page, 'start_extraction');
    const report = { runId, sessionId: 's-1', reportPath: c.reportPath, logDir: '/Users/amir/Library/Logs/ZarvinExtractor' };
    await h.emit(page, 'diagnostic-report-ready', report);
    await h.emit(page, 'extraction-event', h.finishedPayload(runId, { files: [done('a', 1)], report }));
    await h.waitIdle(page);
    const got = await notice();
    assert.equal(got.shown, c.shown, c.reportPath);
    assert.equal(got.text, c.shown ? EN.reportNotInOutput + c.reportPath : '');
    if (c.shown) {
      await page.evaluate(() => document.getElementById('reportPlaceNotice').scrollIntoView({ block: 'center' }));
      await h.screenshot(page, 'report-not-in-output-folder');
    }
  }
});

test('a file whose copies disagree: the reason in its row and the counter in the grid, in both languages', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, { storage: { 'zarvin-lang': lang } });
    await h.choose(page, ['/Volumes/USB/rec/a.ts'], '/Users/amir/out');
    const runId = await h.clickStartHeld(page);
    await h.answer(page, 'start_extraction');
    const completed = (name, size, extra) => h.emit(page, 'extraction-event',
      Object.assign({ runId, type: 'fileCompleted', name, size, expected_size: size, truncated: false }, extra));
    await completed('notes.bin', 2884);
    await completed('notes.bin', 2884, { truncated: true, incomplete_reason: 'copies disagree' });
    // Settled by a later copy: the reason goes with it.
    await completed('settled.bin', 10, { truncated: true, incomplete_reason: 'copies disagree' });
    await completed('settled.bin', 10);
    await h.emit(page, 'extraction-event', h.finishedPayload(runId, {
      files: [cut('notes.bin', 2884), done('settled.bin', 10)], end_state: 'clean', disagreeingRepeats: 2,
    }));
    await page.click('#fileListToggleBtn');
    const tags = await page.$$eval('#fileList .file-entry', (lis) => lis.map((li) =>
      [li.dataset.name, [...li.querySelectorAll('.file-tag')].map((tag) => tag.textContent)]));
    assert.deepEqual(tags, [['notes.bin', [I18N[lang].partial, FIXED_TEXT[lang].disagreeTag]], ['settled.bin', []]]);
    const cell = (await h.gridCells(page)).find((c) => c.key === 'disagreeingRepeats');
    assert.ok(cell, 'the counter is in the grid');
    assert.deepEqual([cell.label, cell.tone], [I18N[lang].disagreeingRepeats, 'warn']);
    await h.screenshot(page, `copies-disagree-${lang}`);
  }
});

test('files rebuilt from damaged copies: their mark in the list, the counter and the setting, in both languages', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, { storage: { 'zarvin-lang': lang } });
    await h.choose(page, ['/Volumes/USB/rec/a.ts'], '/Users/amir/out');
    const runId = await h.clickStartHeld(page);
    assert.equal((await page.evaluate(() => window.__fake.callsOf('start_extraction')[0].args)).rebuild, true);
    await h.answer(page, 'start_extraction');
    const completed = (name, size, extra) => h.emit(page, 'extraction-event',
      Object.assign({ runId, type: 'fileCompleted', name, size, expected_size: size, truncated: false }, extra));
    await completed('whole.pdf', 10);
    await completed('movie.mp4', 1000, { truncated: true });
    await completed('movie.mp4', 1048576, { rebuilt_from: 3 });
    // A cut copy never shows the mark, whatever it says.
    await completed('cut.bin', 5, { truncated: true, rebuilt_from: 2 });
    await h.emit(page, 'extraction-event', h.finishedPayload(runId, {
      files: [done('whole.pdf', 10), done('movie.mp4', 1048576), cut('cut.bin', 5)],
      end_state: 'clean', rebuiltFiles: 1,
    }));
    await page.click('#fileListToggleBtn');
    const tags = await page.$$eval('#fileList .file-entry', (lis) => lis.map((li) =>
      [li.dataset.name, li.querySelector('.file-tag') ? li.querySelector('.file-tag').textContent : null]));
    const mark = lang === 'en' ? 'rebuilt from 3 copies' : 'بازسازی\u200cشده از ۳ نسخه';
    assert.deepEqual(tags, [['whole.pdf', null], ['movie.mp4', mark],
      ['cut.bin', I18N[lang].partial]]);
    const cell = (await h.gridCells(page)).find((c) => c.key === 'rebuiltFiles');
    assert.ok(cell, 'the counter is in the grid');
    assert.equal(cell.label, I18N[lang].rebuiltFiles);
    await page.waitForTimeout(300);
    await h.screenshot(page, `rebuilt-files-${lang}`);

    // Off in the settings: the next Start asks for the best single copy, and
    // the choice is remembered.
    await page.click('#settingsBtn');
    await page.click('#rebuildToggle');
    assert.equal(await page.evaluate(() => window.localStorage.getItem('zarvin-rebuild')), '0');
    await h.screenshot(page, `rebuild-setting-off-${lang}`);
    await page.reload();
    assert.equal(await page.$eval('#rebuildToggle', (el) => el.checked), false);
  }
});
