import { STORAGE_LAST_OUTPUT_DIR, STORAGE_LAST_SOURCE_DIR, rememberUpdateChoice, storageGet, storageRemove, storageSet, updateChoiceFor } from './storage.js';
import { state } from './state.js';
import { ConcernError, errorText } from './i18n.js';
import { parentFolder } from './format.js';
import { $ } from './dom.js';
import { bridgeObject, focusWindow, invoke, requireBridge } from './bridge.js';
import { clearCaptionError } from './errors.js';
import { drawLeftovers, drawSelectionLabels, drawStartButton, startBlocker } from './view-selection.js';
import { drawCaption, drawDiagnostics } from './view-results.js';
import { drawFolderStep } from './view-folder.js';
import { resetResults, startRun } from './run-controller.js';

export async function restoreOutputDir() {
  try {
    const remembered = storageGet(STORAGE_LAST_OUTPUT_DIR);
    if (!remembered) return;
    const valid = await invoke('validate_directory', { path: remembered });
    if (typeof valid === 'string' && valid) {
      setOutputDir(valid);
      await checkOutputFolder();
    } else if (valid === null) {
      storageRemove(STORAGE_LAST_OUTPUT_DIR);
    }
  } catch (_) { /* a missing folder must not become a start-up error */ }
}

// Puts the recordings in the order a run reads them and notes the ones that
// cannot be read, as the native side answers for the current list. Without
// an answer the list keeps the order it was picked in.
export async function checkSources() {
  const asked = state.sourcePaths.slice();
  if (asked.length === 0) {
    state.sourceProblems = new Map();
    return;
  }
  let answer;
  try {
    answer = await invoke('check_sources', { paths: asked });
  } catch (err) {
    console.warn('Zarvin: recordings not checked: ' + errorText(err));
    return;
  }
  // A list changed meanwhile is checked again by its own change.
  if (state.extracting || state.sourcePaths.length !== asked.length ||
      state.sourcePaths.some((path, i) => path !== asked[i]) || !Array.isArray(answer)) return;
  const ordered = answer.filter((item) => item && typeof item.path === 'string' && asked.includes(item.path));
  if (ordered.length !== asked.length) return;
  state.sourcePaths = ordered.map((item) => item.path);
  state.sourceProblems = new Map(ordered.filter((item) => typeof item.problem === 'string' && item.problem)
    .map((item) => [item.path, item.problem]));
  drawSelectionLabels();
}

// A failure that named a recording no longer chosen is over: its card goes.
export function dropStaleFailure() {
  const outcome = state.lastOutcome;
  if (state.extracting || !outcome || outcome.kind !== 'failed') return;
  if (outcome.concern && state.sourcePaths.includes(outcome.concern)) return;
  state.lastOutcome = null;
  state.lastResult = null;
  resetResults();
}

// The card of a run whose recordings or folder are no longer the chosen
// ones goes: its "Open folder" and its hints would speak of them. A running
// share keeps the run it shares.
export function dropStaleResult() {
  const result = state.lastResult;
  // A failure goes by its own rule (dropStaleFailure).
  if (state.extracting || !result || state.currentWifiUrl || state.wifiBusy) return;
  if (state.lastOutcome && state.lastOutcome.kind === 'failed') return;
  const same = result.outputDir === state.outputDir && result.sourcePaths.length === state.sourcePaths.length &&
    result.sourcePaths.every((path) => state.sourcePaths.includes(path));
  if (same) return;
  state.lastOutcome = null;
  state.lastResult = null;
  resetResults();
}

export async function onSourcesChanged() {
  clearCaptionError();
  dropStaleFailure();
  dropStaleResult();
  drawSelectionLabels();
  await checkSources();
}

export async function addSourceFiles() {
  requireBridge();
  await focusWindow();
  const picked = await invoke('pick_source_files', { defaultPath: storageGet(STORAGE_LAST_SOURCE_DIR) || null });
  if (!Array.isArray(picked) || picked.length === 0) return;
  for (const path of picked) {
    if (typeof path === 'string' && !state.sourcePaths.includes(path)) state.sourcePaths.push(path);
  }
  const parent = parentFolder(picked[0]);
  if (parent) storageSet(STORAGE_LAST_SOURCE_DIR, parent);
  await onSourcesChanged();
}

// Recordings named on the program's command line (a file manager's "Open
// with") join the list as if picked. Asked once, when the bridge is bound.
export async function addLaunchFiles() {
  const api = bridgeObject();
  if (!api || typeof api.launchFiles !== 'function') return;
  try {
    const paths = await api.launchFiles();
    if (!Array.isArray(paths) || paths.length === 0 || state.extracting) return;
    for (const path of paths) {
      if (typeof path === 'string' && path && !state.sourcePaths.includes(path)) state.sourcePaths.push(path);
    }
    const parent = parentFolder(paths[0]);
    if (parent) storageSet(STORAGE_LAST_SOURCE_DIR, parent);
    await onSourcesChanged();
  } catch (_) { /* the picker still works */ }
}

export function clearSourceFiles() {
  if (state.extracting) return;
  state.sourcePaths = [];
  state.sourceProblems = new Map();
  onSourcesChanged();
}

