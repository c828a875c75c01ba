'use strict';
/*
 * Zarvin Extractor front end.
 *
 * The native side is reached only through the bridge object that the window
 * shell injects at document start:
 *
 *   window.__ZARVIN__ = {
 *     invoke(command, args) -> Promise   // resolves with the command's JSON answer,
 *                                        // rejects with the error string
 *     listen(eventName, handler) -> Promise<unlisten function>
 *                                        // handler receives {event: name, payload: object}
 *     dialog: { message(text, {title, kind}) -> Promise },   // native message box
 *     opener: { open(url) -> Promise },                       // system default handler
 *     window: { setFocus() -> Promise }
 *   };
 *
 * The object may appear late (the shell injects it while the page loads), so
 * the page polls for it and binds once; nothing but the helpers in the bridge
 * section below touches it. Everything else in the page goes through
 * invoke/listen/requireBridge/openUrl/focusWindow/showError.
 *
 * The page keeps three values in local storage: "zarvin-last-source-dir",
 * "zarvin-last-output-dir" and "zarvin-lang".
 */

// ------------------------------------------------------------------ texts --

const I18N = {
  en: {
    appTitle: "Zarvin Extractor",
    satelliteLabel: "Satellite",
    frequencyLabel: "Frequency",
    symbolRateLabel: "Symbol Rate",
    polarisationLabel: "Polarisation",
    verticalValue: "Vertical",
    step1Kicker: "STEP 1",
    step2Kicker: "STEP 2",
    step3Kicker: "STEP 3",
    step1Title: "Select the video recording file(s)",
    step2Title: "Select extracted files location",
    step3Title: "Extract",
    chooseFile: "Add files",
    chooseDirectory: "Choose directory",
    noFileSelected: "No files chosen",
    clearSelection: "Clear selected files",
    noDirectorySelected: "Location: None",
    startExtraction: "Start extraction",
    cancel: "Cancel",
    stopping: "Stopping...",
    progressTitle: "Progress",
    scanningForData: "Searching for data…",
    finishedTitle: "Extraction complete",
    partialTitle: "Extraction ended with warnings",
    emptyTitle: "No files extracted",
    failedTitle: "Extraction failed",
    wifiStopping: "Sharing is stopping; waiting for active downloads to close.",
    stopShareFirst: "Stop Wi-Fi sharing before starting another extraction.",
    statusRunning: "Extracting...",
    extractingFile: "Extracting:",
    finishedStatus: "Done",
    openOutputFolder: "Open folder",
    shareOverWifi: "Share over Wi-Fi",
    wifiShareTitle: "Share over Wi-Fi",
    wifiShareStarting: "Starting server...",
    wifiShareQrHint: "Scan with your phone to access files",
    wifiShareOpenBrowser: "Open browser",
    wifiShareStop: "Stop sharing",
    wifiShareRetry: "Retry",
    showFiles: "Show files",
    hideFiles: "Hide files",
    close: "Back",
    settingsTitle: "Settings",
    settingsLanguage: "Language",
    partial: "partial",
    diagnosticsTitle: "Extraction summary",
    diagnosticsShow: "Show details",
    diagnosticsHide: "Hide details",
    diagnosticsHint: "If something looks wrong, open the report file for file names and recovery details.",
    openReport: "Open report file",
    openLogDir: "Open log folder",
    diagEndState: "Recording ended",
    diagEndStateClean: "Complete — all files finished normally",
    diagEndStateCleanWithTruncated: "Ended normally — some files are incomplete",
    diagEndStateMidBody: "Stopped mid-file — recording may be too short or cut off",
    diagEndStateMidHeader: "Stopped in file header — stream ended unexpectedly",
    diagEndStateMidName: "Stopped while reading a filename",
    diagEndStateMidMagic: "Stopped between files — stream ended unexpectedly",
    diagEndStateMidMagicTrailing: "Complete — extra padding at end of stream",
    diagEndStateCancelled: "Stopped by user",
    diagFiles: "Files extracted",
    diagFilesTruncated: "Incomplete files",
    diagTotalRead: "Data scanned",
    diagRejected: "Corrupted records skipped",
    diagResyncs: "Stream recovery events",
    diagSkipped: "Duplicate files skipped",
    diagCcErrors: "Signal errors (lost packets)",
    diagTeiPackets: "Signal errors (corrupted packets)",
    diagScrambledPackets: "Scrambled packets (counted only)",
    diagDamagedNames: "Damaged file names",
    diagDuration: "Duration",
    appVersionLabel: "Version",
    instructionsTitle: "Instructions",
    instructionsButton: "Help",
    infoStep1Desc: "Set the receiver to Yahsat, frequency 11766, vertical polarization and symbol rate 27500; find Zarvin Media and record to USB in TS format (minimum 3 hours).",
    infoStep2Desc: "Connect the USB to your phone, select the TS file(s) (Step 1) and the output folder (Step 2), then press Start extraction.",
    infoStep3Desc: "After finishing, open the output folder or share files with devices on the same network using Wi-Fi sharing.",
    extractionStopped: "Extraction stopped",
    repeatOutputHint: "Existing files are preserved. Repeating extraction into this folder creates numbered copies such as name_2.ext.",
    genericError: "Error",
  },
  fa: {
    appTitle: "زروین اکسترکتور",
    satelliteLabel: "ماهواره",
    frequencyLabel: "فرکانس",
    symbolRateLabel: "سیمبل ریت",
    polarisationLabel: "پولاریزاسیون",
    verticalValue: "عمودی",
    step1Kicker: "مرحله 1",
    step2Kicker: "مرحله 2",
    step3Kicker: "مرحله 3",
    step1Title: "فایل(های) ضبط شده ویدیویی را انتخاب کنید",
    step2Title: "محل ذخیره فایل های استخراج شده",
    step3Title: "استخراج",
    chooseFile: "افزودن فایل\u200cها",
    chooseDirectory: "انتخاب پوشه",
    noFileSelected: "هیچ فایلی انتخاب نشده",
    clearSelection: "پاک کردن فایل\u200cهای انتخاب\u200cشده",
    noDirectorySelected: "محل: انتخاب نشده",
    startExtraction: "شروع استخراج",
    cancel: "لغو",
    stopping: "در حال توقف...",
    progressTitle: "پیشرفت",
    scanningForData: "در حال جست\u200cوجوی داده…",
    finishedTitle: "استخراج کامل شد",
    partialTitle: "استخراج با هشدار پایان یافت",
    emptyTitle: "فایلی استخراج نشد",
    failedTitle: "استخراج ناموفق بود",
    wifiStopping: "اشتراک در حال توقف است؛ منتظر بسته شدن دانلودهای فعال هستیم.",
    stopShareFirst: "پیش از استخراج بعدی، اشتراک وای\u200cفای را متوقف کنید.",
    statusRunning: "در حال استخراج...",
    extractingFile: "در حال استخراج:",
    finishedStatus: "انجام شد",
    openOutputFolder: "باز کردن پوشه",
    shareOverWifi: "اشتراک از طریق Wi-Fi",
    wifiShareTitle: "اشتراک از طریق Wi-Fi",
    wifiShareStarting: "در حال راه اندازی سرور...",
    wifiShareQrHint: "با گوشی اسکن کنید تا به فایل ها دسترسی داشته باشید",
    wifiShareOpenBrowser: "باز کردن مرورگر",
    wifiShareStop: "توقف اشتراک گذاری",
    wifiShareRetry: "تلاش مجدد",
    showFiles: "نمایش فایل ها",
    hideFiles: "بستن فایل ها",
    close: "بازگشت",
    settingsTitle: "تنظیمات",
    settingsLanguage: "زبان",
    partial: "ناقص",
    diagnosticsTitle: "خلاصه استخراج",
    diagnosticsShow: "نمایش جزئیات",
    diagnosticsHide: "بستن جزئیات",
    diagnosticsHint: "اگر مشکلی دیدید، فایل گزارش را باز کنید تا نام فایل\u200cها و جزئیات بازیابی را ببینید.",
    openReport: "باز کردن فایل گزارش",
    openLogDir: "باز کردن پوشه لاگ",
    diagEndState: "پایان ضبط",
    diagEndStateClean: "کامل — همه فایل\u200cها عادی تمام شدند",
    diagEndStateCleanWithTruncated: "عادی تمام شد — بعضی فایل\u200cها ناقص\u200cاند",
    diagEndStateMidBody: "در میانه فایل قطع شد — شاید ضبط کوتاه یا ناقص باشد",
    diagEndStateMidHeader: "در هدر فایل قطع شد — استریم ناگهان تمام شده",
    diagEndStateMidName: "هنگام خواندن نام فایل قطع شد",
    diagEndStateMidMagic: "بین دو فایل قطع شد — استریم ناگهان تمام شده",
    diagEndStateMidMagicTrailing: "کامل — داده اضافه در انتهای استریم",
    diagEndStateCancelled: "توسط کاربر متوقف شد",
    diagFiles: "فایل\u200cهای استخراج\u200cشده",
    diagFilesTruncated: "فایل\u200cهای ناقص",
    diagTotalRead: "حجم داده اسکن\u200cشده",
    diagRejected: "رکوردهای خراب رد شده",
    diagResyncs: "بازیابی از خطای استریم",
    diagSkipped: "فایل\u200cهای تکراری رد شده",
    diagCcErrors: "خطای سیگنال (پکت گمشده)",
    diagTeiPackets: "خطای سیگنال (پکت خراب)",
    diagScrambledPackets: "پکت\u200cهای رمزشده (فقط شمارش)",
    diagDamagedNames: "نام فایل\u200cهای آسیب\u200cدیده",
    diagDuration: "مدت زمان",
    appVersionLabel: "نسخه",
    instructionsTitle: "راهنما",
    instructionsButton: "راهنما",
    infoStep1Desc: "رسیور را روی یاهست، فرکانس 11766، پولاریزاسیون عمودی و سیمبل ریت 27500 تنظیم کنید؛ کانال زروین مدیا را پیدا کرده و پخش را روی فلش به فرمت TS ضبط کنید (حداقل 3 ساعت).",
    infoStep2Desc: "فلش را به گوشی وصل کنید، فایل(های) TS را انتخاب کنید (مرحله 1) و پوشه خروجی را مشخص کنید (مرحله 2)، سپس شروع استخراج را بزنید.",
    infoStep3Desc: "پس از اتمام، پوشه خروجی را باز کنید یا با اشتراک وای فای، فایل ها را با سایر دستگاه های همان شبکه به اشتراک بگذارید.",
    extractionStopped: "استخراج متوقف شد",
    repeatOutputHint: "فایل\u200cهای موجود حفظ می\u200cشوند. استخراج دوباره در این پوشه نسخه\u200cهای شماره\u200cدار مانند name_2.ext می\u200cسازد.",
    genericError: "خطا",
  },
};

