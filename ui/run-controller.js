import { state } from './state.js';
import { t } from './i18n.js';
import { clampPercent, payloadNumber, payloadText } from './format.js';
import { decideOutcome, REASONED_COUNTERS } from './outcome.js';
import { $, bringIntoView } from './dom.js';
import { invoke, listen, requireBridge, windowCounters } from './bridge.js';
import { showError } from './errors.js';
import { drawLeftovers, drawSelectionLabels, drawStartButton } from './view-selection.js';
import { drawCaption, drawDiagnostics, drawFileCount, drawOutcome, drawProgress, drawResults, drawResultsSections, setProgress } from './view-results.js';
import { drawStatus } from './view-status.js';
import { incompleteFileCount, putFile, replaceFiles, takeFinalFiles } from './files.js';
import { applyFileListFold, drawFileList, scrollFileListToTop } from './view-file-list.js';
import { checkOutputFolder, refreshFolderSummary, setFolderNotice } from './sources-controller.js';
import { setShareConflict } from './share-controller.js';
import { FOLDER_BUSY, runEnded } from './folder-busy-controller.js';

// Errors that arise when a recording is opened rather than while it is read.
export const OPEN_ERRNOS = new Set([1, 2, 13, 20, 21, 24, 36, 40]);

export let extractionUnlisten = null;

export let reportUnlisten = null;

export function newRunId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') {
    return window.crypto.randomUUID();
  }
  // randomUUID exists only in secure contexts; build the same v4 form by hand.
  const b = window.crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' +
    hex.slice(16, 20) + '-' + hex.slice(20);
}

// Every counter the page reasons about or lists, by its key, from a terminal
// payload (its camel-case name is read too).
export function payloadCounters(payload) {
  const counters = {};
  for (const key of [...REASONED_COUNTERS, ...windowCounters.map((c) => c.key)]) {
    counters[key] = payloadNumber(payload, key, key.replace(/_([a-z])/g, (_, letter) => letter.toUpperCase()));
  }
  return counters;
}

export function setExtracting(value) {
  state.extracting = value;
  state.cancelling = false;
  drawSelectionLabels();
  drawStatus();
}

// The file list and its marks emptied, folded and scrolled to the top.
function clearRunFiles() {
  state.fileFilter = '';
  replaceFiles([]);
  state.rebuiltCopies = new Map();
  state.incompleteReasons = new Map();
  state.alreadyInFolder = new Set();
  state.completedEarlier = new Set();
  scrollFileListToTop();
  state.fileListCollapsed = true;
}

// The card emptied and put away (at start, and when its failure is over).
export function resetResults() {
  state.resultsShown = false;
  clearRunFiles();
  Object.assign(state.run, { percent: 0, decimals: 0 });
  state.lastDiagnostics = null;
  state.diagCollapsed = true;
  setExtracting(false);
  drawResults();
}

// The card for a run the native side has accepted.
function prepareResultsForRun() {
  state.resultsShown = true;
  state.lastResult = null;
  state.lastOutcome = null;
  state.captionError = null;
  clearRunFiles();
  Object.assign(state.run, { phase: state.cancelRequested ? 'stopping' : 'running', fileName: '', read: 0, total: 0, mbps: 0,
    percent: 0, decimals: 1 });
  state.lastDiagnostics = null;
  state.lastReportPath = null;
  state.lastLogDir = null;
  drawResults();
  // Starting a run brings its progress into view.
  bringIntoView($('resultsCard'), 'nearest');
}

export function endSubscriptions() {
  for (const unlisten of [extractionUnlisten, reportUnlisten]) {
    if (typeof unlisten === 'function') {
      try {
        const done = unlisten();
        if (done && typeof done.catch === 'function') done.catch(() => {});
      } catch (_) { /* already gone */ }
    }
  }
  extractionUnlisten = null;
  reportUnlisten = null;
}

export async function onStartButton() {
  if (state.extracting) return cancelRun();
  return startRun();
}