export function removeSourceFile(index) {
  if (state.extracting || index < 0 || index >= state.sourcePaths.length) return;
  const [removed] = state.sourcePaths.splice(index, 1);
  state.sourceProblems.delete(removed);
  clearCaptionError();
  dropStaleFailure();
  dropStaleResult();
  drawSelectionLabels();
  // Keep the keyboard where it was: on the next remove button, else Add files.
  const buttons = document.querySelectorAll('#sourceList .remove-btn');
  const next = buttons[Math.min(index, buttons.length - 1)];
  if (next) next.focus();
  else if (!$('clearFilesBtn').hidden) $('clearFilesBtn').focus();
  else $('chooseFileBtn').focus();
}

// Looks for an earlier run's report in the chosen folder (when it is chosen,
// and after each run there): its files stay, and a run without update mode
// would write numbered copies beside them, so the user chooses first:
// resume, numbered copies or another folder. A killed run leaves no report,
// but the cut files it left are named too: they look whole and are not.
export async function checkOutputFolder() {
  const dir = state.outputDir;
  let report = null;
  let leftovers = [];
  try {
    report = await invoke('read_last_diagnostic_report', { outputDir: dir });
  } catch (_) { /* an unreadable report tells nothing */ }
  try {
    const rows = await invoke('read_incomplete_leftovers', { outputDir: dir });
    if (Array.isArray(rows)) leftovers = rows;
  } catch (_) { /* nothing known is nothing to say */ }
  if (state.outputDir !== dir || state.extracting) return;
  state.folderLeftovers = leftovers;
  setFolderNotice((typeof report === 'string' && report.length > 0) || leftovers.length > 0);
  await refreshFolderSummary();
}

// Reads the chosen folder's summary again (when it is chosen, and after a
// run there ended); a folder that remembers no run shows none.
export async function refreshFolderSummary() {
  const dir = state.outputDir;
  if (!dir) return;
  let summary = null;
  try {
    summary = await invoke('folder_summary', { outputDir: dir });
  } catch (_) { /* a summary is a courtesy */ }
  if (state.outputDir !== dir) return;
  state.folderSummary = summary && typeof summary === 'object' ? summary : null;
  drawFolderStep();
}

export function setFolderNotice(open) {
  state.folderNotice = open;
  $('folderNotice').hidden = !open;
  drawFolderStep();
  drawLeftovers();
  drawStartButton();
}

// A newly chosen folder: its own update choice, no summary until asked.
export function setOutputDir(dir) {
  state.outputDir = dir;
  state.update = updateChoiceFor(dir);
  state.folderSummary = null;
  drawSelectionLabels();
}

// The update setting of the chosen folder, remembered with it.
export function setUpdate(on) {
  if (!state.outputDir) return;
  state.update = Boolean(on);
  rememberUpdateChoice(state.outputDir, state.update);
  drawFolderStep();
  drawStartButton();
  drawCaption();
}

// The notice answered: the run starts when nothing else is missing, else the
// keyboard goes to what is.
function goOnAfterNotice() {
  setFolderNotice(false);
  const blocker = startBlocker();
  if (!blocker) return startRun();
  $(blocker === 'needFolder' ? 'chooseDirBtn' : blocker === 'needBoth' || blocker === 'needFiles' ? 'chooseFileBtn' : 'startBtn').focus();
  return undefined;
}

// The notice's default answer: resume, an update-mode run that skips what is
// whole and completes what is cut (the folder keeps the setting).
export function updateThisFolder() {
  setUpdate(true);
  return goOnAfterNotice();
}

// Numbered copies, chosen as such; with update on the notice only informs.
export function keepFolderAsIs() {
  if (state.update) {
    setFolderNotice(false);
    $('startBtn').focus();
    return undefined;
  }
  return goOnAfterNotice();
}

export async function chooseOutputDir() {
  requireBridge();
  await focusWindow();
  const defaultPath = state.outputDir || storageGet(STORAGE_LAST_OUTPUT_DIR) || null;
  const picked = await invoke('pick_output_directory', { defaultPath });
  if (typeof picked !== 'string' || !picked) return;
  setOutputDir(picked);
  storageSet(STORAGE_LAST_OUTPUT_DIR, picked);
  setFolderNotice(false);
  clearCaptionError();
  dropStaleResult();
  await checkOutputFolder();
}

// Opens a path with the system's handler; a failure names what could not be
// opened and why.
export async function openPathFor(path) {
  try {
    await invoke('open_path', { path });
  } catch (err) {
    throw new ConcernError('openFailed', path, errorText(err));
  }
  clearCaptionError();
}

export async function openOutputFolder() {
  if (!state.lastResult || !state.lastResult.outputDir) return;
  await openPathFor(state.lastResult.outputDir);
}

export async function openReport() {
  if (!state.lastReportPath) return;
  await openPathFor(state.lastReportPath);
}

export async function openLogDir() {
  if (!state.lastLogDir) {
    const dir = await invoke('get_diagnostic_log_dir');
    if (typeof dir !== 'string' || !dir) return;
    state.lastLogDir = dir;
    drawDiagnostics();
  }
  await openPathFor(state.lastLogDir);
}
