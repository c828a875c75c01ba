import { state } from './state.js';
import { updateChoiceFor } from './storage.js';
import { ConcernError, errorPieces, fixedText, localNumber, t } from './i18n.js';
import { displayName, fileCountText, formatDuration, formatPercent, formatSize, formatSpeed } from './format.js';
import { decideOutcome, emptyReason, endStateLabel, OUTCOME_MARK, OUTCOME_TITLE } from './outcome.js';
import { $, escapeHtml, ICONS, setMixedText } from './dom.js';
import { windowCounters } from './bridge.js';
import { drawStatus } from './view-status.js';
import { foundFileCount, incompleteFileCount } from './files.js';
import { applyFileListFold, drawFileList, showFirstIncomplete } from './view-file-list.js';

// `decimals`: how the percentage is written (0 or 1).
export function setProgress(percent, decimals) {
  state.run.percent = Number(percent) || 0;
  state.run.decimals = decimals;
  drawProgress();
  drawStatus();
}

// A source of unknown size (a pipe) has no percentage: its bar moves
// without a value while the run lasts.
export function sizeUnknown() {
  return state.extracting && state.run.phase === 'progress' && !(state.run.total > 0);
}

export function drawProgress() {
  const unknown = sizeUnknown();
  $('progressBarTrack').classList.toggle('is-indeterminate', unknown);
  $('progressFill').style.width = unknown ? '' : state.run.percent + '%';
  $('progressPercent').textContent = unknown ? '' : formatPercent(state.run.percent, state.run.decimals);
}

export function setResultsLook(look) {
  const card = $('resultsCard');
  for (const name of ['is-running', 'is-complete', 'is-error']) card.classList.toggle(name, name === look);
}

export function summaryPieces() {
  const count = state.files.length;
  const total = state.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  const pieces = [state.lang === 'en'
    ? count + ' ' + (count === 1 ? 'file' : 'files')
    : localNumber(count) + ' فایل'];
  if (total > 0) pieces.push(' • ', { auto: formatSize(total), size: true });
  return pieces;
}

export function runCaptionPieces() {
  switch (state.run.phase) {
    case 'stopping': return [t('stopping')];
    case 'scanning': return [t('scanningForData')];
    case 'file': return [t('extractingFile') + ' ', { auto: state.run.fileName }];
    case 'progress': return state.run.total > 0 ? [
      { auto: formatSize(state.run.read), size: true }, ' ' + fixedText('of') + ' ',
      { auto: formatSize(state.run.total), size: true }, ' • ', { auto: formatSpeed(state.run.mbps), size: true },
    ] : [
      // A pipe: how much was read, how fast, and how many files so far.
      { auto: formatSize(state.run.read), size: true }, ' ' + fixedText('bytesRead') + ' • ',
      { auto: formatSpeed(state.run.mbps), size: true }, ' • ', ...summaryPieces().slice(0, 1),
    ];
    case 'running': return [t('statusRunning')];
    default: return [];
  }
}

export function outcomeCaptionPieces() {
  if (!state.lastOutcome) return [];
  if (state.lastOutcome.kind === 'failed') {
    const native = state.lastOutcome.concern
      ? errorPieces(new ConcernError('readFailed', displayName(state.lastOutcome.concern), state.lastOutcome.message))
      : errorPieces(state.lastOutcome.message);
    return [t('genericError') + ': ', ...native];
  }
  if (state.lastOutcome.kind === 'empty' && state.lastDiagnostics) {
    return [...summaryPieces(), ' — ', fixedText(emptyReason(state.lastDiagnostics))];
  }
  const incomplete = incompleteFileCount();
  if (incomplete > 0) {
    const summary = summaryPieces();
    const whole = state.files.length - incomplete;
    return [summary[0] + fixedText('filesColon') + localNumber(whole) + ' ' + fixedText('wholeFiles') + fixedText('listSeparator'),
      { jump: localNumber(incomplete) + ' ' + fixedText('incompleteFiles'), action: showFirstIncomplete }, ...summary.slice(1)];
  }
  return summaryPieces();
}

// The caption: an error while its cause lasts, else the running run's line,
// else the outcome.
export function drawCaption() {
  const caption = $('resultsCaption');
  const ended = Boolean(state.lastOutcome) && !state.extracting;
  // Once a run has a result, a later action's error is shown beside it and
  // the result's own line stays.
  const beside = $('actionError');
  const errorPieces = state.captionError ? [t('genericError') + ': ', ...state.captionError.pieces] : null;
  if (ended && errorPieces) setMixedText(beside, errorPieces);
  else beside.textContent = '';
  beside.hidden = !(ended && errorPieces);
  if (errorPieces && !ended) setMixedText(caption, errorPieces);
  else if (state.extracting && state.activeRun && state.activeRun.accepted) setMixedText(caption, runCaptionPieces());
  else if (state.lastOutcome) setMixedText(caption, outcomeCaptionPieces());
  else if (!state.extracting) caption.textContent = '';
  // The hint about numbered copies matters only where files were written,
  // and in update mode it says what a repeat does there instead.
  const hint = $('repeatOutputHint');
  hint.hidden = !(ended && state.files.length > 0);
  const folder = state.lastResult ? state.lastResult.outputDir : null;
  const update = folder === state.outputDir ? state.update : Boolean(folder && updateChoiceFor(folder));
  hint.textContent = t(update ? 'repeatOutputHintUpdate' : 'repeatOutputHint');
}

