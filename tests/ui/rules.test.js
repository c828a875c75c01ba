'use strict';
// The page's pure modules, imported directly: sizes, durations and numbers
// in both languages, the outcome rules and the end-state words, paths.

const test = require('node:test');
const assert = require('node:assert/strict');
const { state } = require('../../ui/state.js');
const format = require('../../ui/format.js');
const outcome = require('../../ui/outcome.js');
const { cutName } = require('../../ui/name-cut.js');
const { FIXED_TEXT, I18N } = require('../../ui/i18n-tables.js');

const NBSP = '\u00a0';

function inLanguage(lang, fn) {
  const before = state.lang;
  state.lang = lang;
  try {
    return fn();
  } finally {
    state.lang = before;
  }
}

test('sizes switch unit at each power of 1024, with the language\'s digits and a no-break space', () => {
  const cases = [
    [0, '0 B', '۰ بایت'],
    [1023, '1023 B', '۱۰۲۳ بایت'],
    [1536, '1.5 KB', '۱٫۵ کیلوبایت'],
    [1048575, '1024.0 KB', '۱۰۲۴٫۰ کیلوبایت'],
    [1048576, '1.0 MB', '۱٫۰ مگابایت'],
    [3221225472, '3.00 GB', '۳٫۰۰ گیگابایت'],
    ['not a number', '0 B', '۰ بایت'],
  ];
  for (const [bytes, en, fa] of cases) {
    assert.equal(inLanguage('en', () => format.formatSize(bytes)), en.replace(' ', NBSP), `en ${bytes}`);
    assert.equal(inLanguage('fa', () => format.formatSize(bytes)), fa.replace(' ', NBSP), `fa ${bytes}`);
  }
});

test('durations: milliseconds under a second, tenths of a second under a minute, then whole seconds rounded half up', () => {
  const cases = [
    [undefined, '0s'], [0, '0s'], [-5, '0s'], [47, '47 ms'], [499, '499 ms'], [999, '999 ms'], [999.6, '1.0s'], [59949, '59.9s'],
    [59950, '1m 0s'], [3600000, '1h 0m 0s'], [3723000, '1h 2m 3s'], [3723499, '1h 2m 3s'], [3723500, '1h 2m 4s'],
  ];
  for (const [ms, en] of cases) assert.equal(inLanguage('en', () => format.formatDuration(ms)), en, String(ms));
  assert.equal(inLanguage('fa', () => format.formatDuration(3723000)), '۱ ساعت ۲ دقیقه ۳ ثانیه');
  assert.equal(inLanguage('fa', () => format.formatDuration(499)), '۴۹۹ میلی‌ثانیه');
  assert.equal(inLanguage('fa', () => format.formatDuration(1500)), '۱٫۵ ثانیه');
  assert.deepEqual(['en', 'fa'].map((lang) => inLanguage(lang, () => format.formatPercent(12.5, 1))), ['12.5%', '۱۲٫۵٪']);
});

test('the name and the parent folder of a path', () => {
  const cases = [
    ['/a/b/c.ts', 'c.ts', '/a/b'],
    ['/a/b/', 'b', '/a'],
    ['/x', 'x', '/'],
    ['C:\\rec\\part1.ts', 'part1.ts', 'C:\\rec'],
    ['C:\\x', 'x', 'C:\\'],
    ['plain.ts', 'plain.ts', null],
  ];
  for (const [path, name, parent] of cases) {
    assert.equal(format.displayName(path), name, path);
    assert.equal(format.parentFolder(path), parent, path);
  }
});

// A cut as [head, tail], or [head, [inner head, inner tail], tail] when a run
// of the other direction sits between them.
function cutParts(cut) {
  if (!cut) return null;
  const inner = cut.inner ? [cut.inner.head, cut.inner.tail] : null;
  return inner ? [cut.head, inner, cut.tail] : [cut.head, cut.tail];
}

