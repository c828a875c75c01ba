import { SHARE_ADDRESS_KEY, storageGet, storageSet } from './storage.js';
import { state } from './state.js';
import { errorText, fixedText } from './i18n.js';
import { hostOf } from './format.js';
import { $ } from './dom.js';
import { invoke, openUrl } from './bridge.js';
import { clearCaptionError, showError } from './errors.js';
import { startRun } from './run-controller.js';
import { drawScopeNote, drawShareBanner, drawShareScope, drawWifiError, shareScope, renderActivity, renderAddressChoice, setStopConfirm, setWifiButtonsEnabled, showScreen, showWifiBlock } from './view-wifi.js';
import { setInstructionsOpen, setSettingsOpen } from './menus.js';

export let copiedTimer = null;

export function setShareConflict(open) {
  state.shareConflict = open;
  drawShareBanner();
  if (open) $('conflictStopBtn').focus();
}

export async function stopShareAndStart() {
  if (await downloadsRunning() > 0) {
    setShareConflict(false);
    await requestStopSharing();
    return;
  }
  await stopSharing();
  if (!state.currentWifiUrl && !state.wifiBusy) {
    setShareConflict(false);
    await startRun();
  }
}

export function openWifiScreen() {
  setInstructionsOpen(false);
  setSettingsOpen(false);
  drawShareScope();
  showScreen('wifi');
  // A running share keeps its address: pressing Share again only shows it.
  if (state.currentWifiUrl && !state.wifiBusy) {
    showWifiBlock('running');
    return undefined;
  }
  return startSharing();
}

export let activityTimer = null;

export async function loadShareAddresses() {
  try {
    const list = await invoke('get_share_addresses', {});
    state.shareAddresses = Array.isArray(list) ? list.filter((c) => c && typeof c.address === 'string') : [];
  } catch (err) {
    console.warn('Zarvin: share addresses unavailable: ' + errorText(err));
    state.shareAddresses = [];
  }
}

export function preferredShareAddress() {
  const saved = storageGet(SHARE_ADDRESS_KEY);
  return state.shareAddresses.some((c) => c.address === saved) ? saved : null;
}

// Another choice of what to share restarts the share with it.
export async function chooseShareScope(scope) {
  state.shareScope = scope === 'folder' ? 'folder' : 'run';
  drawShareScope();
  if (state.wifiBusy || (state.currentWifiUrl && shareScope() === state.sharedScope)) return;
  // Only the files change: phones keep the address they scanned.
  await startSharing({ keepAddress: Boolean(state.currentWifiUrl) });
}

export async function chooseShareAddress() {
  const address = $('wifiAddressSelect').value;
  if (!address || address === hostOf(state.currentWifiUrl || '')) return;
  storageSet(SHARE_ADDRESS_KEY, address);
  await startSharing();
}

export async function pollActivity() {
  if (!state.currentWifiUrl || !$('wifiScreen').classList.contains('active')) return;
  try {
    renderActivity(await invoke('get_wifi_share_activity', {}));
  } catch (err) {
    console.warn('Zarvin: share activity unavailable: ' + errorText(err));
  }
}

export function startActivityPolling() {
  if (activityTimer === null) activityTimer = setInterval(() => { pollActivity(); }, 1000);
  return pollActivity();
}

export function stopActivityPolling() {
  if (activityTimer !== null) clearInterval(activityTimer);
  activityTimer = null;
}

