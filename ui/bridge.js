import { fixedText } from './i18n.js';
import { $ } from './dom.js';
import { requestVersion } from './menus.js';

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
 * the page polls for it and binds once; nothing but the helpers of this
 * module touches it. Everything else in the page goes through
 * invoke/listen/requireBridge/openUrl/focusWindow/showError.
 *
 * The page keeps three values in local storage: "zarvin-last-source-dir",
 * "zarvin-last-output-dir" and "zarvin-lang".
 */


export const BRIDGE_WAIT_MS = 20000;

export const BRIDGE_POLL_MS = 50;

export let bridgeInvoke = null;

export let bridgeListen = null;

export let bridgeReady = false;

// The run counters the summary grid lists after its fixed cells, in order,
// as the native side declares them: [{key, tone}].
export let windowCounters = [];

export function bridgeObject() {
  return window.__ZARVIN__;
}

export function bridgeNotReady() {
  return new Error('The bridge to the application is not ready yet');
}

export async function invoke(command, args) {
  if (!bridgeInvoke) throw bridgeNotReady();
  return bridgeInvoke(command, args || {});
}

export async function listen(eventName, handler) {
  if (!bridgeReady || !bridgeListen) throw bridgeNotReady();
  return bridgeListen(eventName, handler);
}

export function requireBridge() {
  if (!bridgeReady) throw new Error(fixedText('stillStarting'));
}

export async function openUrl(url) {
  const api = bridgeObject();
  if (api && api.opener && typeof api.opener.open === 'function') {
    return api.opener.open(url);
  }
  // Without the opener module the application's own command does the same job.
  return invoke('open_path', { path: url });
}

export async function focusWindow() {
  try {
    const api = bridgeObject();
    if (api && api.window && typeof api.window.setFocus === 'function') {
      await api.window.setFocus();
    }
  } catch (_) { /* focus is a courtesy; the shell may refuse it */ }
}

export function bindBridge(api) {
  bridgeInvoke = api.invoke.bind(api);
  bridgeListen = typeof api.listen === 'function' ? api.listen.bind(api) : null;
  windowCounters = Array.isArray(api.counters)
    ? api.counters.filter((c) => c && typeof c.key === 'string' && c.key)
    : [];
  bridgeReady = true;
  document.documentElement.dataset.bridge = 'ready';
  $('bootError').hidden = true;
  requestVersion();
}

export function showBootError() {
  const box = $('bootError');
  box.textContent = fixedText('initFailed');
  box.hidden = false;
  document.documentElement.dataset.bridge = 'failed';
}

// Polls for the injected bridge: at once, then every 50 ms, for 20 s.
export function waitForBridge() {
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
