import { state } from './state.js';
import { payloadNumber } from './format.js';

// Fewer files than this need no filter box.
export const FILE_FILTER_FROM = 10;

export function fileMatches(file, needle) {
  return file.name.toLowerCase().includes(needle);
}

export function filterNeedle() {
  return state.fileFilter.trim().toLowerCase();
}

// The positions the filter lets through, from scratch.
export function matchingFiles() {
  const needle = filterNeedle();
  if (!needle) return null;
  const shown = [];
  state.files.forEach((file, i) => {
    if (fileMatches(file, needle)) shown.push(i);
  });
  return shown;
}

// Records one completed file: a repeated name replaces its row.
export function putFile(file) {
  const index = state.fileIndex.get(file.name);
  if (index !== undefined) {
    state.files[index] = file;
    return;
  }
  state.fileIndex.set(file.name, state.files.length);
  state.files.push(file);
  if (state.shownFiles && fileMatches(file, filterNeedle())) state.shownFiles.push(state.files.length - 1);
}

export function replaceFiles(list) {
  state.files = list;
  state.activeFile = -1;
  state.fileIndex = new Map();
  list.forEach((file, i) => {
    if (!state.fileIndex.has(file.name)) state.fileIndex.set(file.name, i);
  });
  state.shownFiles = matchingFiles();
}

export function incompleteFileCount() {
  let count = 0;
  for (const file of state.files) if (file.incomplete) count++;
  return count;
}

export function fileFromPayload(f) {
  return {
    name: String((f && f.name) ?? ''),
    size: f ? payloadNumber(f, 'size') : 0,
    incomplete: Boolean(f && f.truncated),
  };
}

// Takes the run's own list of files (the terminal event's). The rows that
// came one by one are nearly always that list already, name for name in its
// order; then only sizes and marks are brought up to date in place, which
// spares a run of many files a rebuild of its whole list (and of the index
// and the filter's positions) in one task. Anything else rebuilds the list.
// The folder's own files that the run found there already are not in that
// list: their rows stay, after the run's files when the list is rebuilt.
export function takeFinalFiles(list) {
  let files = state.files;
  let kept = [];
  if (state.alreadyInFolder.size > 0) {
    const written = new Set(list.map((f) => String((f && f.name) ?? '')));
    const foundOnly = (file) => state.alreadyInFolder.has(file.name) && !written.has(file.name);
    kept = files.filter(foundOnly);
    if (kept.length > 0) files = files.filter((file) => !foundOnly(file));
  }
  if (list.length === files.length) {
    // One pass; a row updated before a difference turns up is dropped with
    // the rest.
    let i = 0;
    for (; i < list.length; i++) {
      const f = list[i] || {};
      const file = files[i];
      if (file.name !== String(f.name ?? '')) break;
      file.size = payloadNumber(f, 'size');
      file.incomplete = Boolean(f.truncated);
    }
    if (i === list.length) return;
  }
  replaceFiles([...list.map(fileFromPayload), ...kept]);
}

export function shownFileCount() {
  return state.shownFiles ? state.shownFiles.length : state.files.length;
}

export function shownFile(position) {
  return state.files[state.shownFiles ? state.shownFiles[position] : position];
}

// Rows of files the run found in the folder already (it wrote none of them).
export function foundFileCount() {
  let count = 0;
  for (const file of state.files) if (state.alreadyInFolder.has(file.name)) count++;
  return count;
}
