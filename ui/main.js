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
    wifiShareAddress: "Address",
    wifiShareLocalOnly: "No network that phones can reach was found: this address works on this computer only.",
    wifiShareDownloadsNow: "Downloads now",
    wifiShareNoDownloads: "No download right now",
    wifiShareFetched: "Times fetched",
    wifiShareAllFiles: "All files (zip)",
    showFiles: "Show files",
    hideFiles: "Hide files",
    fileFilterLabel: "Find a file by name",
    fileFilterNone: "No file name matches",
    close: "Back",
    settingsTitle: "Settings",
    settingsLanguage: "Language",
    partial: "partial",
    diagnosticsTitle: "Extraction summary",
    diagnosticsShow: "Show details",
    diagnosticsHide: "Hide details",
    diagnosticsHint: "If something looks wrong, open the report file for file names and recovery details.",
    openReport: "Open report file",
    reportNotInOutput: "The report could not be written into the output folder. It is here: ",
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
    // The labels of the run counters the summary lists, keyed by the
    // counter's own key (the native side names them and their order).
    rejected_headers: "Corrupted records skipped",
    resync_count: "Stream recovery events",
    skipped_repeats: "Duplicate files skipped",
    rebuiltFiles: "Files rebuilt from damaged copies",
    cc_discontinuities: "Signal errors (lost packets)",
    tei_packets: "Signal errors (corrupted packets)",
    scrambled_packets: "Scrambled packets (counted only)",
    damaged_names: "Damaged file names",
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
    step1Kicker: "مرحله ۱",
    step2Kicker: "مرحله ۲",
    step3Kicker: "مرحله ۳",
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
    wifiShareAddress: "نشانی",
    wifiShareLocalOnly: "شبکه‌ای که گوشی به آن دسترسی داشته باشد پیدا نشد؛ این نشانی فقط روی همین رایانه کار می‌کند.",
    wifiShareDownloadsNow: "دانلودهای در جریان",
    wifiShareNoDownloads: "اکنون دانلودی در جریان نیست",
    wifiShareFetched: "دفعات دریافت",
    wifiShareAllFiles: "همه فایل‌ها (zip)",
    showFiles: "نمایش فایل ها",
    hideFiles: "بستن فایل ها",
    fileFilterLabel: "جست\u200cوجوی نام فایل",
    fileFilterNone: "فایلی با این نام پیدا نشد",
    close: "بازگشت",
    settingsTitle: "تنظیمات",
    settingsLanguage: "زبان",
    partial: "ناقص",
    diagnosticsTitle: "خلاصه استخراج",
    diagnosticsShow: "نمایش جزئیات",
    diagnosticsHide: "بستن جزئیات",
    diagnosticsHint: "اگر مشکلی دیدید، فایل گزارش را باز کنید تا نام فایل\u200cها و جزئیات بازیابی را ببینید.",
    openReport: "باز کردن فایل گزارش",
    reportNotInOutput: "گزارش در پوشه خروجی نوشته نشد. اینجا است: ",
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
    // The run counters, keyed as in the English table.
    rejected_headers: "رکوردهای خراب رد شده",
    resync_count: "بازیابی از خطای استریم",
    skipped_repeats: "فایل\u200cهای تکراری رد شده",
    rebuiltFiles: "فایل\u200cهای بازسازی\u200cشده از نسخه\u200cهای آسیب\u200cدیده",
    cc_discontinuities: "خطای سیگنال (پکت گمشده)",
    tei_packets: "خطای سیگنال (پکت خراب)",
    scrambled_packets: "پکت\u200cهای رمزشده (فقط شمارش)",
    damaged_names: "نام فایل\u200cهای آسیب\u200cدیده",
    diagDuration: "مدت زمان",
    appVersionLabel: "نسخه",
    instructionsTitle: "راهنما",
    instructionsButton: "راهنما",
    infoStep1Desc: "رسیور را روی یاهست، فرکانس ۱۱۷۶۶، پولاریزاسیون عمودی و سیمبل ریت ۲۷۵۰۰ تنظیم کنید؛ کانال زروین مدیا را پیدا کرده و پخش را روی فلش به فرمت TS ضبط کنید (حداقل ۳ ساعت).",
    infoStep2Desc: "فلش را به گوشی وصل کنید، فایل(های) TS را انتخاب کنید (مرحله ۱) و پوشه خروجی را مشخص کنید (مرحله ۲)، سپس شروع استخراج را بزنید.",
    infoStep3Desc: "پس از اتمام، پوشه خروجی را باز کنید یا با اشتراک وای فای، فایل ها را با سایر دستگاه های همان شبکه به اشتراک بگذارید.",
    extractionStopped: "استخراج متوقف شد",
    repeatOutputHint: "فایل\u200cهای موجود حفظ می\u200cشوند. استخراج دوباره در این پوشه نسخه\u200cهای شماره\u200cدار مانند name_2.ext می\u200cسازد.",
    genericError: "خطا",
  },
};

// Texts that live outside the key tables (composed labels, start-up notices,
// the outcome's reasons, units, and the words around native errors).
const FIXED_TEXT = {
  en: {
    stillStarting: 'App is still starting. Please wait a moment.',
    initFailed: 'Failed to initialize the app. Please quit and reopen.',
    of: 'of',
    locationPrefix: 'Location: ',
    severalFiles: ' files: ',
    nameSeparator: ', ',
    emptyNotRecording: 'This file is not a transport-stream recording: no packet was found in it. Choose the .ts file the receiver recorded.',
    emptyNoChannel: 'No data channel was found in the recording. Check the satellite, frequency and channel, then record again.',
    emptyNoRecords: 'A data channel was found, but it carried no file records. Record for longer and try again.',
    emptyAllBroken: 'File records were found, but every one of them was damaged. The reception was probably too weak.',
    endStateFailed: 'Stopped by an error',
    endStateNothing: 'Ended without any file',
    unitB: 'B', unitKB: 'KB', unitMB: 'MB', unitGB: 'GB', perSecond: '/s',
    hours: 'h', minutes: 'm', seconds: 's', unitSpace: '',
    left: 'left',
    appName: 'Zarvin Extractor',
    titleComplete: 'complete', titleWarnings: 'ended with warnings', titleEmpty: 'no files',
    titleFailed: 'failed', titleStopped: 'stopped',
    sharingOn: 'Sharing over Wi-Fi',
    showQr: 'Show QR code',
    copy: 'Copy',
    copied: 'Copied',
    shareConflict: 'Wi-Fi sharing is on. Stop sharing to start a new extraction.',
    stopAndStart: 'Stop sharing and start',
    keepSharing: 'Keep sharing',
    removeFile: 'Remove',
    openFailed: 'Could not open',
    showInFolder: 'Show in folder',
    readFailed: 'Could not read the recording',
    noHandler: 'no application is set up to open it',
    serverDidNotStart: 'Server did not start',
    settings: 'Settings', selectLanguage: 'Select Language', viewInstructions: 'View instructions',
    instructions: 'Instructions', brand: 'Zarvin Media', copyUrl: 'Copy Wi-Fi URL',
    clickToCopy: 'Click to copy', qrAlt: 'QR Code for Wi-Fi sharing', status: 'Extraction status',
    outcomeMarkComplete: 'Complete', outcomeMarkWarning: 'Warning', outcomeMarkError: 'Error',
    outcomeMarkStopped: 'Stopped', incompleteMark: 'Incomplete file', completeMark: 'Complete file',
    needFiles: 'Add the recordings to start.',
    needFolder: 'Choose where the extracted files go to start.',
    needBoth: 'Add the recordings and choose a folder to start.',
    needReadable: 'Remove the recording that cannot be read to start.',
    wholeFiles: 'whole', incompleteFiles: 'incomplete', filesColon: ': ', listSeparator: ', ',
    bytesRead: 'read',
    stopConfirmOne: 'One download is still running. Stopping now cuts it.',
    stopConfirmMany: ' downloads are still running. Stopping now cuts them.',
    stopConfirmYes: 'Stop and cut downloads',
    ok: 'OK',
    folderHasRun: 'This folder already holds the results of an earlier extraction. Extracting here again keeps them and writes numbered copies (name_2.ext) of every file.',
    leftoversOne: 'An interrupted extraction left a cut file here. Under its own name it looks whole, but it is not: ',
    leftoversMany: 'An interrupted extraction left {n} cut files here. Under their own names they look whole, but they are not: ',
    leftoversMore: ' and {n} more',
    otherFolder: 'Choose another folder',
    numberedCopies: 'Go on with numbered copies',
  },
  fa: {
    stillStarting: 'برنامه هنوز آماده نیست. چند ثانیه صبر کنید.',
    initFailed: 'خطا در بارگذاری برنامه. لطفاً اپ را ببندید و دوباره باز کنید.',
    of: 'از',
    locationPrefix: 'محل: ',
    severalFiles: ' فایل: ',
    nameSeparator: '، ',
    emptyNotRecording: 'این فایل، ضبط استریم (TS) نیست: هیچ بسته‌ای در آن پیدا نشد. فایل TS را که رسیور ضبط کرده انتخاب کنید.',
    emptyNoChannel: 'کانال داده‌ای در فایل ضبط‌شده پیدا نشد. ماهواره، فرکانس و کانال را بررسی کنید و دوباره ضبط کنید.',
    emptyNoRecords: 'کانال داده پیدا شد، اما هیچ فایلی در آن نبود. مدت بیشتری ضبط کنید و دوباره امتحان کنید.',
    emptyAllBroken: 'فایل‌هایی پیدا شد، اما همه آسیب دیده بودند. احتمالاً سیگنال ضعیف بوده است.',
    endStateFailed: 'با خطا متوقف شد',
    endStateNothing: 'بدون هیچ فایلی تمام شد',
    unitB: 'بایت', unitKB: 'کیلوبایت', unitMB: 'مگابایت', unitGB: 'گیگابایت', perSecond: ' بر ثانیه',
    hours: 'ساعت', minutes: 'دقیقه', seconds: 'ثانیه', unitSpace: ' ',
    left: 'مانده',
    appName: 'زروین اکسترکتور',
    titleComplete: 'کامل شد', titleWarnings: 'با هشدار تمام شد', titleEmpty: 'بدون فایل',
    titleFailed: 'ناموفق', titleStopped: 'متوقف شد',
    sharingOn: 'اشتراک وای‌فای روشن است',
    showQr: 'نمایش کد QR',
    copy: 'کپی',
    copied: 'کپی شد',
    shareConflict: 'اشتراک وای‌فای روشن است. برای شروع استخراج تازه، اشتراک را متوقف کنید.',
    stopAndStart: 'توقف اشتراک و شروع',
    keepSharing: 'ادامه اشتراک',
    removeFile: 'حذف',
    openFailed: 'باز نشد:',
    showInFolder: 'نمایش در پوشه',
    readFailed: 'فایل ضبط‌شده خوانده نشد:',
    noHandler: 'برنامه‌ای برای باز کردن آن تنظیم نشده است',
    serverDidNotStart: 'سرور راه‌اندازی نشد',
    settings: 'تنظیمات', selectLanguage: 'انتخاب زبان', viewInstructions: 'نمایش راهنما',
    instructions: 'راهنما', brand: 'زروین مدیا', copyUrl: 'کپی نشانی وای‌فای',
    clickToCopy: 'برای کپی کلیک کنید', qrAlt: 'کد QR اشتراک وای‌فای', status: 'وضعیت استخراج',
    outcomeMarkComplete: 'کامل', outcomeMarkWarning: 'هشدار', outcomeMarkError: 'خطا',
    outcomeMarkStopped: 'متوقف', incompleteMark: 'فایل ناقص', completeMark: 'فایل کامل',
    needFiles: 'برای شروع، فایل‌های ضبط‌شده را اضافه کنید.',
    needFolder: 'برای شروع، محل ذخیره فایل‌های استخراج‌شده را انتخاب کنید.',
    needBoth: 'برای شروع، فایل‌های ضبط‌شده را اضافه و پوشه خروجی را انتخاب کنید.',
    needReadable: 'برای شروع، فایل ضبط‌شده‌ای را که خوانده نمی‌شود حذف کنید.',
    wholeFiles: 'کامل', incompleteFiles: 'ناقص', filesColon: ': ', listSeparator: '، ',
    bytesRead: 'خوانده شد',
    stopConfirmOne: 'یک دانلود هنوز در جریان است. توقف اکنون آن را قطع می‌کند.',
    stopConfirmMany: ' دانلود هنوز در جریان است. توقف اکنون آن‌ها را قطع می‌کند.',
    stopConfirmYes: 'توقف و قطع دانلودها',
    ok: 'تأیید',
    folderHasRun: 'این پوشه نتیجه یک استخراج قبلی را دارد. استخراج دوباره در همین پوشه آن‌ها را نگه می‌دارد و از هر فایل یک نسخه شماره‌دار (name_2.ext) می‌سازد.',
    leftoversOne: 'یک استخراج نیمه‌کاره فایلی بریده‌شده در این پوشه گذاشته است. با نام خودش کامل به نظر می‌رسد، اما کامل نیست: ',
    leftoversMany: 'یک استخراج نیمه‌کاره {n} فایل بریده‌شده در این پوشه گذاشته است. با نام خودشان کامل به نظر می‌رسند، اما کامل نیستند: ',
    leftoversMore: ' و {n} فایل دیگر',
    otherFolder: 'انتخاب پوشه دیگر',
    numberedCopies: 'ادامه با نسخه‌های شماره‌دار',
  },
};