export function drawOutcome() {
  if (!state.lastOutcome) return;
  const kind = state.lastOutcome.kind;
  setResultsLook(kind === 'complete' ? 'is-complete' : 'is-error');
  const card = $('resultsCard');
  card.dataset.outcome = kind;
  $('resultsCheck').innerHTML = ICONS[OUTCOME_MARK[kind]];
  $('resultsTitle').textContent = t(OUTCOME_TITLE[kind]);
  // The percentage only where it says something true: a full bar for a
  // complete run, how far a stopped or failed one came. A run that read
  // everything but ended with warnings or nothing shows no "100%".
  const percent = $('progressPercent');
  if (kind === 'complete') percent.textContent = formatPercent(100, 0);
  else if (kind === 'partial' || kind === 'empty') percent.textContent = '';
  else percent.textContent = formatPercent(state.run.percent, 1);
  drawCaption();
  drawStatus();
}

// "12 extracted files", or with what the run found in the folder already
// "3 extracted files, 9 already in the folder".
export function drawFileCount() {
  const found = foundFileCount();
  const all = found === 0 ? fileCountText(state.files.length)
    : fileCountText(state.files.length - found) + fixedText('listSeparator') + localNumber(found) + ' ' + fixedText('alreadyTag');
  // While a filter is typed, how many rows it lets through comes first.
  const shown = state.shownFiles;
  $('fileCount').textContent = shown && state.fileFilter
    ? fixedText('filterMatches').replace('{n}', localNumber(String(shown.length))) + all : all;
}

export function applyDiagnosticsFold() {
  const collapsed = state.diagCollapsed;
  $('diagnosticsWrap').classList.toggle('open', !collapsed);
  $('diagnosticsWrap').inert = collapsed;
  $('diagnosticsToggleBtn').setAttribute('aria-expanded', String(!collapsed));
  $('diagnosticsSection').classList.toggle('is-open', !collapsed);
  $('diagnosticsToggleText').textContent = t(collapsed ? 'diagnosticsShow' : 'diagnosticsHide');
}

export function drawDiagnostics() {
  const grid = $('diagnosticsGrid');
  if (!state.lastDiagnostics) {
    grid.innerHTML = '';
  } else {
    const d = state.lastDiagnostics;
    const c = d.counters;
    const outcome = decideOutcome(d);
    const n = (value) => localNumber(String(value));
    const cells = [
      ['diagFiles', n(d.fileCount), ''],
      ['diagFilesTruncated', n(d.incompleteCount), d.incompleteCount > 0 ? 'warn' : 'ok'],
      ['diagEndState', endStateLabel(d), outcome === 'complete' ? 'ok' : outcome === 'cancelled' ? '' : 'warn'],
      ['diagDuration', formatDuration(c.elapsed_ms), ''],
      ['diagTotalRead', formatSize(c.total_bytes_read), ''],
    ];
    // The listed counters follow, each while it is above zero; a counter's
    // labels are keyed by its own key.
    for (const { key, tone } of windowCounters) {
      if (c[key] > 0) cells.push([key, n(c[key]), tone === 'warn' ? 'warn' : '']);
    }
    grid.innerHTML = cells.map(([key, value, tone]) =>
      '<div class="diag-cell' + (tone ? ' ' + tone : '') + '" data-key="' + key + '">' +
      '<div class="diag-label">' + escapeHtml(t(key)) + '</div>' +
      '<div class="diag-value">' + escapeHtml(value) + '</div>' +
      '</div>').join('');
  }
  applyDiagnosticsFold();
  drawReportPlace();
  $('openReportBtn').disabled = !state.lastReportPath;
  $('openLogDirBtn').disabled = !state.lastLogDir;
}

// A report that could only go to the log folder says so, with its place,
// outside the fold so that it is seen.
export function drawReportPlace() {
  const notice = $('reportPlaceNotice');
  if (!notice) return;
  const folder = state.lastResult && state.lastResult.outputDir ? String(state.lastResult.outputDir).replace(/\/+$/, '') + '/' : null;
  const elsewhere = Boolean(state.lastReportPath && folder && !state.lastReportPath.startsWith(folder));
  notice.hidden = !elsewhere;
  notice.textContent = elsewhere ? t('reportNotInOutput') + state.lastReportPath : '';
}

// Which parts of the card show: the file list once there are files, the
// diagnostics once a run has ended, and the actions for the last result.
// Answers whether the file list has just appeared.
export function drawResultsSections() {
  const list = $('fileListSection');
  const appeared = list.hidden && state.files.length > 0;
  list.hidden = state.files.length === 0;
  $('diagnosticsSection').hidden = !state.lastDiagnostics;
  const offer = Boolean(state.lastResult && state.lastResult.outputDir);
  $('wifiShareAction').hidden = !offer;
  $('openFolderBtn').hidden = !offer;
  if (offer) $('shareWifiBtn').hidden = state.files.length === 0;
  return appeared;
}

// The whole card from state: whether it shows, its look and all its parts.
export function drawResults() {
  const card = $('resultsCard');
  card.hidden = !state.resultsShown;
  drawProgress();
  if (state.lastOutcome) {
    drawOutcome();
  } else {
    setResultsLook('is-running');
    delete card.dataset.outcome;
    $('resultsTitle').textContent = t('progressTitle');
    drawCaption();
    drawStatus();
  }
  drawFileCount();
  drawFileList();
  applyFileListFold();
  drawDiagnostics();
  drawResultsSections();
}
