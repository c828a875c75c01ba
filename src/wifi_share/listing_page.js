// The phone page's library: draws the shared files (the page's JSON data) as
// cards, a screenful at a time, with search, sort, kinds, folders and what
// the last run brought, plays and shows files in the page, and speaks the
// phone's language or the one chosen here. It runs after the window's name
// cut (ui/name-cut.js) in the same module, whose cutName it uses.
/* global cutName, nameDirection */

const TEXTS = {
  fa: {
    brand: 'زروین مدیا',
    subtitle: 'اشتراک‌گذاری محلی',
    title: 'زروین مدیا — اشتراک‌گذاری محلی',
    filesAvailable: '{n} فایل در دسترس',
    oneFileAvailable: '{n} فایل در دسترس',
    downloadAll: 'دانلود همه (zip)',
    search: 'جستجو در نام فایل‌ها',
    sortBy: 'مرتب‌سازی',
    sortName: 'نام',
    sortSize: 'اندازه',
    sortDate: 'تاریخ',
    sortKind: 'نوع',
    kinds: 'نوع فایل',
    all: 'همه',
    fresh: 'جدید',
    freshOnly: 'جدیدها',
    v: 'ویدیو', a: 'صوت', i: 'تصویر', d: 'سند', z: 'فشرده', p: 'برنامه', t: 'متن', o: 'سایر',
    path: 'مسیر پوشه',
    root: 'همه فایل‌ها',
    folderFiles: '{n} فایل',
    oneFolderFile: '{n} فایل',
    shown: '{n} از {m} فایل',
    nothing: 'فایلی با این شرایط پیدا نشد.',
    more: 'نمایش {n} فایل دیگر',
    download: 'دانلود',
    play: 'پخش',
    open: 'باز کردن',
    show: 'نمایش',
    hide: 'بستن',
    incomplete: 'ناقص',
    other: 'English',
    otherTag: 'en',
    unitB: 'بایت', unitKB: 'کیلوبایت', unitMB: 'مگابایت', unitGB: 'گیگابایت',
    textTooLong: '… (بقیه در فایل دانلودشده)',
    textFailed: 'نمایش این فایل ممکن نشد.',
  },
  en: {
    brand: 'Zarvin Media',
    subtitle: 'Local sharing',
    title: 'Zarvin Media — Local sharing',
    filesAvailable: '{n} files available',
    oneFileAvailable: '{n} file available',
    downloadAll: 'Download all (zip)',
    search: 'Search file names',
    sortBy: 'Sort by',
    sortName: 'Name',
    sortSize: 'Size',
    sortDate: 'Date',
    sortKind: 'Kind',
    kinds: 'Kind of file',
    all: 'All',
    fresh: 'New',
    freshOnly: 'New',
    v: 'Video', a: 'Audio', i: 'Images', d: 'Documents', z: 'Archives', p: 'Apps', t: 'Text', o: 'Other',
    path: 'Folder path',
    root: 'All files',
    folderFiles: '{n} files',
    oneFolderFile: '{n} file',
    shown: '{n} of {m} files',
    nothing: 'No file matches.',
    more: 'Show {n} more files',
    download: 'Download',
    play: 'Play',
    open: 'Open',
    show: 'Show',
    hide: 'Close',
    incomplete: 'Incomplete',
    other: 'فارسی',
    otherTag: 'fa',
    unitB: 'B', unitKB: 'KB', unitMB: 'MB', unitGB: 'GB',
    textTooLong: '… (the rest is in the downloaded file)',
    textFailed: 'This file could not be shown.',
  },
};

const KINDS = ['v', 'a', 'i', 'd', 'z', 'p', 't', 'o'];
// The first screenful, then this many more each time the list's end nears.
const FIRST_CARDS = 30;
const MORE_CARDS = 100;
// A text file is shown up to this many bytes.
const TEXT_BYTES = 256 * 1024;
const LANG_KEY = 'zarvin-share-lang';
const FA_DIGITS = '۰۱۲۳۴۵۶۷۸۹';

