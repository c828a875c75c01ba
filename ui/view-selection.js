import { state } from './state.js';
import { fixedText, localNativePieces, localNumber, piecesText, t } from './i18n.js';
import { displayName, formatSize } from './format.js';
import { $, escapeHtml, fitPathInMiddle, ICONS, middleCutNameHtml, setMixedText } from './dom.js';
import { drawFolderStep } from './view-folder.js';

export function drawOutputPath() {
  const output = $('outputPathBox');
  if (!state.outputDir) {
    output.textContent = t('noDirectorySelected');
    output.removeAttribute('title');
  } else {
    output.textContent = fixedText('locationPrefix');
    const run = document.createElement('bdi');
    run.className = 'path-run';
    run.dir = 'ltr';
    output.append(run);
    output.title = state.outputDir;
    fitPathInMiddle(output, run, state.outputDir);
  }
  output.classList.toggle('empty', !state.outputDir);
}

// The notice of a folder another run writes into, for the folder chosen.
export function drawFolderBusy() {
  const busy = state.folderBusy;
  const shown = Boolean(busy) && busy.folder === state.outputDir;
  $('folderBusy').hidden = !shown;
  if (!shown) return;
  $('folderBusyText').textContent = fixedText(busy.waiting ? 'folderBusyWaiting' : 'folderBusy');
  $('busyWaitBtn').textContent = fixedText(busy.waiting ? 'stopWaiting' : 'waitForFolder');
}

export function drawSelectionLabels() {
  drawFolderBusy();
  const source = $('sourcePathBox');
  if (state.sourcePaths.length === 0) {
    source.textContent = t('noFileSelected');
  } else if (state.sourcePaths.length === 1) {
    source.innerHTML = middleCutNameHtml(displayName(state.sourcePaths[0])) + sourceProblemHtml(state.sourcePaths[0]);
  } else {
    // The names themselves are listed below, each one whole enough to be cut
    // at its own end and removed on its own; a line of names joined here
    // would be cut wherever the line ends.
    source.textContent = state.lang === 'en'
      ? state.sourcePaths.length + ' files'
      : localNumber(state.sourcePaths.length) + ' فایل';
  }
  source.classList.toggle('empty', state.sourcePaths.length === 0);

  // With several recordings each one can be taken out on its own.
  const list = $('sourceList');
  if (state.sourcePaths.length < 2) {
    list.hidden = true;
    list.innerHTML = '';
  } else {
    list.hidden = false;
    list.innerHTML = state.sourcePaths.map((path, i) =>
      '<li class="source-item' + (state.sourceProblems.has(path) ? ' has-problem' : '') + '"><span class="source-name">' +
      middleCutNameHtml(displayName(path)) + sourceProblemHtml(path) + '</span>' +
      '<button class="remove-btn" type="button" data-index="' + i + '" aria-label="' +
      escapeHtml(fixedText('removeFile') + ' ' + displayName(path)) + '" title="' +
      escapeHtml(fixedText('removeFile')) + '"' + (state.extracting ? ' disabled' : '') + '>' + ICONS.remove +
      '</button></li>').join('');
  }

  drawOutputPath();
  drawFolderStep();

  const clear = $('clearFilesBtn');
  clear.hidden = state.sourcePaths.length === 0;
  clear.title = t('clearSelection');
  clear.setAttribute('aria-label', t('clearSelection'));
  drawStartButton();
}

// Why a chosen recording cannot be read, under its name.
export function sourceProblemHtml(path) {
  const problem = state.sourceProblems.get(path);
  if (!problem) return '';
  return '<span class="source-problem">' + escapeHtml(piecesText(localNativePieces(problem))) + '</span>';
}

export function drawStartButton() {
  // A step that is done steps back to the secondary look, so that the next
  // thing to do is the one that stands out.
  $('chooseFileBtn').classList.toggle('btn-primary', state.sourcePaths.length === 0);
  $('chooseFileBtn').classList.toggle('btn-secondary', state.sourcePaths.length > 0);
  $('chooseDirBtn').classList.toggle('btn-primary', !state.outputDir);
  $('chooseDirBtn').classList.toggle('btn-secondary', Boolean(state.outputDir));
  // While a run starts or runs the pickers are locked and Start cancels it.
  for (const id of ['chooseFileBtn', 'chooseDirBtn', 'clearFilesBtn']) $(id).disabled = state.extracting;
  const start = $('startBtn');
  start.textContent = t(!state.extracting ? 'startExtraction' : state.cancelling && state.stoppingWord ? 'stopping' : 'cancel');
  start.classList.toggle('btn-danger', state.extracting);
  // Start is the primary action once it can run; until then it is disabled
  // and the line under it says what is missing.
  const reason = state.extracting ? null : startBlocker();
  const ready = !state.extracting && !reason;
  start.classList.toggle('btn-primary', ready);
  start.classList.toggle('btn-outline', !state.extracting && !ready);
  start.disabled = state.extracting ? state.cancelling : !ready;
  const why = $('startReason');
  why.hidden = !reason;
  why.textContent = reason ? fixedText(reason) : '';
}

// What keeps Start from running, as a text name; null when it can run.
export function startBlocker() {
  const files = state.sourcePaths.length > 0;
  if (!files && !state.outputDir) return 'needBoth';
  if (!files) return 'needFiles';
  if (!state.outputDir) return 'needFolder';
  if (state.sourcePaths.some((path) => state.sourceProblems.has(path))) return 'needReadable';
  // Going on in a folder that holds an earlier run's results is a choice
  // (resume, or numbered copies): Start never makes copies on its own.
  if (state.folderNotice && !state.update) return 'needFolderAnswer';
  return null;
}

// "An earlier extraction left …: a.bin (1.2 MB), b.bin (…) and 3 more".
export const LEFTOVERS_LISTED = 5;

export function leftoversPieces(files) {
  const count = files.length;
  const lead = count === 1 ? fixedText('leftoversOne') : fixedText('leftoversMany').replace('{n}', localNumber(count));
  const pieces = [lead];
  files.slice(0, LEFTOVERS_LISTED).forEach((f, i) => {
    if (i > 0) pieces.push(state.lang === 'fa' ? '، ' : ', ');
    pieces.push({ auto: String(f.name ?? '') }, ' (' + formatSize(f.size) + ')');
  });
  if (count > LEFTOVERS_LISTED) pieces.push(fixedText('leftoversMore').replace('{n}', localNumber(count - LEFTOVERS_LISTED)));
  return pieces;
}

export function drawLeftovers() {
  for (const [id, files, shown] of [
    ['folderLeftovers', state.folderLeftovers, state.folderNotice],
    ['runLeftovers', state.runLeftovers, true],
  ]) {
    const el = $(id);
    const show = shown && files.length > 0;
    if (show) setMixedText(el, leftoversPieces(files));
    else el.textContent = '';
    el.hidden = !show;
  }
}
