import { state } from './state.js';
import { fixedText, localNumber } from './i18n.js';

// A size: number and unit joined by a no-break space so they never part.
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  let value;
  let unit;
  if (n < 1024) [value, unit] = [String(n), 'unitB'];
  else if (n < 1024 * 1024) [value, unit] = [(n / 1024).toFixed(1), 'unitKB'];
  else if (n < 1024 * 1024 * 1024) [value, unit] = [(n / (1024 * 1024)).toFixed(1), 'unitMB'];
  else [value, unit] = [(n / (1024 * 1024 * 1024)).toFixed(2), 'unitGB'];
  return localNumber(value) + '\u00a0' + fixedText(unit);
}

export function formatSpeed(mbps) {
  return localNumber((Number(mbps) || 0).toFixed(1)) + '\u00a0' + fixedText('unitMB') + fixedText('perSecond');
}

export function formatPercent(value, decimals) {
  const text = localNumber(Number(value).toFixed(decimals));
  return state.lang === 'fa' ? text + '٪' : text + '%';
}

export function durationParts(totalSeconds) {
  const sp = fixedText('unitSpace');
  const h = Math.floor(totalSeconds / 3600);
  const min = Math.floor((totalSeconds % 3600) / 60);
  const sec = totalSeconds % 60;
  const part = (n, unit) => localNumber(String(n)) + sp + fixedText(unit);
  if (h > 0) return [part(h, 'hours'), part(min, 'minutes'), part(sec, 'seconds')].join(' ');
  if (min > 0) return [part(min, 'minutes'), part(sec, 'seconds')].join(' ');
  return part(sec, 'seconds');
}

// Under a minute a run is shown to a tenth of a second: "0s" for a quick run
// told nothing.
export function formatDuration(ms) {
  const m = Number(ms);
  const sp = fixedText('unitSpace');
  if (ms === undefined || ms === null || !(m > 0)) return localNumber('0') + sp + fixedText('seconds');
  // A short run in tenths of a second would read "0.0s".
  if (m < 999.5) return localNumber(String(Math.round(m))) + ' ' + fixedText('milliseconds');
  if (m < 59950) return localNumber((m / 1000).toFixed(1)) + sp + fixedText('seconds');
  return durationParts(Math.floor(m / 1000 + 0.5));
}

// Reads a payload number under its snake-case or camel-case name; absent or
// unusable values are 0.
export function payloadNumber(payload, snake, camel) {
  let value = payload[snake];
  if (value === undefined || value === null) value = camel === undefined ? undefined : payload[camel];
  const n = Number(value);
  return value === undefined || value === null || !Number.isFinite(n) ? 0 : n;
}

export function payloadText(payload, first, second) {
  for (const key of [first, second]) {
    const value = payload[key];
    if (value !== undefined && value !== null) return String(value);
  }
  return null;
}

export function clampPercent(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return 0;
  return Math.min(100, n);
}

export function displayName(path) {
  const pieces = String(path).split(/[/\\]/).filter((p) => p.length > 0);
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

export function parentFolder(path) {
  const trimmed = String(path).replace(/[/\\]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  if (cut < 0) return null;
  if (cut === 0) return trimmed[0];
  let parent = trimmed.slice(0, cut);
  if (/^[A-Za-z]:$/.test(parent)) parent += '\\';
  return parent;
}

export function fileCountText(n) {
  return state.lang === 'en'
    ? n + ' extracted file' + (n === 1 ? '' : 's')
    : localNumber(n) + ' فایل استخراج\u200cشده';
}

export function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch (_) {
    return '';
  }
}
