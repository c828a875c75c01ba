import { state } from './state.js';
import { errorPieces, fixedText, localNumber, t } from './i18n.js';
import { formatPercent, hostOf } from './format.js';
import { $, middleCutNameHtml, setMixedText } from './dom.js';

export function showScreen(name) {
  $('extractorScreen').classList.toggle('active', name === 'extractor');
  $('wifiScreen').classList.toggle('active', name === 'wifi');
  $('content').scrollTop = 0;
  const focusTarget = name === 'wifi' ? $('backToExtractorBtn') : null;
  if (focusTarget) focusTarget.focus({ preventScroll: true });
}

export function showWifiBlock(name) {
  $('wifiStarting').style.display = name === 'starting' ? 'flex' : 'none';
  $('wifiRunning').style.display = name === 'running' ? 'flex' : 'none';
  $('wifiError').style.display = name === 'error' ? 'flex' : 'none';
}

export function setWifiButtonsEnabled(enabled) {
  for (const id of ['openBrowserBtn', 'stopWifiBtn', 'retryWifiBtn', 'shareStopBtn', 'wifiAddressSelect']) {
    $(id).disabled = !enabled;
  }
}

// The running share as the main screen shows it: address and Stop.
export function drawShareBanner() {
  const banner = $('shareBanner');
  banner.hidden = !state.currentWifiUrl;
  $('shareBannerUrl').textContent = state.currentWifiUrl || '';
  $('shareConflict').hidden = !state.shareConflict;
}

export function drawWifiError() {
  if (!state.wifiErrorText) return;
  setMixedText($('wifiErrorMsg'), state.wifiErrorText === 'stopping' ? [t('wifiStopping')] : errorPieces(state.wifiErrorText));
}

export function renderAddressChoice(url) {
  const select = $('wifiAddressSelect');
  const host = hostOf(url);
  select.textContent = '';
  for (const candidate of state.shareAddresses) {
    const option = document.createElement('option');
    option.value = candidate.address;
    option.textContent = candidate.interface
      ? candidate.address + ' (' + candidate.interface + ')'
      : candidate.address;
    option.selected = candidate.address === host;
    select.appendChild(option);
  }
  $('wifiAddressRow').hidden = state.shareAddresses.length < 2;
  // On the loopback fallback no phone can reach the address: no code to
  // scan, no word about scanning.
  const localOnly = state.shareAddresses.length === 0;
  $('wifiLocalOnly').hidden = !localOnly;
  $('qrBox').hidden = localOnly;
  $('wifiQrHint').hidden = localOnly;
}

export function activityEntry(name, detail) {
  const item = document.createElement('li');
  item.className = 'file-entry';
  const label = document.createElement('span');
  label.className = 'file-name';
  label.title = name;
  label.innerHTML = middleCutNameHtml(name);
  const value = document.createElement('span');
  value.className = 'file-size';
  value.textContent = detail;
  item.append(label, value);
  return item;
}

// Connections turned away show briefly, as downloads do: the counts of the
// last few seconds' burst, gone once it has been quiet that long.
const TURNED_AWAY_SHOWN_MS = 10000;
const turnedAway = { seen: { refused: 0, evicted: 0 }, burst: { refused: 0, evicted: 0 }, until: 0 };

export function turnedAwayNotice(connections, now) {
  const current = connections && typeof connections === 'object'
    ? { refused: Number(connections.refused) || 0, evicted: Number(connections.evicted) || 0 }
    : { refused: 0, evicted: 0 };
  // A new share starts its counts again.
  if (current.refused < turnedAway.seen.refused || current.evicted < turnedAway.seen.evicted) {
    turnedAway.seen = { refused: 0, evicted: 0 };
  }
  const refused = current.refused - turnedAway.seen.refused;
  const evicted = current.evicted - turnedAway.seen.evicted;
  turnedAway.seen = current;
  if (now >= turnedAway.until) turnedAway.burst = { refused: 0, evicted: 0 };
  if (refused > 0 || evicted > 0) {
    turnedAway.burst = { refused: turnedAway.burst.refused + refused, evicted: turnedAway.burst.evicted + evicted };
    turnedAway.until = now + TURNED_AWAY_SHOWN_MS;
  }
  if (now >= turnedAway.until) return null;
  return fixedText('turnedAwayCounts')
    .replace('{idle}', localNumber(String(turnedAway.burst.evicted)))
    .replace('{busy}', localNumber(String(turnedAway.burst.refused)));
}

export function renderActivity(activity) {
  const downloads = $('wifiDownloads');
  const fetches = $('wifiFetches');
  downloads.textContent = '';
  fetches.textContent = '';
  const running = activity && Array.isArray(activity.downloads) ? activity.downloads : [];
  if (running.length === 0) {
    const none = activityEntry(t('wifiShareNoDownloads'), '');
    none.classList.add('is-empty');
    downloads.appendChild(none);
  }
  for (const d of running) {
    const percent = d.length > 0 ? Math.floor((d.sent * 100) / d.length) : 100;
    const name = d.archive ? t('wifiShareAllFiles') : d.name;
    downloads.appendChild(activityEntry(name, formatPercent(percent, 0) + (d.peer ? ' · ' + d.peer : '')));
  }
  const notice = turnedAwayNotice(activity && activity.connections, Date.now());
  if (notice !== null) {
    const entry = activityEntry(t('wifiShareTurnedAway'), notice);
    entry.classList.add('is-turned-away');
    downloads.appendChild(entry);
  }
  // Until a file has been fetched there is nothing to count: no heading
  // stands over an empty list.
  const files = activity && Array.isArray(activity.files) ? activity.files : [];
  for (const f of files) fetches.appendChild(activityEntry(f.name, '× ' + localNumber(String(f.fetched))));
  $('wifiFetchesTitle').hidden = files.length === 0;
  fetches.hidden = files.length === 0;
}

export function setStopConfirm(count) {
  state.stopConfirm = count;
  const box = $('stopConfirm');
  box.hidden = count === 0;
  $('stopConfirmText').textContent = count === 0 ? ''
    : count === 1 ? fixedText('stopConfirmOne') : localNumber(String(count)) + fixedText('stopConfirmMany');
  if (count > 0) $('stopConfirmNoBtn').focus();
}

// Whether the last run wrote any file itself (it may have found them all in
// the folder already).
export function runWroteFiles() {
  return state.files.some((file) => !state.alreadyInFolder.has(file.name) || state.completedEarlier.has(file.name));
}

// What a share offers: the run's files unless the whole folder was chosen
// or the run wrote none.
export function shareScope() {
  return state.shareScope === 'folder' || !runWroteFiles() ? 'folder' : 'run';
}

export function drawShareScope() {
  const folder = shareScope() === 'folder';
  $('shareScopeRun').checked = !folder;
  $('shareScopeFolder').checked = folder;
  $('shareScopeRun').disabled = !runWroteFiles();
  // A choice that cannot be taken says why.
  $('shareScopeWhy').hidden = runWroteFiles();
}

// After the files shared changed under the same address.
export function drawScopeNote() {
  $('shareScopeNote').hidden = !state.scopeNote;
}
