// The native side's failure texts as it writes them, made from the build's
// native-texts.json by scripts/native-texts (never by hand): the page reads
// native messages with these, and its contract test checks that they are
// still what the native side says.
export const NATIVE_PATTERNS = {
  "recording": "Could not {} recording \"{}\": {}",
  "output": "Could not {} for \"{}\": {} — check free disk space and permissions",
  "recoverableTemp": "{}; recoverable temporary file: {}",
  "finalizationAlsoFailed": "{}\nFinalization also failed: {}",
  "addressNotUp": "The address {} is not on a network interface that is up",
  "noApplication": "No application could open it (the opener ended with status {})"
};

export const NATIVE_TEXTS = [
  "No source files selected",
  "Invalid extraction run ID",
  "Stop Wi-Fi sharing and finish active downloads before extracting",
  "Extraction already running",
  "Extraction is still running",
  "No finalized files for this extraction",
  "stream did not contain valid UTF-8",
  "No source files provided",
  "Previous downloads are still stopping",
  "No finalized files available to share",
  "No Wi-Fi sharing port is available",
  "data too long",
  "invalid character",
  "Insufficient memory",
  "the target directory leaves the output folder via a symlink",
  "the target resolves to an input recording via a symlink",
  "no free temp name next to output file",
  "the output folder is a file"
];
