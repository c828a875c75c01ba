import { state } from './state.js';
import { errorPieces, errorText, fixedText, piecesText, t } from './i18n.js';
import { bridgeObject } from './bridge.js';
import { drawCaption } from './view-results.js';

export function showError(err, preserveResult = false) {
  const pieces = errorPieces(err);
  const message = piecesText(pieces);
  console.error(errorText(err));
  const text = t('genericError') + ': ' + message;
  if (!preserveResult) {
    state.captionError = { pieces };
    drawCaption();
  }
  const api = bridgeObject();
  if (api && api.dialog && typeof api.dialog.message === 'function') {
    try {
      // The box's one button is named in the page's language.
      const shown = api.dialog.message(text, { kind: 'error', button: fixedText('ok') });
      if (shown && typeof shown.catch === 'function') shown.catch(() => {});
      return;
    } catch (_) { /* fall back to the page's own alert */ }
  }
  try {
    window.alert(text);
  } catch (_) { /* nowhere left to tell */ }
}

export function clearCaptionError() {
  if (!state.captionError) return;
  state.captionError = null;
  drawCaption();
}

// Runs an asynchronous handler and sends its failure to the error reporter.
export function guarded(handler) {
  return (event) => {
    Promise.resolve()
      .then(() => handler(event))
      .catch((err) => showError(err));
  };
}