// Native error texts the page knows, in Persian; English shows them as they came.
const NATIVE_TEXT_FA = {
  'No source files selected': 'هیچ فایل ضبط‌شده‌ای انتخاب نشده است',
  'No source files provided': 'هیچ فایل ضبط‌شده‌ای داده نشده است',
  'Invalid extraction run ID': 'شناسه استخراج نامعتبر است',
  'Stop Wi-Fi sharing and finish active downloads before extracting':
    'پیش از استخراج، اشتراک وای‌فای را متوقف کنید و بگذارید دانلودهای فعال تمام شوند',
  'Extraction already running': 'یک استخراج در حال انجام است',
  'Extraction is still running': 'استخراج هنوز در حال انجام است',
  'No finalized files for this extraction': 'این استخراج هیچ فایل کاملی نداشت',
  'Previous downloads are still stopping': 'دانلودهای قبلی هنوز در حال بسته شدن‌اند',
  'No finalized files available to share': 'هیچ فایلی برای اشتراک در دسترس نیست',
  'No Wi-Fi sharing port is available': 'هیچ درگاهی (۸۰۸۰ تا ۸۰۸۴) برای اشتراک وای‌فای آزاد نیست',
  'Server did not start': 'سرور راه‌اندازی نشد',
  'the target directory leaves the output folder via a symlink': 'مسیر از راه یک پیوند نمادین از پوشه خروجی بیرون می‌رود',
  'the target resolves to an input recording via a symlink': 'مقصد از راه یک پیوند نمادین به یکی از فایل‌های ضبط‌شده می‌رسد',
  'no free temp name next to output file': 'نام موقت آزادی کنار فایل خروجی پیدا نشد',
  'the output folder is a file': 'پوشه خروجی در واقع یک فایل است، نه پوشه',
};

// Operating-system errors by number, in Persian.
const OS_ERROR_FA = {
  1: 'اجازه این کار داده نشد', 2: 'چنین فایل یا پوشه‌ای وجود ندارد', 5: 'خطای خواندن یا نوشتن دیسک',
  13: 'دسترسی مجاز نیست', 17: 'از پیش وجود دارد', 20: 'بخشی از مسیر پوشه نیست', 21: 'این یک پوشه است',
  24: 'فایل‌های باز بیش از حد است', 27: 'فایل بیش از حد بزرگ است', 28: 'فضای خالی دیسک تمام شده است',
  30: 'دیسک فقط‌خواندنی است', 36: 'نام فایل بیش از حد طولانی است', 40: 'پیوندهای نمادین تودرتوی بیش از حد',
  98: 'نشانی در حال استفاده است', 99: 'نشانی در دسترس نیست', 122: 'سهمیه دیسک تمام شده است',
};
// Errors that arise when a recording is opened rather than while it is read.
const OPEN_ERRNOS = new Set([1, 2, 13, 20, 21, 24, 36, 40]);

const OUTPUT_VERB_FA = {
  'create output directory': 'ساختن پوشه خروجی',
  'create output file': 'ساختن فایل خروجی',
  'write output file': 'نوشتن فایل خروجی',
  'flush output file': 'ذخیره نهایی فایل خروجی',
  'finalize output file': 'نهایی کردن فایل خروجی',
};

const STORAGE_LAST_SOURCE_DIR = 'zarvin-last-source-dir';
const STORAGE_LAST_OUTPUT_DIR = 'zarvin-last-output-dir';
const STORAGE_LANG = 'zarvin-lang';


// What the page shows, in one place. Bridge events, answers and user actions
// (on*, set*, the command flows) change it and then call the draw functions
// (draw*, apply*Fold), which only read it and write the page.
const state = {
  lang: 'fa',
  // The recordings and the folder chosen for the next run.
  sourcePaths: [],
  outputDir: null,
  // The run under way (or the last one) and what it came to.
  activeRun: null,
  lastResult: null,
  lastOutcome: null,
  extracting: false,
  startInvoked: false,
  cancelRequested: false,
  // An error shown in the caption while its cause lasts.
  captionError: null,
  // Why a chosen recording cannot be read, by its path (checked when added).
  sourceProblems: new Map(),
  // The file row the keyboard is on in the results list (its shown position).
  activeFile: -1,
  // The chosen folder holds an earlier run's results and the user has not
  // yet said what to do about it.
  folderNotice: false,
  // Cut files that an interrupted run left under their final names: in the
  // chosen folder (before a run), and as the last run reported them.
  folderLeftovers: [],
  runLeftovers: [],
  // Sharing is asked to stop while downloads run: how many would be cut.
  stopConfirm: 0,
  // What the running card and the status strip show.
  run: {
    phase: 'idle', // 'running', 'scanning', 'file', 'progress', 'stopping'
    percent: 0,
    decimals: 0,
    fileName: '',
    read: 0,
    total: 0,
    mbps: 0,
  },
  // The run's files in arrival order, each name's position among them, the
  // list's filter and the positions it lets through (null: all of them).
  files: [],
  fileIndex: new Map(),
  fileFilter: '',
  shownFiles: null,
  lastDiagnostics: null,
  lastReportPath: null,
  lastLogDir: null,
  // Folds and menus.
  fileListCollapsed: true,
  diagCollapsed: true,
  infoMenuOpen: false,
  settingsMenuOpen: false,
  // Sharing.
  currentWifiUrl: null,
  wifiBusy: false,
  wifiErrorText: null, // the share start's error, redrawn on a language switch
  shareConflict: false,
  shareAddresses: [],
};

