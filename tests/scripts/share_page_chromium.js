// Opens a running share's listing page in headless Chromium at a phone's
// viewport (360 and 390 px), checks that every file has its card, that no
// part of a card overlaps another, a long name keeps its end in sight and is
// whole on a tap, every tap target is at least 44 px, runs axe-core, taps
// each card's download button and compares the saved download with the file
// on disk, then does the same through the plain list with script off.
// Driven by share_page_chromium.sh.
// Usage: node share_page_chromium.js URL FILES_JSON SCREENSHOT_DIR
//   FILES_JSON: [{"name": "<shared name>", "path": "<file on disk>"}, ...]
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS, CHROMIUM_PATH } = require('./lib/chromium');

const [url, filesJson, shotDir] = process.argv.slice(2);
const files = JSON.parse(fs.readFileSync(filesJson, 'utf8'));
const failures = [];
const fail = (text) => {
  failures.push(text);
  console.log(`FAIL: ${text}`);
};
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// In the page: every card's layout problems.
function cardProblems() {
  const problems = [];
  const box = (el) => el.getBoundingClientRect();
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const nameEdges = [];
  const rtl = document.documentElement.dir === 'rtl';
  for (const card of document.querySelectorAll('li.card')) {
    const name = card.querySelector('.name');
    const label = name.textContent;
    const c = box(card);
    const n = box(name);
    if (n.left < c.left - 0.5 || n.right > c.right + 0.5) problems.push(`"${label}" leaves its card`);
    const parts = ['.thumb', '.name', '.size', '.flag', '.act-open', '.act-dl']
      .map((s) => card.querySelector(s)).filter(Boolean);
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        if (overlap(box(parts[i]), box(parts[j]))) problems.push(`"${label}": ${parts[i].className} overlaps ${parts[j].className}`);
      }
    }
    // A name cut in its middle keeps its end (extension, copy number) in
    // sight whole, inside the card.
    const tail = card.querySelector('.name-tail');
    const head = card.querySelector('.name-head');
    if (head && head.scrollWidth > head.clientWidth + 1) {
      const t = box(tail);
      if (t.width < 1 || t.left < c.left || t.right > c.right || tail.scrollWidth > tail.clientWidth + 1) {
        problems.push(`"${label}": the end of its name is not in sight`);
      }
      const ending = /(_\d+)?\.[^.]+(\.[^.]+)?$/.exec(label)[0];
      if (!tail.textContent.endsWith(ending)) problems.push(`"${label}": its tail reads "${tail.textContent}"`);
    } else if (name.scrollWidth > name.clientWidth + 1) {
      problems.push(`"${label}" is cut at its end`);
    }
    const size = card.querySelector('.size');
    if (box(size).top < n.bottom - 0.5) problems.push(`"${label}": the size is not below the name`);
    for (const target of card.querySelectorAll('a, button')) {
      const r = box(target);
      if (r.height < 44 || r.width < 44) problems.push(`"${label}": a tap target of ${r.width}x${r.height}`);
    }
    // The name sits at the page's start edge, whatever its own direction.
    const run = name.querySelector('bdi');
    nameEdges.push(rtl ? box(run).right : box(run).left);
  }
  if (Math.max(...nameEdges) - Math.min(...nameEdges) > 1) problems.push(`names do not share one edge: ${nameEdges.join(', ')}`);
  if (/[\u{1F300}-\u{1FAFF}]/u.test(document.body.textContent)) problems.push('the page shows emoji');
  return problems;
}

const FA_DIGITS = '۰۱۲۳۴۵۶۷۸۹';
const persianNumber = (n) => String(n).replace(/[0-9]/g, (d) => FA_DIGITS[d]);