// Texts that live outside the key tables (composed labels, start-up notices).
const FIXED_TEXT = {
  en: {
    stillStarting: 'App is still starting. Please wait a moment.',
    initFailed: 'Failed to initialize the app. Please quit and reopen.',
    of: 'of',
    locationPrefix: 'Location: ',
    severalFiles: ' files: ',
    nameSeparator: ', ',
  },
  fa: {
    stillStarting: 'برنامه هنوز آماده نیست. چند ثانیه صبر کنید.',
    initFailed: 'خطا در بارگذاری برنامه. لطفاً اپ را ببندید و دوباره باز کنید.',
    of: 'از',
    locationPrefix: 'محل: ',
    severalFiles: ' فایل: ',
    nameSeparator: '، ',
  },
};

const STORAGE_LAST_SOURCE_DIR = 'zarvin-last-source-dir';
const STORAGE_LAST_OUTPUT_DIR = 'zarvin-last-output-dir';
const STORAGE_LANG = 'zarvin-lang';

let lang = 'fa';

function t(key) {
  const table = I18N[lang] || I18N.en;
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

function fixedText(name) {
  return (FIXED_TEXT[lang] || FIXED_TEXT.en)[name];
}

function $(id) {
  return document.getElementById(id);
}

function escapeHtml(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// Local storage may be unavailable or full; a failure reads as "no value" and
// writes are best effort.
function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) { /* not remembered */ }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) { /* not forgotten */ }
}

