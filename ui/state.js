// What the page shows, in one place. Bridge events, answers and user actions
// (on*, set*, the command flows) change it and then call the draw functions
// (draw*, apply*Fold), which only read it and write the page.
export const state = {
  lang: 'fa',
  // The recordings and the folder chosen for the next run.
  sourcePaths: [],
  outputDir: null,
  // The run under way (or the last one) and what it came to.
  activeRun: null,
  lastResult: null,
  lastOutcome: null,
  extracting: false,
  // Cancel was clicked and the run has not ended yet: Start is locked, and
  // reads "Stopping" until the language changes (then "Cancel" again).
  cancelling: false,
  stoppingWord: false,
  // The results card is shown (from a run's acceptance until its failure is over).
  resultsShown: false,
  startInvoked: false,
  cancelRequested: false,
  // An error shown in the caption while its cause lasts.
  captionError: null,
  // Why a chosen recording cannot be read, by its path (checked when added).
  sourceProblems: new Map(),
  // The file row the keyboard is on in the results list (its shown position).
  activeFile: -1,
  // Files of the last run put together from damaged copies: how many copies.
  rebuiltCopies: new Map(),
  // Files of the last run left incomplete for a reason of their own
  // ("copies disagree": copies differ on a byte both received): the reason.
  incompleteReasons: new Map(),
  // Files of the last run the folder held already, and files that took the
  // place of a cut one an earlier run left (by name).
  alreadyInFolder: new Set(),
  completedEarlier: new Set(),
  // Damaged copies of a file are put together (the setting, on by default).
  rebuild: true,
  // The chosen folder keeps one copy of each file across runs (remembered
  // for each folder, off by default).
  update: false,
  // The chosen folder as a whole, as the native side summed it up: null when
  // it remembers no run (or before it answered).
  folderSummary: null,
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
  // The output folder another run was writing into when this one was refused
  // ({ folder, waiting }), or null.
  folderBusy: null,
  shareAddresses: [],
  // What a share offers: 'run' (the last run's files) or 'folder' (all of it).
  shareScope: 'run',
  // The scope the running share was started with.
  sharedScope: null,
  // The scope changed under the same address (said under the choice).
  scopeNote: false,
};
