'use strict';
// The contract between the native side's texts and the page: every failure
// text the commands, the engine and the share may hand the page, and every
// counter the window's summary lists, can be said in both of the page's
// languages. The list is the build's own (native-texts.json, written from
// main/core/native_texts), never read out of the C++ sources; a native text
// reworded without its translation fails here instead of showing English in
// the Persian window.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { state } = require('../../ui/state.js');
const { localNativePieces, piecesText } = require('../../ui/i18n.js');
const { I18N } = require('../../ui/i18n-tables.js');
const { moduleText } = require('./native-texts-module.js');

const LIST_PATH = process.env.ZARVIN_NATIVE_TEXTS;
const SOURCE_DIR = process.env.ZARVIN_SOURCE_DIR || path.join(__dirname, '..', '..');

function readList() {
  assert.ok(LIST_PATH, 'ZARVIN_NATIVE_TEXTS names the build\'s native-texts.json');
  return JSON.parse(fs.readFileSync(LIST_PATH, 'utf8'));
}

function shown(lang, message) {
  const before = state.lang;
  state.lang = lang;
  try {
    return piecesText(localNativePieces(message));
  } finally {
    state.lang = before;
  }
}

// Every message a pattern makes: each word a hole may take; for a free hole
// a value of its own (that the check then takes out again); for a hole that
// takes another failure text, a fixed one and one made by another pattern.
function instances(pattern, holes, messages) {
  let made = [{ text: '', values: [] }];
  const pieces = pattern.split('{}');
  holes.forEach((hole, i) => {
    const free = { text: `v${i}.bin`, values: [`v${i}.bin`] };
    const choices = hole === null ? [free]
      : hole === 'message' ? messages : hole.map((word) => (word === null ? free : { text: word, values: [] }));
    const next = [];
    for (const m of made) {
      for (const choice of choices) {
        next.push({ text: m.text + pieces[i] + choice.text, values: [...m.values, ...choice.values] });
      }
    }
    made = next;
  });
  return made.map((m) => ({ text: m.text + pieces[holes.length], values: m.values }));
}

function everyMessage(list) {
  const messages = list.texts.map((text) => ({ text, values: [] }));
  const byName = Object.fromEntries(list.patterns.map((p) => [p.name, p]));
  const plain = list.patterns.filter((p) => !p.holes.includes('message'));
  for (const p of plain) messages.push(...instances(p.pattern, p.holes, []));
  const samples = [{ text: list.texts[0], values: [] }, instances(byName.output.pattern, byName.output.holes, [])[0]];
  for (const p of list.patterns.filter((q) => q.holes.includes('message'))) {
    messages.push(...instances(p.pattern, p.holes, samples));
  }
  return messages;
}

test('the page\'s copy of the native texts is the build\'s list', () => {
  const copy = fs.readFileSync(path.join(SOURCE_DIR, 'ui', 'native-texts.js'), 'utf8');
  assert.equal(copy, moduleText(readList()),
    'ui/native-texts.js differs from the native side\'s list: run bash scripts/native-texts BUILD_DIR and translate what is new');
});

test('every native failure text is said in Persian, with no English left but the values it names', () => {
  const untranslated = [];
  for (const { text, values } of everyMessage(readList())) {
    let fa = shown('fa', text);
    for (const v of values) fa = fa.split(v).join('');
    // An English word left over; names such as "UTF-8" and "QR" are written
    // as they are in Persian too.
    if (/[A-Za-z]*[a-z][A-Za-z]*/.test(fa)) untranslated.push(`${JSON.stringify(text)} → ${JSON.stringify(fa)}`);
  }
  assert.deepEqual(untranslated, []);
});

test('every native failure text is said in English, with no Persian in it', () => {
  for (const { text } of everyMessage(readList())) {
    const en = shown('en', text);
    assert.ok(en.trim().length > 0, text);
    assert.doesNotMatch(en, /[\u0600-\u06ff]/, text);
  }
});

test('every counter the window lists has its label in both languages', () => {
  const missing = [];
  for (const { key } of readList().windowCounters) {
    for (const lang of ['en', 'fa']) {
      if (typeof I18N[lang][key] !== 'string' || I18N[lang][key] === '') missing.push(`${lang}: ${key}`);
    }
  }
  assert.deepEqual(missing, []);
});
