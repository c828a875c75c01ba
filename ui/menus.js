import { STORAGE_LANG, STORAGE_REBUILD, storageGet, storageSet } from './storage.js';
import { state } from './state.js';
import { fixedText, localNumber, t } from './i18n.js';
import { formatPercent } from './format.js';
import { $ } from './dom.js';
import { invoke } from './bridge.js';
import { drawLeftovers, drawSelectionLabels, drawStartButton } from './view-selection.js';
import { drawCaption, drawDiagnostics, drawFileCount, drawOutcome } from './view-results.js';
import { drawStatus } from './view-status.js';
import { applyFileListFold, drawFileList } from './view-file-list.js';
import { drawWifiError, setStopConfirm } from './view-wifi.js';
import { leaveWifiScreen, setShareConflict } from './share-controller.js';

export function setInstructionsOpen(open) {
  state.infoMenuOpen = open;
  $('instructionsDropdown').hidden = !open;
  $('satelliteToggleBtn').setAttribute('aria-expanded', String(open));
  $('satelliteToggleBtn').classList.toggle('is-open', open);
}

export function setSettingsOpen(open) {
  state.settingsMenuOpen = open;
  $('settingsMenu').hidden = !open;
  $('settingsBtn').setAttribute('aria-expanded', String(open));
}

export function requestVersion() {
  invoke('get_app_version').then((version) => {
    if (typeof version !== 'string' || !version) return;
    $('appVersionValue').textContent = version;
    $('appVersionRow').hidden = false;
    $('appVersionBadge').textContent = 'v' + version;
  }).catch(() => { /* the version is cosmetic */ });
}

// Whether damaged copies are put together: remembered, and sent with Start.
export function setRebuild(on) {
  state.rebuild = Boolean(on);
  storageSet(STORAGE_REBUILD, state.rebuild ? '1' : '0');
  $('rebuildToggle').checked = state.rebuild;
}

export function restoreRebuild() {
  state.rebuild = storageGet(STORAGE_REBUILD) !== '0';
  $('rebuildToggle').checked = state.rebuild;
}

export function applyLanguage(code) {
  state.lang = code;
  const root = document.documentElement;
  root.lang = code;
  root.dir = code === 'fa' ? 'rtl' : 'ltr';
  storageSet(STORAGE_LANG, code);
  $('langSelect').value = code;

  for (const el of document.querySelectorAll('[data-i18n]')) {
    el.textContent = t(el.dataset.i18n);
  }
  // Texts outside the tables, accessible names and tooltips included.
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = fixedText(el.dataset.text);
  for (const el of document.querySelectorAll('[data-label]')) el.setAttribute('aria-label', fixedText(el.dataset.label));
  for (const el of document.querySelectorAll('[data-tip]')) el.title = fixedText(el.dataset.tip);
  for (const el of document.querySelectorAll('[data-alt]')) el.alt = fixedText(el.dataset.alt);
  for (const el of document.querySelectorAll('[data-number]')) el.textContent = localNumber(el.dataset.number);

  if (state.lastOutcome && !state.extracting) drawOutcome();
  else $('resultsTitle').textContent = t('progressTitle');
  if (state.extracting || !state.lastOutcome) {
    $('progressPercent').textContent = formatPercent(state.run.percent, state.run.percent % 1 ? 1 : 0);
  }

  drawSelectionLabels();
  drawFileCount();
  drawFileList();
  applyFileListFold();
  drawDiagnostics();
  drawCaption();
  drawLeftovers();
  drawWifiError();
  drawStatus();
  // A run being stopped reads Cancel again in the new language.
  state.stoppingWord = false;
  drawStartButton();
}

export function rememberedLanguage() {
  return storageGet(STORAGE_LANG) === 'en' ? 'en' : 'fa';
}

// Escape closes an open menu and gives the keyboard back to its button.
export function onDocumentKey(event) {
  if (event.key !== 'Escape') return;
  if (state.settingsMenuOpen) {
    setSettingsOpen(false);
    $('settingsBtn').focus();
  } else if (state.infoMenuOpen) {
    setInstructionsOpen(false);
    $('satelliteToggleBtn').focus();
  } else if (state.shareConflict) {
    setShareConflict(false);
    $('startBtn').focus();
  } else if (state.stopConfirm) {
    setStopConfirm(0);
  } else if ($('wifiScreen').classList.contains('active')) {
    leaveWifiScreen();
  }
}

export function onDocumentClick(event) {
  const target = event.target;
  if (state.infoMenuOpen && !$('instructionsDropdown').contains(target) && !$('satelliteToggleBtn').contains(target)) {
    setInstructionsOpen(false);
  }
  if (state.settingsMenuOpen && !$('settingsMenu').contains(target) && !$('settingsBtn').contains(target)) {
    setSettingsOpen(false);
  }
}
