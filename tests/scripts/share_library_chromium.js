// The phone page as a library, driven in headless Chromium: see
// share_library_chromium.sh for the folder it is given.
// Usage: node share_library_chromium.js URL SCREENSHOT_DIR
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { CHROMIUM_ARGS, CHROMIUM_PATH } = require('./lib/chromium');

const [url, shotDir] = process.argv.slice(2);
const failures = [];
const fail = (text) => {
  failures.push(text);
  console.log(`FAIL: ${text}`);
};
const same = (what, got, expected) => {
  if (JSON.stringify(got) !== JSON.stringify(expected)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(expected)}`);
};

const FILES = 131;
const FA_DIGITS = '۰۱۲۳۴۵۶۷۸۹';
const persianNumber = (n) => String(n).replace(/[0-9]/g, (d) => FA_DIGITS[d]);
const LONG = 'Zarvin weekly broadcast schedule for the whole month of December 2026_2.pdf';

let axeSource = path.join(__dirname, '..', '..', 'node_modules', 'axe-core', 'axe.min.js');
try {
  axeSource = require.resolve('axe-core/axe.min.js');
} catch (_) { /* the repository's own */ }

const fileNames = (page) => page.$$eval('#library li.card:not(.folder) .name', (els) => els.map((e) => e.textContent));
const folderNames = (page) => page.$$eval('#library li.card.folder .name', (els) => els.map((e) => e.textContent));
const cardOf = (page, name) => page.locator('#library li.card', { has: page.locator('.name', { hasText: name }) });

async function shot(page, name, full) {
  await page.screenshot({ path: path.join(shotDir, name), fullPage: Boolean(full) });
}

// No serious accessibility fault; the policy refuses a script element, so
// axe is evaluated.
async function axe(page, what) {
  if (!fs.existsSync(axeSource)) {
    fail('axe-core is not installed (npm ci)');
    return;
  }
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(fs.readFileSync(axeSource, 'utf8'));
  const found = await page.evaluate(async () => (await window.axe.run(document)).violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`));
  for (const v of found) fail(`${what}: axe-core reports ${v}`);
}

async function search(page, text) {
  await page.fill('#search', text);
  await page.waitForFunction((q) => document.getElementById('search').value === q, text);
}

async function chip(page, label) {
  await page.locator('.chip', { hasText: label }).first().click();
}