const data = JSON.parse(document.getElementById('data').textContent);
const token = data.t;
const icons = document.getElementById('icons').content;

// Every file once: [path, size, modified, kind, flags] in the natural order
// of the paths, which is the order "by name".
const files = data.f.map(([path, size, time, kind, flags], order) => {
  const slash = path.lastIndexOf('/');
  return {
    path, size, time, kind, order,
    name: path.slice(slash + 1),
    dir: slash < 0 ? '' : path.slice(0, slash),
    incomplete: (flags & 1) !== 0,
    fresh: (flags & 2) !== 0,
    key: null,  // made at the first search: the first paint needs none
  };
});
const anyFresh = files.some((f) => f.fresh);

const view = { folder: '', query: [], kind: '', freshOnly: false, sort: 'name', shown: 0, list: [] };
let lang = chosenLanguage();
let t = TEXTS[lang];

// Letters that Persian and Arabic keyboards type differently, the digits of
// either script, case and the zero-width (non-)joiners do not tell names apart.
function searchKey(text) {
  return text.normalize('NFC').toLowerCase()
    .replace(/[\u200c\u200d]/g, '')
    .replace(/[\u064a\u0649]/g, '\u06cc')
    .replace(/\u0643/g, '\u06a9')
    .replace(/\u0629/g, '\u0647')
    .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0))
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));
}

function chosenLanguage() {
  let kept = null;
  try {
    kept = localStorage.getItem(LANG_KEY);
  } catch (_) { /* storage off: the phone's language */ }
  if (kept === 'fa' || kept === 'en') return kept;
  return document.documentElement.lang === 'en' ? 'en' : 'fa';
}

function localNumber(text) {
  if (lang !== 'fa') return String(text);
  return String(text).replace(/\./g, '٫').replace(/[0-9]/g, (d) => FA_DIGITS[d]);
}

function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (_, k) => localNumber(values[k]));
}

function sizeText(n) {
  let value;
  let unit;
  if (n < 1024) [value, unit] = [String(n), 'unitB'];
  else if (n < 1024 * 1024) [value, unit] = [(n / 1024).toFixed(1), 'unitKB'];
  else if (n < 1024 * 1024 * 1024) [value, unit] = [(n / (1024 * 1024)).toFixed(1), 'unitMB'];
  else [value, unit] = [(n / (1024 * 1024 * 1024)).toFixed(2), 'unitGB'];
  return localNumber(value) + '\u00a0' + t[unit];
}

let dateFormat = null;
function dateText(seconds) {
  if (!seconds) return '';
  if (!dateFormat) {
    dateFormat = new Intl.DateTimeFormat(lang === 'fa' ? 'fa-IR' : 'en-GB', { dateStyle: 'medium' });
  }
  return dateFormat.format(new Date(seconds * 1000));
}

function fileUrl(path, extra) {
  return '/' + encodeURIComponent(path) + '?t=' + token + (extra || '');
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function icon(kind) {
  const holder = icons.querySelector('[data-k="' + kind + '"]');
  return holder.firstElementChild.cloneNode(true);
}

function isPdf(file) {
  return /\.pdf$/i.test(file.name);
}

// --- Names --------------------------------------------------------------

function bidiRunOf(text) {
  return /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff]/.test(text);
}

// In a right-to-left name, a Latin ending with more than the extension
// ("12.mp4", "_2.pdf") is a left-to-right isolate of its own: else the line
// reads it "mp4.12". A bare extension reads right as it is ("pdf." beside
// the name).
function appendText(parent, text, rtl) {
  const ending = rtl ? /[^\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff\s][^\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff]*$/.exec(text) : null;
  if (!ending || !ending[0].includes('.') || ending[0].startsWith('.')) {
    parent.append(text);
    return;
  }
  parent.append(text.slice(0, ending.index));
  const run = el('bdi', 'ext', ending[0]);
  run.dir = 'ltr';
  parent.append(run);
}