export async function startRun() {
  if (state.sourcePaths.length === 0) {
    showError(t('noFileSelected'));
    return;
  }
  if (!state.outputDir) {
    showError(t('noDirectorySelected'));
    return;
  }
  requireBridge();
  if (state.wifiBusy) {
    showError(t('stopShareFirst'));
    return;
  }
  if (state.currentWifiUrl) {
    // Sharing is on: offer to stop it instead of refusing with a message box.
    setShareConflict(true);
    return;
  }
  if (state.folderNotice && !state.update) {
    // The folder's question comes first: its default answer takes the keyboard.
    $('updateFolderBtn').focus();
    return;
  }
  setShareConflict(false);
  state.runLeftovers = [];
  setFolderNotice(false);
  state.captionError = null;

  const previousRun = state.activeRun;
  const run = { id: newRunId(), outputDir: state.outputDir, sourcePaths: state.sourcePaths.slice(), accepted: false };
  state.activeRun = run;
  state.startInvoked = false;
  state.cancelRequested = false;
  setExtracting(true);
  endSubscriptions();

  // The native side may send events (even the terminal one) before it has
  // answered start_extraction; hold them until the answer and then replay
  // them in arrival order.
  const held = [];
  const deliver = (name, event) => {
    const payload = event ? event.payload : undefined;
    if (state.activeRun !== run || !payload || typeof payload !== 'object' || payload.runId !== run.id) return;
    if (!run.accepted) {
      held.push([name, payload]);
      return;
    }
    if (name === 'extraction-event') {
      onExtractionEvent(payload);
    } else {
      state.lastReportPath = payloadText(payload, 'reportPath', 'report_path');
      state.lastLogDir = payloadText(payload, 'logDir', 'log_dir');
      drawDiagnostics();
    }
  };

  const undo = () => {
    endSubscriptions();
    state.activeRun = previousRun;
    state.cancelRequested = false;
    setExtracting(false);
  };

  try {
    extractionUnlisten = await listen('extraction-event', (event) => deliver('extraction-event', event));
    reportUnlisten = await listen('diagnostic-report-ready', (event) => deliver('diagnostic-report-ready', event));
    if (state.cancelRequested) {
      // Cancelled while subscribing: nothing reached the native side yet.
      undo();
      return;
    }
    state.startInvoked = true;
    await invoke('start_extraction', {
      sourcePaths: run.sourcePaths, outputDir: run.outputDir, runId: run.id, rebuild: state.rebuild, update: state.update,
    });
  } catch (err) {
    if (state.activeRun === run) {
      undo();
      showError(err, state.lastResult !== null || state.lastOutcome !== null);
    }
    return;
  }

  if (state.activeRun !== run) return;
  run.accepted = true;
  prepareResultsForRun();
  for (const [name, payload] of held.splice(0)) deliver(name, { event: name, payload });

  if (state.cancelRequested && state.extracting && state.activeRun === run) {
    // A cancel sent before the run was registered natively was ignored there.
    state.cancelRequested = false;
    try {
      await invoke('cancel_extraction', { runId: run.id });
    } catch (err) {
      if (state.activeRun === run && state.extracting) {
        state.cancelling = false;
        drawStartButton();
        showError(err);
      }
    }
  }
}

export async function cancelRun() {
  const run = state.activeRun;
  state.cancelling = true;
  state.stoppingWord = true;
  drawStartButton();
  if (!state.startInvoked) {
    state.cancelRequested = true;
    return;
  }
  state.cancelRequested = true;
  try {
    await invoke('cancel_extraction', { runId: run.id });
    if (state.extracting && run.accepted && state.activeRun === run) {
      // The cancel went through: an earlier failed cancel's error is over.
      state.captionError = null;
      state.run.phase = 'stopping';
      drawCaption();
      drawStatus();
    }
  } catch (err) {
    if (state.activeRun !== run || !state.extracting) return;
    state.cancelling = false;
    drawStartButton();
    showError(err);
  }
}

// The recording a run failure with a bare system error concerns: one that
// could not be opened is the first not yet opened, a read error hits the
// last one opened.
export function failedRecording(run, message) {
  const m = /\(os error (\d+)\)$/.exec(message);
  if (!m || !run) return null;
  // The list is in the order the run reads it (the native side put it so).
  const ordered = run.sourcePaths;
  const opened = run.openedPaths || [];
  if (OPEN_ERRNOS.has(Number(m[1]))) {
    return ordered.find((p) => !opened.includes(p)) || opened[opened.length - 1] || ordered[0] || null;
  }
  return opened[opened.length - 1] || ordered[0] || null;
}