async function main() {
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvin-share-downloads-'));
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: [...CHROMIUM_ARGS] });
  const phone = { viewport: { width: 360, height: 780 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'fa-IR', acceptDownloads: true };
  const context = await browser.newContext(phone);
  try {
    const page = await context.newPage();
    // Only the share itself may be asked for: the page is self-contained.
    const origin = new URL(url).origin;
    const elsewhere = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:')) elsewhere.push(r.url());
    });
    // Thumbnails are the library test's: here every request the share sees
    // is a download the script counts.
    await page.route((u) => u.searchParams.has('thumb'), (route) => route.abort());
    const scriptErrors = [];
    page.on('pageerror', (e) => scriptErrors.push(e.message));

    const response = await page.goto(url, { waitUntil: 'load' });
    if (!response || response.status() !== 200) fail(`the page answered ${response && response.status()}`);
    await page.waitForSelector('#library:not([hidden]) li.card');

    const count = (await page.locator('#countLine').innerText()).trim();
    if (!count.startsWith(`${persianNumber(files.length)} `)) fail(`the count line reads "${count}"`);

    const cards = page.locator('li.card');
    if ((await cards.count()) !== files.length) {
      fail(`${await cards.count()} cards for ${files.length} files`);
    }
    const viewportWidth = page.viewportSize().width;
    const cardOf = (file) => cards.filter({ has: page.locator('.name', { hasText: file.name }) });
    for (const file of files) {
      const card = cardOf(file);
      if ((await card.count()) !== 1) {
        fail(`no single card shows "${file.name}"`);
        continue;
      }
      // (A cut name's head and tail are boxes of their own: its text, not
      // what is in sight, is the name.)
      const name = card.locator('.name');
      if ((await name.textContent()) !== file.name) fail(`the card shows "${await name.textContent()}" for "${file.name}"`);
      await card.scrollIntoViewIfNeeded();
      const box = await card.boundingBox();
      if (!box || box.width < 300 || box.x < 0 || box.x + box.width > viewportWidth + 0.5) {
        fail(`the card of "${file.name}" does not fit the phone's width: ${JSON.stringify(box)}`);
      }
      for (const part of ['.act-dl', '.name', '.size']) {
        if (!(await card.locator(part).isVisible())) fail(`${part} of "${file.name}" is not visible`);
      }
    }
    fs.mkdirSync(shotDir, { recursive: true });
    let axeSource = path.join(__dirname, '..', '..', 'node_modules', 'axe-core', 'axe.min.js');
    try {
      axeSource = require.resolve('axe-core/axe.min.js');
    } catch (_) { /* the repository's own, checked below */ }
    for (const [width, height] of [[360, 780], [390, 844]]) {
      await page.setViewportSize({ width, height });
      for (const problem of await page.evaluate(cardProblems)) fail(`${width} px: ${problem}`);
      if (fs.existsSync(axeSource)) {
        // Evaluated, not added as a script element: the page's policy
        // would refuse that.
        if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(fs.readFileSync(axeSource, 'utf8'));
        const serious = await page.evaluate(async () => (await window.axe.run(document)).violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id));
        for (const id of serious) fail(`${width} px: axe-core reports ${id}`);
      } else {
        fail('axe-core is not installed (npm ci)');
      }
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shotDir, `listing-${width}x${height}.png`) });
      await page.screenshot({ path: path.join(shotDir, `listing-${width}-full.png`), fullPage: true });
    }

    // Each card's download button, as a finger would tap it.
    const saveChecked = async (download, file, how) => {
      const saved = path.join(downloads, `${crypto.randomUUID()}`);
      await download.saveAs(saved);
      const failure = await download.failure();
      if (failure) fail(`downloading "${file.name}" via ${how} failed: ${failure}`);
      else if (sha256(saved) !== sha256(file.path)) {
        fail(`"${file.name}" via ${how} saved ${fs.statSync(saved).size} bytes that differ from the file`);
      }
      const suggested = download.suggestedFilename();
      if (suggested !== path.basename(file.path)) fail(`"${file.name}" via ${how} is offered as "${suggested}"`);
    };
    for (const file of files) {
      const card = cardOf(file);
      if ((await card.count()) !== 1) continue;
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 15000 }),
        card.locator('.act-dl').tap(),
      ]);
      await saveChecked(download, file, 'its download button');
    }
    // A name cut in its middle is shown whole once tapped, and folds again
    // at the next tap; a tap on a name downloads nothing.
    await page.setViewportSize({ width: 360, height: 780 });
    let tapped = 0;
    for (const file of files) {
      const card = cardOf(file);
      const head = card.locator('.name-head');
      if ((await head.count()) !== 1 || !(await head.evaluate((el) => el.scrollWidth > el.clientWidth + 1))) continue;
      await card.scrollIntoViewIfNeeded();
      const name = card.locator('.name');
      const before = await name.evaluate((el) => el.getBoundingClientRect().height);
      await name.tap();
      tapped++;
      const shown = await name.evaluate((el) => {
        const head = el.querySelector('.name-head');
        const card = el.closest('li').getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return {
          expanded: el.getAttribute('aria-expanded'),
          cut: head.scrollWidth > head.clientWidth + 1 || el.scrollWidth > el.clientWidth + 1,
          inside: box.top >= card.top && box.bottom <= card.bottom && box.left >= card.left - 0.5 && box.right <= card.right + 0.5,
          height: box.height,
        };
      });
      if (shown.cut) fail(`"${file.name}" is still cut after a tap`);
      if (!shown.inside) fail(`"${file.name}" leaves its card after a tap`);
      if (shown.height <= before) fail(`"${file.name}" takes no more room after a tap`);
      if (shown.expanded !== 'true') fail(`"${file.name}": its name says aria-expanded=${shown.expanded} after a tap`);
      const lang = /[\u0600-\u06FF]/.test(file.name) ? 'fa' : 'en';
      await card.screenshot({ path: path.join(shotDir, `listing-360-tapped-${lang}-${tapped}.png`) });
      await name.tap();
      if (await name.evaluate((el) => el.getAttribute('aria-expanded')) !== 'false') fail(`"${file.name}" stays whole after a second tap`);
    }
    if (tapped < 2) fail(`only ${tapped} names were long enough to be cut`);
    if (page.url() !== url) fail(`following the links left the page for ${page.url()}`);
    if (elsewhere.length) fail(`the page asked for other addresses: ${elsewhere.join(', ')}`);
    if (scriptErrors.length) fail(`the page's script failed: ${scriptErrors.join('; ')}`);

    // Without script: the plain list, each link saving the file.
    const plain = await browser.newContext({ ...phone, javaScriptEnabled: false });
    const noScript = await plain.newPage();
    await noScript.goto(url, { waitUntil: 'load' });
    const links = noScript.locator('ul.plain a');
    if ((await links.count()) !== files.length) fail(`without script the page lists ${await links.count()} links for ${files.length} files`);
    for (const file of files) {
      const link = links.filter({ hasText: file.name });
      if ((await link.count()) !== 1) {
        fail(`without script no single link shows "${file.name}"`);
        continue;
      }
      const [download] = await Promise.all([noScript.waitForEvent('download', { timeout: 15000 }), link.click()]);
      await saveChecked(download, file, 'the plain list');
    }
    await noScript.screenshot({ path: path.join(shotDir, 'listing-360-no-script.png'), fullPage: true });
    await plain.close();
  } finally {
    await browser.close();
    fs.rmSync(downloads, { recursive: true, force: true });
  }
  if (failures.length) {
    console.log(`${failures.length} failure(s)`);
    process.exit(1);
  }
  console.log(`ok: ${files.length} files shown and downloaded byte for byte, with and without script`);
}

main().catch((e) => {
  console.log(`FAIL: ${e.stack || e}`);
  process.exit(1);
});