async function openPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.thumbnails = [];
  page.on('request', (r) => {
    if (r.url().includes('thumb=')) page.thumbnails.push(r.url().slice(new URL(url).origin.length));
  });
  // What the policy refused, as the page saw it.
  await page.addInitScript(() => {
    window.refused = [];
    document.addEventListener('securitypolicyviolation', (e) => window.refused.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const response = await page.goto(url, { waitUntil: 'load' });
  if (!response || response.status() !== 200) fail(`the page answered ${response && response.status()}`);
  await page.waitForSelector('#library:not([hidden]) li.card');
  return page;
}

async function endChecks(page, what) {
  const refused = await page.evaluate(() => window.refused);
  if (refused.length) fail(`${what}: the policy refused ${refused.join('; ')}`);
  if (page.errors.length) fail(`${what}: the script failed: ${page.errors.join('; ')}`);
}

// The layout at a width: nothing wider than the phone, no card part over
// another, tap targets of 44 px.
async function layout(page, what) {
  const problems = await page.evaluate(() => {
    const out = [];
    if (document.documentElement.scrollWidth > window.innerWidth + 0.5) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    for (const target of document.querySelectorAll('#library button:not(.chip), #library a, #library input, #library select, .download-all, #langSwitch')) {
      const r = target.getBoundingClientRect();
      if (r.width > 0 && (r.height < 44 || r.width < 44)) out.push(`${target.className || target.tagName}: a tap target of ${r.width}x${r.height}`);
    }
    for (const card of document.querySelectorAll('#library li.card')) {
      const parts = [...card.querySelectorAll('.thumb, .name, .info, .act')].map((e) => [e, e.getBoundingClientRect()]);
      for (let i = 0; i < parts.length; i++) {
        for (let j = i + 1; j < parts.length; j++) {
          const [a, b] = [parts[i][1], parts[j][1]];
          if (Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5) {
            out.push(`"${card.querySelector('.name').textContent}": ${parts[i][0].className} overlaps ${parts[j][0].className}`);
          }
        }
      }
    }
    return out;
  });
  for (const p of problems.slice(0, 10)) fail(`${what}: ${p}`);
}

// Numbers the page wrote in Persian digits only.
async function persianDigitsOnly(page, what) {
  const latin = await page.$$eval('#countLine, .chip, .size, .date, .shown, .more:not([hidden]), .badge',
    (els) => els.map((e) => e.textContent).filter((text) => /[0-9]/.test(text)));
  if (latin.length) fail(`${what}: Latin digits in ${JSON.stringify(latin.slice(0, 5))}`);
}

async function persianRun(browser) {
  const context = await browser.newContext({
    viewport: { width: 360, height: 780 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'fa-IR',
  });
  const page = await openPage(context);
  same('fa: lang and dir', await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['fa', 'rtl']);
  same('fa: the count line', await page.locator('#countLine').textContent(), `${persianNumber(FILES)} فایل در دسترس`);
  same('fa: the root folders', await folderNames(page), ['batch', 'docs', 'فیلم‌ها']);
  same('fa: the root files', await fileNames(page), ['app.apk', 'broken.jpg', 'آهنگ.ogg', 'برنامه‌ي هفتگی.pdf', 'رسالة.zip', 'عکس ساحل.jpg', 'قسمت 12.webm', 'یادداشت.txt']);
  // Each kind's count, over the whole folder.
  same('fa: the chips', await page.$$eval('.chip', (els) => els.map((e) => e.textContent)),
    ['همه ۱۳۱', 'جدیدها ۳', 'ویدیو ۲', 'صوت ۱', 'تصویر ۲', 'سند ۳', 'فشرده ۱', 'برنامه ۱', 'متن ۱', 'سایر ۱۲۰']);
  await persianDigitsOnly(page, 'fa: the first view');
  for (const width of [360, 390]) {
    await page.setViewportSize({ width, height: width === 360 ? 780 : 844 });
    await layout(page, `fa ${width} px`);
    await axe(page, `fa ${width} px`);
    await shot(page, `library-fa-${width}.png`);
    await shot(page, `library-fa-${width}-full.png`, true);
  }
  await page.setViewportSize({ width: 360, height: 780 });

  // The Latin ending of a Persian name reads left to right after it, and
  // a bare extension stays beside the name.
  const order = await cardOf(page, 'قسمت 12.webm').locator('.name').evaluate((name) => {
    const ext = name.querySelector('.ext');
    if (!ext) return 'no isolate';
    const range = document.createRange();
    range.selectNodeContents(name.querySelector('bdi'));
    const head = [...range.getClientRects()].filter((r) => r.width > 0);
    return `${ext.textContent} ${ext.getBoundingClientRect().right <= Math.max(...head.map((r) => r.right)) ? 'left of' : 'right of'} the name`;
  });
  same('fa: "قسمت 12.webm"', order, '12.webm left of the name');
  same('fa: "برنامه‌ي هفتگی.pdf" needs no isolate', await cardOf(page, 'برنامه‌ي هفتگی.pdf').locator('.ext').count(), 0);

  // Search: parts of names, case, the letter variants, digits of either
  // script, the zero-width non-joiner; across all folders.
  const searches = [
    ['كتاب', ['سریال كتاب_2.webm']],
    ['کتاب', ['سریال كتاب_2.webm']],
    ['۱۲', ['item 12.bin', 'item 112.bin', 'item 120.bin', 'قسمت 12.webm']],
    ['12', ['item 12.bin', 'item 112.bin', 'item 120.bin', 'قسمت 12.webm']],
    ['٣.b', ['item 3.bin', 'item 13.bin', 'item 23.bin', 'item 33.bin', 'item 43.bin', 'item 53.bin', 'item 63.bin', 'item 73.bin', 'item 83.bin', 'item 93.bin', 'item 103.bin', 'item 113.bin']],
    ['REPORT', ['Report.pdf']],
    ['برنامهی', ['برنامه‌ي هفتگی.pdf']],
    ['برنامه‌ی', ['برنامه‌ي هفتگی.pdf']],
    ['هفتگي', ['برنامه‌ي هفتگی.pdf']],
    ['رساله', ['رسالة.zip']],
    ['zarvin 2026', [LONG]],
    ['ساحل عکس', ['عکس ساحل.jpg']],
    ['nothing-here', []],
  ];
  for (const [query, expected] of searches) {
    await search(page, query);
    same(`fa: search "${query}"`, await fileNames(page), expected);
    same(`fa: search "${query}" shows no folders`, await folderNames(page), []);
    if (query === 'كتاب') {
      same('fa: a found file tells its folder', await page.locator('#library .where').allTextContents(), ['فیلم‌ها']);
      await persianDigitsOnly(page, 'fa: a search');
      await shot(page, 'search-fa-360.png');
    }
    if (expected.length === 0 && !(await page.locator('.nothing').isVisible())) fail('fa: an empty search says nothing');
  }
  await search(page, '');
  same('fa: the search emptied', await folderNames(page), ['batch', 'docs', 'فیلم‌ها']);

  // Kinds.
  await chip(page, 'ویدیو');
  same('fa: the video chip', await fileNames(page), ['سریال كتاب_2.webm', 'قسمت 12.webm']);
  same('fa: the video chip is pressed', await page.locator('.chip[aria-pressed="true"]').allTextContents(), ['ویدیو ۲']);
  await chip(page, 'سند');
  same('fa: the document chip (by path)', await fileNames(page), [LONG, 'Report.pdf', 'برنامه‌ي هفتگی.pdf']);
  await shot(page, 'kind-fa-360.png');
  // The long name at 360 px: cut in its middle, its end in sight.
  const cut = await cardOf(page, LONG).locator('.name').evaluate((el) => {
    const head = el.querySelector('.name-head');
    const tail = el.querySelector('.name-tail');
    const card = el.closest('li').getBoundingClientRect();
    const t = tail.getBoundingClientRect();
    return { cut: head.scrollWidth > head.clientWidth + 1, tail: tail.textContent, inside: t.left >= card.left && t.right <= card.right };
  });
  same('fa: the long name at 360 px', cut, { cut: true, tail: '2026_2.pdf', inside: true });
  await chip(page, 'همه');

  // Folders, the path bar, and the keyboard.
  await cardOf(page, 'docs').locator('.name').click();
  same('fa: in docs', [await folderNames(page), await fileNames(page)], [['old'], ['Report.pdf']]);
  same('fa: the path bar', await page.locator('.pathbar .crumb').allTextContents(), ['همه فایل‌ها', 'docs']);
  same('fa: the current folder', await page.locator('.crumb[aria-current]').allTextContents(), ['docs']);
  await cardOf(page, 'old').locator('.name').focus();
  await page.keyboard.press('Enter');
  same('fa: in docs/old', await fileNames(page), [LONG]);
  same('fa: the path bar in docs/old', await page.locator('.pathbar .crumb').allTextContents(), ['همه فایل‌ها', 'docs', 'old']);
  await shot(page, 'folder-fa-360.png');
  await page.locator('.crumb', { hasText: 'docs' }).click();
  same('fa: back in docs', await folderNames(page), ['old']);
  await page.locator('.crumb', { hasText: 'همه فایل‌ها' }).click();
  same('fa: back at the root', await folderNames(page), ['batch', 'docs', 'فیلم‌ها']);
  if (await page.locator('.pathbar').isVisible()) fail('fa: the path bar shows at the root');

  // Sort in a folder of 120, drawn a part at a time.
  await cardOf(page, 'batch').locator('.name').click();
  const names = await fileNames(page);
  same('fa: batch by name, the first part', names.slice(0, 12), Array.from({ length: 12 }, (_, i) => `item ${i + 1}.bin`));
  if (names.length >= 120) fail(`fa: batch drew all ${names.length} cards at once`);
  for (let i = 0; i < 20 && (await page.locator('#library li.card').count()) < 120; i++) {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.waitForTimeout(100);
  }
  same('fa: batch, scrolled to its end', (await fileNames(page)).length, 120);
  same('fa: batch by name, its end', (await fileNames(page)).slice(-2), ['item 119.bin', 'item 120.bin']);
  await page.selectOption('#sort', 'size');
  same('fa: batch by size', (await fileNames(page)).slice(0, 3), ['item 120.bin', 'item 119.bin', 'item 118.bin']);
  await page.evaluate(() => window.scrollTo(0, 0));
  await shot(page, 'sort-size-fa-360.png');
  await page.selectOption('#sort', 'date');
  same('fa: batch by date', (await fileNames(page)).slice(0, 3), ['item 1.bin', 'item 2.bin', 'item 3.bin']);
  await page.selectOption('#sort', 'name');
  await page.locator('.crumb', { hasText: 'همه فایل‌ها' }).click();

  // What is new: marked, and alone on its chip; sorted by kind.
  same('fa: the new marks', await page.$$eval('#library li.card.is-new .name', (els) => els.map((e) => e.textContent)), ['قسمت 12.webm', 'یادداشت.txt']);
  await chip(page, 'جدیدها');
  same('fa: new only, by name', await fileNames(page), ['item 7.bin', 'قسمت 12.webm', 'یادداشت.txt']);
  same('fa: new only, each marked', await page.locator('#library li.card .badge').allTextContents(), ['جدید', 'جدید', 'جدید']);
  await page.selectOption('#sort', 'kind');
  same('fa: new only, by kind', await fileNames(page), ['قسمت 12.webm', 'یادداشت.txt', 'item 7.bin']);
  await shot(page, 'new-fa-360.png');
  await page.selectOption('#sort', 'name');
  await chip(page, 'جدیدها');

  await thumbnailsAsked(page);
  await playing(page);
  await textShown(page);

  // The switch to English, remembered.
  await page.locator('#langSwitch').click();
  same('switched: lang and dir', await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
  same('switched: the count line', await page.locator('#countLine').textContent(), `${FILES} files available`);
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('#library:not([hidden]) li.card');
  same('switched, reloaded: lang', await page.evaluate(() => document.documentElement.lang), 'en');
  same('switched, reloaded: the chips', (await page.$$eval('.chip', (els) => els.map((e) => e.textContent))).slice(0, 2), ['All 131', 'New 3']);
  await page.locator('#langSwitch').click();
  same('switched back: lang', await page.evaluate(() => document.documentElement.lang), 'fa');
  await endChecks(page, 'fa');
  await context.close();
}

// Thumbnails are asked for pictures and PDFs only, lazily and behind the
// token; a picture whose thumbnail cannot be had shows its kind's icon.
// Pictures and PDFs open in the browser (view=1), the download link saves.
async function thumbnailsAsked(page) {
  const token = new URL(url).searchParams.get('t');
  const cards = await page.$$eval('#library li.card:not(.folder)', (els) => els.map((card) => {
    const img = card.querySelector('.thumb img');
    const open = card.querySelector('a.act-open');
    return {
      name: card.querySelector('.name').textContent,
      img: img && { loading: img.loading, alt: img.alt },
      icon: Boolean(card.querySelector('.thumb svg')),
      open: open && open.getAttribute('href'),
      download: card.querySelector('a.act-dl').getAttribute('href'),
    };
  }));
  const pictures = cards.filter((c) => /\.(jpg|pdf)$/.test(c.name));
  const asked = pictures.map((c) => `/${encodeURIComponent(c.name)}?t=${token}&thumb=1`);
  for (let i = 0; i < 100 && asked.some((a) => !page.thumbnails.includes(a)); i++) await page.waitForTimeout(100);
  // After all the searching, sorting and folders before: each at most once
  // (a redraw asks for none again), and only for pictures and PDFs.
  for (const a of asked) if (!page.thumbnails.includes(a)) fail(`no thumbnail asked for ${decodeURIComponent(a)}`);
  const again = page.thumbnails.filter((a, i) => page.thumbnails.indexOf(a) !== i);
  if (again.length) fail(`thumbnails asked again: ${again.map(decodeURIComponent).join(', ')}`);
  const others = page.thumbnails.filter((a) => !/\.(jpg|pdf)\?/.test(decodeURIComponent(a)));
  if (others.length) fail(`thumbnails asked for ${others.map(decodeURIComponent).join(', ')}`);
  for (const card of cards) {
    const encoded = '/' + encodeURIComponent(card.name);
    if (pictures.includes(card)) {
      // Lazy while it waits; the kind's icon once it cannot be had.
      if (card.img) same(`"${card.name}": its thumbnail`, card.img, { loading: 'lazy', alt: '' });
      else if (!card.icon) fail(`"${card.name}" shows neither a thumbnail nor an icon`);
      same(`"${card.name}": opens in the browser`, card.open, `${encoded}?t=${token}&view=1`);
    } else if (card.img || !card.icon) {
      fail(`"${card.name}" asks for a thumbnail or shows no icon`);
    }
    same(`"${card.name}": its download`, card.download, `${encoded}?t=${token}`);
  }
  const broken = cardOf(page, 'broken.jpg');
  await broken.scrollIntoViewIfNeeded();
  await page.waitForFunction(() => {
    const card = [...document.querySelectorAll('#library li.card')].find((c) => c.querySelector('.name').textContent === 'broken.jpg');
    return card.querySelector('.thumb svg') && !card.querySelector('.thumb img');
  }, null, { timeout: 20000 }).catch(() => fail('the damaged picture shows no icon'));
  await broken.screenshot({ path: path.join(shotDir, 'damaged-picture-fa-360.png') });
}

// The film plays in its card and seeks.
async function playing(page) {
  const card = cardOf(page, 'قسمت 12.webm');
  await card.scrollIntoViewIfNeeded();
  await card.locator('button.act-open').click();
  const video = card.locator('video');
  same('the film\'s player', await video.count(), 1);
  same('the play button says', await card.locator('button.act-open').getAttribute('aria-expanded'), 'true');
  await video.evaluate((v) => { v.muted = true; });
  const played = await video.evaluate((v) => new Promise((resolve) => {
    const give = (why) => resolve({ why, time: v.currentTime, duration: v.duration, error: v.error && v.error.message });
    const timer = setTimeout(() => give('timeout'), 20000);
    v.play().catch((e) => give(`play refused: ${e.message}`));
    v.addEventListener('timeupdate', function onTime() {
      if (v.currentTime > 0.3) {
        v.removeEventListener('timeupdate', onTime);
        clearTimeout(timer);
        give('played');
      }
    });
    v.addEventListener('error', () => give('error'));
  }));
  if (played.why !== 'played' || !(Math.abs(played.duration - 6) < 0.5)) fail(`the film did not play: ${JSON.stringify(played)}`);
  const seeked = await video.evaluate((v) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ why: 'timeout', time: v.currentTime }), 20000);
    v.addEventListener('seeked', () => {
      clearTimeout(timer);
      resolve({ why: 'seeked', time: v.currentTime });
    }, { once: true });
    v.currentTime = 4.5;
  }));
  if (seeked.why !== 'seeked' || Math.abs(seeked.time - 4.5) > 0.3) fail(`the film did not seek: ${JSON.stringify(seeked)}`);
  await video.evaluate((v) => v.pause());
  console.log(`film: played to ${played.time.toFixed(2)} s of ${played.duration} s, sought to ${seeked.time.toFixed(2)} s`);
  await card.screenshot({ path: path.join(shotDir, 'video-fa-360.png') });
  await card.locator('button.act-open').click();
  same('the player closes', await video.count(), 0);
}