// The events of a running run only change the state; its view is drawn once
// per delivery, after all the events the delivery carried.
export let runDrawPending = false;

export function drawRunSoon() {
  if (runDrawPending) return;
  runDrawPending = true;
  queueMicrotask(drawRunNow);
}

export function drawRunNow() {
  if (!runDrawPending) return;
  runDrawPending = false;
  drawProgress();
  drawCaption();
  drawStatus();
  drawFileCount();
  drawFileList();
  // The first file grows the card and the status strip: the bar stays in sight.
  if (drawResultsSections()) bringIntoView($('resultsCard'), 'nearest');
  applyFileListFold();
}

export function onExtractionEvent(payload) {
  switch (payload.type) {
    case 'started':
      if (state.run.phase !== 'stopping') state.run.phase = 'running';
      Object.assign(state.run, { percent: 0, decimals: 1 });
      drawRunSoon();
      break;
    case 'sourceOpened':
      if (state.activeRun) (state.activeRun.openedPaths = state.activeRun.openedPaths || []).push(String(payload.path ?? ''));
      break;
    case 'incompleteLeftovers':
      state.runLeftovers = Array.isArray(payload.files) ? payload.files : [];
      drawLeftovers();
      break;
    case 'fileStarted':
      state.run.fileName = String(payload.name ?? '');
      if (state.run.phase !== 'stopping') state.run.phase = 'file';
      drawRunSoon();
      break;
    case 'fileCompleted':
      if (!payload.truncated && payloadNumber(payload, 'rebuilt_from') > 0) {
        state.rebuiltCopies.set(String(payload.name ?? ''), payloadNumber(payload, 'rebuilt_from'));
      }
      // The file's last event says why it is incomplete, if it says so.
      if (payload.truncated && typeof payload.incomplete_reason === 'string') {
        state.incompleteReasons.set(String(payload.name ?? ''), payload.incomplete_reason);
      } else {
        state.incompleteReasons.delete(String(payload.name ?? ''));
      }
      putFile({
        name: String(payload.name ?? ''),
        size: payloadNumber(payload, 'size'),
        incomplete: Boolean(payload.truncated),
      });
      // A new file folds the list.
      state.fileListCollapsed = true;
      drawRunSoon();
      break;
    case 'alreadyInFolder': {
      // Nothing was written: the folder's own copy is listed, marked so.
      const name = String(payload.name ?? '');
      state.alreadyInFolder.add(name);
      if (!state.fileIndex.has(name)) putFile({ name, size: payloadNumber(payload, 'size'), incomplete: false });
      state.fileListCollapsed = true;
      drawRunSoon();
      break;
    }
    case 'promoted':
      // A better copy of a name this run has not written yet replaces the
      // cut file an earlier run left under it.
      if (!state.fileIndex.has(String(payload.name ?? ''))) state.completedEarlier.add(String(payload.name ?? ''));
      break;
    case 'scanning': {
      const scanned = payloadNumber(payload, 'bytes_scanned', 'bytesScanned');
      const total = payloadNumber(payload, 'total_bytes', 'totalBytes');
      const percent = total > 0 ? clampPercent((scanned / total) * 100) : 0;
      if (state.run.phase !== 'stopping') state.run.phase = 'scanning';
      Object.assign(state.run, { percent: Number(percent.toFixed(1)), decimals: 1 });
      drawRunSoon();
      break;
    }
    case 'progress': {
      const percent = clampPercent(payload.percent);
      state.run.read = payloadNumber(payload, 'bytes_read', 'bytesRead');
      state.run.total = payloadNumber(payload, 'total_bytes', 'totalBytes');
      state.run.mbps = payloadNumber(payload, 'mbps');
      if (state.run.phase !== 'stopping') state.run.phase = 'progress';
      Object.assign(state.run, { percent: Number(percent.toFixed(1)), decimals: 1 });
      drawRunSoon();
      break;
    }
    case 'finished':
      onTerminalEvent(payload);
      break;
    case 'failed':
      // A failed run keeps the rows it listed.
      onTerminalEvent(Object.assign({}, payload, { files: undefined, end_state: 'failed' }));
      break;
    default:
      break;
  }
}

