// The phone page of a large share in headless Chromium at 390 px with the
// CPU slowed 4x (a mid-range phone): the page's size in bytes and its parts,
// the first paint and first contentful paint, when the first cards are drawn
// (the page answers from then on), and how long a search keystroke and a
// kind chip take to redraw. Driven by share_page_bench.sh.
// Usage: node share_page_first_paint.js URL REPS
'use strict';

const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS, CHROMIUM_PATH } = require('../tests/scripts/lib/chromium');

const [url, repsText] = process.argv.slice(2);
const reps = Number(repsText) || 3;

async function once(browser) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, locale: 'fa-IR' });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  let bytes = 0;
  page.on('response', async (r) => {
    if (r.url() === url) bytes = Number((await r.allHeaders())['content-length']);
  });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('#library:not([hidden]) li.card');
  const timing = await page.evaluate(() => {
    const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
    const drawn = performance.getEntriesByName('library-drawn')[0];
    const nav = performance.getEntriesByType('navigation')[0];
    return { fp: paint['first-paint'], fcp: paint['first-contentful-paint'], drawn: drawn && drawn.startTime, response: nav.responseEnd };
  });
  // One keystroke of a search, and one kind chip, over every file.
  const search = await page.evaluate(() => {
    const box = document.getElementById('search');
    const start = performance.now();
    box.value = 'item 1';
    box.dispatchEvent(new Event('input'));
    return performance.now() - start;
  });
  const chip = await page.evaluate(() => {
    const box = document.getElementById('search');
    box.value = '';
    box.dispatchEvent(new Event('input'));
    const target = [...document.querySelectorAll('.chip')].find((c) => c.dataset.kind === 'v');
    const start = performance.now();
    target.click();
    return performance.now() - start;
  });
  const cards = await page.locator('#library li.card').count();
  await context.close();
  return { bytes, ...timing, search, chip, cards };
}

async function main() {
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: [...CHROMIUM_ARGS] });
  try {
    await once(browser);  // warm-up: the server's first page and Chromium's caches
    for (let rep = 1; rep <= reps; rep++) {
      const r = await once(browser);
      console.log(`phone page rep ${rep}: ${r.bytes} bytes sent; first paint ${r.fp.toFixed(0)} ms, first contentful paint ${r.fcp.toFixed(0)} ms, ` +
        `first cards drawn ${r.drawn.toFixed(0)} ms (response end ${r.response.toFixed(0)} ms); a search keystroke ${r.search.toFixed(0)} ms, a kind chip ${r.chip.toFixed(0)} ms; ${r.cards} cards drawn`);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
