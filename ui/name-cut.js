// Where a file name may be cut in the middle. The row shows the name's head
// and its tail as two boxes laid side by side in the name's own direction;
// only the head gives way (with an ellipsis). The tail keeps the extension
// and a copy's number ("_2"), with a few letters before them.
//
// Two boxes are two bidi paragraphs, so the cut must fall where the name,
// written whole, could be split without moving a letter: not inside a run of
// the other direction (a Latin word or a number in a Persian name, a Persian
// word in a Latin one), and not between two Persian letters that join.

// The end every cut keeps: a copy's number and the extension.
const KEPT_END = /(_\d+)?(\.[^.\s]{1,10})?$/u;

// Letters before the kept end that the tail shows too, at most; a short
// name keeps them for its head, which would otherwise show none of its own.
const TAIL_LETTERS = 4;
const HEAD_LETTERS = 6;

// A tail that must reach this much further back to keep the name's order is
// cut again, in its own direction.
const LONG_TAIL_LETTERS = 12;

// Bidi classes, as far as a file name needs them (no explicit embeddings).
function bidiClass(ch) {
  const c = ch.codePointAt(0);
  if ((c >= 0x30 && c <= 0x39) || (c >= 0x6f0 && c <= 0x6f9)) return 'EN';
  if ((c >= 0x660 && c <= 0x669) || c === 0x66b || c === 0x66c) return 'AN';
  if (/\p{M}/u.test(ch) || c === 0x200c || c === 0x200d) return 'NSM';
  if ((c >= 0x590 && c <= 0x5ff) || (c >= 0x7c0 && c <= 0x85f) || (c >= 0xfb1d && c <= 0xfb4f) ||
      (c >= 0x10800 && c <= 0x10fff) || (c >= 0x1e800 && c <= 0x1efff)) return 'R';
  if ((c >= 0x600 && c <= 0x8ff) || (c >= 0xfb50 && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfeff)) return 'AL';
  if (/\p{L}/u.test(ch)) return 'L';
  if ('.,:/\u00a0'.includes(ch)) return 'CS';
  if ('+-'.includes(ch)) return 'ES';
  if ('#$%°\u066a'.includes(ch)) return 'ET';
  return 'ON';
}

// The direction dir="auto" gives a name: that of its first strong letter.
export function nameDirection(chars) {
  for (const ch of chars) {
    const kind = bidiClass(ch);
    if (kind === 'L') return 'ltr';
    if (kind === 'R' || kind === 'AL') return 'rtl';
  }
  return 'ltr';
}

// The embedding level of each letter in a paragraph of direction `dir`
// (Unicode's bidi rules W1-W7, N1-N2 and I1-I2).
export function bidiLevels(chars, dir) {
  const sos = dir === 'rtl' ? 'R' : 'L';
  const types = [];
  for (const ch of chars) {
    const kind = bidiClass(ch);
    types.push(kind === 'NSM' ? (types.length ? types[types.length - 1] : sos) : kind);
  }
  let strong = sos;
  for (let i = 0; i < types.length; i++) {
    if (types[i] === 'EN' && strong === 'AL') types[i] = 'AN';
    else if (types[i] === 'L' || types[i] === 'R' || types[i] === 'AL') strong = types[i];
  }
  for (let i = 0; i < types.length; i++) if (types[i] === 'AL') types[i] = 'R';
  for (let i = 1; i + 1 < types.length; i++) {
    const [before, after] = [types[i - 1], types[i + 1]];
    if (types[i] === 'ES' && before === 'EN' && after === 'EN') types[i] = 'EN';
    else if (types[i] === 'CS' && before === after && (before === 'EN' || before === 'AN')) types[i] = before;
  }
  for (let i = 0; i < types.length; i++) {
    if (types[i] !== 'ET') continue;
    let end = i;
    while (end < types.length && types[end] === 'ET') end++;
    const touches = (i > 0 && types[i - 1] === 'EN') || (end < types.length && types[end] === 'EN');
    for (let k = i; k < end; k++) types[k] = touches ? 'EN' : 'ON';
    i = end - 1;
  }
  strong = sos;
  for (let i = 0; i < types.length; i++) {
    if (types[i] === 'ES' || types[i] === 'CS' || types[i] === 'ET') types[i] = 'ON';
    if (types[i] === 'EN' && strong === 'L') types[i] = 'L';
    else if (types[i] === 'L' || types[i] === 'R') strong = types[i];
  }
  const side = (kind) => (kind === 'L' ? 'L' : 'R');
  for (let i = 0; i < types.length; i++) {
    if (types[i] !== 'ON') continue;
    let end = i;
    while (end < types.length && types[end] === 'ON') end++;
    const before = i > 0 ? side(types[i - 1]) : sos;
    const after = end < types.length ? side(types[end]) : sos;
    for (let k = i; k < end; k++) types[k] = before === after ? before : sos;
    i = end - 1;
  }
  const base = dir === 'rtl' ? 1 : 0;
  return types.map((kind) => {
    if (base === 0) return kind === 'L' ? 0 : kind === 'R' ? 1 : 2;
    return kind === 'R' ? 1 : 2;
  });
}

