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
