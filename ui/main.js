import { state } from './state.js';
import { $, installScrollRepair } from './dom.js';
import { waitForBridge } from './bridge.js';
import { guarded } from './errors.js';
import { drawOutputPath, drawSelectionLabels } from './view-selection.js';
import { applyDiagnosticsFold } from './view-results.js';
import { shownFileCount } from './files.js';
import { applyFileListFold, drawFileList, onFileListClick, onFileListKey, onFileListScroll, setActiveFile, setFileFilter, showActiveFileInFolder } from './view-file-list.js';
import { endSubscriptions, onStartButton, resetResults } from './run-controller.js';
import { chooseOtherFolder, toggleWaitForFolder } from './folder-busy-controller.js';
import { addLaunchFiles, addSourceFiles, chooseOutputDir, clearSourceFiles, keepFolderAsIs, openLogDir, openOutputFolder, openReport, removeSourceFile, restoreOutputDir, setUpdate, updateThisFolder } from './sources-controller.js';
import { setStopConfirm } from './view-wifi.js';
import { chooseShareAddress, chooseShareScope, copyWifiUrl, leaveWifiScreen, openWifiInBrowser, openWifiScreen, requestStopSharing, setShareConflict, startSharing, stopShareAndStart, stopSharing } from './share-controller.js';
import { applyLanguage, onDocumentClick, onDocumentKey, rememberedLanguage, restoreRebuild, setInstructionsOpen, setRebuild, setSettingsOpen } from './menus.js';

function wireHandlers() {
  const logo = $('brandLogo');
  const useFallbackLogo = () => {
    if (!logo.src.endsWith('brand-logo-reference.jpg')) logo.src = 'brand-logo-reference.jpg';
  };
  logo.addEventListener('error', useFallbackLogo);
  // The picture may have failed before this script ran.
  if (logo.complete && logo.naturalWidth === 0) useFallbackLogo();

  $('chooseFileBtn').addEventListener('click', guarded(addSourceFiles));
  $('clearFilesBtn').addEventListener('click', clearSourceFiles);
  $('chooseDirBtn').addEventListener('click', guarded(chooseOutputDir));
  $('startBtn').addEventListener('click', guarded(onStartButton));
  $('rebuildToggle').addEventListener('change', (event) => setRebuild(event.target.checked));
  $('fileListToggleBtn').addEventListener('click', () => {
    state.fileListCollapsed = !state.fileListCollapsed;
    applyFileListFold();
  });
  $('fileFilter').addEventListener('input', (event) => setFileFilter(event.target.value));
  // Scrolling draws the rows that come into sight (the engine sends at most
  // one scroll event a frame).
  $('fileList').addEventListener('scroll', onFileListScroll, { passive: true });
  $('fileList').addEventListener('keydown', onFileListKey);
  $('fileList').addEventListener('click', onFileListClick);
  $('showInFolderBtn').addEventListener('click', guarded(showActiveFileInFolder));
  $('fileList').addEventListener('focus', () => {
    if (state.activeFile < 0 && shownFileCount() > 0) setActiveFile(0);
    else drawFileList();
  });
  $('fileList').addEventListener('blur', () => drawFileList());
  $('diagnosticsToggleBtn').addEventListener('click', () => {
    state.diagCollapsed = !state.diagCollapsed;
    applyDiagnosticsFold();
  });
  $('openReportBtn').addEventListener('click', guarded(openReport));
  $('openLogDirBtn').addEventListener('click', guarded(openLogDir));
  $('openFolderBtn').addEventListener('click', guarded(openOutputFolder));
  $('shareWifiBtn').addEventListener('click', guarded(openWifiScreen));
  $('satelliteToggleBtn').addEventListener('click', () => setInstructionsOpen(!state.infoMenuOpen));

  $('sourceList').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('.remove-btn') : null;
    if (button) removeSourceFile(Number(button.dataset.index));
  });
  $('shareStopBtn').addEventListener('click', guarded(requestStopSharing));
  $('shareShowBtn').addEventListener('click', guarded(openWifiScreen));
  $('conflictStopBtn').addEventListener('click', guarded(stopShareAndStart));
  $('otherFolderBtn').addEventListener('click', guarded(chooseOutputDir));
  $('busyWaitBtn').addEventListener('click', toggleWaitForFolder);
  $('busyOtherBtn').addEventListener('click', guarded(chooseOtherFolder));
  $('updateToggle').addEventListener('change', (event) => setUpdate(event.target.checked));
  $('updateFolderBtn').addEventListener('click', guarded(updateThisFolder));
  $('keepFolderBtn').addEventListener('click', guarded(keepFolderAsIs));
  $('conflictKeepBtn').addEventListener('click', () => {
    setShareConflict(false);
    $('startBtn').focus();
  });
  // The path is shortened to the box's width, so it is redrawn with it.
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => drawOutputPath()).observe($('outputPathBox'));

  $('backToExtractorBtn').addEventListener('click', leaveWifiScreen);
  $('stopWifiBtn').addEventListener('click', guarded(requestStopSharing));
  $('stopConfirmYesBtn').addEventListener('click', guarded(() => {
    setStopConfirm(0);
    return stopSharing();
  }));
  $('stopConfirmNoBtn').addEventListener('click', () => {
    setStopConfirm(0);
    $('stopWifiBtn').focus();
  });
  $('openBrowserBtn').addEventListener('click', guarded(openWifiInBrowser));
  $('retryWifiBtn').addEventListener('click', guarded(startSharing));
  $('wifiAddressSelect').addEventListener('change', guarded(chooseShareAddress));
  for (const id of ['shareScopeRun', 'shareScopeFolder']) {
    $(id).addEventListener('change', guarded((event) => chooseShareScope(event.target.value)));
  }
  const urlBox = $('wifiUrlBox');
  urlBox.addEventListener('click', guarded(copyWifiUrl));
  urlBox.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ' && event.key !== 'Spacebar') return;
    event.preventDefault();
    guarded(copyWifiUrl)(event);
  });

  $('settingsBtn').addEventListener('click', () => {
    const open = !state.settingsMenuOpen;
    if (open) setInstructionsOpen(false);
    setSettingsOpen(open);
  });
  $('langSelect').addEventListener('change', (event) => {
    applyLanguage(event.target.value === 'en' ? 'en' : 'fa');
  });
}

function boot() {
  wireHandlers();
  installScrollRepair();
  restoreRebuild();
  applyLanguage(rememberedLanguage());
  resetResults();
  drawSelectionLabels();
  applyFileListFold();
  document.addEventListener('click', onDocumentClick);
  document.addEventListener('keydown', onDocumentKey);
  window.addEventListener('beforeunload', endSubscriptions);
  waitForBridge().then((bound) => {
    if (!bound) return undefined;
    addLaunchFiles();
    return restoreOutputDir();
  });
}

boot();
