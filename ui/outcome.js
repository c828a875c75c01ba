import { fixedText, t } from './i18n.js';

// Files the run wrote, or found in the folder already (update mode): a run
// that found them all there gave its files as much as one that wrote them.
export function hasFiles(d) {
  return d.fileCount > 0 || d.counters.alreadyInFolder > 0;
}

export function isFullyComplete(d) {
  const c = d.counters;
  return hasFiles(d) && d.incompleteCount === 0 && c.resync_count === 0 &&
    c.rejected_headers === 0 && c.cc_discontinuities === 0 && c.tei_packets === 0 &&
    c.damaged_names === 0;
}

export function decideOutcome(d) {
  if (d.endState === 'failed') return 'failed';
  if (d.endState === 'cancelled') return 'cancelled';
  if (!hasFiles(d)) return 'empty';
  if (isFullyComplete(d) && ['clean', 'mid-magic', 'mid-body'].includes(d.endState)) return 'complete';
  return 'partial';
}

// A recording is packets from end to end, a damaged one mostly; random
// bytes or a text file give at most the odd chance sync byte.
export const TS_PACKET_BYTES = 188;

export function looksLikeRecording(c) {
  return c.total_packets * TS_PACKET_BYTES * 2 >= c.total_bytes_read && c.total_packets > 0;
}

// Why a run gave no file: hardly a transport-stream packet in it (the file
// is no recording at all), no packet of a data channel, a channel without a
// single record marker, or markers whose records were all broken.
export function emptyReason(d) {
  if (!looksLikeRecording(d.counters)) return 'emptyNotRecording';
  if (!(d.counters.matched_pid_packets > 0)) return 'emptyNoChannel';
  if (!(d.counters.magics_found > 0)) return 'emptyNoRecords';
  return 'emptyAllBroken';
}

export const OUTCOME_TITLE = {
  failed: 'failedTitle',
  cancelled: 'extractionStopped',
  empty: 'emptyTitle',
  complete: 'finishedTitle',
  partial: 'partialTitle',
};

// The mark in the results badge and in the status strip, one per outcome.
export const OUTCOME_MARK = {
  complete: 'check',
  partial: 'warning',
  empty: 'warning',
  failed: 'cross',
  cancelled: 'stop',
};

export const OUTCOME_WINDOW_WORD = {
  complete: 'titleComplete',
  partial: 'titleWarnings',
  empty: 'titleEmpty',
  failed: 'titleFailed',
  cancelled: 'titleStopped',
};

export function endStateLabel(d) {
  const fully = isFullyComplete(d);
  if (d.endState === 'mid-magic' && fully) return t('diagEndStateMidMagicTrailing');
  if (d.endState === 'mid-body' && fully) return t('diagEndStateClean');
  if (d.endState === 'clean' && d.incompleteCount > 0) return t('diagEndStateCleanWithTruncated');
  // A clean end with nothing extracted is not "complete".
  if (d.endState === 'clean' && !hasFiles(d)) return fixedText('endStateNothing');
  switch (d.endState) {
    case 'clean': return t('diagEndStateClean');
    case 'cancelled': return t('diagEndStateCancelled');
    case 'mid-body': return t('diagEndStateMidBody');
    case 'mid-header':
    case 'mid-magic2': return t('diagEndStateMidHeader');
    case 'mid-filename': return t('diagEndStateMidName');
    case 'mid-magic': return t('diagEndStateMidMagic');
    case 'failed': return fixedText('endStateFailed');
    default: return d.endState || '';
  }
}

// The counters the page reasons about itself (the outcome, the end state's
// words, why a run gave nothing, the fixed cells); the grid's own list comes
// from the native side.
export const REASONED_COUNTERS = [
  'total_bytes_read', 'elapsed_ms', 'total_packets', 'matched_pid_packets', 'magics_found', 'rejected_headers',
  'resync_count', 'cc_discontinuities', 'tei_packets', 'damaged_names',
];