// Tells the desktop when a run ends while the user looks elsewhere.
export function notifyRunEnded() {
  try {
    if (document.hasFocus() || typeof Notification !== 'function' || Notification.permission !== 'granted') return;
    const note = new Notification(document.title, { body: $('resultsTitle').textContent + ' — ' + $('resultsCaption').textContent });
    note.onclick = () => window.focus();
  } catch (_) { /* a notification is a courtesy */ }
}

export function onTerminalEvent(payload) {
  // What the delivery brought before the end is drawn first.
  drawRunNow();
  setExtracting(false);
  const result = state.activeRun ? Object.assign({}, state.activeRun, { sourcePaths: state.activeRun.sourcePaths.slice() }) : null;
  state.lastResult = result;

  if (payload.report && typeof payload.report === 'object') {
    state.lastReportPath = payloadText(payload.report, 'reportPath');
    state.lastLogDir = payloadText(payload.report, 'logDir');
  }
  if (Array.isArray(payload.files)) takeFinalFiles(payload.files);

  state.lastDiagnostics = {
    endState: payloadText(payload, 'end_state', 'endState') || '',
    counters: payloadCounters(payload),
    // What the run wrote: its own list, without the rows of files it found
    // in the folder already.
    fileCount: Array.isArray(payload.files) ? payload.files.length
      : state.files.filter((file) => !state.alreadyInFolder.has(file.name)).length,
    incompleteCount: incompleteFileCount(),
  };

  // Every row again: a replaced copy may have changed its mark.
  drawFileList();

  const kind = decideOutcome(state.lastDiagnostics);
  const message = payload.message === undefined || payload.message === null ? '' : String(payload.message);
  state.lastOutcome = { kind, message };
  runEnded(kind === 'failed' && message === FOLDER_BUSY, result ? result.outputDir : null);
  if (kind === 'failed') {
    const recording = failedRecording(result, message);
    if (recording) state.lastOutcome.concern = recording;
  }
  state.captionError = null;
  // The bar is full when all was read; a stopped or failed run shows how much
  // of the recordings it read, as its last counters say (the last progress
  // event may be a while old).
  if (kind !== 'cancelled' && kind !== 'failed') setProgress(100, 0);
  else if (state.run.total > 0 && state.lastDiagnostics.counters.total_bytes_read > 0) {
    setProgress(Number(clampPercent((state.lastDiagnostics.counters.total_bytes_read / state.run.total) * 100).toFixed(1)), 1);
  }
  drawOutcome();

  drawFileCount();
  // A list that ended empty (its files were dropped) is not shown as "0 files".
  if (state.files.length > 0) {
    state.fileListCollapsed = true;
    applyFileListFold();
  }

  drawDiagnostics();
  drawResultsSections();

  if (!state.lastLogDir) {
    // The session log exists even when no report could be written.
    invoke('get_diagnostic_log_dir').then((dir) => {
      if (typeof dir === 'string' && dir && !state.lastLogDir && state.lastResult === result) {
        state.lastLogDir = dir;
        drawDiagnostics();
      }
    }).catch(() => {});
  }

  endSubscriptions();
  // The keyboard leaves Start, so that a second Enter cannot run it again.
  if (document.activeElement === $('startBtn')) $('resultsTitle').focus({ preventScroll: true });
  if (kind === 'failed' && message === FOLDER_BUSY) {
    // Refused before it wrote anything: the choice made for it still holds
    // (and the wait for the folder goes on with it).
    refreshFolderSummary();
  } else {
    // The folder now holds this run's results: without update mode the next
    // Start is a choice again, told at once, before the folder is read.
    if (!state.update && state.outputDir === (result && result.outputDir)) setFolderNotice(true);
    // The folder has changed: its notice and summary are read again.
    checkOutputFolder();
  }
  // The end brings the outcome into view, in a task of its own: the scroll
  // lays out all that the end changed, and after a run of many files this
  // task has enough to do already.
  setTimeout(() => bringIntoView($('resultsCard'), 'start'), 0);
  notifyRunEnded();
}