// ----------------------------------------------------------------- bridge --

const BRIDGE_WAIT_MS = 20000;
const BRIDGE_POLL_MS = 50;

let bridgeInvoke = null;
let bridgeListen = null;
let bridgeReady = false;

function bridgeObject() {
  return window.__ZARVIN__;
}

function bridgeNotReady() {
  return new Error('The bridge to the application is not ready yet');
}

async function invoke(command, args) {
  if (!bridgeInvoke) throw bridgeNotReady();
  return bridgeInvoke(command, args || {});
}

async function listen(eventName, handler) {
  if (!bridgeReady || !bridgeListen) throw bridgeNotReady();
  return bridgeListen(eventName, handler);
}

function requireBridge() {
  if (!bridgeReady) throw new Error(fixedText('stillStarting'));
}

async function openUrl(url) {
  const api = bridgeObject();
  if (api && api.opener && typeof api.opener.open === 'function') {
    return api.opener.open(url);
  }
  // Without the opener module the application's own command does the same job.
  return invoke('open_path', { path: url });
}

async function focusWindow() {
  try {
    const api = bridgeObject();
    if (api && api.window && typeof api.window.setFocus === 'function') {
      await api.window.setFocus();
    }
  } catch (_) { /* focus is a courtesy; the shell may refuse it */ }
}

function bindBridge(api) {
  bridgeInvoke = api.invoke.bind(api);
  bridgeListen = typeof api.listen === 'function' ? api.listen.bind(api) : null;
  bridgeReady = true;
  $('bootError').hidden = true;
  requestVersion();
}

function showBootError() {
  const box = $('bootError');
  box.textContent = fixedText('initFailed');
  box.hidden = false;
}

// Polls for the injected bridge: at once, then every 50 ms, for 20 s.
function waitForBridge() {
  return new Promise((resolve) => {
    const deadline = Date.now() + BRIDGE_WAIT_MS;
    const check = () => {
      const api = bridgeObject();
      if (api && typeof api.invoke === 'function') {
        bindBridge(api);
        resolve(true);
        return;
      }
      if (Date.now() >= deadline) {
        console.error('Zarvin: the application bridge did not appear within 20 s');
        showBootError();
        resolve(false);
        return;
      }
      setTimeout(check, BRIDGE_POLL_MS);
    };
    check();
  });
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err !== null && typeof err === 'object' && err.message !== undefined && err.message !== null) {
    return String(err.message);
  }
  return String(err);
}

function showError(err, preserveResult = false) {
  const message = errorText(err);
  console.error(message);
  const text = t('genericError') + ': ' + message;
  if (!preserveResult) $('resultsCaption').textContent = text;
  const api = bridgeObject();
  if (api && api.dialog && typeof api.dialog.message === 'function') {
    try {
      const shown = api.dialog.message(text, { kind: 'error' });
      if (shown && typeof shown.catch === 'function') shown.catch(() => {});
      return;
    } catch (_) { /* fall back to the page's own alert */ }
  }
  try {
    window.alert(text);
  } catch (_) { /* nowhere left to tell */ }
}

// Runs an asynchronous handler and sends its failure to the error reporter.
function guarded(handler) {
  return (event) => {
    Promise.resolve()
      .then(() => handler(event))
      .catch((err) => showError(err));
  };
}

// The desktop web view sometimes stops delivering trackpad scrolling to a
// scroll container while a descendant animates forever (spinner, progress
// sheen); there the page moves the right scroller itself.
function installScrollRepair() {
  const ua = navigator.userAgent || '';
  if (!ua.includes('Macintosh') && !ua.includes('Mac OS X')) return;
  const content = document.querySelector('main');
  content.addEventListener('wheel', (event) => {
    if (event.ctrlKey || !event.deltaY) return;
    let delta = event.deltaY;
    if (event.deltaMode === 1) delta *= 16;
    else if (event.deltaMode === 2) delta *= content.clientHeight;
    const down = delta > 0;
    let target = null;
    for (let el = event.target instanceof Element ? event.target : null; el && el !== content; el = el.parentElement) {
      const overflowY = getComputedStyle(el).overflowY;
      if (overflowY !== 'auto' && overflowY !== 'scroll') continue;
      if (el.scrollHeight <= el.clientHeight) continue;
      const canMove = down
        ? el.scrollTop + el.clientHeight < el.scrollHeight - 1
        : el.scrollTop > 0;
      if (canMove) {
        target = el;
        break;
      }
    }
    if (!target) {
      if (content.scrollHeight <= content.clientHeight) return;
      target = content;
    }
    target.scrollTop += delta;
    event.preventDefault();
  }, { passive: false });
}

// ------------------------------------------------------ sizes and outcomes --

function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

function formatDuration(ms) {
  if (ms === undefined || ms === null || !(Number(ms) > 0)) return '0s';
  const total = Math.floor(Number(ms) / 1000 + 0.5);
  const h = Math.floor(total / 3600);
  const min = Math.floor((total % 3600) / 60);
  const sec = total % 60;
  if (h > 0) return h + 'h ' + min + 'm ' + sec + 's';
  if (min > 0) return min + 'm ' + sec + 's';
  return sec + 's';
}

function isFullyComplete(d) {
  return d.fileCount > 0 && d.incompleteCount === 0 && d.resyncCount === 0 &&
    d.rejectedHeaders === 0 && d.ccDiscontinuities === 0 && d.teiPackets === 0 &&
    d.damagedNames === 0;
}

function decideOutcome(d) {
  if (d.endState === 'failed') return 'failed';
  if (d.endState === 'cancelled') return 'cancelled';
  if (d.fileCount === 0) return 'empty';
  if (isFullyComplete(d) && ['clean', 'mid-magic', 'mid-body'].includes(d.endState)) return 'complete';
  return 'partial';
}

