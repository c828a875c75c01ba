// eslint for the page (ES modules in a browser) and its tests (CommonJS in
// Node, with functions that Playwright runs inside the page).
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['ui/**/*.js', 'src/**/*.js'],
    languageOptions: { sourceType: 'module', globals: { ...globals.browser } },
  },
  {
    files: ['tests/ui/**/*.js', 'tests/scripts/**/*.js'],
    languageOptions: {
      sourceType: 'commonjs',
      // Functions handed to page.evaluate run in the page and may name its
      // elements by id.
      globals: { ...globals.node, ...globals.browser },
    },
    rules: { 'no-undef': 'off' },
  },
  {
    rules: {
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
];