// Arabic-script letters that join the letter after them, and those that join
// the letter before them (all but the hamza).
function joinsNext(ch) {
  const c = ch.codePointAt(0);
  const letter = (c >= 0x620 && c <= 0x64a) || (c >= 0x66e && c <= 0x6d3) || (c >= 0x6fa && c <= 0x6ff) ||
    (c >= 0x750 && c <= 0x77f);
  if (!letter || c === 0x621) return false;
  const rightOnly = (c >= 0x622 && c <= 0x625) || c === 0x627 || c === 0x629 || (c >= 0x62f && c <= 0x632) ||
    c === 0x648 || (c >= 0x671 && c <= 0x677) || (c >= 0x688 && c <= 0x699) || c === 0x6c0 ||
    (c >= 0x6c3 && c <= 0x6cb) || c === 0x6cd || c === 0x6cf || c === 0x6d2 || c === 0x6d3;
  return !rightOnly;
}

function joinsPrevious(ch) {
  const c = ch.codePointAt(0);
  return c !== 0x621 && ((c >= 0x620 && c <= 0x64a) || (c >= 0x66e && c <= 0x6d3) ||
    (c >= 0x6fa && c <= 0x6ff) || (c >= 0x750 && c <= 0x77f));
}

// May the name be split before chars[i]?
function splitsCleanly(chars, levels, base, i) {
  if (levels[i - 1] > base && levels[i] > base) return false;
  if (bidiClass(chars[i]) === 'NSM') return false;
  return !(joinsNext(chars[i - 1]) && joinsPrevious(chars[i]));
}

// The cut of `chars` in direction `dir`: { dir, head, inner, tail }, or null
// when the name has nothing to give up. The head gives way; the tail stays.
// `inner`, when there is one, is a run of the other direction that the cut
// would fall in: it sits between the two, cut in its own direction.
function cutIn(chars, dir, depth) {
  const kept = Array.from(KEPT_END.exec(chars.join(''))[0]).length;
  const stem = chars.length - kept;
  if (stem < 1) return null;
  const start = chars.length - kept - Math.min(TAIL_LETTERS, Math.max(0, stem - HEAD_LETTERS));
  if (start >= chars.length) return null;
  const levels = bidiLevels(chars, dir);
  const base = dir === 'rtl' ? 1 : 0;
  const text = (from, to) => chars.slice(from, to).join('');
  const cut = (at) => ({ dir, head: text(0, at), inner: null, tail: text(at) });
  let at = start;
  while (at > 0 && !splitsCleanly(chars, levels, base, at)) at--;
  if (at > 0 && start - at <= LONG_TAIL_LETTERS) return cut(at);
  // Persian letters that all join: the order is kept, a join is lost.
  if (!(levels[start - 1] > base && levels[start] > base)) return cut(start);
  let runStart = start;
  while (runStart > 0 && levels[runStart - 1] > base) runStart--;
  let runEnd = start;
  while (runEnd < chars.length && levels[runEnd] > base) runEnd++;
  if (runStart === 0) return null;
  const run = chars.slice(runStart, runEnd);
  const inner = depth === 0 ? cutIn(run, dir === 'rtl' ? 'ltr' : 'rtl', depth + 1) : null;
  if (!inner) return cut(runStart);
  return { dir, head: text(0, runStart), inner, tail: text(runEnd) };
}

export function cutName(name) {
  const chars = Array.from(String(name));
  return cutIn(chars, nameDirection(chars), 0);
}