// The name as the window shows it: cut in its middle when it does not fit,
// the extension and a copy's number always in sight; its text is the whole
// name either way.
function nameRun(name) {
  const rtl = bidiRunOf(name) && nameDirection(Array.from(name)) === 'rtl';
  const run = el('bdi');
  const cut = cutName(name);
  if (!cut) {
    run.dir = 'auto';
    appendText(run, name, rtl);
    return run;
  }
  run.dir = cut.dir;
  run.append(cutParts(cut, rtl));
  return run;
}

function cutParts(cut, rtl) {
  const box = el('span', 'name-cut');
  box.append(el('span', 'name-head', cut.head));
  if (cut.inner) {
    const inner = el('bdi', 'name-cut name-cut-inner');
    inner.dir = cut.inner.dir;
    inner.append(...cutParts(cut.inner, false).childNodes);
    box.append(inner);
  }
  if (cut.tail) {
    const tail = el('span', 'name-tail');
    appendText(tail, cut.tail, rtl);
    box.append(tail);
  }
  return box;
}

// --- What is shown --------------------------------------------------------

function inFolder(file, folder) {
  return folder === '' || file.dir === folder || file.dir.startsWith(folder + '/');
}

function matches(file) {
  if (view.query.length === 0) return true;
  if (file.key === null) file.key = searchKey(file.name);
  return view.query.every((word) => file.key.includes(word));
}

const BY = {
  name: (a, b) => a.order - b.order,
  size: (a, b) => b.size - a.size || a.order - b.order,
  date: (a, b) => b.time - a.time || a.order - b.order,
  kind: (a, b) => KINDS.indexOf(a.kind) - KINDS.indexOf(b.kind) || a.order - b.order,
};

// A filter on (search, kind or new) lists the matching files of the folder
// and all below it; without one, the folder shows its folders, then its files.
function filtering() {
  return view.query.length > 0 || view.kind !== '' || view.freshOnly;
}

function computeList() {
  const scope = files.filter((f) => inFolder(f, view.folder) && matches(f) && (!view.freshOnly || f.fresh));
  const counts = {};
  for (const f of scope) counts[f.kind] = (counts[f.kind] || 0) + 1;
  const freshCount = files.filter((f) => inFolder(f, view.folder) && matches(f) && f.fresh).length;
  let entries;
  if (filtering()) {
    entries = scope.filter((f) => view.kind === '' || f.kind === view.kind).sort(BY[view.sort]);
  } else {
    const folders = new Map();
    const here = [];
    const prefix = view.folder === '' ? '' : view.folder + '/';
    for (const f of scope) {
      if (f.dir === view.folder) {
        here.push(f);
      } else {
        const rest = f.dir.slice(prefix.length);
        const name = rest.split('/')[0];
        const folder = folders.get(name) || { folder: true, name, path: prefix + name, count: 0, size: 0, time: 0, order: f.order };
        folder.count++;
        folder.size += f.size;
        folder.time = Math.max(folder.time, f.time);
        folders.set(name, folder);
      }
    }
    const folderList = [...folders.values()].sort(view.sort === 'name' || view.sort === 'kind' ? BY.name : BY[view.sort]);
    entries = [...folderList, ...here.sort(BY[view.sort])];
  }
  return { entries, counts, total: scope.length, freshCount };
}

// --- Drawing ----------------------------------------------------------------

const root = document.getElementById('library');
const search = el('input', 'search');
search.type = 'search';
search.id = 'search';
search.autocomplete = 'off';
search.spellcheck = false;
const searchLabel = el('label', 'sr-only');
searchLabel.htmlFor = 'search';
const sort = el('select', 'sort');
sort.id = 'sort';
const chips = el('div', 'chips');
chips.setAttribute('role', 'group');
const pathbar = el('nav', 'pathbar');
const shown = el('p', 'shown');
shown.setAttribute('aria-live', 'polite');
const list = el('ul', 'list');
const more = el('button', 'more');
more.type = 'button';
const nothing = el('p', 'nothing');

