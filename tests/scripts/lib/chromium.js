'use strict';
// How the tests start headless Chromium: the one binary and the flags that
// keep it quiet (no sandbox in a container, no GPU, no traffic of its own:
// no QUIC, no background networking, no component updates, no sync).

const CHROMIUM_PATH = process.env.ZARVIN_CHROMIUM || '/usr/bin/chromium';

const CHROMIUM_ARGS = Object.freeze([
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
]);

module.exports = { CHROMIUM_ARGS, CHROMIUM_PATH };