const OUTCOME_TITLE = {
  failed: 'failedTitle',
  cancelled: 'extractionStopped',
  empty: 'emptyTitle',
  complete: 'finishedTitle',
  partial: 'partialTitle',
};

function endStateLabel(d) {
  const fully = isFullyComplete(d);
  if (d.endState === 'mid-magic' && fully) return t('diagEndStateMidMagicTrailing');
  if (d.endState === 'mid-body' && fully) return t('diagEndStateClean');
  if (d.endState === 'clean' && d.incompleteCount > 0) return t('diagEndStateCleanWithTruncated');
  switch (d.endState) {
    case 'clean': return t('diagEndStateClean');
    case 'cancelled': return t('diagEndStateCancelled');
    case 'mid-body': return t('diagEndStateMidBody');
    case 'mid-header':
    case 'mid-magic2': return t('diagEndStateMidHeader');
    case 'mid-filename': return t('diagEndStateMidName');
    case 'mid-magic': return t('diagEndStateMidMagic');
    default: return d.endState || '';
  }
}

// ------------------------------------------------------- extractor screen --

let sourcePaths = [];
let outputDir = null;
let activeRun = null;
let lastResult = null;
let lastOutcome = null;
let extracting = false;
let files = [];
let lastDiagnostics = null;
let lastReportPath = null;
let lastLogDir = null;
let startInvoked = false;
let cancelRequested = false;
let fileListCollapsed = true;
let diagCollapsed = true;
let infoMenuOpen = false;
let extractionUnlisten = null;
let reportUnlisten = null;

function newRunId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') {
    return window.crypto.randomUUID();
  }
  // randomUUID exists only in secure contexts; build the same v4 form by hand.
  const b = window.crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' +
    hex.slice(16, 20) + '-' + hex.slice(20);
}

// Reads a payload number under its snake-case or camel-case name; absent or
// unusable values are 0.
function payloadNumber(payload, snake, camel) {
  let value = payload[snake];
  if (value === undefined || value === null) value = camel === undefined ? undefined : payload[camel];
  const n = Number(value);
  return value === undefined || value === null || !Number.isFinite(n) ? 0 : n;
}

function payloadText(payload, first, second) {
  for (const key of [first, second]) {
    const value = payload[key];
    if (value !== undefined && value !== null) return String(value);
  }
  return null;
}

function clampPercent(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return 0;
  return Math.min(100, n);
}

function displayName(path) {
  const pieces = String(path).split(/[/\\]/).filter((p) => p.length > 0);
  return pieces.length ? pieces[pieces.length - 1] : String(path);
}