test('where a name is cut: the extension and a copy\'s number stay, and the name keeps its order and its joins', () => {
  const cases = [
    // A short name keeps its letters for its head; the extension stays.
    ['video.mp4', ['video', '.mp4']],
    ['a.mp4', ['a', '.mp4']],
    ['movie clip.mp4', ['movie ', 'clip.mp4']],
    ['programmes_2.pdf', ['progra', 'mmes_2.pdf']],
    ['sub/notes.txt', ['sub/no', 'tes.txt']],
    // Nothing to give up: the name has no head of its own.
    ['.bashrc', null],
    ['README', null],
    // Persian letters that join are not split: the cut moves back to a
    // letter that joins nothing after it (ا, ر, و, ...).
    ['تصویرماهواره.jpg', ['تصویرما', 'هواره.jpg']],
    ['فهرست_13333.bin', ['فهرست', '_13333.bin']],
    // A run of the other direction is not split: the tail takes it whole,
    // or, when long, it is cut in its own direction between head and tail.
    ['گزارش final_report_2.pdf', ['گزارش ', 'final_report_2.pdf']],
    ['گزارش ۱۴۰۳_2.pdf', ['گزارش ', '۱۴۰۳_2.pdf']],
    ['IMG_تصویر_0001.jpg', ['IMG_', 'تصویر_0001.jpg']],
    ['ویدیو Zarvin weekly broadcast schedule for the month_2.mp4',
      ['ویدیو ', ['Zarvin weekly broadcast schedule for the m', 'onth_2.mp4'], '']],
    ['IMG_تصویر_ماهواره_ایستگاه_شمالی_0001.jpg',
      ['IMG_', ['تصویر_ماهواره_ایستگاه_', 'شمالی_0001'], '.jpg']],
  ];
  for (const [name, parts] of cases) {
    const cut = cutName(name);
    assert.deepEqual(cutParts(cut), parts, name);
    if (cut) {
      const inner = cut.inner ? cut.inner.head + cut.inner.tail : '';
      assert.equal(cut.head + inner + cut.tail, name, name);
    }
  }
  // The cut takes the name's own direction, whatever the window's.
  assert.deepEqual(['report_2.pdf', 'گزارش_2.pdf', '2024_گزارش.pdf'].map((n) => cutName(n).dir), ['ltr', 'rtl', 'rtl']);
});

// A terminal event's numbers as the results panel reasons about them.
function diagnostics(endState, over = {}) {
  const counters = {
    total_bytes_read: 188000, elapsed_ms: 10, total_packets: 1000, matched_pid_packets: 10, magics_found: 1,
    rejected_headers: 0, resync_count: 0, cc_discontinuities: 0, tei_packets: 0, damaged_names: 0,
    ...over.counters,
  };
  return { endState, fileCount: 1, incompleteCount: 0, ...over, counters };
}

test('the outcome and the end-state words, rule by rule in their order', () => {
  const EN = I18N.en;
  const cases = [
    ['failed', diagnostics('failed'), 'failed', FIXED_TEXT.en.endStateFailed],
    ['cancelled', diagnostics('cancelled'), 'cancelled', EN.diagEndStateCancelled],
    ['no file', diagnostics('clean', { fileCount: 0 }), 'empty', FIXED_TEXT.en.endStateNothing],
    ['every file in the folder already', diagnostics('clean', { fileCount: 0, counters: { alreadyInFolder: 3 } }),
      'complete', EN.diagEndStateClean],
    ['clean', diagnostics('clean'), 'complete', EN.diagEndStateClean],
    ['a trailing marker', diagnostics('mid-magic'), 'complete', EN.diagEndStateMidMagicTrailing],
    ['a trailing marker and a continuity error', diagnostics('mid-magic', { counters: { cc_discontinuities: 1 } }),
      'partial', EN.diagEndStateMidMagic],
    ['mid-body, whole', diagnostics('mid-body'), 'complete', EN.diagEndStateClean],
    ['an incomplete file', diagnostics('clean', { incompleteCount: 1 }), 'partial', EN.diagEndStateCleanWithTruncated],
    ['mid-header', diagnostics('mid-header'), 'partial', EN.diagEndStateMidHeader],
    ['mid-magic2', diagnostics('mid-magic2'), 'partial', EN.diagEndStateMidHeader],
    ['mid-filename', diagnostics('mid-filename'), 'partial', EN.diagEndStateMidName],
    ['a damaged name', diagnostics('clean', { counters: { damaged_names: 1 } }), 'partial', EN.diagEndStateClean],
    ['a resync', diagnostics('clean', { counters: { resync_count: 2 } }), 'partial', EN.diagEndStateClean],
    ['an unknown end', diagnostics('odd'), 'partial', 'odd'],
  ];
  for (const [name, d, kind, words] of cases) {
    assert.equal(outcome.decideOutcome(d), kind, name);
    assert.equal(inLanguage('en', () => outcome.endStateLabel(d)), words, name);
  }
});

test('why a run gave no file', () => {
  const cases = [
    ['random bytes', { total_packets: 1, total_bytes_read: 10000 }, 'emptyNotRecording'],
    ['no packet at all', { total_packets: 0, total_bytes_read: 0 }, 'emptyNotRecording'],
    ['no data channel', { matched_pid_packets: 0 }, 'emptyNoChannel'],
    ['no record marker', { magics_found: 0 }, 'emptyNoRecords'],
    ['all records broken', {}, 'emptyAllBroken'],
  ];
  for (const [name, counters, reason] of cases) {
    assert.equal(outcome.emptyReason(diagnostics('clean', { fileCount: 0, counters })), reason, name);
  }
});
