import { state } from './state.js';
import { ConcernError, errorText, fixedText, localNumber, t } from './i18n.js';
import { fileCountText, formatSize } from './format.js';
import { $, bringIntoView, escapeHtml, ICONS, middleCutNameHtml } from './dom.js';
import { clearCaptionError, guarded } from './errors.js';
import { invoke } from './bridge.js';
import { FILE_FILTER_FROM, filterNeedle, matchingFiles, shownFile, shownFileCount } from './files.js';
import { openPathFor } from './sources-controller.js';
import { drawFileCount } from './view-results.js';

// Opens the list at its first incomplete file, with the keyboard on it.
export function showFirstIncomplete() {
  const first = state.files.findIndex((file) => file.incomplete);
  if (first < 0) return;
  if (state.fileFilter) {
    state.fileFilter = '';
    state.shownFiles = null;
  }
  state.fileListCollapsed = false;
  applyFileListFold();
  const list = $('fileList');
  list.scrollTop = Math.max(0, first * FILE_ROW_PX - FILE_ROW_PX);
  fileListTop = list.scrollTop;
  setActiveFile(first);
  list.focus({ preventScroll: true });
  bringIntoView($('fileListSection'), 'nearest');
}

// Rows have one fixed height, so only the rows in sight (and a few around
// them) exist in the page: a run of 100,000 files keeps a few dozen elements.
export const FILE_ROW_PX = 42;

// The list's greatest height (its max-height).
export const FILE_LIST_VIEW_PX = 220;

export const FILE_ROWS_AROUND = 8;

export function fileRowHtml(file, position) {
  const copies = file.incomplete ? 0 : state.rebuiltCopies.get(file.name) || 0;
  const tagHtml = (kind, text) => '<span class="file-tag' + kind + '">' + escapeHtml(text) + '</span>';
  const reason = file.incomplete ? state.incompleteReasons.get(file.name) : undefined;
  const tag = file.incomplete
    ? tagHtml('', t('partial')) + (reason === 'copies disagree' ? tagHtml(' is-disagree', fixedText('disagreeTag')) : '')
    : state.completedEarlier.has(file.name)
      ? tagHtml(' is-earlier', fixedText('earlierTag'))
      : copies > 0
        ? tagHtml(' is-rebuilt', fixedText('rebuiltTag').replace('{n}', localNumber(String(copies))))
        : state.alreadyInFolder.has(file.name)
          ? tagHtml(' is-already', fixedText('alreadyTag'))
          : '';
  // An incomplete file never gets the complete mark.
  const mark = file.incomplete
    ? '<span class="file-mark is-incomplete" role="img" aria-label="' + escapeHtml(fixedText('incompleteMark')) + '">' + ICONS.warning + '</span>'
    : '<span class="file-mark" role="img" aria-label="' + escapeHtml(fixedText('completeMark')) + '">' + ICONS.check + '</span>';
  return '<li class="file-entry' + (file.incomplete ? ' is-incomplete' : '') +
    '" role="option" id="file-row-' + position + '" data-position="' + position +
    '" data-name="' + escapeHtml(file.name) + '" aria-posinset="' + (position + 1) + '" title="' + escapeHtml(file.name) + '">' +
    mark +
    '<span class="file-name">' + middleCutNameHtml(file.name) + '</span>' +
    tag +
    '<bdi class="file-size size-run" dir="auto">' + escapeHtml(formatSize(file.size)) + '</bdi>' +
    '</li>';
}

// The rows in sight as last drawn. A run's new files mostly arrive below the
// view: then a delivery leaves the rows as they are and only the list's size
// changes, instead of every row being parsed and laid out anew each time.
export let drawnRowsHtml = null;

// The list's scroll position as its scroll handler last saw it (or as the
// page set it). Reading it from the list while a run changes the page would
// make the engine lay the whole page out at once, on every delivery.
export let fileListTop = 0;

// The filter box's handler: the list shows what matches, from its top.
export function setFileFilter(text) {
  state.fileFilter = text;
  state.activeFile = -1;
  state.shownFiles = matchingFiles();
  scrollFileListToTop();
  drawFileList();
  drawFileCount();
}

export function onFileListScroll() {
  fileListTop = $('fileList').scrollTop;
  drawFileList();
}

export function scrollFileListToTop() {
  $('fileList').scrollTop = 0;
  fileListTop = 0;
}