function buildFrame() {
  const tools = el('div', 'tools');
  tools.setAttribute('role', 'search');
  tools.append(searchLabel, search, sort);
  root.append(tools, chips, pathbar, shown, list, nothing, more);
  search.addEventListener('input', () => {
    view.query = searchKey(search.value).split(/\s+/).filter(Boolean);
    redraw();
  });
  sort.addEventListener('change', () => {
    view.sort = sort.value;
    redraw();
  });
  chips.addEventListener('click', (event) => {
    const chip = event.target.closest('.chip');
    if (!chip) return;
    if (chip.dataset.kind === 'new') view.freshOnly = !view.freshOnly;
    else view.kind = chip.dataset.kind;
    redraw();
  });
  pathbar.addEventListener('click', (event) => {
    const crumb = event.target.closest('.crumb');
    if (!crumb || crumb.hasAttribute('aria-current')) return;
    openFolder(crumb.dataset.path);
  });
  more.addEventListener('click', () => drawMore(MORE_CARDS));
  list.addEventListener('click', onListClick);
  // A picture that cannot be made shows the kind's icon.
  list.addEventListener('error', (event) => {
    const img = event.target;
    if (img.tagName !== 'IMG') return;
    const box = img.parentElement;
    box.replaceChildren(icon(box.dataset.kind));
    box.classList.add('no-thumb');
  }, true);
  if ('IntersectionObserver' in window) {
    new IntersectionObserver((seen) => {
      if (seen.some((e) => e.isIntersecting) && !more.hidden) drawMore(MORE_CARDS);
    }, { rootMargin: '800px 0px' }).observe(more);
  }
  document.getElementById('langSwitch').addEventListener('click', () => {
    lang = lang === 'fa' ? 'en' : 'fa';
    try {
      localStorage.setItem(LANG_KEY, lang);
    } catch (_) { /* the choice holds for this visit */ }
    applyLanguage();
    redraw();
  });
}

function applyLanguage() {
  t = TEXTS[lang];
  dateFormat = null;
  const html = document.documentElement;
  html.lang = lang;
  html.dir = lang === 'fa' ? 'rtl' : 'ltr';
  document.title = t.title;
  document.getElementById('brand').textContent = t.brand;
  document.getElementById('subtitle').textContent = t.subtitle;
  document.getElementById('countLine').textContent =
    fill(files.length === 1 ? t.oneFileAvailable : t.filesAvailable, { n: files.length });
  document.getElementById('allLabel').textContent = t.downloadAll;
  const switcher = document.getElementById('langSwitch');
  switcher.textContent = t.other;
  switcher.lang = t.otherTag;
  switcher.hidden = false;
  searchLabel.textContent = t.search;
  search.placeholder = t.search;
  sort.setAttribute('aria-label', t.sortBy);
  sort.replaceChildren(...['name', 'size', 'date', 'kind'].map((key) => {
    const option = el('option', '', t.sortBy + ': ' + t['sort' + key[0].toUpperCase() + key.slice(1)]);
    option.value = key;
    option.selected = key === view.sort;
    return option;
  }));
  chips.setAttribute('aria-label', t.kinds);
  pathbar.setAttribute('aria-label', t.path);
  nothing.textContent = t.nothing;
}

function redraw() {
  const { entries, counts, total, freshCount } = computeList();
  drawChips(counts, total, freshCount);
  drawPath();
  view.list = entries;
  view.shown = 0;
  list.replaceChildren();
  const fileCount = entries.filter((e) => !e.folder).length;
  shown.textContent = filtering() || view.folder !== '' ? fill(t.shown, { n: fileCount, m: files.length }) : '';
  nothing.hidden = entries.length > 0;
  drawMore(FIRST_CARDS);
}

function drawChips(counts, total, freshCount) {
  const chip = (kind, label, count, pressed) => {
    const button = el('button', 'chip' + (kind === 'new' ? ' chip-new' : ''));
    button.type = 'button';
    button.dataset.kind = kind;
    button.setAttribute('aria-pressed', String(pressed));
    button.textContent = label + ' ' + localNumber(count);
    return button;
  };
  const list = [chip('', t.all, total, view.kind === '')];
  for (const kind of KINDS) {
    if (counts[kind] || view.kind === kind) list.push(chip(kind, t[kind], counts[kind] || 0, view.kind === kind));
  }
  if (anyFresh) list.splice(1, 0, chip('new', t.freshOnly, freshCount, view.freshOnly));
  chips.replaceChildren(...list);
}