export async function startSharing(options = {}) {
  if (!state.lastResult || !state.lastResult.id || state.wifiBusy || state.extracting) return;
  const keepAddress = Boolean(options.keepAddress);
  const previousUrl = state.currentWifiUrl;
  state.wifiBusy = true;
  setWifiButtonsEnabled(false);
  const qr = $('qrImage');
  state.scopeNote = false;
  drawScopeNote();
  if (!keepAddress) {
    qr.removeAttribute('src');
    qr.hidden = true;
    showWifiBlock('starting');
  }
  try {
    await loadShareAddresses();
    const share = await invoke('start_wifi_share', {
      runId: state.lastResult.id,
      address: keepAddress && previousUrl ? hostOf(previousUrl) : preferredShareAddress(),
      scope: shareScope(),
      ...(keepAddress ? { keepAddress: true } : {}),
    });
    if (!share || share.running !== true || typeof share.url !== 'string' || !share.url) {
      throw new Error('Server did not start');
    }
    if (keepAddress && share.url === previousUrl) {
      // Same address and picture: the screen only says so.
      state.sharedScope = shareScope();
      drawShareScope();
      state.scopeNote = true;
      drawScopeNote();
      return;
    }
    qr.removeAttribute('src');
    qr.hidden = true;
    state.currentWifiUrl = share.url;
    state.sharedScope = shareScope();
    drawShareScope();
    state.wifiErrorText = null;
    $('wifiUrl').textContent = share.url;
    renderAddressChoice(share.url);
    renderActivity(null);
    showWifiBlock('running');
    drawShareBanner();
    startActivityPolling();
    try {
      const picture = await invoke('generate_qr', { url: share.url });
      if (typeof picture !== 'string' || !picture) throw new Error('empty QR picture');
      qr.src = picture;
      qr.hidden = false;
    } catch (err) {
      // The address still works as text.
      console.warn('Zarvin: QR code unavailable: ' + errorText(err));
    }
  } catch (err) {
    showWifiBlock('error');
    state.wifiErrorText = errorText(err);
    drawWifiError();
  } finally {
    state.wifiBusy = false;
    setWifiButtonsEnabled(true);
  }
}

export function leaveWifiScreen() {
  setStopConfirm(0);
  showScreen('extractor');
  const share = $('shareWifiBtn');
  if (!share.hidden && !$('wifiShareAction').hidden) share.focus({ preventScroll: true });
}

// How many downloads a stop would cut now (0 when that cannot be told).
export async function downloadsRunning() {
  try {
    const activity = await invoke('get_wifi_share_activity', {});
    return activity && Array.isArray(activity.downloads) ? activity.downloads.length : 0;
  } catch (_) {
    return 0;
  }
}

// Stop, but ask first while phones are still downloading.
export async function requestStopSharing() {
  if (state.wifiBusy || !state.currentWifiUrl) return stopSharing();
  const running = await downloadsRunning();
  if (running === 0) return stopSharing();
  if (!$('wifiScreen').classList.contains('active')) showScreen('wifi');
  showWifiBlock('running');
  setStopConfirm(running);
  return undefined;
}

export async function stopSharing() {
  if (state.wifiBusy) return;
  state.wifiBusy = true;
  setWifiButtonsEnabled(false);
  try {
    const share = await invoke('stop_wifi_share', {});
    state.currentWifiUrl = null;
    state.scopeNote = false;
    drawScopeNote();
    // Nothing left to stop before a run.
    state.shareConflict = false;
    drawShareBanner();
    stopActivityPolling();
    // The refusal that sharing caused is gone with it.
    clearCaptionError();
    if (share && share.stopping === true) {
      showWifiBlock('error');
      state.wifiErrorText = 'stopping';
      drawWifiError();
      if ($('extractorScreen').classList.contains('active')) showScreen('wifi');
    } else if ($('wifiScreen').classList.contains('active')) {
      showScreen('extractor');
      $('shareWifiBtn').focus({ preventScroll: true });
    }
  } catch (err) {
    showError(err);
  } finally {
    state.wifiBusy = false;
    setWifiButtonsEnabled(true);
  }
}

export async function openWifiInBrowser() {
  if (!state.currentWifiUrl) return;
  await openUrl(state.currentWifiUrl);
}

export let urlFlashTimer = null;

export async function copyWifiUrl() {
  if (!state.currentWifiUrl) return;
  const url = state.currentWifiUrl;
  let copied = false;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(url);
      copied = true;
    } catch (_) { /* the fallback below may still work */ }
  }
  if (!copied) {
    const area = document.createElement('textarea');
    area.value = url;
    area.readOnly = true;
    area.style.position = 'fixed';
    area.style.left = '-9999px';
    area.style.top = '0';
    document.body.appendChild(area);
    try {
      area.select();
      if (!document.execCommand('copy')) throw new Error('Copy failed');
    } finally {
      area.remove();
      $('wifiUrlBox').focus();
    }
  }
  const box = $('wifiUrlBox');
  if (urlFlashTimer === null) box.dataset.background = box.style.background;
  else clearTimeout(urlFlashTimer);
  box.style.background = '#f1eadf';
  urlFlashTimer = setTimeout(() => {
    box.style.background = box.dataset.background || '';
    urlFlashTimer = null;
  }, 700);
  // Say so where the eye is.
  const status = $('copyStatus');
  status.textContent = fixedText('copied');
  box.classList.add('is-copied');
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => {
    status.textContent = '';
    box.classList.remove('is-copied');
  }, 1600);
}