function parentFolder(path) {
  const trimmed = String(path).replace(/[/\\]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  if (cut < 0) return null;
  if (cut === 0) return trimmed[0];
  let parent = trimmed.slice(0, cut);
  if (/^[A-Za-z]:$/.test(parent)) parent += '\\';
  return parent;
}

function drawSelectionLabels() {
  const source = $('sourcePathBox');
  if (sourcePaths.length === 0) {
    source.textContent = t('noFileSelected');
  } else if (sourcePaths.length === 1) {
    source.textContent = displayName(sourcePaths[0]);
  } else {
    const pieces = [sourcePaths.length + fixedText('severalFiles')];
    sourcePaths.forEach((path, i) => {
      if (i > 0) pieces.push(fixedText('nameSeparator'));
      pieces.push({ auto: displayName(path) });
    });
    setMixedText(source, pieces);
  }
  source.classList.toggle('empty', sourcePaths.length === 0);

  const output = $('outputPathBox');
  output.textContent = outputDir ? fixedText('locationPrefix') + displayName(outputDir) : t('noDirectorySelected');
  output.classList.toggle('empty', !outputDir);

  const clear = $('clearFilesBtn');
  clear.hidden = sourcePaths.length === 0;
  clear.title = t('clearSelection');
  clear.setAttribute('aria-label', t('clearSelection'));
}

function setExtracting(value) {
  extracting = value;
  const start = $('startBtn');
  start.disabled = false;
  start.textContent = t(value ? 'cancel' : 'startExtraction');
  start.classList.toggle('btn-danger', value);
  start.classList.toggle('btn-outline', !value);
  $('chooseFileBtn').disabled = value;
  $('chooseDirBtn').disabled = value;
  $('clearFilesBtn').disabled = value;
}

function setProgress(percent, text) {
  $('progressFill').style.width = percent + '%';
  $('progressPercent').textContent = text;
}

function setResultsLook(look) {
  const card = $('resultsCard');
  for (const name of ['is-running', 'is-complete', 'is-error']) card.classList.toggle(name, name === look);
}

// Writes a text made of plain pieces and isolated ones: sizes and speeds
// ({ltr}) and names of either direction ({auto}). Isolation keeps a Persian
// line from reordering "5.4 MB" into "MB 5.4" or a Latin file name into its
// neighbours; the element's text stays the plain concatenation.
function setMixedText(el, pieces) {
  el.textContent = '';
  for (const piece of pieces) {
    if (typeof piece === 'string') {
      el.append(piece);
    } else {
      const isolate = document.createElement('bdi');
      if (piece.ltr !== undefined) isolate.dir = 'ltr';
      isolate.textContent = piece.ltr !== undefined ? piece.ltr : piece.auto;
      el.append(isolate);
    }
  }
}

function summaryPieces() {
  const count = files.length;
  const total = files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  const pieces = [lang === 'en'
    ? count + ' ' + (count === 1 ? 'file' : 'files')
    : count + ' فایل'];
  if (total > 0) pieces.push(' • ', { ltr: formatSize(total) });
  return pieces;
}

function drawOutcome() {
  if (!lastOutcome) return;
  const kind = lastOutcome.kind;
  setResultsLook(kind === 'complete' ? 'is-complete' : 'is-error');
  $('resultsTitle').textContent = t(OUTCOME_TITLE[kind]);
  if (kind === 'failed') $('resultsCaption').textContent = t('genericError') + ': ' + lastOutcome.message;
  else setMixedText($('resultsCaption'), summaryPieces());
}

function fileCountText(n) {
  return lang === 'en'
    ? n + ' extracted file' + (n === 1 ? '' : 's')
    : n + ' فایل استخراج شده';
}

function drawFileCount() {
  $('fileCount').textContent = fileCountText(files.length);
}

function fileRowHtml(file) {
  const tag = file.incomplete ? '<span class="file-tag">' + escapeHtml(t('partial')) + '</span>' : '';
  return '<li class="file-entry" data-name="' + escapeHtml(file.name) + '">' +
    '<span class="file-check" aria-hidden="true">✓</span>' +
    '<span class="file-name" dir="auto">' + escapeHtml(file.name) + '</span>' +
    tag +
    '<span class="file-size" dir="ltr">' + escapeHtml(formatSize(file.size)) + '</span>' +
    '</li>';
}

function appendFileRow(file) {
  $('fileList').insertAdjacentHTML('beforeend', fileRowHtml(file));
}

function redrawFileRow(index) {
  const row = $('fileList').children[index];
  if (row) row.outerHTML = fileRowHtml(files[index]);
}

function applyFileListFold() {
  const collapsed = fileListCollapsed;
  $('fileListWrap').classList.toggle('open', !collapsed);
  $('fileListToggleBtn').setAttribute('aria-expanded', String(!collapsed));
  $('fileListSection').classList.toggle('is-open', !collapsed);
  $('fileListToggleText').textContent = t(collapsed ? 'showFiles' : 'hideFiles');
}

function applyDiagnosticsFold() {
  const collapsed = diagCollapsed;
  $('diagnosticsWrap').classList.toggle('open', !collapsed);
  $('diagnosticsToggleBtn').setAttribute('aria-expanded', String(!collapsed));
  $('diagnosticsSection').classList.toggle('is-open', !collapsed);
  $('diagnosticsToggleText').textContent = t(collapsed ? 'diagnosticsShow' : 'diagnosticsHide');
}

function drawDiagnostics() {
  const grid = $('diagnosticsGrid');
  if (!lastDiagnostics) {
    grid.innerHTML = '';
  } else {
    const d = lastDiagnostics;
    const outcome = decideOutcome(d);
    const cells = [
      ['diagFiles', String(d.fileCount), ''],
      ['diagFilesTruncated', String(d.incompleteCount), d.incompleteCount > 0 ? 'warn' : 'ok'],
      ['diagEndState', endStateLabel(d), outcome === 'complete' ? 'ok' : outcome === 'cancelled' ? '' : 'warn'],
      ['diagDuration', formatDuration(d.elapsedMs), ''],
      ['diagTotalRead', formatSize(d.totalBytesRead), ''],
    ];
    const optional = [
      ['diagCcErrors', d.ccDiscontinuities, 'warn'],
      ['diagTeiPackets', d.teiPackets, 'warn'],
      ['diagScrambledPackets', d.scrambledPackets, ''],
      ['diagDamagedNames', d.damagedNames, 'warn'],
      ['diagResyncs', d.resyncCount, 'warn'],
      ['diagRejected', d.rejectedHeaders, 'warn'],
      ['diagSkipped', d.skippedRepeats, ''],
    ];
    for (const [key, value, tone] of optional) {
      if (value > 0) cells.push([key, String(value), tone]);
    }
    grid.innerHTML = cells.map(([key, value, tone]) =>
      '<div class="diag-cell' + (tone ? ' ' + tone : '') + '" data-key="' + key + '">' +
      '<div class="diag-label">' + escapeHtml(t(key)) + '</div>' +
      '<div class="diag-value" dir="auto">' + escapeHtml(value) + '</div>' +
      '</div>').join('');
  }
  applyDiagnosticsFold();
  $('openReportBtn').disabled = !lastReportPath;
  $('openLogDirBtn').disabled = !lastLogDir;
}

function resetResultsCard() {
  $('resultsCard').hidden = true;
  $('wifiShareAction').hidden = true;
  $('openFolderBtn').hidden = true;
  files = [];
  $('fileList').innerHTML = '';
  $('fileListSection').hidden = true;
  fileListCollapsed = true;
  applyFileListFold();
  setResultsLook('is-running');
  setProgress(0, '0%');
  $('resultsCaption').textContent = '';
  $('resultsTitle').textContent = t('progressTitle');
  setExtracting(false);
  lastDiagnostics = null;
  $('diagnosticsSection').hidden = true;
  diagCollapsed = true;
  drawDiagnostics();
}

function prepareResultsForRun() {
  lastResult = null;
  lastOutcome = null;
  files = [];
  $('fileList').innerHTML = '';
  $('fileListSection').hidden = true;
  fileListCollapsed = true;
  applyFileListFold();
  $('wifiShareAction').hidden = true;
  $('openFolderBtn').hidden = true;
  $('resultsCard').hidden = false;
  setProgress(0, '0%');
  $('resultsCaption').textContent = t(cancelRequested ? 'stopping' : 'statusRunning');
  $('resultsTitle').textContent = t('progressTitle');
  setResultsLook('is-running');
  lastDiagnostics = null;
  lastReportPath = null;
  lastLogDir = null;
  $('diagnosticsSection').hidden = true;
}

function endSubscriptions() {
  for (const unlisten of [extractionUnlisten, reportUnlisten]) {
    if (typeof unlisten === 'function') {
      try {
        const done = unlisten();
        if (done && typeof done.catch === 'function') done.catch(() => {});
      } catch (_) { /* already gone */ }
    }
  }
  extractionUnlisten = null;
  reportUnlisten = null;
}

async function restoreOutputDir() {
  try {
    const remembered = storageGet(STORAGE_LAST_OUTPUT_DIR);
    if (!remembered) return;
    const valid = await invoke('validate_directory', { path: remembered });
    if (typeof valid === 'string' && valid) {
      outputDir = valid;
      drawSelectionLabels();
    } else if (valid === null) {
      storageRemove(STORAGE_LAST_OUTPUT_DIR);
    }
  } catch (_) { /* a missing folder must not become a start-up error */ }
}

async function addSourceFiles() {
  requireBridge();
  await focusWindow();
  const picked = await invoke('pick_source_files', { defaultPath: storageGet(STORAGE_LAST_SOURCE_DIR) || null });
  if (!Array.isArray(picked) || picked.length === 0) return;
  for (const path of picked) {
    if (typeof path === 'string' && !sourcePaths.includes(path)) sourcePaths.push(path);
  }
  const parent = parentFolder(picked[0]);
  if (parent) storageSet(STORAGE_LAST_SOURCE_DIR, parent);
  drawSelectionLabels();
}

// Recordings named on the program's command line (a file manager's "Open
// with") join the list as if picked. Asked once, when the bridge is bound.
async function addLaunchFiles() {
  const api = bridgeObject();
  if (!api || typeof api.launchFiles !== 'function') return;
  try {
    const paths = await api.launchFiles();
    if (!Array.isArray(paths) || paths.length === 0 || extracting) return;
    for (const path of paths) {
      if (typeof path === 'string' && path && !sourcePaths.includes(path)) sourcePaths.push(path);
    }
    const parent = parentFolder(paths[0]);
    if (parent) storageSet(STORAGE_LAST_SOURCE_DIR, parent);
    drawSelectionLabels();
  } catch (_) { /* the picker still works */ }
}

function clearSourceFiles() {
  if (extracting) return;
  sourcePaths = [];
  drawSelectionLabels();
}

async function chooseOutputDir() {
  requireBridge();
  await focusWindow();
  const defaultPath = outputDir || storageGet(STORAGE_LAST_OUTPUT_DIR) || null;
  const picked = await invoke('pick_output_directory', { defaultPath });
  if (typeof picked !== 'string' || !picked) return;
  outputDir = picked;
  storageSet(STORAGE_LAST_OUTPUT_DIR, picked);
  drawSelectionLabels();
}

async function onStartButton() {
  if (extracting) return cancelRun();
  return startRun();
}

async function startRun() {
  if (sourcePaths.length === 0) {
    showError(t('noFileSelected'));
    return;
  }
  if (!outputDir) {
    showError(t('noDirectorySelected'));
    return;
  }
  requireBridge();
  if (currentWifiUrl || wifiBusy) {
    showError(t('stopShareFirst'));
    return;
  }

  const previousRun = activeRun;
  const run = { id: newRunId(), outputDir, sourcePaths: sourcePaths.slice(), accepted: false };
  activeRun = run;
  startInvoked = false;
  cancelRequested = false;
  setExtracting(true);
  endSubscriptions();

  // The native side may send events (even the terminal one) before it has
  // answered start_extraction; hold them until the answer and then replay
  // them in arrival order.
  const held = [];
  const deliver = (name, event) => {
    const payload = event ? event.payload : undefined;
    if (activeRun !== run || !payload || typeof payload !== 'object' || payload.runId !== run.id) return;
    if (!run.accepted) {
      held.push([name, payload]);
      return;
    }
    if (name === 'extraction-event') {
      onExtractionEvent(payload);
    } else {
      lastReportPath = payloadText(payload, 'reportPath', 'report_path');
      lastLogDir = payloadText(payload, 'logDir', 'log_dir');
      drawDiagnostics();
    }
  };

  const undo = () => {
    endSubscriptions();
    activeRun = previousRun;
    cancelRequested = false;
    setExtracting(false);
  };

  try {
    extractionUnlisten = await listen('extraction-event', (event) => deliver('extraction-event', event));
    reportUnlisten = await listen('diagnostic-report-ready', (event) => deliver('diagnostic-report-ready', event));
    if (cancelRequested) {
      // Cancelled while subscribing: nothing reached the native side yet.
      undo();
      return;
    }
    startInvoked = true;
    await invoke('start_extraction', { sourcePaths: run.sourcePaths, outputDir: run.outputDir, runId: run.id });
  } catch (err) {
    if (activeRun === run) {
      undo();
      showError(err, lastResult !== null || lastOutcome !== null);
    }
    return;
  }

  if (activeRun !== run) return;
  run.accepted = true;
  prepareResultsForRun();
  for (const [name, payload] of held.splice(0)) deliver(name, { event: name, payload });

  if (cancelRequested && extracting && activeRun === run) {
    // A cancel sent before the run was registered natively was ignored there.
    cancelRequested = false;
    try {
      await invoke('cancel_extraction', { runId: run.id });
    } catch (err) {
      if (activeRun === run && extracting) {
        const start = $('startBtn');
        start.disabled = false;
        start.textContent = t('cancel');
        showError(err);
      }
    }
  }
}

async function cancelRun() {
  const run = activeRun;
  const start = $('startBtn');
  start.disabled = true;
  start.textContent = t('stopping');
  if (!startInvoked) {
    cancelRequested = true;
    return;
  }
  cancelRequested = true;
  try {
    await invoke('cancel_extraction', { runId: run.id });
    if (extracting && run.accepted && activeRun === run) $('resultsCaption').textContent = t('stopping');
  } catch (err) {
    if (activeRun !== run || !extracting) return;
    start.disabled = false;
    start.textContent = t('cancel');
    showError(err);
  }
}

function onExtractionEvent(payload) {
  switch (payload.type) {
    case 'started':
      setProgress(0, '0%');
      $('resultsCaption').textContent = t('statusRunning');
      break;
    case 'fileStarted':
      $('resultsCaption').textContent = t('extractingFile') + ' ' + String(payload.name ?? '');
      break;
    case 'fileCompleted': {
      const file = {
        name: String(payload.name ?? ''),
        size: payloadNumber(payload, 'size'),
        incomplete: Boolean(payload.truncated),
      };
      const index = files.findIndex((f) => f.name === file.name);
      if (index >= 0) {
        files[index] = file;
        redrawFileRow(index);
      } else {
        files.push(file);
        appendFileRow(file);
      }
      drawFileCount();
      $('fileListSection').hidden = false;
      fileListCollapsed = true;
      applyFileListFold();
      break;
    }
    case 'scanning': {
      const scanned = payloadNumber(payload, 'bytes_scanned', 'bytesScanned');
      const total = payloadNumber(payload, 'total_bytes', 'totalBytes');
      const percent = total > 0 ? clampPercent((scanned / total) * 100) : 0;
      const text = percent.toFixed(1);
      setProgress(text, text + '%');
      $('resultsCaption').textContent = t('scanningForData');
      break;
    }
    case 'progress': {
      const text = clampPercent(payload.percent).toFixed(1);
      const read = payloadNumber(payload, 'bytes_read', 'bytesRead');
      const total = payloadNumber(payload, 'total_bytes', 'totalBytes');
      const mbps = payloadNumber(payload, 'mbps');
      setProgress(text, text + '%');
      setMixedText($('resultsCaption'), [
        { ltr: formatSize(read) }, ' ' + fixedText('of') + ' ', { ltr: formatSize(total) },
        ' • ', { ltr: mbps.toFixed(1) + ' MB/s' },
      ]);
      break;
    }
    case 'finished':
      onTerminalEvent(payload);
      break;
    case 'failed':
      onTerminalEvent(Object.assign({}, payload, {
        files: files.map((f) => ({ name: f.name, size: f.size, truncated: f.incomplete })),
        end_state: 'failed',
      }));
      break;
    default:
      break;
  }
}

function onTerminalEvent(payload) {
  setExtracting(false);
  const result = activeRun ? Object.assign({}, activeRun, { sourcePaths: activeRun.sourcePaths.slice() }) : null;
  lastResult = result;

  if (payload.report && typeof payload.report === 'object') {
    lastReportPath = payloadText(payload.report, 'reportPath');
    lastLogDir = payloadText(payload.report, 'logDir');
  }
  if (Array.isArray(payload.files)) {
    files = payload.files.map((f) => ({
      name: String((f && f.name) ?? ''),
      size: f ? payloadNumber(f, 'size') : 0,
      incomplete: Boolean(f && f.truncated),
    }));
  }

  lastDiagnostics = {
    endState: payloadText(payload, 'end_state', 'endState') || '',
    totalBytesRead: payloadNumber(payload, 'total_bytes_read', 'totalBytesRead'),
    elapsedMs: payloadNumber(payload, 'elapsed_ms', 'elapsedMs'),
    rejectedHeaders: payloadNumber(payload, 'rejected_headers', 'rejectedHeaders'),
    resyncCount: payloadNumber(payload, 'resync_count', 'resyncCount'),
    skippedRepeats: payloadNumber(payload, 'skipped_repeats', 'skippedRepeats'),
    ccDiscontinuities: payloadNumber(payload, 'cc_discontinuities', 'ccDiscontinuities'),
    teiPackets: payloadNumber(payload, 'tei_packets', 'teiPackets'),
    scrambledPackets: payloadNumber(payload, 'scrambled_packets', 'scrambledPackets'),
    damagedNames: payloadNumber(payload, 'damaged_names', 'damagedNames'),
    fileCount: files.length,
    incompleteCount: files.filter((f) => f.incomplete).length,
  };

  const list = $('fileList');
  if (list.children.length === 0 && files.length > 0) {
    for (const file of files) appendFileRow(file);
  }

  const kind = decideOutcome(lastDiagnostics);
  lastOutcome = { kind, message: payload.message === undefined || payload.message === null ? '' : String(payload.message) };
  drawOutcome();
  if (kind !== 'cancelled' && kind !== 'failed') setProgress(100, '100%');

  drawFileCount();
  if (files.length > 0) {
    $('fileListSection').hidden = false;
    fileListCollapsed = true;
    applyFileListFold();
  }

  drawDiagnostics();
  $('diagnosticsSection').hidden = false;

  if (!lastLogDir) {
    // The session log exists even when no report could be written.
    invoke('get_diagnostic_log_dir').then((dir) => {
      if (typeof dir === 'string' && dir && !lastLogDir && lastResult === result) {
        lastLogDir = dir;
        drawDiagnostics();
      }
    }).catch(() => {});
  }

  if (result && result.outputDir) {
    $('wifiShareAction').hidden = false;
    $('openFolderBtn').hidden = false;
    $('shareWifiBtn').hidden = files.length === 0;
  }

  endSubscriptions();
}

async function openOutputFolder() {
  if (!lastResult || !lastResult.outputDir) return;
  await invoke('open_path', { path: lastResult.outputDir });
}

async function openReport() {
  if (!lastReportPath) return;
  await invoke('open_path', { path: lastReportPath });
}

async function openLogDir() {
  if (!lastLogDir) {
    const dir = await invoke('get_diagnostic_log_dir');
    if (typeof dir !== 'string' || !dir) return;
    lastLogDir = dir;
    drawDiagnostics();
  }
  await invoke('open_path', { path: lastLogDir });
}

function setInstructionsOpen(open) {
  infoMenuOpen = open;
  $('instructionsDropdown').hidden = !open;
  $('satelliteToggleBtn').setAttribute('aria-expanded', String(open));
  $('satelliteToggleBtn').classList.toggle('is-open', open);
}

// ------------------------------------------------ Wi-Fi screen and settings --

let currentWifiUrl = null;
let wifiBusy = false;
let settingsMenuOpen = false;

function showScreen(name) {
  $('extractorScreen').classList.toggle('active', name === 'extractor');
  $('wifiScreen').classList.toggle('active', name === 'wifi');
}

function showWifiBlock(name) {
  $('wifiStarting').style.display = name === 'starting' ? 'flex' : 'none';
  $('wifiRunning').style.display = name === 'running' ? 'flex' : 'none';
  $('wifiError').style.display = name === 'error' ? 'flex' : 'none';
}

function setWifiButtonsEnabled(enabled) {
  for (const id of ['openBrowserBtn', 'stopWifiBtn', 'retryWifiBtn']) $(id).disabled = !enabled;
}

function setSettingsOpen(open) {
  settingsMenuOpen = open;
  $('settingsMenu').hidden = !open;
  $('settingsBtn').setAttribute('aria-expanded', String(open));
}

function openWifiScreen() {
  setInstructionsOpen(false);
  setSettingsOpen(false);
  showScreen('wifi');
  return startSharing();
}

async function startSharing() {
  if (!lastResult || !lastResult.id || wifiBusy || extracting) return;
  wifiBusy = true;
  setWifiButtonsEnabled(false);
  const qr = $('qrImage');
  qr.removeAttribute('src');
  qr.hidden = true;
  showWifiBlock('starting');
  try {
    const state = await invoke('start_wifi_share', { runId: lastResult.id });
    if (!state || state.running !== true || typeof state.url !== 'string' || !state.url) {
      throw new Error('Server did not start');
    }
    currentWifiUrl = state.url;
    $('wifiUrl').textContent = state.url;
    showWifiBlock('running');
    try {
      const picture = await invoke('generate_qr', { url: state.url });
      if (typeof picture !== 'string' || !picture) throw new Error('empty QR picture');
      qr.src = picture;
      qr.hidden = false;
    } catch (err) {
      // The address still works as text.
      console.warn('Zarvin: QR code unavailable: ' + errorText(err));
    }
  } catch (err) {
    showWifiBlock('error');
    $('wifiErrorMsg').textContent = String(err);
  } finally {
    wifiBusy = false;
    setWifiButtonsEnabled(true);
  }
}

async function stopSharing() {
  if (wifiBusy) return;
  wifiBusy = true;
  setWifiButtonsEnabled(false);
  try {
    const state = await invoke('stop_wifi_share', {});
    currentWifiUrl = null;
    if (state && state.stopping === true) {
      showWifiBlock('error');
      $('wifiErrorMsg').textContent = t('wifiStopping');
    } else {
      showScreen('extractor');
    }
  } catch (err) {
    showError(err);
  } finally {
    wifiBusy = false;
    setWifiButtonsEnabled(true);
  }
}

async function openWifiInBrowser() {
  if (!currentWifiUrl) return;
  await openUrl(currentWifiUrl);
}

let urlFlashTimer = null;

async function copyWifiUrl() {
  if (!currentWifiUrl) return;
  const url = currentWifiUrl;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    await navigator.clipboard.writeText(url);
  } else {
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
}

function requestVersion() {
  invoke('get_app_version').then((version) => {
    if (typeof version !== 'string' || !version) return;
    $('appVersionValue').textContent = version;
    $('appVersionRow').hidden = false;
    $('appVersionBadge').textContent = 'v' + version;
  }).catch(() => { /* the version is cosmetic */ });
}

function applyLanguage(code) {
  lang = code;
  const root = document.documentElement;
  root.lang = code;
  root.dir = code === 'fa' ? 'rtl' : 'ltr';
  storageSet(STORAGE_LANG, code);
  $('langSelect').value = code;

  for (const el of document.querySelectorAll('[data-i18n]')) {
    el.textContent = (el.dataset.i18nPrefix || '') + t(el.dataset.i18n);
  }

  if (lastOutcome && !extracting) drawOutcome();
  else $('resultsTitle').textContent = t('progressTitle');

  drawSelectionLabels();
  drawFileCount();
  applyFileListFold();
  drawDiagnostics();
  $('startBtn').textContent = t(extracting ? 'cancel' : 'startExtraction');
}

function rememberedLanguage() {
  return storageGet(STORAGE_LANG) === 'en' ? 'en' : 'fa';
}

// ---------------------------------------------------------------- start-up --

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
  $('fileListToggleBtn').addEventListener('click', () => {
    fileListCollapsed = !fileListCollapsed;
    applyFileListFold();
  });
  $('diagnosticsToggleBtn').addEventListener('click', () => {
    diagCollapsed = !diagCollapsed;
    applyDiagnosticsFold();
  });
  $('openReportBtn').addEventListener('click', guarded(openReport));
  $('openLogDirBtn').addEventListener('click', guarded(openLogDir));
  $('openFolderBtn').addEventListener('click', guarded(openOutputFolder));
  $('shareWifiBtn').addEventListener('click', guarded(openWifiScreen));
  $('satelliteToggleBtn').addEventListener('click', () => setInstructionsOpen(!infoMenuOpen));

  $('backToExtractorBtn').addEventListener('click', () => showScreen('extractor'));
  $('stopWifiBtn').addEventListener('click', guarded(stopSharing));
  $('openBrowserBtn').addEventListener('click', guarded(openWifiInBrowser));
  $('retryWifiBtn').addEventListener('click', guarded(startSharing));
  const urlBox = $('wifiUrlBox');
  urlBox.addEventListener('click', guarded(copyWifiUrl));
  urlBox.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ' && event.key !== 'Spacebar') return;
    event.preventDefault();
    guarded(copyWifiUrl)(event);
  });

  $('settingsBtn').addEventListener('click', () => {
    const open = !settingsMenuOpen;
    if (open) setInstructionsOpen(false);
    setSettingsOpen(open);
  });
  $('langSelect').addEventListener('change', (event) => {
    applyLanguage(event.target.value === 'en' ? 'en' : 'fa');
  });
}

function onDocumentClick(event) {
  const target = event.target;
  if (infoMenuOpen && !$('instructionsDropdown').contains(target) && !$('satelliteToggleBtn').contains(target)) {
    setInstructionsOpen(false);
  }
  if (settingsMenuOpen && !$('settingsMenu').contains(target) && !$('settingsBtn').contains(target)) {
    setSettingsOpen(false);
  }
}

function boot() {
  wireHandlers();
  installScrollRepair();
  applyLanguage(rememberedLanguage());
  resetResultsCard();
  drawSelectionLabels();
  applyFileListFold();
  document.addEventListener('click', onDocumentClick);
  window.addEventListener('beforeunload', endSubscriptions);
  waitForBridge().then((bound) => {
    if (!bound) return undefined;
    addLaunchFiles();
    return restoreOutputDir();
  });
}

boot();