function drawPath() {
  const parts = view.folder === '' ? [] : view.folder.split('/');
  const crumbs = [{ label: t.root, path: '' }, ...parts.map((p, i) => ({ label: p, path: parts.slice(0, i + 1).join('/') }))];
  pathbar.hidden = parts.length === 0;
  pathbar.replaceChildren(...crumbs.map((c, i) => {
    const button = el('button', 'crumb');
    button.type = 'button';
    button.dataset.path = c.path;
    const label = el('bdi', '', c.label);
    label.dir = 'auto';
    button.append(label);
    if (i === crumbs.length - 1) button.setAttribute('aria-current', 'location');
    const wrap = document.createDocumentFragment();
    if (i > 0) {
      // Mirrored in a right-to-left line: it points the way the path reads.
      const sep = el('span', 'sep', '›');
      sep.setAttribute('aria-hidden', 'true');
      wrap.append(sep);
    }
    wrap.append(button);
    return wrap;
  }));
}

function drawMore(count) {
  const part = document.createDocumentFragment();
  const end = Math.min(view.list.length, view.shown + count);
  for (let i = view.shown; i < end; i++) part.append(view.list[i].folder ? folderCard(view.list[i]) : fileCard(view.list[i]));
  view.shown = end;
  list.append(part);
  const left = view.list.length - view.shown;
  more.hidden = left === 0;
  more.textContent = fill(t.more, { n: Math.min(left, MORE_CARDS) });
}

function folderCard(folder) {
  const card = el('li', 'card folder');
  const thumb = el('span', 'thumb');
  thumb.append(icon('folder'));
  thumb.setAttribute('aria-hidden', 'true');
  const meta = el('div', 'meta');
  const name = el('button', 'name');
  name.type = 'button';
  name.dataset.folder = folder.path;
  name.append(nameRun(folder.name));
  const info = el('span', 'info');
  info.append(el('span', 'size', fill(folder.count === 1 ? t.oneFolderFile : t.folderFiles, { n: folder.count }) + ' · ' + sizeText(folder.size)));
  meta.append(name, info);
  card.append(thumb, meta);
  return card;
}

// A file's picture box, made once and moved into each new card of it: a
// redraw asks for no thumbnail again, and one that failed stays an icon.
const thumbs = new Map();

function thumbOf(file) {
  let thumb = thumbs.get(file.order);
  if (thumb) return thumb;
  thumb = el('span', 'thumb');
  thumb.dataset.kind = file.kind;
  thumb.setAttribute('aria-hidden', 'true');
  if (file.kind === 'i' || isPdf(file)) {
    const img = el('img');
    img.loading = 'lazy';
    img.decoding = 'async';
    img.alt = '';
    img.width = 56;
    img.height = 56;
    img.src = fileUrl(file.path, '&thumb=1');
    thumb.append(img);
  } else {
    thumb.append(icon(file.kind));
  }
  thumbs.set(file.order, thumb);
  return thumb;
}

function fileCard(file) {
  const card = el('li', 'card' + (file.fresh ? ' is-new' : ''));
  card.dataset.i = String(file.order);
  const thumb = thumbOf(file);
  const meta = el('div', 'meta');
  // A tap on the name shows it whole.
  const name = el('button', 'name');
  name.type = 'button';
  name.setAttribute('aria-expanded', 'false');
  name.append(nameRun(file.name));
  const info = el('span', 'info');
  info.append(el('span', 'size', sizeText(file.size)));
  const date = dateText(file.time);
  if (date) info.append(el('span', 'date', date));
  if (file.fresh) info.append(el('span', 'badge', t.fresh));
  if (file.incomplete) info.append(el('span', 'flag', t.incomplete));
  if (filtering() && file.dir !== view.folder) {
    const where = el('bdi', 'where', file.dir.slice(view.folder === '' ? 0 : view.folder.length + 1));
    where.dir = 'auto';
    info.append(where);
  }
  meta.append(name, info);
  const actions = el('div', 'actions');
  const opener = openAction(file);
  if (opener) actions.append(opener);
  const download = el('a', 'act act-dl');
  download.href = fileUrl(file.path);
  download.download = file.name;
  download.append(icon('download'), t.download);
  actions.append(download);
  card.append(thumb, meta, actions);
  return card;
}

