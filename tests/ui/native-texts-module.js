'use strict';
// The page's copy of the native texts (ui/native-texts.js), made from the
// build's native-texts.json: `moduleText(list)` is what the file must hold.
// Run as a program with the JSON's path, it prints that text.

const fs = require('node:fs');

function moduleText(list) {
  const patterns = {};
  for (const p of list.patterns) patterns[p.name] = p.pattern;
  return [
    '// The native side\'s failure texts as it writes them, made from the build\'s',
    '// native-texts.json by scripts/native-texts (never by hand): the page reads',
    '// native messages with these, and its contract test checks that they are',
    '// still what the native side says.',
    `export const NATIVE_PATTERNS = ${JSON.stringify(patterns, null, 2)};`,
    '',
    `export const NATIVE_TEXTS = ${JSON.stringify(list.texts, null, 2)};`,
    '',
  ].join('\n');
}

module.exports = { moduleText };

if (require.main === module) {
  process.stdout.write(moduleText(JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))));
}
