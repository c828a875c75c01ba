// Opens a running share's listing page in headless Chromium at a phone's
// viewport (360 and 390 px), checks that every file is shown whole, that no
// part of a card overlaps another and every tap target is at least 44 px,
// runs axe-core, follows each card's link and compares the saved download
// with the file on disk. Driven by share_page_chromium.sh.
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
  for (const card of document.querySelectorAll('li.file-card')) {
    const name = card.querySelector('.file-name');
    const label = name.textContent;
    // Whole: nothing clipped by the three-line limit or an ellipsis.
    if (name.scrollHeight > name.clientHeight + 1 || name.scrollWidth > name.clientWidth + 1) {
      problems.push(`"${label}" is cut`);
    }
    const lines = Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight));
    if (lines > 3) problems.push(`"${label}" takes ${lines} lines`);
    const parts = ['.file-icon', '.file-name', '.file-size', '.file-flag', '.download-pill']
      .map((s) => card.querySelector(s)).filter(Boolean);
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        if (overlap(box(parts[i]), box(parts[j]))) problems.push(`"${label}": ${parts[i].className} overlaps ${parts[j].className}`);
      }
    }
    // A long name is cut in its middle: its tail (extension and copy number)
    // is in sight whole.
    const tail = name.querySelector('.name-tail');
    if (tail) {
      const t = box(tail);
      if (t.height < 1 || t.left < box(card).left || t.right > box(card).right || tail.scrollWidth > tail.clientWidth + 1) {
        problems.push(`"${label}": the end of its name is not in sight`);
      }
      const ending = /(_\d+)?\.[^.]+(\.[^.]+)?$/.exec(label)[0];
      if (!tail.textContent.endsWith(ending)) problems.push(`"${label}": its tail reads "${tail.textContent}"`);
    }
    // Size and the incomplete mark on their own line, below the name.
    const size = card.querySelector('.file-size');
    if (box(size).top < box(name).bottom - 0.5) problems.push(`"${label}": the size is not below the name`);
    if (size.getClientRects().length !== 1) problems.push(`"${label}": the size is broken over lines`);
    for (const link of card.querySelectorAll('a')) {
      const r = box(link);
      if (r.height < 44 || r.width < 44) problems.push(`"${label}": a tap target of ${r.width}x${r.height}`);
    }
    // The name sits at the page's start edge (right), whatever its own direction.
    const run = name.querySelector('bdi');
    nameEdges.push(box(run).right);
    if (box(run).right > box(name).right + 0.5 || box(run).left < box(name).left - 0.5) problems.push(`"${label}" leaves its box`);
  }
  if (Math.max(...nameEdges) - Math.min(...nameEdges) > 1) problems.push(`names do not share one edge: ${nameEdges.join(', ')}`);
  if (/[\u{1F300}-\u{1FAFF}]/u.test(document.body.textContent)) problems.push('the page shows emoji');
  return problems;
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvin-share-chromium-'));
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'zarvin-share-downloads-'));
  // The fresh profile folder goes to Chromium as its --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [...CHROMIUM_ARGS],
    viewport: { width: 360, height: 780 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    acceptDownloads: true,
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    // Only the share itself may be asked for: the page is self-contained.
    const origin = new URL(url).origin;
    const elsewhere = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:')) elsewhere.push(r.url());
    });

    const response = await page.goto(url, { waitUntil: 'load' });
    if (!response || response.status() !== 200) fail(`the page answered ${response && response.status()}`);

    const count = (await page.locator('p.count').innerText()).trim();
    if (!count.startsWith(`${files.length} `)) fail(`the count line reads "${count}"`);

    const cards = page.locator('li.file-card');
    if ((await cards.count()) !== files.length) {
      fail(`${await cards.count()} cards for ${files.length} files`);
    }
    const viewportWidth = page.viewportSize().width;
    for (const file of files) {
      const card = cards.filter({ has: page.locator('.file-name', { hasText: file.name }) });
      if ((await card.count()) !== 1) {
        fail(`no single card shows "${file.name}"`);
        continue;
      }
      const name = card.locator('.file-name');
      // (A long name's head and tail are blocks of their own: its text, not
      // its lines, is the name.)
      if ((await name.textContent()) !== file.name) fail(`the card shows "${await name.textContent()}" for "${file.name}"`);
      await card.scrollIntoViewIfNeeded();
      const box = await card.boundingBox();
      if (!box || box.width < 300 || box.x < 0 || box.x + box.width > viewportWidth + 0.5) {
        fail(`the card of "${file.name}" does not fit the phone's width: ${JSON.stringify(box)}`);
      }
      for (const part of ['.download-pill', '.file-name', '.file-size']) {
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
        if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axeSource });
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

    // Follow each card's links as a finger would: the pill and the name.
    for (const file of files) {
      const card = cards.filter({ has: page.locator('.file-name', { hasText: file.name }) });
      if ((await card.count()) !== 1) continue;
      for (const link of ['.download-pill', '.file-link']) {
        // On a loaded machine a tap now and then lands while the cards
        // still move (a name shown whole by the last tap folds): one more.
        let download = null;
        for (let attempt = 0; attempt < 2 && !download; attempt++) {
          try {
            [download] = await Promise.all([
              page.waitForEvent('download', { timeout: 15000 }),
              card.locator(link).tap(),
            ]);
          } catch (err) {
            if (attempt === 1) throw err;
          }
        }
        const saved = path.join(downloads, `${crypto.randomUUID()}`);
        await download.saveAs(saved);
        const failure = await download.failure();
        if (failure) fail(`downloading "${file.name}" via ${link} failed: ${failure}`);
        else if (sha256(saved) !== sha256(file.path)) {
          fail(`"${file.name}" via ${link} saved ${fs.statSync(saved).size} bytes that differ from the file`);
        }
        const suggested = download.suggestedFilename();
        if (suggested !== path.basename(file.path)) {
          fail(`"${file.name}" via ${link} is offered as "${suggested}"`);
        }
      }
    }
    // A name cut in its middle is shown whole once tapped: the tap lands on
    // the card's link, which downloads as before and takes the focus.
    await page.setViewportSize({ width: 360, height: 780 });
    let tapped = 0;
    for (const file of files) {
      const card = cards.filter({ has: page.locator('.file-name', { hasText: file.name }) });
      const name = card.locator('.file-name.is-long');
      if ((await name.count()) !== 1) continue;
      await card.scrollIntoViewIfNeeded();
      const lines = () => name.evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
      const before = await lines();
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), name.tap()]);
      await download.path();
      tapped++;
      const shown = await name.evaluate((el) => {
        const head = el.querySelector('.name-head');
        const card = el.closest('li').getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return {
          cut: el.scrollHeight > el.clientHeight + 1 || head.scrollHeight > head.clientHeight + 1 ||
            getComputedStyle(head).webkitLineClamp !== 'none' && getComputedStyle(head).display !== 'inline',
          inside: box.top >= card.top && box.bottom <= card.bottom && box.left >= card.left && box.right <= card.right,
        };
      });
      const after = await lines();
      if (shown.cut) fail(`"${file.name}" is still cut after a tap`);
      if (!shown.inside) fail(`"${file.name}" leaves its card after a tap`);
      if (after < before) fail(`"${file.name}" takes ${after} lines after a tap, ${before} before`);
      const lang = /[\u0600-\u06FF]/.test(file.name) ? 'fa' : 'en';
      await card.screenshot({ path: path.join(shotDir, `listing-360-tapped-${lang}-${tapped}.png`) });
      await page.screenshot({ path: path.join(shotDir, `listing-360-tapped-${lang}-${tapped}-page.png`) });
      await page.evaluate(() => document.activeElement.blur());
    }
    if (tapped < 2) fail(`only ${tapped} names were long enough to be cut`);
    console.log(`tapped: ${tapped}`);
    if (page.url() !== url) fail(`following the links left the page for ${page.url()}`);
    if (elsewhere.length) fail(`the page asked for other addresses: ${elsewhere.join(', ')}`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(downloads, { recursive: true, force: true });
  }
  if (failures.length) {
    console.log(`${failures.length} failure(s)`);
    process.exit(1);
  }
  console.log(`ok: ${files.length} files shown and downloaded byte for byte`);
}

main().catch((e) => {
  console.log(`FAIL: ${e.stack || e}`);
  process.exit(1);
});