// Films and sounds play in the card, text shows in it; pictures and PDFs
// open in the browser.
function openAction(file) {
  const media = file.kind === 'v' || file.kind === 'a';
  if (media || file.kind === 't') {
    const button = el('button', 'act act-open');
    button.type = 'button';
    button.dataset.open = media ? 'media' : 'text';
    button.setAttribute('aria-expanded', 'false');
    button.append(icon(media ? 'play' : 'view'), media ? t.play : t.show);
    return button;
  }
  if (file.kind === 'i' || isPdf(file)) {
    const link = el('a', 'act act-open');
    link.href = fileUrl(file.path, '&view=1');
    link.append(icon('view'), t.open);
    return link;
  }
  return null;
}

function onListClick(event) {
  const name = event.target.closest('.name');
  if (name && name.dataset.folder !== undefined) {
    openFolder(name.dataset.folder);
    return;
  }
  const card = event.target.closest('.card');
  if (!card) return;
  if (name) {
    const whole = card.classList.toggle('is-whole');
    name.setAttribute('aria-expanded', String(whole));
    return;
  }
  const opener = event.target.closest('button.act-open');
  if (opener) toggleViewer(card, opener);
}

function toggleViewer(card, opener) {
  const file = files[Number(card.dataset.i)];
  let viewer = card.querySelector('.viewer');
  if (viewer) {
    viewer.querySelectorAll('video, audio').forEach((m) => m.pause());
    viewer.remove();
    opener.setAttribute('aria-expanded', 'false');
    const media = opener.dataset.open === 'media';
    opener.replaceChildren(icon(media ? 'play' : 'view'), media ? t.play : t.show);
    return;
  }
  viewer = el('div', 'viewer');
  viewer.id = 'viewer-' + file.order;
  opener.setAttribute('aria-controls', viewer.id);
  opener.setAttribute('aria-expanded', 'true');
  opener.replaceChildren(t.hide);
  if (opener.dataset.open === 'media') {
    const media = el(file.kind === 'v' ? 'video' : 'audio');
    media.controls = true;
    media.preload = 'metadata';
    media.src = fileUrl(file.path, '&view=1');
    media.setAttribute('aria-label', file.name);
    viewer.append(media);
    card.append(viewer);
    media.play().catch(() => { /* the phone may want a tap on the player itself */ });
  } else {
    const text = el('pre');
    text.dir = 'auto';
    text.tabIndex = 0;
    text.setAttribute('aria-label', file.name);
    viewer.append(text);
    card.append(viewer);
    showText(file, text);
  }
}

async function showText(file, target) {
  try {
    const response = await fetch(fileUrl(file.path, '&view=1'), { headers: { Range: 'bytes=0-' + (TEXT_BYTES - 1) } });
    if (!response.ok) throw new Error(String(response.status));
    const bytes = new Uint8Array(await response.arrayBuffer());
    const cut = file.size > bytes.length;
    target.textContent = new TextDecoder('utf-8').decode(bytes.subarray(0, TEXT_BYTES), { stream: cut }) +
      (cut ? '\n' + t.textTooLong : '');
  } catch (_) {
    target.textContent = t.textFailed;
  }
}

function openFolder(path) {
  view.folder = path;
  redraw();
  window.scrollTo(0, 0);
}

buildFrame();
applyLanguage();
root.hidden = false;
redraw();
// For the bench: when the first cards are drawn and the page answers.
performance.mark('library-drawn');