// Draws the rows in sight, each at its own place; the list's spacer is as
// tall as every row together, so its scroll height is that of the whole list.
export function drawFileList() {
  const list = $('fileList');
  const count = shownFileCount();
  const first = Math.max(0, Math.min(Math.floor(fileListTop / FILE_ROW_PX), count) - FILE_ROWS_AROUND);
  const end = Math.min(count, Math.ceil((fileListTop + FILE_LIST_VIEW_PX) / FILE_ROW_PX) + FILE_ROWS_AROUND);
  let html = '';
  for (let position = first; position < end; position++) html += fileRowHtml(shownFile(position), position);
  if (html !== drawnRowsHtml || list.childElementCount !== end - first) {
    list.innerHTML = html;
    drawnRowsHtml = html;
    let position = first;
    for (const row of list.children) row.style.top = (position++) * FILE_ROW_PX + 'px';
  }
  if (state.activeFile >= 0 && state.activeFile < count) list.setAttribute('aria-activedescendant', 'file-row-' + state.activeFile);
  else list.removeAttribute('aria-activedescendant');
  // The keyboard's row is marked in place: rebuilding the rows between a
  // press and its release would lose the click.
  const setSize = String(count);
  for (const row of list.children) {
    if (row.getAttribute('aria-setsize') !== setSize) row.setAttribute('aria-setsize', setSize);
    const active = Number(row.dataset.position) === state.activeFile;
    if (row.classList.contains('is-active') !== active) row.classList.toggle('is-active', active);
    if (row.getAttribute('aria-selected') !== String(active)) row.setAttribute('aria-selected', String(active));
  }
  fitUnfoldedRow(list, count);

  const filter = $('fileFilter');
  const filterBox = $('fileFilterBox');
  filterBox.hidden = state.files.length < FILE_FILTER_FROM && !filterNeedle();
  if (filter.value !== state.fileFilter) filter.value = state.fileFilter;
  filter.placeholder = t('fileFilterLabel');
  filter.setAttribute('aria-label', t('fileFilterLabel'));
  list.setAttribute('aria-label', fileCountText(state.files.length));
  const none = $('fileFilterNone');
  none.hidden = count > 0 || !filterNeedle();
  none.textContent = t('fileFilterNone');
  // "Show in folder" acts on the row last clicked or reached by the keyboard.
  const active = state.activeFile >= 0 && state.activeFile < count ? shownFile(state.activeFile) : null;
  const reveal = $('showInFolderBtn');
  reveal.hidden = !active || state.extracting;
  if (active && reveal.title !== active.name) reveal.title = active.name;
}

// The keyboard's row shows its whole name over the rows below it: at the
// list's end there must be room for it, and all of it must be in sight.
// (Only a focused list unfolds a row, so a run's deliveries measure nothing.)
function fitUnfoldedRow(list, count) {
  const row = list.matches(':focus-visible') ? list.querySelector('.file-entry.is-active') : null;
  const extra = row ? Math.max(0, row.offsetHeight - FILE_ROW_PX) : 0;
  list.style.setProperty('--rows-height', count * FILE_ROW_PX + extra + 'px');
  if (!row) return;
  const top = Number(row.dataset.position) * FILE_ROW_PX;
  const bottom = top + row.offsetHeight;
  if (bottom > list.scrollTop + list.clientHeight) {
    list.scrollTop = Math.min(top, bottom - list.clientHeight);
    fileListTop = list.scrollTop;
  }
}

// The row the keyboard is on: kept in sight and announced.
export function setActiveFile(position) {
  const count = shownFileCount();
  if (count === 0) {
    state.activeFile = -1;
    drawnRowsHtml = null;
    drawFileList();
    return;
  }
  state.activeFile = Math.max(0, Math.min(count - 1, position));
  const list = $('fileList');
  const top = state.activeFile * FILE_ROW_PX;
  if (top < fileListTop) list.scrollTop = top;
  else if (top + FILE_ROW_PX > fileListTop + list.clientHeight) list.scrollTop = top + FILE_ROW_PX - list.clientHeight;
  fileListTop = list.scrollTop;
  drawFileList();
}

// Opens one extracted file with the system's default application.
export async function openListedFile(position) {
  const file = shownFile(position);
  if (!file || !state.lastResult || !state.lastResult.outputDir || state.extracting) return;
  await openPathFor(String(state.lastResult.outputDir).replace(/\/+$/, '') + '/' + file.name);
}

// Shows the folder with the keyboard's (or the last clicked) file selected,
// where the desktop can select it; elsewhere the folder opens.
export async function showActiveFileInFolder() {
  const file = shownFile(state.activeFile);
  if (!file || !state.lastResult || !state.lastResult.outputDir || state.extracting) return;
  const path = String(state.lastResult.outputDir).replace(/\/+$/, '') + '/' + file.name;
  try {
    await invoke('show_in_folder', { path });
  } catch (err) {
    throw new ConcernError('openFailed', path, errorText(err));
  }
  clearCaptionError();
}

export function onFileListKey(event) {
  const count = shownFileCount();
  if (count === 0) return;
  const page = Math.max(1, Math.floor($('fileList').clientHeight / FILE_ROW_PX) - 1);
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
  if (Object.prototype.hasOwnProperty.call(moves, event.key)) {
    setActiveFile(state.activeFile < 0 ? 0 : state.activeFile + moves[event.key]);
  } else if (event.key === 'Home') {
    setActiveFile(0);
  } else if (event.key === 'End') {
    setActiveFile(count - 1);
  } else if (event.key === 'Enter' && state.activeFile >= 0) {
    guarded(() => openListedFile(state.activeFile))(event);
  } else {
    return;
  }
  event.preventDefault();
}

export function onFileListClick(event) {
  const row = event.target instanceof Element ? event.target.closest('.file-entry') : null;
  if (!row || row.dataset.position === undefined) return;
  const position = Number(row.dataset.position);
  setActiveFile(position);
  guarded(() => openListedFile(position))(event);
}

export function applyFileListFold() {
  const collapsed = state.fileListCollapsed;
  $('fileListWrap').classList.toggle('open', !collapsed);
  $('fileListWrap').inert = collapsed;
  $('fileListToggleBtn').setAttribute('aria-expanded', String(!collapsed));
  $('fileListSection').classList.toggle('is-open', !collapsed);
  $('fileListToggleText').textContent = t(collapsed ? 'showFiles' : 'hideFiles');
}
