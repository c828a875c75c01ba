import { cutName } from './name-cut.js';

export function $(id) {
  return document.getElementById(id);
}

export function escapeHtml(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// The desktop web view sometimes stops delivering trackpad scrolling to a
// scroll container while a descendant animates forever (spinner, progress
// sheen); there the page moves the right scroller itself.
export function installScrollRepair() {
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

// Inline icons (no emoji: they need a font that may be missing).
export const ICONS = {
  check: '<svg data-mark="check" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.8" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  warning: '<svg data-mark="warning" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path d="M12 6.5v7" fill="none" stroke="currentColor" stroke-width="2.8" stroke-linecap="round"/><circle cx="12" cy="17.8" r="1.7" fill="currentColor"/></svg>',
  cross: '<svg data-mark="cross" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path d="M7 7l10 10M17 7L7 17" fill="none" stroke="currentColor" stroke-width="2.8" stroke-linecap="round"/></svg>',
  stop: '<svg data-mark="stop" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><rect x="7" y="7" width="10" height="10" rx="2" fill="currentColor"/></svg>',
  remove: '<svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" focusable="false"><path d="M4 4l8 8M12 4l-8 8" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg>',
};

// A name or path as its own isolated run: its direction comes from its first
// strong letter, it sits where its neighbours sit, and it is cut at its own end.
export function nameRunHtml(name, extraClass) {
  return '<bdi class="name-run' + (extraClass ? ' ' + extraClass : '') + '" dir="auto" title="' +
    escapeHtml(name) + '">' + escapeHtml(name) + '</bdi>';
}

// A name cut in the middle when it does not fit: the head ends in an
// ellipsis and the tail (extension and copy number) always shows. The two
// sit in the name's own direction, so the name reads as it does whole. The
// whole name is its tooltip and accessible name.
export function middleCutNameHtml(name) {
  const cut = cutName(name);
  if (!cut) return nameRunHtml(name);
  return '<bdi class="name-run name-cut" dir="' + cut.dir + '" title="' + escapeHtml(name) + '" aria-label="' + escapeHtml(name) + '">' +
    cutPartsHtml(cut) + '</bdi>';
}

// A run of the other direction that the cut falls in is cut again, in its
// own direction, between the head and the tail.
function cutPartsHtml(cut) {
  return '<span class="name-head">' + escapeHtml(cut.head) + '</span>' +
    (cut.inner ? '<bdi class="name-cut name-cut-inner" dir="' + cut.inner.dir + '">' + cutPartsHtml(cut.inner) + '</bdi>' : '') +
    (cut.tail ? '<span class="name-tail">' + escapeHtml(cut.tail) + '</span>' : '');
}

// Shortens a path in the middle until it fits its box; the whole path is its
// tooltip.
export function fitPathInMiddle(box, run, full) {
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

// Writes a text made of plain pieces and isolated ones: sizes and speeds
// ({ltr}) and names of either direction ({auto}). Isolation keeps a Persian
// line from reordering "5.4 MB" into "MB 5.4" or a Latin file name into its
// neighbours; the element's text stays the plain concatenation.
export function setMixedText(el, pieces) {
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
        button.addEventListener('click', piece.action);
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

// Brings an element into the content area's view (the status strip is
// outside it, so nothing hides under it).
export function bringIntoView(el, block) {
  const reduce = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  el.scrollIntoView({ block, inline: 'nearest', behavior: reduce ? 'auto' : 'smooth' });
}
