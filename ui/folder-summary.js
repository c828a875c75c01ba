import { fixedText, localNumber } from './i18n.js';

// The chosen folder as a whole, in words: "This folder holds 12 files, 2 of
// them incomplete. The last extraction here added 5 files and found 7
// already here." Empty without a summary.
export function folderSummaryText(summary) {
  if (!summary || typeof summary !== 'object') return '';
  const count = (value) => (Number.isFinite(Number(value)) ? Math.max(0, Math.floor(Number(value))) : 0);
  const fill = (name, n) => fixedText(name).replace('{n}', localNumber(String(n)));
  const files = count(summary.files);
  const incomplete = count(summary.incomplete);
  let text = files === 0 ? fixedText('summaryNoFile') : files === 1 ? fixedText('summaryOneFile') : fill('summaryFiles', files);
  if (incomplete > 0) text += fill('summaryIncomplete', incomplete);
  text += fixedText('sentenceEnd');
  const run = summary.lastRun;
  if (run && typeof run === 'object') {
    const added = count(run.files);
    const already = count(run.alreadyInFolder);
    text += fixedText('sentenceGap') +
      (added === 0 ? fixedText('summaryLastRunNone') : added === 1 ? fixedText('summaryLastRunOne') : fill('summaryLastRun', added));
    if (already > 0) text += fill('summaryAlready', already);
    text += fixedText('sentenceEnd');
  }
  return text;
}
