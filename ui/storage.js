export const STORAGE_LAST_SOURCE_DIR = 'zarvin-last-source-dir';

export const STORAGE_LAST_OUTPUT_DIR = 'zarvin-last-output-dir';

export const STORAGE_LANG = 'zarvin-lang';

// "0" when files are not to be put together from damaged copies.
export const STORAGE_REBUILD = 'zarvin-rebuild';

// Local storage may be unavailable or full; a failure reads as "no value" and
// writes are best effort.
export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) { /* not remembered */ }
}

export function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) { /* not forgotten */ }
}

// The address a share listens on: the native side's best candidate unless the
// user picked another one that is still there.
export const SHARE_ADDRESS_KEY = 'zarvin-share-address';

// Update mode is chosen for each output folder: [[folder, on], ...] with the
// folder chosen last at the end, at most UPDATE_FOLDERS_KEPT of them.
export const STORAGE_UPDATE_FOLDERS = 'zarvin-update-folders';

export const UPDATE_FOLDERS_KEPT = 50;

function updateChoices() {
  try {
    const list = JSON.parse(storageGet(STORAGE_UPDATE_FOLDERS) || '[]');
    return Array.isArray(list) ? list.filter((e) => Array.isArray(e) && typeof e[0] === 'string') : [];
  } catch (_) {
    return [];
  }
}

// Off for a folder never chosen.
export function updateChoiceFor(folder) {
  const entry = updateChoices().find((e) => e[0] === folder);
  return Boolean(entry && entry[1] === true);
}

export function rememberUpdateChoice(folder, on) {
  const list = updateChoices().filter((e) => e[0] !== folder);
  list.push([folder, Boolean(on)]);
  storageSet(STORAGE_UPDATE_FOLDERS, JSON.stringify(list.slice(-UPDATE_FOLDERS_KEPT)));
}