// A text file shows as text in its card.
async function textShown(page) {
  const card = cardOf(page, 'یادداشت.txt');
  await card.scrollIntoViewIfNeeded();
  await card.locator('button.act-open').click();
  await page.waitForFunction(() => {
    const pre = document.querySelector('#library .viewer pre');
    return pre && pre.textContent.length > 0;
  });
  same('the text shown', await card.locator('.viewer pre').textContent(), 'سلام دنیا\nsecond line\n');
  await card.screenshot({ path: path.join(shotDir, 'text-fa-360.png') });
}

async function englishRun(browser) {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'en-US',
  });
  const page = await openPage(context);
  same('en: lang and dir', await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
  same('en: the count line', await page.locator('#countLine').textContent(), `${FILES} files available`);
  same('en: the chips', await page.$$eval('.chip', (els) => els.map((e) => e.textContent)),
    ['All 131', 'New 3', 'Video 2', 'Audio 1', 'Images 2', 'Documents 3', 'Archives 1', 'Apps 1', 'Text 1', 'Other 120']);
  const persian = await page.$$eval('#library .chip, #library .size, #library .date, #library .act, .download-all, #countLine',
    (els) => els.map((e) => e.textContent).filter((text) => /[\u0600-\u06ff]/.test(text)));
  if (persian.length) fail(`en: Persian in ${JSON.stringify(persian.slice(0, 5))}`);
  for (const width of [390, 360]) {
    await page.setViewportSize({ width, height: width === 360 ? 780 : 844 });
    await layout(page, `en ${width} px`);
    await axe(page, `en ${width} px`);
    await shot(page, `library-en-${width}.png`);
  }
  for (const [query, expected] of [['report', ['Report.pdf']], ['ITEM 11', ['item 11.bin', 'item 110.bin', 'item 111.bin', 'item 112.bin', 'item 113.bin', 'item 114.bin', 'item 115.bin', 'item 116.bin', 'item 117.bin', 'item 118.bin', 'item 119.bin']], ['december', [LONG]]]) {
    await search(page, query);
    same(`en: search "${query}"`, await fileNames(page), expected);
  }
  await search(page, 'report');
  await shot(page, 'search-en-360.png');
  await axe(page, 'en search');
  await endChecks(page, 'en');
  await context.close();
}

// Script off: the plain list, every file a link behind the token.
async function plainRun(browser) {
  const context = await browser.newContext({ viewport: { width: 360, height: 780 }, locale: 'fa-IR', javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const links = await page.$$eval('ul.plain a', (els) => els.map((a) => a.href));
  same('no script: links', links.length, FILES);
  const token = new URL(url).searchParams.get('t');
  if (!links.every((href) => new URL(href).searchParams.get('t') === token)) fail('no script: a link without the token');
  if (await page.locator('#library').isVisible()) fail('no script: the library shows');
  await shot(page, 'no-script-fa-360.png');
  await context.close();
}

async function main() {
  fs.mkdirSync(shotDir, { recursive: true });
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: [...CHROMIUM_ARGS] });
  try {
    await persianRun(browser);
    await englishRun(browser);
    await plainRun(browser);
  } finally {
    await browser.close();
  }
  if (failures.length) {
    console.log(`${failures.length} failure(s)`);
    process.exit(1);
  }
  console.log('ok: search, sort, kinds, folders, new, thumbnails asked and their fallback, playing, text, languages and the plain list');
}

main().catch((e) => {
  console.log(`FAIL: ${e.stack || e}`);
  process.exit(1);
});
