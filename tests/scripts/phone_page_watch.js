// A phone that keeps a share's page open while the window changes what is
// shared: opens URL in headless Chromium (in LANG), says so in STATE_DIR/opened,
// waits for STATE_DIR/go, then reloads the same address and follows the first
// file's link. Writes STATE_DIR/result.json: {before, after, download}, each
// with the page's status and the names it lists. Driven by window_rerun_netns.py.
// Usage: node phone_page_watch.js URL LANG STATE_DIR
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS, CHROMIUM_PATH } = require('./lib/chromium');

const [url, lang, stateDir] = process.argv.slice(2);

async function listing(page, response) {
  // Each file's links carry its name to save under.
  const names = await page.$$eval('a[download]', (els) => [...new Set(els.map((el) => el.getAttribute('download')))]);
  return { status: response ? response.status() : 0, names, lang: await page.evaluate(() => document.documentElement.lang) };
}

async function main() {
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: [...CHROMIUM_ARGS] });
  const result = {};
  try {
    const context = await browser.newContext({ locale: lang, viewport: { width: 390, height: 844 } });
    const page = await context.newPage();
    result.before = await listing(page, await page.goto(url));
    fs.writeFileSync(path.join(stateDir, 'opened'), '');
    const deadline = Date.now() + 120000;
    while (!fs.existsSync(path.join(stateDir, 'go'))) {
      if (Date.now() > deadline) throw new Error('no go from the window test');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    result.after = await listing(page, await page.reload());
    await page.screenshot({ path: path.join(stateDir, 'phone-after.png') });
    const href = await page.$eval('a[download]', (a) => a.href).catch(() => null);
    if (href) {
      const got = await context.request.get(href);
      result.download = { status: got.status(), bytes: (await got.body()).length };
    }
  } catch (e) {
    result.error = String(e);
  } finally {
    await browser.close();
  }
  fs.writeFileSync(path.join(stateDir, 'result.json'), JSON.stringify(result));
}

main();