function t(key) {
  const table = I18N[state.lang] || I18N.en;
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

function fixedText(name) {
  return (FIXED_TEXT[state.lang] || FIXED_TEXT.en)[name];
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
// The run counters the summary grid lists after its fixed cells, in order,
// as the native side declares them: [{key, tone}].
let windowCounters = [];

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
  windowCounters = Array.isArray(api.counters)
    ? api.counters.filter((c) => c && typeof c.key === 'string' && c.key)
    : [];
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

// An error the page composed around a native one: what it concerned (a file,
// a folder, a recording) and the native text.
class ConcernError extends Error {
  constructor(lead, subject, native) {
    super(native);
    this.lead = lead;
    this.subject = subject;
  }
}

function localOsError(text) {
  const m = /^(.*) \(os error (\d+)\)$/s.exec(text);
  if (!m) return null;
  if (state.lang !== 'fa') return m[1];
  return (OS_ERROR_FA[m[2]] || m[1]) + ' (' + localNumber(m[2]) + ')';
}

// One native message in the current language, as pieces for setMixedText
// (names stay isolated runs). The events, the log and the report keep the
// message as it came; only what is shown is translated.
function localNativePieces(text) {
  const message = String(text);
  const twice = /^([\s\S]*)\nFinalization also failed: ([\s\S]*)$/.exec(message);
  if (twice) {
    return [...localNativePieces(twice[1]), state.lang === 'fa' ? '؛ نهایی کردن هم ناموفق بود: ' : '; finalization also failed: ',
      ...localNativePieces(twice[2])];
  }
  const output = /^Could not (create output directory|create output file|write output file|flush output file|finalize output file) for "([\s\S]*)": ([\s\S]*?)( \u2014 check free disk space and permissions)?$/.exec(message);
  if (output) {
    if (state.lang !== 'fa') return [message];
    let reason = output[3];
    let suffix = [];
    const recoverable = /^([\s\S]*); recoverable temporary file: ([\s\S]*)$/.exec(reason);
    if (recoverable) {
      reason = recoverable[1];
      suffix = ['؛ فایل موقت قابل بازیابی: ', { auto: recoverable[2] }];
    }
    const reasonText = localOsError(reason) || NATIVE_TEXT_FA[reason] || reason;
    return [OUTPUT_VERB_FA[output[1]] + ' برای ', { auto: output[2] }, ' ممکن نشد: ' + reasonText, ...suffix,
      output[4] ? ' — فضای خالی دیسک و دسترسی‌ها را بررسی کنید' : ''];
  }
  if (/^No application could open it \(the opener ended with status \d+\)$/.test(message)) return [fixedText('noHandler')];
  const os = localOsError(message);
  if (os) return [os];
  if (state.lang === 'fa' && Object.prototype.hasOwnProperty.call(NATIVE_TEXT_FA, message)) return [NATIVE_TEXT_FA[message]];
  return [message];
}

function errorPieces(err) {
  if (err instanceof ConcernError) {
    return [fixedText(err.lead), ' ', { auto: err.subject }, state.lang === 'fa' ? ' — ' : ': ', ...localNativePieces(err.message)];
  }
  return localNativePieces(errorText(err));
}

function piecesText(pieces) {
  return pieces.map((p) => (typeof p === 'string' ? p : p.auto !== undefined ? p.auto : p.ltr)).join('');
}

// The error shown in the results caption, and what makes it go away: it is
// cleared when its cause is gone (sharing stopped, a new pick, a new run).

function showError(err, preserveResult = false) {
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

function clearCaptionError() {
  if (!state.captionError) return;
  state.captionError = null;
  drawCaption();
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

const FA_DIGITS = '۰۱۲۳۴۵۶۷۸۹';

// A number the page wrote itself, in the digits and decimal mark of the
// language (never applied to names, paths or addresses).
function localNumber(text) {
  if (state.lang !== 'fa') return String(text);
  return String(text).replace(/\./g, '٫').replace(/[0-9]/g, (d) => FA_DIGITS[d]);
}

// A size: number and unit joined by a no-break space so they never part.
function formatSize(bytes) {
  const n = Number(bytes) || 0;
  let value;
  let unit;
  if (n < 1024) [value, unit] = [String(n), 'unitB'];
  else if (n < 1024 * 1024) [value, unit] = [(n / 1024).toFixed(1), 'unitKB'];
  else if (n < 1024 * 1024 * 1024) [value, unit] = [(n / (1024 * 1024)).toFixed(1), 'unitMB'];
  else [value, unit] = [(n / (1024 * 1024 * 1024)).toFixed(2), 'unitGB'];
  return localNumber(value) + '\u00a0' + fixedText(unit);
}

function formatSpeed(mbps) {
  return localNumber((Number(mbps) || 0).toFixed(1)) + '\u00a0' + fixedText('unitMB') + fixedText('perSecond');
}

function formatPercent(value, decimals) {
  const text = localNumber(Number(value).toFixed(decimals));
  return state.lang === 'fa' ? text + '٪' : text + '%';
}

function durationParts(totalSeconds) {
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
function formatDuration(ms) {
  const m = Number(ms);
  const sp = fixedText('unitSpace');
  if (ms === undefined || ms === null || !(m > 0)) return localNumber('0') + sp + fixedText('seconds');
  if (m < 59950) return localNumber((m / 1000).toFixed(1)) + sp + fixedText('seconds');
  return durationParts(Math.floor(m / 1000 + 0.5));
}

function isFullyComplete(d) {
  const c = d.counters;
  return d.fileCount > 0 && d.incompleteCount === 0 && c.resync_count === 0 &&
    c.rejected_headers === 0 && c.cc_discontinuities === 0 && c.tei_packets === 0 &&
    c.damaged_names === 0;
}

function decideOutcome(d) {
  if (d.endState === 'failed') return 'failed';
  if (d.endState === 'cancelled') return 'cancelled';
  if (d.fileCount === 0) return 'empty';
  if (isFullyComplete(d) && ['clean', 'mid-magic', 'mid-body'].includes(d.endState)) return 'complete';
  return 'partial';
}

// A recording is packets from end to end, a damaged one mostly; random
// bytes or a text file give at most the odd chance sync byte.
const TS_PACKET_BYTES = 188;
function looksLikeRecording(c) {
  return c.total_packets * TS_PACKET_BYTES * 2 >= c.total_bytes_read && c.total_packets > 0;
}

// Why a run gave no file: hardly a transport-stream packet in it (the file
// is no recording at all), no packet of a data channel, a channel without a
// single record marker, or markers whose records were all broken.
function emptyReason(d) {
  if (!looksLikeRecording(d.counters)) return 'emptyNotRecording';
  if (!(d.counters.matched_pid_packets > 0)) return 'emptyNoChannel';
  if (!(d.counters.magics_found > 0)) return 'emptyNoRecords';
  return 'emptyAllBroken';
}

const OUTCOME_TITLE = {
  failed: 'failedTitle',
  cancelled: 'extractionStopped',
  empty: 'emptyTitle',
  complete: 'finishedTitle',
  partial: 'partialTitle',
};

// The mark in the results badge and in the status strip, one per outcome.
const OUTCOME_MARK = {
  complete: 'check',
  partial: 'warning',
  empty: 'warning',
  failed: 'cross',
  cancelled: 'stop',
};

const OUTCOME_WINDOW_WORD = {
  complete: 'titleComplete',
  partial: 'titleWarnings',
  empty: 'titleEmpty',
  failed: 'titleFailed',
  cancelled: 'titleStopped',
};

function endStateLabel(d) {
  const fully = isFullyComplete(d);
  if (d.endState === 'mid-magic' && fully) return t('diagEndStateMidMagicTrailing');
  if (d.endState === 'mid-body' && fully) return t('diagEndStateClean');
  if (d.endState === 'clean' && d.incompleteCount > 0) return t('diagEndStateCleanWithTruncated');
  // A clean end with nothing extracted is not "complete".
  if (d.endState === 'clean' && d.fileCount === 0) return fixedText('endStateNothing');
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

// Inline icons (no emoji: they need a font that may be missing).
const ICONS = {
  check: '<svg data-mark="check" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.8" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  warning: '<svg data-mark="warning" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path d="M12 6.5v7" fill="none" stroke="currentColor" stroke-width="2.8" stroke-linecap="round"/><circle cx="12" cy="17.8" r="1.7" fill="currentColor"/></svg>',
  cross: '<svg data-mark="cross" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path d="M7 7l10 10M17 7L7 17" fill="none" stroke="currentColor" stroke-width="2.8" stroke-linecap="round"/></svg>',
  stop: '<svg data-mark="stop" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><rect x="7" y="7" width="10" height="10" rx="2" fill="currentColor"/></svg>',
  remove: '<svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" focusable="false"><path d="M4 4l8 8M12 4l-8 8" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg>',
};

// ------------------------------------------------------- extractor screen --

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

// The counters the page reasons about itself (the outcome, the end state's
// words, why a run gave nothing, the fixed cells); the grid's own list comes
// from the native side.
const REASONED_COUNTERS = [
  'total_bytes_read', 'elapsed_ms', 'total_packets', 'matched_pid_packets', 'magics_found', 'rejected_headers',
  'resync_count', 'cc_discontinuities', 'tei_packets', 'damaged_names',
];

// Every counter the page reasons about or lists, by its key, from a terminal
// payload (its camel-case name is read too).
function payloadCounters(payload) {
  const counters = {};
  for (const key of [...REASONED_COUNTERS, ...windowCounters.map((c) => c.key)]) {
    counters[key] = payloadNumber(payload, key, key.replace(/_([a-z])/g, (_, letter) => letter.toUpperCase()));
  }
  return counters;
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

// A name or path as its own isolated run: its direction comes from its first
// strong letter, it sits where its neighbours sit, and it is cut at its own end.
function nameRunHtml(name, extraClass) {
  return '<bdi class="name-run' + (extraClass ? ' ' + extraClass : '') + '" dir="auto" title="' +
    escapeHtml(name) + '">' + escapeHtml(name) + '</bdi>';
}

// The end of a name that must stay in sight when the name is cut: its
// extension and a copy's number ("_2"), with a few letters before them.
function nameTail(name) {
  const chars = Array.from(name);
  const m = /(_\d+)?(\.[^.\s]{1,10})?$/u.exec(name);
  const kept = m ? Array.from(m[0]).length : 0;
  const tail = Math.min(chars.length, kept + 4);
  return chars.length - tail < 4 ? '' : chars.slice(chars.length - tail).join('');
}

// A name cut in the middle when it does not fit: the head ends in an
// ellipsis and the tail (extension and copy number) always shows. The whole
// name is the row's tooltip and accessible name.
function middleCutNameHtml(name) {
  const tail = nameTail(name);
  if (!tail) return nameRunHtml(name);
  const head = Array.from(name).slice(0, Array.from(name).length - Array.from(tail).length).join('');
  return '<bdi class="name-run name-cut" dir="auto" aria-label="' + escapeHtml(name) + '">' +
    '<span class="name-head">' + escapeHtml(head) + '</span><span class="name-tail">' + escapeHtml(tail) + '</span></bdi>';
}

// Shortens a path in the middle until it fits its box; the whole path is its
// tooltip.
function fitPathInMiddle(box, run, full) {
  run.textContent = full;
  if (box.clientWidth === 0 || box.scrollWidth <= box.clientWidth) return;
  const chars = Array.from(full);
  let low = 1;
  let high = chars.length - 1;
  let best = 1;
  while (low <= high) {
    const keep = (low + high) >> 1;
    const head = Math.ceil(keep / 2);
    run.textContent = chars.slice(0, head).join('') + '…' + chars.slice(chars.length - (keep - head)).join('');
    if (box.scrollWidth <= box.clientWidth) {
      best = keep;
      low = keep + 1;
    } else {
      high = keep - 1;
    }
  }
  const head = Math.ceil(best / 2);
  run.textContent = chars.slice(0, head).join('') + '…' + chars.slice(chars.length - (best - head)).join('');
}

function drawOutputPath() {
  const output = $('outputPathBox');
  if (!state.outputDir) {
    output.textContent = t('noDirectorySelected');
    output.removeAttribute('title');
  } else {
    output.textContent = fixedText('locationPrefix');
    const run = document.createElement('bdi');
    run.className = 'path-run';
    run.dir = 'ltr';
    output.append(run);
    output.title = state.outputDir;
    fitPathInMiddle(output, run, state.outputDir);
  }
  output.classList.toggle('empty', !state.outputDir);
}

function drawSelectionLabels() {
  const source = $('sourcePathBox');
  if (state.sourcePaths.length === 0) {
    source.textContent = t('noFileSelected');
  } else if (state.sourcePaths.length === 1) {
    source.innerHTML = nameRunHtml(displayName(state.sourcePaths[0])) + sourceProblemHtml(state.sourcePaths[0]);
  } else {
    // The names themselves are listed below, each one whole enough to be cut
    // at its own end and removed on its own; a line of names joined here
    // would be cut wherever the line ends.
    source.textContent = state.lang === 'en'
      ? state.sourcePaths.length + ' files'
      : localNumber(state.sourcePaths.length) + ' فایل';
  }
  source.classList.toggle('empty', state.sourcePaths.length === 0);

  // With several recordings each one can be taken out on its own.
  const list = $('sourceList');
  if (state.sourcePaths.length < 2) {
    list.hidden = true;
    list.innerHTML = '';
  } else {
    list.hidden = false;
    list.innerHTML = state.sourcePaths.map((path, i) =>
      '<li class="source-item' + (state.sourceProblems.has(path) ? ' has-problem' : '') + '"><span class="source-name">' +
      nameRunHtml(displayName(path)) + sourceProblemHtml(path) + '</span>' +
      '<button class="remove-btn" type="button" data-index="' + i + '" aria-label="' +
      escapeHtml(fixedText('removeFile') + ' ' + displayName(path)) + '" title="' +
      escapeHtml(fixedText('removeFile')) + '"' + (state.extracting ? ' disabled' : '') + '>' + ICONS.remove +
      '</button></li>').join('');
  }

  drawOutputPath();

  const clear = $('clearFilesBtn');
  clear.hidden = state.sourcePaths.length === 0;
  clear.title = t('clearSelection');
  clear.setAttribute('aria-label', t('clearSelection'));
  drawStartButton();
}

// Why a chosen recording cannot be read, under its name.
function sourceProblemHtml(path) {
  const problem = state.sourceProblems.get(path);
  if (!problem) return '';
  return '<span class="source-problem">' + escapeHtml(piecesText(localNativePieces(problem))) + '</span>';
}

function drawStartButton() {
  // A step that is done steps back to the secondary look, so that the next
  // thing to do is the one that stands out.
  $('chooseFileBtn').classList.toggle('btn-primary', state.sourcePaths.length === 0);
  $('chooseFileBtn').classList.toggle('btn-secondary', state.sourcePaths.length > 0);
  $('chooseDirBtn').classList.toggle('btn-primary', !state.outputDir);
  $('chooseDirBtn').classList.toggle('btn-secondary', Boolean(state.outputDir));
  const start = $('startBtn');
  start.classList.toggle('btn-danger', state.extracting);
  // Start is the primary action once it can run; until then it is disabled
  // and the line under it says what is missing.
  const reason = state.extracting ? null : startBlocker();
  const ready = !state.extracting && !reason;
  start.classList.toggle('btn-primary', ready);
  start.classList.toggle('btn-outline', !state.extracting && !ready);
  if (!state.extracting) start.disabled = !ready;
  const why = $('startReason');
  why.hidden = !reason;
  why.textContent = reason ? fixedText(reason) : '';
}

// What keeps Start from running, as a text name; null when it can run.
function startBlocker() {
  const files = state.sourcePaths.length > 0;
  if (!files && !state.outputDir) return 'needBoth';
  if (!files) return 'needFiles';
  if (!state.outputDir) return 'needFolder';
  if (state.sourcePaths.some((path) => state.sourceProblems.has(path))) return 'needReadable';
  return null;
}

function setExtracting(value) {
  state.extracting = value;
  const start = $('startBtn');
  start.disabled = false;
  start.textContent = t(value ? 'cancel' : 'startExtraction');
  $('chooseFileBtn').disabled = value;
  $('chooseDirBtn').disabled = value;
  $('clearFilesBtn').disabled = value;
  for (const b of document.querySelectorAll('#sourceList .remove-btn')) b.disabled = value;
  drawStartButton();
  drawStatus();
}

// `decimals`: how the percentage is written (0 or 1).
function setProgress(percent, decimals) {
  state.run.percent = Number(percent) || 0;
  state.run.decimals = decimals;
  drawProgress();
  drawStatus();
}

// A source of unknown size (a pipe) has no percentage: its bar moves
// without a value while the run lasts.
function sizeUnknown() {
  return state.extracting && state.run.phase === 'progress' && !(state.run.total > 0);
}

function drawProgress() {
  const unknown = sizeUnknown();
  $('progressBarTrack').classList.toggle('is-indeterminate', unknown);
  $('progressFill').style.width = unknown ? '' : state.run.percent + '%';
  $('progressPercent').textContent = unknown ? '' : formatPercent(state.run.percent, state.run.decimals);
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
      if (piece.jump !== undefined) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'link-btn incomplete-jump';
        button.textContent = piece.jump;
        button.addEventListener('click', showFirstIncomplete);
        el.append(button);
        continue;
      }
      const isolate = document.createElement('bdi');
      if (piece.ltr !== undefined) isolate.dir = 'ltr';
      else isolate.dir = 'auto';
      if (piece.size) isolate.className = 'size-run';
      isolate.textContent = piece.ltr !== undefined ? piece.ltr : piece.auto;
      el.append(isolate);
    }
  }
}

function summaryPieces() {
  const count = state.files.length;
  const total = state.files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  const pieces = [state.lang === 'en'
    ? count + ' ' + (count === 1 ? 'file' : 'files')
    : localNumber(count) + ' فایل'];
  if (total > 0) pieces.push(' • ', { auto: formatSize(total), size: true });
  return pieces;
}

function runCaptionPieces() {
  switch (state.run.phase) {
    case 'stopping': return [t('stopping')];
    case 'scanning': return [t('scanningForData')];
    case 'file': return [t('extractingFile') + ' ', { auto: state.run.fileName }];
    case 'progress': return state.run.total > 0 ? [
      { auto: formatSize(state.run.read), size: true }, ' ' + fixedText('of') + ' ',
      { auto: formatSize(state.run.total), size: true }, ' • ', { auto: formatSpeed(state.run.mbps), size: true },
    ] : [
      // A pipe: how much was read, how fast, and how many files so far.
      { auto: formatSize(state.run.read), size: true }, ' ' + fixedText('bytesRead') + ' • ',
      { auto: formatSpeed(state.run.mbps), size: true }, ' • ', ...summaryPieces().slice(0, 1),
    ];
    case 'running': return [t('statusRunning')];
    default: return [];
  }
}

function outcomeCaptionPieces() {
  if (!state.lastOutcome) return [];
  if (state.lastOutcome.kind === 'failed') {
    const native = state.lastOutcome.concern
      ? errorPieces(new ConcernError('readFailed', displayName(state.lastOutcome.concern), state.lastOutcome.message))
      : errorPieces(state.lastOutcome.message);
    return [t('genericError') + ': ', ...native];
  }
  if (state.lastOutcome.kind === 'empty' && state.lastDiagnostics) {
    return [...summaryPieces(), ' — ', fixedText(emptyReason(state.lastDiagnostics))];
  }
  const incomplete = incompleteFileCount();
  if (incomplete > 0) {
    const summary = summaryPieces();
    const whole = state.files.length - incomplete;
    return [summary[0] + fixedText('filesColon') + localNumber(whole) + ' ' + fixedText('wholeFiles') + fixedText('listSeparator'),
      { jump: localNumber(incomplete) + ' ' + fixedText('incompleteFiles') }, ...summary.slice(1)];
  }
  return summaryPieces();
}

// Opens the list at its first incomplete file, with the keyboard on it.
function showFirstIncomplete() {
  const first = state.files.findIndex((file) => file.incomplete);
  if (first < 0) return;
  if (state.fileFilter) {
    state.fileFilter = '';
    state.shownFiles = null;
  }
  state.fileListCollapsed = false;
  applyFileListFold();
  const list = $('fileList');
  list.scrollTop = Math.max(0, first * FILE_ROW_PX - FILE_ROW_PX);
  fileListTop = list.scrollTop;
  setActiveFile(first);
  list.focus({ preventScroll: true });
  bringIntoView($('fileListSection'), 'nearest');
}

// The caption: an error while its cause lasts, else the running run's line,
// else the outcome.
function drawCaption() {
  const caption = $('resultsCaption');
  const ended = Boolean(state.lastOutcome) && !state.extracting;
  // Once a run has a result, a later action's error is shown beside it and
  // the result's own line stays.
  const beside = $('actionError');
  const errorPieces = state.captionError ? [t('genericError') + ': ', ...state.captionError.pieces] : null;
  if (ended && errorPieces) setMixedText(beside, errorPieces);
  else beside.textContent = '';
  beside.hidden = !(ended && errorPieces);
  if (errorPieces && !ended) setMixedText(caption, errorPieces);
  else if (state.extracting && state.activeRun && state.activeRun.accepted) setMixedText(caption, runCaptionPieces());
  else if (state.lastOutcome) setMixedText(caption, outcomeCaptionPieces());
  else if (!state.extracting) caption.textContent = '';
  // The hint about numbered copies matters only where files were written.
  $('repeatOutputHint').hidden = !(ended && state.files.length > 0);
}

function drawOutcome() {
  if (!state.lastOutcome) return;
  const kind = state.lastOutcome.kind;
  setResultsLook(kind === 'complete' ? 'is-complete' : 'is-error');
  const card = $('resultsCard');
  card.dataset.outcome = kind;
  $('resultsCheck').innerHTML = ICONS[OUTCOME_MARK[kind]];
  $('resultsTitle').textContent = t(OUTCOME_TITLE[kind]);
  // The percentage only where it says something true: a full bar for a
  // complete run, how far a stopped or failed one came. A run that read
  // everything but ended with warnings or nothing shows no "100%".
  const percent = $('progressPercent');
  if (kind === 'complete') percent.textContent = formatPercent(100, 0);
  else if (kind === 'partial' || kind === 'empty') percent.textContent = '';
  else percent.textContent = formatPercent(state.run.percent, 1);
  drawCaption();
  drawStatus();
}

function fileCountText(n) {
  return state.lang === 'en'
    ? n + ' extracted file' + (n === 1 ? '' : 's')
    : localNumber(n) + ' فایل استخراج شده';
}

function drawFileCount() {
  $('fileCount').textContent = fileCountText(state.files.length);
}

// ---- the results list ----
// Rows have one fixed height, so only the rows in sight (and a few around
// them) exist in the page: a run of 100,000 files keeps a few dozen elements.
const FILE_ROW_PX = 42;
// The list's greatest height (its max-height).
const FILE_LIST_VIEW_PX = 220;
const FILE_ROWS_AROUND = 8;
// Fewer files than this need no filter box.
const FILE_FILTER_FROM = 10;

function fileMatches(file, needle) {
  return file.name.toLowerCase().includes(needle);
}

function filterNeedle() {
  return state.fileFilter.trim().toLowerCase();
}

// The positions the filter lets through, from scratch.
function matchingFiles() {
  const needle = filterNeedle();
  if (!needle) return null;
  const shown = [];
  state.files.forEach((file, i) => {
    if (fileMatches(file, needle)) shown.push(i);
  });
  return shown;
}

// Records one completed file: a repeated name replaces its row.
function putFile(file) {
  const index = state.fileIndex.get(file.name);
  if (index !== undefined) {
    state.files[index] = file;
    return;
  }
  state.fileIndex.set(file.name, state.files.length);
  state.files.push(file);
  if (state.shownFiles && fileMatches(file, filterNeedle())) state.shownFiles.push(state.files.length - 1);
}

function replaceFiles(list) {
  state.files = list;
  state.activeFile = -1;
  state.fileIndex = new Map();
  list.forEach((file, i) => {
    if (!state.fileIndex.has(file.name)) state.fileIndex.set(file.name, i);
  });
  state.shownFiles = matchingFiles();
}

function incompleteFileCount() {
  let count = 0;
  for (const file of state.files) if (file.incomplete) count++;
  return count;
}

function fileFromPayload(f) {
  return {
    name: String((f && f.name) ?? ''),
    size: f ? payloadNumber(f, 'size') : 0,
    incomplete: Boolean(f && f.truncated),
  };
}

// Takes the run's own list of files (the terminal event's). The rows that
// came one by one are nearly always that list already, name for name in its
// order; then only sizes and marks are brought up to date in place, which
// spares a run of many files a rebuild of its whole list (and of the index
// and the filter's positions) in one task. Anything else rebuilds the list.
function takeFinalFiles(list) {
  const files = state.files;
  if (list.length === files.length) {
    // One pass; a row updated before a difference turns up is dropped with
    // the rest.
    let i = 0;
    for (; i < list.length; i++) {
      const f = list[i] || {};
      const file = files[i];
      if (file.name !== String(f.name ?? '')) break;
      file.size = payloadNumber(f, 'size');
      file.incomplete = Boolean(f.truncated);
    }
    if (i === list.length) return;
  }
  replaceFiles(list.map(fileFromPayload));
}

function setFileFilter(text) {
  state.fileFilter = text;
  state.activeFile = -1;
  state.shownFiles = matchingFiles();
  scrollFileListToTop();
  drawFileList();
}

function shownFileCount() {
  return state.shownFiles ? state.shownFiles.length : state.files.length;
}

function shownFile(position) {
  return state.files[state.shownFiles ? state.shownFiles[position] : position];
}

function fileRowHtml(file, position) {
  const tag = file.incomplete ? '<span class="file-tag">' + escapeHtml(t('partial')) + '</span>' : '';
  // An incomplete file never gets the complete mark.
  const mark = file.incomplete
    ? '<span class="file-mark is-incomplete" role="img" aria-label="' + escapeHtml(fixedText('incompleteMark')) + '">' + ICONS.warning + '</span>'
    : '<span class="file-mark" role="img" aria-label="' + escapeHtml(fixedText('completeMark')) + '">' + ICONS.check + '</span>';
  return '<li class="file-entry' + (file.incomplete ? ' is-incomplete' : '') +
    '" role="option" id="file-row-' + position + '" data-position="' + position +
    '" data-name="' + escapeHtml(file.name) + '" aria-posinset="' + (position + 1) + '" title="' + escapeHtml(file.name) + '">' +
    mark +
    '<span class="file-name">' + middleCutNameHtml(file.name) + '</span>' +
    tag +
    '<bdi class="file-size size-run" dir="auto">' + escapeHtml(formatSize(file.size)) + '</bdi>' +
    '</li>';
}

// The rows in sight as last drawn. A run's new files mostly arrive below the
// view: then a delivery leaves the rows as they are and only the list's size
// changes, instead of every row being parsed and laid out anew each time.
let drawnRowsHtml = null;
// The list's scroll position as its scroll handler last saw it (or as the
// page set it). Reading it from the list while a run changes the page would
// make the engine lay the whole page out at once, on every delivery.
let fileListTop = 0;

function onFileListScroll() {
  fileListTop = $('fileList').scrollTop;
  drawFileList();
}

function scrollFileListToTop() {
  $('fileList').scrollTop = 0;
  fileListTop = 0;
}

// Draws the rows in sight, each at its own place; the list's spacer is as
// tall as every row together, so its scroll height is that of the whole list.
function drawFileList() {
  const list = $('fileList');
  const count = shownFileCount();
  const first = Math.max(0, Math.min(Math.floor(fileListTop / FILE_ROW_PX), count) - FILE_ROWS_AROUND);
  const end = Math.min(count, Math.ceil((fileListTop + FILE_LIST_VIEW_PX) / FILE_ROW_PX) + FILE_ROWS_AROUND);
  let html = '';
  for (let position = first; position < end; position++) html += fileRowHtml(shownFile(position), position);
  if (html !== drawnRowsHtml || list.childElementCount !== end - first) {
    list.innerHTML = html;
    drawnRowsHtml = html;
    let position = first;
    for (const row of list.children) row.style.top = (position++) * FILE_ROW_PX + 'px';
  }
  if (state.activeFile >= 0 && state.activeFile < count) list.setAttribute('aria-activedescendant', 'file-row-' + state.activeFile);
  else list.removeAttribute('aria-activedescendant');
  // The keyboard's row is marked in place: rebuilding the rows between a
  // press and its release would lose the click.
  const setSize = String(count);
  for (const row of list.children) {
    if (row.getAttribute('aria-setsize') !== setSize) row.setAttribute('aria-setsize', setSize);
    const active = Number(row.dataset.position) === state.activeFile;
    if (row.classList.contains('is-active') !== active) row.classList.toggle('is-active', active);
    if (row.getAttribute('aria-selected') !== String(active)) row.setAttribute('aria-selected', String(active));
  }
  fitUnfoldedRow(list, count);

  const filter = $('fileFilter');
  const filterBox = $('fileFilterBox');
  filterBox.hidden = state.files.length < FILE_FILTER_FROM && !filterNeedle();
  if (filter.value !== state.fileFilter) filter.value = state.fileFilter;
  filter.placeholder = t('fileFilterLabel');
  filter.setAttribute('aria-label', t('fileFilterLabel'));
  list.setAttribute('aria-label', fileCountText(state.files.length));
  const none = $('fileFilterNone');
  none.hidden = count > 0 || !filterNeedle();
  none.textContent = t('fileFilterNone');
  // "Show in folder" acts on the row last clicked or reached by the keyboard.
  const active = state.activeFile >= 0 && state.activeFile < count ? shownFile(state.activeFile) : null;
  const reveal = $('showInFolderBtn');
  reveal.hidden = !active || state.extracting;
  if (active && reveal.title !== active.name) reveal.title = active.name;
}


// The keyboard's row shows its whole name over the rows below it: at the
// list's end there must be room for it, and all of it must be in sight.
// (Only a focused list unfolds a row, so a run's deliveries measure nothing.)
function fitUnfoldedRow(list, count) {
  const row = list.matches(':focus-visible') ? list.querySelector('.file-entry.is-active') : null;
  const extra = row ? Math.max(0, row.offsetHeight - FILE_ROW_PX) : 0;
  list.style.setProperty('--rows-height', count * FILE_ROW_PX + extra + 'px');
  if (!row) return;
  const top = Number(row.dataset.position) * FILE_ROW_PX;
  const bottom = top + row.offsetHeight;
  if (bottom > list.scrollTop + list.clientHeight) {
    list.scrollTop = Math.min(top, bottom - list.clientHeight);
    fileListTop = list.scrollTop;
  }
}

// The row the keyboard is on: kept in sight and announced.
function setActiveFile(position) {
  const count = shownFileCount();
  if (count === 0) {
    state.activeFile = -1;
    drawnRowsHtml = null;
    drawFileList();
    return;
  }
  state.activeFile = Math.max(0, Math.min(count - 1, position));
  const list = $('fileList');
  const top = state.activeFile * FILE_ROW_PX;
  if (top < fileListTop) list.scrollTop = top;
  else if (top + FILE_ROW_PX > fileListTop + list.clientHeight) list.scrollTop = top + FILE_ROW_PX - list.clientHeight;
  fileListTop = list.scrollTop;
  drawFileList();
}

// Opens one extracted file with the system's default application.
async function openListedFile(position) {
  const file = shownFile(position);
  if (!file || !state.lastResult || !state.lastResult.outputDir || state.extracting) return;
  await openPathFor(String(state.lastResult.outputDir).replace(/\/+$/, '') + '/' + file.name);
}

// Shows the folder with the keyboard's (or the last clicked) file selected,
// where the desktop can select it; elsewhere the folder opens.
async function showActiveFileInFolder() {
  const file = shownFile(state.activeFile);
  if (!file || !state.lastResult || !state.lastResult.outputDir || state.extracting) return;
  const path = String(state.lastResult.outputDir).replace(/\/+$/, '') + '/' + file.name;
  try {
    await invoke('show_in_folder', { path });
  } catch (err) {
    throw new ConcernError('openFailed', path, errorText(err));
  }
  clearCaptionError();
}

function onFileListKey(event) {
  const count = shownFileCount();
  if (count === 0) return;
  const page = Math.max(1, Math.floor($('fileList').clientHeight / FILE_ROW_PX) - 1);
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
  if (Object.prototype.hasOwnProperty.call(moves, event.key)) {
    setActiveFile(state.activeFile < 0 ? 0 : state.activeFile + moves[event.key]);
  } else if (event.key === 'Home') {
    setActiveFile(0);
  } else if (event.key === 'End') {
    setActiveFile(count - 1);
  } else if (event.key === 'Enter' && state.activeFile >= 0) {
    guarded(() => openListedFile(state.activeFile))(event);
  } else {
    return;
  }
  event.preventDefault();
}

function onFileListClick(event) {
  const row = event.target instanceof Element ? event.target.closest('.file-entry') : null;
  if (!row || row.dataset.position === undefined) return;
  const position = Number(row.dataset.position);
  setActiveFile(position);
  guarded(() => openListedFile(position))(event);
}

function applyFileListFold() {
  const collapsed = state.fileListCollapsed;
  $('fileListWrap').classList.toggle('open', !collapsed);
  $('fileListWrap').inert = collapsed;
  $('fileListToggleBtn').setAttribute('aria-expanded', String(!collapsed));
  $('fileListSection').classList.toggle('is-open', !collapsed);
  $('fileListToggleText').textContent = t(collapsed ? 'showFiles' : 'hideFiles');
}

function applyDiagnosticsFold() {
  const collapsed = state.diagCollapsed;
  $('diagnosticsWrap').classList.toggle('open', !collapsed);
  $('diagnosticsWrap').inert = collapsed;
  $('diagnosticsToggleBtn').setAttribute('aria-expanded', String(!collapsed));
  $('diagnosticsSection').classList.toggle('is-open', !collapsed);
  $('diagnosticsToggleText').textContent = t(collapsed ? 'diagnosticsShow' : 'diagnosticsHide');
}

function drawDiagnostics() {
  const grid = $('diagnosticsGrid');
  if (!state.lastDiagnostics) {
    grid.innerHTML = '';
  } else {
    const d = state.lastDiagnostics;
    const c = d.counters;
    const outcome = decideOutcome(d);
    const n = (value) => localNumber(String(value));
    const cells = [
      ['diagFiles', n(d.fileCount), ''],
      ['diagFilesTruncated', n(d.incompleteCount), d.incompleteCount > 0 ? 'warn' : 'ok'],
      ['diagEndState', endStateLabel(d), outcome === 'complete' ? 'ok' : outcome === 'cancelled' ? '' : 'warn'],
      ['diagDuration', formatDuration(c.elapsed_ms), ''],
      ['diagTotalRead', formatSize(c.total_bytes_read), ''],
    ];
    // The listed counters follow, each while it is above zero; a counter's
    // labels are keyed by its own key.
    for (const { key, tone } of windowCounters) {
      if (c[key] > 0) cells.push([key, n(c[key]), tone === 'warn' ? 'warn' : '']);
    }
    grid.innerHTML = cells.map(([key, value, tone]) =>
      '<div class="diag-cell' + (tone ? ' ' + tone : '') + '" data-key="' + key + '">' +
      '<div class="diag-label">' + escapeHtml(t(key)) + '</div>' +
      '<div class="diag-value">' + escapeHtml(value) + '</div>' +
      '</div>').join('');
  }
  applyDiagnosticsFold();
  drawReportPlace();
  $('openReportBtn').disabled = !state.lastReportPath;
  $('openLogDirBtn').disabled = !state.lastLogDir;
}

// Seconds left at the current speed, while it is known.
function secondsLeft() {
  if (state.run.phase !== 'progress' || !(state.run.mbps > 0) || !(state.run.total > state.run.read)) return null;
  return Math.round((state.run.total - state.run.read) / (state.run.mbps * 1e6));
}

// The status strip under the app bar and the window title: phase, percent,
// current file, speed and time left stay in sight while the user scrolls.
function drawStatus() {
  const strip = $('statusStrip');
  const running = state.extracting && state.activeRun && state.activeRun.accepted;
  const appName = fixedText('appName');
  const comma = state.lang === 'fa' ? '، ' : ', ';
  if (running) {
    strip.hidden = false;
    $('stripPhase').textContent = state.run.phase === 'scanning' ? t('scanningForData')
      : state.run.phase === 'stopping' ? t('stopping') : t('statusRunning');
    const unknown = sizeUnknown();
    $('stripPercent').textContent = unknown ? '' : formatPercent(state.run.percent, 0);
    $('statusStrip').classList.toggle('is-indeterminate', unknown);
    const file = $('stripFile');
    file.textContent = state.run.fileName;
    file.title = state.run.fileName;
    file.hidden = !state.run.fileName;
    const speed = $('stripSpeed');
    speed.textContent = state.run.mbps > 0 ? formatSpeed(state.run.mbps) : '';
    speed.hidden = !(state.run.mbps > 0);
    const left = secondsLeft();
    const eta = $('stripEta');
    eta.hidden = left === null;
    eta.textContent = left === null ? '' : durationParts(left) + ' ' + fixedText('left');
    $('stripFill').style.width = unknown ? '' : state.run.percent + '%';
    document.title = unknown ? appName + comma + formatSize(state.run.read) : appName + comma + formatPercent(state.run.percent, 0);
  } else {
    strip.hidden = true;
    document.title = state.lastOutcome ? appName + comma + fixedText(OUTCOME_WINDOW_WORD[state.lastOutcome.kind]) : appName;
  }
}

// Brings an element into the content area's view (the status strip is
// outside it, so nothing hides under it).
function bringIntoView(el, block) {
  const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  el.scrollIntoView({ block, inline: 'nearest', behavior: reduce ? 'auto' : 'smooth' });
}

// A report that could only go to the log folder says so, with its place,
// outside the fold so that it is seen.
function drawReportPlace() {
  const notice = $('reportPlaceNotice');
  if (!notice) return;
  const folder = state.lastResult && state.lastResult.outputDir ? String(state.lastResult.outputDir).replace(/\/+$/, '') + '/' : null;
  const elsewhere = Boolean(state.lastReportPath && folder && !state.lastReportPath.startsWith(folder));
  notice.hidden = !elsewhere;
  notice.textContent = elsewhere ? t('reportNotInOutput') + state.lastReportPath : '';
}

function resetResultsCard() {
  $('resultsCard').hidden = true;
  $('wifiShareAction').hidden = true;
  $('openFolderBtn').hidden = true;
  state.fileFilter = '';
  replaceFiles([]);
  scrollFileListToTop();
  drawFileList();
  $('fileListSection').hidden = true;
  state.fileListCollapsed = true;
  applyFileListFold();
  setResultsLook('is-running');
  delete $('resultsCard').dataset.outcome;
  setProgress(0, 0);
  $('resultsCaption').textContent = '';
  $('resultsTitle').textContent = t('progressTitle');
  setExtracting(false);
  state.lastDiagnostics = null;
  $('diagnosticsSection').hidden = true;
  state.diagCollapsed = true;
  drawDiagnostics();
}

function prepareResultsForRun() {
  state.lastResult = null;
  state.lastOutcome = null;
  state.captionError = null;
  state.fileFilter = '';
  replaceFiles([]);
  scrollFileListToTop();
  drawFileList();
  $('fileListSection').hidden = true;
  state.fileListCollapsed = true;
  applyFileListFold();
  $('wifiShareAction').hidden = true;
  $('openFolderBtn').hidden = true;
  $('resultsCard').hidden = false;
  delete $('resultsCard').dataset.outcome;
  Object.assign(state.run, { phase: state.cancelRequested ? 'stopping' : 'running', fileName: '', read: 0, total: 0, mbps: 0 });
  setProgress(0, 0);
  $('resultsTitle').textContent = t('progressTitle');
  setResultsLook('is-running');
  state.lastDiagnostics = null;
  state.lastReportPath = null;
  state.lastLogDir = null;
  $('diagnosticsSection').hidden = true;
  drawCaption();
  drawStatus();
  // Starting a run brings its progress into view.
  bringIntoView($('resultsCard'), 'nearest');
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
      state.outputDir = valid;
      drawSelectionLabels();
      await checkOutputFolder();
    } else if (valid === null) {
      storageRemove(STORAGE_LAST_OUTPUT_DIR);
    }
  } catch (_) { /* a missing folder must not become a start-up error */ }
}

// Puts the recordings in the order a run reads them and notes the ones that
// cannot be read, as the native side answers for the current list. Without
// an answer the list keeps the order it was picked in.
async function checkSources() {
  const asked = state.sourcePaths.slice();
  if (asked.length === 0) {
    state.sourceProblems = new Map();
    return;
  }
  let answer;
  try {
    answer = await invoke('check_sources', { paths: asked });
  } catch (err) {
    console.warn('Zarvin: recordings not checked: ' + errorText(err));
    return;
  }
  // A list changed meanwhile is checked again by its own change.
  if (state.extracting || state.sourcePaths.length !== asked.length ||
      state.sourcePaths.some((path, i) => path !== asked[i]) || !Array.isArray(answer)) return;
  const ordered = answer.filter((item) => item && typeof item.path === 'string' && asked.includes(item.path));
  if (ordered.length !== asked.length) return;
  state.sourcePaths = ordered.map((item) => item.path);
  state.sourceProblems = new Map(ordered.filter((item) => typeof item.problem === 'string' && item.problem)
    .map((item) => [item.path, item.problem]));
  drawSelectionLabels();
}

// A failure that named a recording no longer chosen is over: its card goes.
function dropStaleFailure() {
  const outcome = state.lastOutcome;
  if (state.extracting || !outcome || outcome.kind !== 'failed') return;
  if (outcome.concern && state.sourcePaths.includes(outcome.concern)) return;
  state.lastOutcome = null;
  state.lastResult = null;
  resetResultsCard();
}

async function onSourcesChanged() {
  clearCaptionError();
  dropStaleFailure();
  drawSelectionLabels();
  await checkSources();
}

async function addSourceFiles() {
  requireBridge();
  await focusWindow();
  const picked = await invoke('pick_source_files', { defaultPath: storageGet(STORAGE_LAST_SOURCE_DIR) || null });
  if (!Array.isArray(picked) || picked.length === 0) return;
  for (const path of picked) {
    if (typeof path === 'string' && !state.sourcePaths.includes(path)) state.sourcePaths.push(path);
  }
  const parent = parentFolder(picked[0]);
  if (parent) storageSet(STORAGE_LAST_SOURCE_DIR, parent);
  await onSourcesChanged();
}

// Recordings named on the program's command line (a file manager's "Open
// with") join the list as if picked. Asked once, when the bridge is bound.
async function addLaunchFiles() {
  const api = bridgeObject();
  if (!api || typeof api.launchFiles !== 'function') return;
  try {
    const paths = await api.launchFiles();
    if (!Array.isArray(paths) || paths.length === 0 || state.extracting) return;
    for (const path of paths) {
      if (typeof path === 'string' && path && !state.sourcePaths.includes(path)) state.sourcePaths.push(path);
    }
    const parent = parentFolder(paths[0]);
    if (parent) storageSet(STORAGE_LAST_SOURCE_DIR, parent);
    await onSourcesChanged();
  } catch (_) { /* the picker still works */ }
}

function clearSourceFiles() {
  if (state.extracting) return;
  state.sourcePaths = [];
  state.sourceProblems = new Map();
  onSourcesChanged();
}

function removeSourceFile(index) {
  if (state.extracting || index < 0 || index >= state.sourcePaths.length) return;
  const [removed] = state.sourcePaths.splice(index, 1);
  state.sourceProblems.delete(removed);
  clearCaptionError();
  dropStaleFailure();
  drawSelectionLabels();
  // Keep the keyboard where it was: on the next remove button, else Add files.
  const buttons = document.querySelectorAll('#sourceList .remove-btn');
  const next = buttons[Math.min(index, buttons.length - 1)];
  if (next) next.focus();
  else if (!$('clearFilesBtn').hidden) $('clearFilesBtn').focus();
  else $('chooseFileBtn').focus();
}

// Looks for an earlier run's report in the chosen folder: its files would
// stay and the next run would write numbered copies beside them, so the
// user is told before Start and offered another folder.
// A killed run leaves no report, but the cut files it left are named too:
// they look whole and are not.
async function checkOutputFolder() {
  const dir = state.outputDir;
  let report = null;
  let leftovers = [];
  try {
    report = await invoke('read_last_diagnostic_report', { outputDir: dir });
  } catch (_) { /* an unreadable report tells nothing */ }
  try {
    const rows = await invoke('read_incomplete_leftovers', { outputDir: dir });
    if (Array.isArray(rows)) leftovers = rows;
  } catch (_) { /* nothing known is nothing to say */ }
  if (state.outputDir !== dir || state.extracting) return;
  state.folderLeftovers = leftovers;
  setFolderNotice((typeof report === 'string' && report.length > 0) || leftovers.length > 0);
}

function setFolderNotice(open) {
  state.folderNotice = open;
  $('folderNotice').hidden = !open;
  drawLeftovers();
}

// "An interrupted extraction left …: a.bin (1.2 MB), b.bin (…) and 3 more".
const LEFTOVERS_LISTED = 5;
function leftoversPieces(files) {
  const count = files.length;
  const lead = count === 1 ? fixedText('leftoversOne') : fixedText('leftoversMany').replace('{n}', localNumber(count));
  const pieces = [lead];
  files.slice(0, LEFTOVERS_LISTED).forEach((f, i) => {
    if (i > 0) pieces.push(state.lang === 'fa' ? '، ' : ', ');
    pieces.push({ auto: String(f.name ?? '') }, ' (' + formatSize(f.size) + ')');
  });
  if (count > LEFTOVERS_LISTED) pieces.push(fixedText('leftoversMore').replace('{n}', localNumber(count - LEFTOVERS_LISTED)));
  return pieces;
}

function drawLeftovers() {
  for (const [id, files, shown] of [
    ['folderLeftovers', state.folderLeftovers, state.folderNotice],
    ['runLeftovers', state.runLeftovers, true],
  ]) {
    const el = $(id);
    const show = shown && files.length > 0;
    if (show) setMixedText(el, leftoversPieces(files));
    else el.textContent = '';
    el.hidden = !show;
  }
}

async function chooseOutputDir() {
  requireBridge();
  await focusWindow();
  const defaultPath = state.outputDir || storageGet(STORAGE_LAST_OUTPUT_DIR) || null;
  const picked = await invoke('pick_output_directory', { defaultPath });
  if (typeof picked !== 'string' || !picked) return;
  state.outputDir = picked;
  storageSet(STORAGE_LAST_OUTPUT_DIR, picked);
  setFolderNotice(false);
  drawSelectionLabels();
  clearCaptionError();
  await checkOutputFolder();
}

async function onStartButton() {
  if (state.extracting) return cancelRun();
  return startRun();
}

async function startRun() {
  if (state.sourcePaths.length === 0) {
    showError(t('noFileSelected'));
    return;
  }
  if (!state.outputDir) {
    showError(t('noDirectorySelected'));
    return;
  }
  requireBridge();
  if (state.wifiBusy) {
    showError(t('stopShareFirst'));
    return;
  }
  if (state.currentWifiUrl) {
    // Sharing is on: offer to stop it instead of refusing with a message box.
    setShareConflict(true);
    return;
  }
  setShareConflict(false);
  state.runLeftovers = [];
  setFolderNotice(false);
  state.captionError = null;

  const previousRun = state.activeRun;
  const run = { id: newRunId(), outputDir: state.outputDir, sourcePaths: state.sourcePaths.slice(), accepted: false };
  state.activeRun = run;
  state.startInvoked = false;
  state.cancelRequested = false;
  setExtracting(true);
  endSubscriptions();

  // The native side may send events (even the terminal one) before it has
  // answered start_extraction; hold them until the answer and then replay
  // them in arrival order.
  const held = [];
  const deliver = (name, event) => {
    const payload = event ? event.payload : undefined;
    if (state.activeRun !== run || !payload || typeof payload !== 'object' || payload.runId !== run.id) return;
    if (!run.accepted) {
      held.push([name, payload]);
      return;
    }
    if (name === 'extraction-event') {
      onExtractionEvent(payload);
    } else {
      state.lastReportPath = payloadText(payload, 'reportPath', 'report_path');
      state.lastLogDir = payloadText(payload, 'logDir', 'log_dir');
      drawDiagnostics();
    }
  };

  const undo = () => {
    endSubscriptions();
    state.activeRun = previousRun;
    state.cancelRequested = false;
    setExtracting(false);
  };

  try {
    extractionUnlisten = await listen('extraction-event', (event) => deliver('extraction-event', event));
    reportUnlisten = await listen('diagnostic-report-ready', (event) => deliver('diagnostic-report-ready', event));
    if (state.cancelRequested) {
      // Cancelled while subscribing: nothing reached the native side yet.
      undo();
      return;
    }
    state.startInvoked = true;
    await invoke('start_extraction', { sourcePaths: run.sourcePaths, outputDir: run.outputDir, runId: run.id });
  } catch (err) {
    if (state.activeRun === run) {
      undo();
      showError(err, state.lastResult !== null || state.lastOutcome !== null);
    }
    return;
  }

  if (state.activeRun !== run) return;
  run.accepted = true;
  prepareResultsForRun();
  for (const [name, payload] of held.splice(0)) deliver(name, { event: name, payload });

  if (state.cancelRequested && state.extracting && state.activeRun === run) {
    // A cancel sent before the run was registered natively was ignored there.
    state.cancelRequested = false;
    try {
      await invoke('cancel_extraction', { runId: run.id });
    } catch (err) {
      if (state.activeRun === run && state.extracting) {
        const start = $('startBtn');
        start.disabled = false;
        start.textContent = t('cancel');
        showError(err);
      }
    }
  }
}

async function cancelRun() {
  const run = state.activeRun;
  const start = $('startBtn');
  start.disabled = true;
  start.textContent = t('stopping');
  if (!state.startInvoked) {
    state.cancelRequested = true;
    return;
  }
  state.cancelRequested = true;
  try {
    await invoke('cancel_extraction', { runId: run.id });
    if (state.extracting && run.accepted && state.activeRun === run) {
      // The cancel went through: an earlier failed cancel's error is over.
      state.captionError = null;
      state.run.phase = 'stopping';
      drawCaption();
      drawStatus();
    }
  } catch (err) {
    if (state.activeRun !== run || !state.extracting) return;
    start.disabled = false;
    start.textContent = t('cancel');
    showError(err);
  }
}

// The recording a run failure with a bare system error concerns: one that
// could not be opened is the first not yet opened, a read error hits the
// last one opened.
function failedRecording(run, message) {
  const m = /\(os error (\d+)\)$/.exec(message);
  if (!m || !run) return null;
  // The list is in the order the run reads it (the native side put it so).
  const ordered = run.sourcePaths;
  const opened = run.openedPaths || [];
  if (OPEN_ERRNOS.has(Number(m[1]))) {
    return ordered.find((p) => !opened.includes(p)) || opened[opened.length - 1] || ordered[0] || null;
  }
  return opened[opened.length - 1] || ordered[0] || null;
}

// The events of a running run only change the state; its view is drawn once
// per delivery, after all the events the delivery carried.
let runDrawPending = false;
function drawRunSoon() {
  if (runDrawPending) return;
  runDrawPending = true;
  queueMicrotask(drawRunNow);
}

function drawRunNow() {
  if (!runDrawPending) return;
  runDrawPending = false;
  drawProgress();
  drawCaption();
  drawStatus();
  drawFileCount();
  drawFileList();
  if (state.files.length > 0 && $('fileListSection').hidden) {
    $('fileListSection').hidden = false;
    // The first file grows the card and the status strip: the bar stays in sight.
    bringIntoView($('resultsCard'), 'nearest');
  }
  applyFileListFold();
}

function onExtractionEvent(payload) {
  switch (payload.type) {
    case 'started':
      if (state.run.phase !== 'stopping') state.run.phase = 'running';
      Object.assign(state.run, { percent: 0, decimals: 1 });
      drawRunSoon();
      break;
    case 'sourceOpened':
      if (state.activeRun) (state.activeRun.openedPaths = state.activeRun.openedPaths || []).push(String(payload.path ?? ''));
      break;
    case 'incompleteLeftovers':
      state.runLeftovers = Array.isArray(payload.files) ? payload.files : [];
      drawLeftovers();
      break;
    case 'fileStarted':
      state.run.fileName = String(payload.name ?? '');
      if (state.run.phase !== 'stopping') state.run.phase = 'file';
      drawRunSoon();
      break;
    case 'fileCompleted':
      putFile({
        name: String(payload.name ?? ''),
        size: payloadNumber(payload, 'size'),
        incomplete: Boolean(payload.truncated),
      });
      // A new file folds the list.
      state.fileListCollapsed = true;
      drawRunSoon();
      break;
    case 'scanning': {
      const scanned = payloadNumber(payload, 'bytes_scanned', 'bytesScanned');
      const total = payloadNumber(payload, 'total_bytes', 'totalBytes');
      const percent = total > 0 ? clampPercent((scanned / total) * 100) : 0;
      if (state.run.phase !== 'stopping') state.run.phase = 'scanning';
      Object.assign(state.run, { percent: Number(percent.toFixed(1)), decimals: 1 });
      drawRunSoon();
      break;
    }
    case 'progress': {
      const percent = clampPercent(payload.percent);
      state.run.read = payloadNumber(payload, 'bytes_read', 'bytesRead');
      state.run.total = payloadNumber(payload, 'total_bytes', 'totalBytes');
      state.run.mbps = payloadNumber(payload, 'mbps');
      if (state.run.phase !== 'stopping') state.run.phase = 'progress';
      Object.assign(state.run, { percent: Number(percent.toFixed(1)), decimals: 1 });
      drawRunSoon();
      break;
    }
    case 'finished':
      onTerminalEvent(payload);
      break;
    case 'failed':
      // A failed run keeps the rows it listed.
      onTerminalEvent(Object.assign({}, payload, { files: undefined, end_state: 'failed' }));
      break;
    default:
      break;
  }
}

// Tells the desktop when a run ends while the user looks elsewhere.
function notifyRunEnded() {
  try {
    if (document.hasFocus() || typeof Notification !== 'function' || Notification.permission !== 'granted') return;
    const note = new Notification(document.title, { body: $('resultsTitle').textContent + ' — ' + $('resultsCaption').textContent });
    note.onclick = () => window.focus();
  } catch (_) { /* a notification is a courtesy */ }
}

function onTerminalEvent(payload) {
  // What the delivery brought before the end is drawn first.
  drawRunNow();
  setExtracting(false);
  const result = state.activeRun ? Object.assign({}, state.activeRun, { sourcePaths: state.activeRun.sourcePaths.slice() }) : null;
  state.lastResult = result;

  if (payload.report && typeof payload.report === 'object') {
    state.lastReportPath = payloadText(payload.report, 'reportPath');
    state.lastLogDir = payloadText(payload.report, 'logDir');
  }
  if (Array.isArray(payload.files)) takeFinalFiles(payload.files);

  state.lastDiagnostics = {
    endState: payloadText(payload, 'end_state', 'endState') || '',
    counters: payloadCounters(payload),
    fileCount: state.files.length,
    incompleteCount: incompleteFileCount(),
  };

  // Every row again: a replaced copy may have changed its mark.
  drawFileList();

  const kind = decideOutcome(state.lastDiagnostics);
  const message = payload.message === undefined || payload.message === null ? '' : String(payload.message);
  state.lastOutcome = { kind, message };
  if (kind === 'failed') {
    const recording = failedRecording(result, message);
    if (recording) state.lastOutcome.concern = recording;
  }
  state.captionError = null;
  // The bar is full when all was read; a stopped or failed run keeps its value.
  if (kind !== 'cancelled' && kind !== 'failed') setProgress(100, 0);
  drawOutcome();

  drawFileCount();
  // A list that ended empty (its files were dropped) is not shown as "0 files".
  $('fileListSection').hidden = state.files.length === 0;
  if (state.files.length > 0) {
    state.fileListCollapsed = true;
    applyFileListFold();
  }

  drawDiagnostics();
  $('diagnosticsSection').hidden = false;

  if (!state.lastLogDir) {
    // The session log exists even when no report could be written.
    invoke('get_diagnostic_log_dir').then((dir) => {
      if (typeof dir === 'string' && dir && !state.lastLogDir && state.lastResult === result) {
        state.lastLogDir = dir;
        drawDiagnostics();
      }
    }).catch(() => {});
  }

  if (result && result.outputDir) {
    $('wifiShareAction').hidden = false;
    $('openFolderBtn').hidden = false;
    $('shareWifiBtn').hidden = state.files.length === 0;
  }

  endSubscriptions();
  // The end brings the outcome into view, in a task of its own: the scroll
  // lays out all that the end changed, and after a run of many files this
  // task has enough to do already.
  setTimeout(() => bringIntoView($('resultsCard'), 'start'), 0);
  notifyRunEnded();
}

// Opens a path with the system's handler; a failure names what could not be
// opened and why.
async function openPathFor(path) {
  try {
    await invoke('open_path', { path });
  } catch (err) {
    throw new ConcernError('openFailed', path, errorText(err));
  }
  clearCaptionError();
}

async function openOutputFolder() {
  if (!state.lastResult || !state.lastResult.outputDir) return;
  await openPathFor(state.lastResult.outputDir);
}

async function openReport() {
  if (!state.lastReportPath) return;
  await openPathFor(state.lastReportPath);
}

async function openLogDir() {
  if (!state.lastLogDir) {
    const dir = await invoke('get_diagnostic_log_dir');
    if (typeof dir !== 'string' || !dir) return;
    state.lastLogDir = dir;
    drawDiagnostics();
  }
  await openPathFor(state.lastLogDir);
}

function setInstructionsOpen(open) {
  state.infoMenuOpen = open;
  $('instructionsDropdown').hidden = !open;
  $('satelliteToggleBtn').setAttribute('aria-expanded', String(open));
  $('satelliteToggleBtn').classList.toggle('is-open', open);
}

// ------------------------------------------------ Wi-Fi screen and settings --


let copiedTimer = null;

function showScreen(name) {
  $('extractorScreen').classList.toggle('active', name === 'extractor');
  $('wifiScreen').classList.toggle('active', name === 'wifi');
  $('content').scrollTop = 0;
  const focusTarget = name === 'wifi' ? $('backToExtractorBtn') : null;
  if (focusTarget) focusTarget.focus({ preventScroll: true });
}

function showWifiBlock(name) {
  $('wifiStarting').style.display = name === 'starting' ? 'flex' : 'none';
  $('wifiRunning').style.display = name === 'running' ? 'flex' : 'none';
  $('wifiError').style.display = name === 'error' ? 'flex' : 'none';
}

function setWifiButtonsEnabled(enabled) {
  for (const id of ['openBrowserBtn', 'stopWifiBtn', 'retryWifiBtn', 'shareStopBtn', 'wifiAddressSelect']) {
    $(id).disabled = !enabled;
  }
}

function setSettingsOpen(open) {
  state.settingsMenuOpen = open;
  $('settingsMenu').hidden = !open;
  $('settingsBtn').setAttribute('aria-expanded', String(open));
}

// The running share as the main screen shows it: address and Stop.
function drawShareBanner() {
  const banner = $('shareBanner');
  banner.hidden = !state.currentWifiUrl;
  $('shareBannerUrl').textContent = state.currentWifiUrl || '';
  if (!state.currentWifiUrl && state.shareConflict) setShareConflict(false);
}

function setShareConflict(open) {
  state.shareConflict = open;
  $('shareConflict').hidden = !open;
  if (open) $('conflictStopBtn').focus();
}

async function stopShareAndStart() {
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

function drawWifiError() {
  if (!state.wifiErrorText) return;
  setMixedText($('wifiErrorMsg'), state.wifiErrorText === 'stopping' ? [t('wifiStopping')] : errorPieces(state.wifiErrorText));
}

function openWifiScreen() {
  setInstructionsOpen(false);
  setSettingsOpen(false);
  showScreen('wifi');
  // A running share keeps its address: pressing Share again only shows it.
  if (state.currentWifiUrl && !state.wifiBusy) {
    showWifiBlock('running');
    return undefined;
  }
  return startSharing();
}

// The address a share listens on: the native side's best candidate unless the
// user picked another one that is still there.
const SHARE_ADDRESS_KEY = 'zarvin-share-address';
let activityTimer = null;

async function loadShareAddresses() {
  try {
    const list = await invoke('get_share_addresses', {});
    state.shareAddresses = Array.isArray(list) ? list.filter((c) => c && typeof c.address === 'string') : [];
  } catch (err) {
    console.warn('Zarvin: share addresses unavailable: ' + errorText(err));
    state.shareAddresses = [];
  }
}

function preferredShareAddress() {
  const saved = storageGet(SHARE_ADDRESS_KEY);
  return state.shareAddresses.some((c) => c.address === saved) ? saved : null;
}

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch (_) {
    return '';
  }
}

function renderAddressChoice(url) {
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
  $('wifiLocalOnly').hidden = state.shareAddresses.length !== 0;
}

async function chooseShareAddress() {
  const address = $('wifiAddressSelect').value;
  if (!address || address === hostOf(state.currentWifiUrl || '')) return;
  storageSet(SHARE_ADDRESS_KEY, address);
  await startSharing();
}

function activityEntry(name, detail) {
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

function renderActivity(activity) {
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
  const files = activity && Array.isArray(activity.files) ? activity.files : [];
  for (const f of files) fetches.appendChild(activityEntry(f.name, '× ' + localNumber(String(f.fetched))));
}

async function pollActivity() {
  if (!state.currentWifiUrl || !$('wifiScreen').classList.contains('active')) return;
  try {
    renderActivity(await invoke('get_wifi_share_activity', {}));
  } catch (err) {
    console.warn('Zarvin: share activity unavailable: ' + errorText(err));
  }
}

function startActivityPolling() {
  if (activityTimer === null) activityTimer = setInterval(() => { pollActivity(); }, 1000);
  return pollActivity();
}

function stopActivityPolling() {
  if (activityTimer !== null) clearInterval(activityTimer);
  activityTimer = null;
}

async function startSharing() {
  if (!state.lastResult || !state.lastResult.id || state.wifiBusy || state.extracting) return;
  state.wifiBusy = true;
  setWifiButtonsEnabled(false);
  const qr = $('qrImage');
  qr.removeAttribute('src');
  qr.hidden = true;
  showWifiBlock('starting');
  try {
    await loadShareAddresses();
    const share = await invoke('start_wifi_share', {
      runId: state.lastResult.id,
      address: preferredShareAddress(),
    });
    if (!share || share.running !== true || typeof share.url !== 'string' || !share.url) {
      throw new Error('Server did not start');
    }
    state.currentWifiUrl = share.url;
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

function leaveWifiScreen() {
  setStopConfirm(0);
  showScreen('extractor');
  const share = $('shareWifiBtn');
  if (!share.hidden && !$('wifiShareAction').hidden) share.focus({ preventScroll: true });
}

// How many downloads a stop would cut now (0 when that cannot be told).
async function downloadsRunning() {
  try {
    const activity = await invoke('get_wifi_share_activity', {});
    return activity && Array.isArray(activity.downloads) ? activity.downloads.length : 0;
  } catch (_) {
    return 0;
  }
}

function setStopConfirm(count) {
  state.stopConfirm = count;
  const box = $('stopConfirm');
  box.hidden = count === 0;
  $('stopConfirmText').textContent = count === 0 ? ''
    : count === 1 ? fixedText('stopConfirmOne') : localNumber(String(count)) + fixedText('stopConfirmMany');
  if (count > 0) $('stopConfirmNoBtn').focus();
}

// Stop, but ask first while phones are still downloading.
async function requestStopSharing() {
  if (state.wifiBusy || !state.currentWifiUrl) return stopSharing();
  const running = await downloadsRunning();
  if (running === 0) return stopSharing();
  if (!$('wifiScreen').classList.contains('active')) showScreen('wifi');
  showWifiBlock('running');
  setStopConfirm(running);
  return undefined;
}

async function stopSharing() {
  if (state.wifiBusy) return;
  state.wifiBusy = true;
  setWifiButtonsEnabled(false);
  try {
    const share = await invoke('stop_wifi_share', {});
    state.currentWifiUrl = null;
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

async function openWifiInBrowser() {
  if (!state.currentWifiUrl) return;
  await openUrl(state.currentWifiUrl);
}

let urlFlashTimer = null;

async function copyWifiUrl() {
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

function requestVersion() {
  invoke('get_app_version').then((version) => {
    if (typeof version !== 'string' || !version) return;
    $('appVersionValue').textContent = version;
    $('appVersionRow').hidden = false;
    $('appVersionBadge').textContent = 'v' + version;
  }).catch(() => { /* the version is cosmetic */ });
}

function applyLanguage(code) {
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
  $('startBtn').textContent = t(state.extracting ? 'cancel' : 'startExtraction');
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
  $('keepFolderBtn').addEventListener('click', () => {
    setFolderNotice(false);
    $('startBtn').focus();
  });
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

// Escape closes an open menu and gives the keyboard back to its button.
function onDocumentKey(event) {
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

function onDocumentClick(event) {
  const target = event.target;
  if (state.infoMenuOpen && !$('instructionsDropdown').contains(target) && !$('satelliteToggleBtn').contains(target)) {
    setInstructionsOpen(false);
  }
  if (state.settingsMenuOpen && !$('settingsMenu').contains(target) && !$('settingsBtn').contains(target)) {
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
  document.addEventListener('keydown', onDocumentKey);
  window.addEventListener('beforeunload', endSubscriptions);
  waitForBridge().then((bound) => {
    if (!bound) return undefined;
    addLaunchFiles();
    return restoreOutputDir();
  });
}

boot();
