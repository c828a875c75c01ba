import { FIXED_TEXT, I18N, NATIVE_TEXT_FA, OS_ERROR_FA, OUTPUT_VERB_FA, RECORDING_VERB_FA } from './i18n-tables.js';
import { NATIVE_PATTERNS } from './native-texts.js';
import { state } from './state.js';

export function t(key) {
  const table = I18N[state.lang] || I18N.en;
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

export function fixedText(name) {
  return (FIXED_TEXT[state.lang] || FIXED_TEXT.en)[name];
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err !== null && typeof err === 'object' && err.message !== undefined && err.message !== null) {
    return String(err.message);
  }
  return String(err);
}

// An error the page composed around a native one: what it concerned (a file,
// a folder, a recording) and the native text.
export class ConcernError extends Error {
  constructor(lead, subject, native) {
    super(native);
    this.lead = lead;
    this.subject = subject;
  }
}

export function localOsError(text) {
  const m = /^(.*) \(os error (\d+)\)$/s.exec(text);
  if (!m) return null;
  if (state.lang !== 'fa') return m[1];
  return (OS_ERROR_FA[m[2]] || m[1]) + ' (' + localNumber(m[2]) + ')';
}

// A native pattern ("{}" holes) as an expression that takes the holes'
// values apart.
function patternExpression(pattern) {
  const parts = pattern.split('{}').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp('^' + parts.join('([\\s\\S]*?)') + '$');
}
const NATIVE = Object.fromEntries(Object.entries(NATIVE_PATTERNS).map(([name, p]) => [name, patternExpression(p)]));

// A reason inside a native message: the system's text or one of the
// engine's own.
function localReason(reason) {
  return localOsError(reason) || (state.lang === 'fa' && NATIVE_TEXT_FA[reason]) || reason;
}

// One native message in the current language, as pieces for setMixedText
// (names stay isolated runs). The events, the log and the report keep the
// message as it came; only what is shown is translated. The native side's
// patterns come from its own list (native-texts.js).
export function localNativePieces(text) {
  const message = String(text);
  const fa = state.lang === 'fa';
  const twice = NATIVE.finalizationAlsoFailed.exec(message);
  if (twice) {
    return [...localNativePieces(twice[1]), fa ? '؛ نهایی کردن هم ناموفق بود: ' : '; finalization also failed: ',
      ...localNativePieces(twice[2])];
  }
  const kept = NATIVE.recoverableTemp.exec(message);
  if (kept) {
    if (!fa) return [message];
    return [...localNativePieces(kept[1]), '؛ فایل موقت قابل بازیابی: ', { auto: kept[2] }];
  }
  const output = NATIVE.output.exec(message);
  if (output && Object.prototype.hasOwnProperty.call(OUTPUT_VERB_FA, output[1])) {
    if (!fa) return [message];
    return [OUTPUT_VERB_FA[output[1]] + ' برای ', { auto: output[2] }, ' ممکن نشد: ' + localReason(output[3]),
      ' — فضای خالی دیسک و دسترسی‌ها را بررسی کنید'];
  }
  const recording = NATIVE.recording.exec(message);
  if (recording && Object.prototype.hasOwnProperty.call(RECORDING_VERB_FA, recording[1])) {
    if (!fa) return [message];
    return [RECORDING_VERB_FA[recording[1]] + ' ', { auto: recording[2] }, ' ممکن نشد: ' + localReason(recording[3])];
  }
  const address = NATIVE.addressNotUp.exec(message);
  if (address) {
    if (!fa) return [message];
    return ['نشانی ', { ltr: address[1] }, ' روی هیچ رابط شبکهٔ روشنی نیست'];
  }
  if (NATIVE.noApplication.test(message)) return [fixedText('noHandler')];
  const os = localOsError(message);
  if (os) return [os];
  if (fa && Object.prototype.hasOwnProperty.call(NATIVE_TEXT_FA, message)) return [NATIVE_TEXT_FA[message]];
  return [message];
}

export function errorPieces(err) {
  if (err instanceof ConcernError) {
    return [fixedText(err.lead), ' ', { auto: err.subject }, state.lang === 'fa' ? ' — ' : ': ', ...localNativePieces(err.message)];
  }
  return localNativePieces(errorText(err));
}

export function piecesText(pieces) {
  return pieces.map((p) => (typeof p === 'string' ? p : p.auto !== undefined ? p.auto : p.ltr)).join('');
}

// The error shown in the results caption, and what makes it go away: it is
// cleared when its cause is gone (sharing stopped, a new pick, a new run).

export const FA_DIGITS = '۰۱۲۳۴۵۶۷۸۹';

// A number the page wrote itself, in the digits and decimal mark of the
// language (never applied to names, paths or addresses).
export function localNumber(text) {
  if (state.lang !== 'fa') return String(text);
  return String(text).replace(/\./g, '٫').replace(/[0-9]/g, (d) => FA_DIGITS[d]);
}
