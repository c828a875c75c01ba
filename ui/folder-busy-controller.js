import { state } from './state.js';
import { drawFolderBusy } from './view-selection.js';
import { startRun } from './run-controller.js';
import { chooseOutputDir } from './sources-controller.js';

// What a run ends with when another run is writing into its output folder
// (the native side's fixed English text; shown translated).
export const FOLDER_BUSY = 'Another run is writing into this output folder';

// How long the window waits before it tries a busy folder again.
export const FOLDER_RETRY_MS = 2000;

let retryTimer = null;

function stopRetry() {
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
}

function tryAgainLater() {
  stopRetry();
  retryTimer = setTimeout(() => {
    retryTimer = null;
    const busy = state.folderBusy;
    // Waiting ends with another folder, or once something else runs.
    if (!busy || !busy.waiting || busy.folder !== state.outputDir) return folderFree();
    if (state.extracting) return tryAgainLater();
    startRun();
  }, FOLDER_RETRY_MS);
}

// A run ended: refused because another run writes into `folder`, or not.
export function runEnded(refused, folder) {
  if (!refused) return folderFree();
  const waiting = Boolean(state.folderBusy && state.folderBusy.waiting && state.folderBusy.folder === folder);
  state.folderBusy = { folder, waiting };
  drawFolderBusy();
  if (waiting) tryAgainLater();
}

export function folderFree() {
  stopRetry();
  state.folderBusy = null;
  drawFolderBusy();
}

// Wait: Start again every little while until the folder is free (the run
// then goes as asked); pressed again, the waiting stops.
export function toggleWaitForFolder() {
  const busy = state.folderBusy;
  if (!busy) return;
  busy.waiting = !busy.waiting;
  drawFolderBusy();
  if (busy.waiting) {
    if (!state.extracting) startRun();
  } else {
    stopRetry();
  }
}

export async function chooseOtherFolder() {
  folderFree();
  await chooseOutputDir();
}
