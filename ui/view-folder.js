import { state } from './state.js';
import { fixedText } from './i18n.js';
import { $ } from './dom.js';
import { folderSummaryText } from './folder-summary.js';

// The output-folder step beyond its path: the update setting, the folder's
// summary, and the notice about an earlier run's results.
export function drawFolderStep() {
  const chosen = Boolean(state.outputDir);
  $('updateRow').hidden = !chosen;
  $('updateToggle').checked = state.update;
  $('updateToggle').disabled = state.extracting;

  const summary = $('folderSummary');
  const text = chosen ? folderSummaryText(state.folderSummary) : '';
  summary.textContent = text;
  summary.hidden = !text;

  // With update on, numbered copies are not what happens: the notice says
  // what does, and only acknowledges.
  $('folderNoticeText').textContent = fixedText(state.update ? 'folderHasRunUpdate' : 'folderHasRun');
  $('keepFolderBtn').textContent = fixedText(state.update ? 'ok' : 'numberedCopies');
  $('updateFolderBtn').hidden = state.update;
}
