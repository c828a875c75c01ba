'use strict';
// What a newcomer trips on, in both languages: folded content out of the tab
// order, Start that says why it waits, the result's counts and errors, the
// recordings in read order and checked when added, a source of unknown size,
// numbers and names in the lists, opening one file, stopping a share that
// still serves downloads, and leaving the Wi-Fi screen with Escape.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser(test);
const LANGS = ['en', 'fa'];
const OUT = '/home/amir/Zarvin output';

const done = (name, size) => ({ name, size, truncated: false });
const cut = (name, size) => ({ name, size, truncated: true });

async function openIn(t, lang, options = {}) {
  return env.open(t, Object.assign({ storage: { 'zarvin-lang': lang } }, options));
}

// Every control the keyboard reaches from the top of the page, with whether
// it could be seen there.
async function tabStops(page, limit = 40) {
  await page.evaluate(() => {
    document.activeElement.blur();
    window.scrollTo(0, 0);
  });
  const stops = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const r = el.getBoundingClientRect();
      let seen = r.width > 0 && r.height > 0;
      for (let e = el; e && seen; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.visibility === 'hidden' || style.display === 'none' || e.inert) seen = false;
        // A folded box clips what it holds to nothing.
        if (e !== el && style.overflow === 'hidden' && e.getBoundingClientRect().height < 1) seen = false;
      }
      return { id: el.id || el.className, seen };
    });
    // The page's end hands the keyboard to the browser once per round.
    if (!stop) continue;
    if (stops.length && stops[0].id === stop.id) break;
    stops.push(stop);
  }
  return stops;
}

// Clicks a fold's button once nothing on the page moves, and waits until the
// fold is open and done unfolding.
async function openFold(page, id) {
  const settled = (buttonId) => page.waitForFunction((b) => document.getAnimations().length === 0 &&
    (b === null || document.getElementById(b).getAttribute('aria-expanded') === 'true'), buttonId);
  await settled(null);
  await page.click(`#${id}`);
  await settled(id);
}

const TWELVE = Array.from({ length: 12 }, (_, i) => done(`clip ${i + 1}.mp4`, 1000 + i));

test('folded lists and the summary are out of the tab order until they are opened', async (t) => {
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, ['/media/usb/rec.ts'], OUT);
    await h.runToEnd(page, { files: TWELVE, matched_pid_packets: 10, magics_found: 12 });
    let stops = await tabStops(page);
    const ids = stops.map((s) => s.id);
    for (const hidden of ['fileFilter', 'fileList', 'openReportBtn', 'openLogDirBtn']) {
      assert.ok(!ids.includes(hidden), `${lang}: ${hidden} is not a stop while folded`);
    }
    assert.deepEqual(stops.filter((s) => !s.seen), [], `${lang}: every stop can be seen`);
    assert.ok(ids.includes('fileListToggleBtn') && ids.includes('diagnosticsToggleBtn'), lang);

    // Each fold is opened once the page has stopped moving: a click while
    // the list above still unfolds can land beside the button it aimed at.
    await openFold(page, 'fileListToggleBtn');
    await openFold(page, 'diagnosticsToggleBtn');
    stops = await tabStops(page, 60);
    // (The report button is disabled here: no report was written.)
    for (const shown of ['fileFilter', 'fileList', 'openLogDirBtn']) {
      assert.ok(stops.some((s) => s.id === shown), `${lang}: ${shown} is a stop once open`);
    }
    assert.deepEqual(stops.filter((s) => !s.seen), [], `${lang}: every stop can be seen once open`);
  }
});

test('Start says what it waits for, in the language, and a recording that cannot be read holds it', async (t) => {
  const texts = {
    en: ['Add the recordings and choose a folder to start.', 'Remove the recording that cannot be read to start.',
      'No such file or directory'],
    fa: ['برای شروع، فایل‌های ضبط‌شده را اضافه و پوشه خروجی را انتخاب کنید.',
      'برای شروع، فایل ضبط‌شده‌ای را که خوانده نمی‌شود حذف کنید.', 'چنین فایل یا پوشه‌ای وجود ندارد (۲)'],
  };
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang, {
      sourceProblems: { '/media/usb/recx.ts': 'No such file or directory (os error 2)' },
    });
    const view = () => page.evaluate(() => ({
      disabled: startBtn.disabled,
      reason: startReason.hidden ? null : startReason.textContent,
      problems: [...document.querySelectorAll('.source-problem')].map((p) => p.textContent),
    }));
    assert.deepEqual(await view(), { disabled: true, reason: texts[lang][0], problems: [] });
    await h.screenshot(page, `newcomer-start-waits-${lang}`);
    await h.choose(page, ['/media/usb/rec1.ts', '/media/usb/recx.ts'], OUT);
    await h.until(async () => (await view()).problems.length === 1);
    assert.deepEqual(await view(), { disabled: true, reason: texts[lang][1], problems: [texts[lang][2]] });
    await h.screenshot(page, `newcomer-unreadable-recording-${lang}`);
    // Taking it out lets Start run.
    await page.click('#sourceList li:nth-child(2) .remove-btn');
    assert.deepEqual(await view(), { disabled: false, reason: null, problems: [] });
    assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);
  }
});

test('the recordings are listed in the order the run reads them, as the native side answers', async (t) => {
  const read = ['/media/usb/part 1.ts', '/media/usb/part 2.ts', '/media/usb/part 10.ts'];
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang, { readOrder: read });
    await h.choose(page, [read[2], read[0]], OUT);
    await h.choose(page, [read[1]], null);
    await h.until(async () => (await h.sourceNames(page)).join() === 'part 1.ts,part 2.ts,part 10.ts');
    assert.deepEqual(await page.$$eval('#sourceList .source-name', (els) => els.map((e) => e.textContent)),
      ['part 1.ts', 'part 2.ts', 'part 10.ts']);
    // The run is given the same order.
    await h.runToEnd(page, { files: [] });
    assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('start_extraction')[0].args.sourcePaths), read);
    await h.screenshot(page, `newcomer-read-order-${lang}`);
  }
});

test('a failure about a recording goes away once that recording is taken out', async (t) => {
  const { page } = await openIn(t, 'en');
  await h.choose(page, ['/media/usb/a.ts', '/media/usb/b.ts'], OUT);
  await h.runToEnd(page, { type: 'failed', message: 'No such file or directory (os error 2)' });
  assert.equal(await h.isShown(page, 'resultsCard'), true);
  assert.match(await h.text(page, 'resultsCaption'), /^Error: Could not read the recording a\.ts/);
  // Taking out the other one changes nothing; taking out a.ts ends the failure.
  await page.click('#sourceList li:nth-child(2) .remove-btn');
  assert.equal(await h.isShown(page, 'resultsCard'), true);
  await h.choose(page, ['/media/usb/b.ts'], null);
  await page.click('#sourceList li:nth-child(1) .remove-btn');
  assert.equal(await h.isShown(page, 'resultsCard'), false);
});

test('the summary counts whole and incomplete files and leads to the first incomplete one', async (t) => {
  const one = [done('a.pdf', 10), done('b.pdf', 10), cut('c.pdf', 10), done('d.pdf', 10)];
  const six = [done('a.jpg', 10), cut('b.jpg', 10), cut('c.jpg', 10), cut('d.jpg', 10), cut('e.jpg', 10),
    cut('f.jpg', 10), cut('g.jpg', 10), done('h.jpg', 10)];
  const captions = {
    en: ['4 files: 3 whole, 1 incomplete • 40\u00a0B', '8 files: 2 whole, 6 incomplete • 80\u00a0B'],
    fa: ['۴ فایل: ۳ کامل، ۱ ناقص • ۴۰\u00a0بایت', '۸ فایل: ۲ کامل، ۶ ناقص • ۸۰\u00a0بایت'],
  };
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, ['/media/usb/rec.ts'], OUT);
    await h.runToEnd(page, { files: one });
    assert.equal(await h.text(page, 'resultsCaption'), captions[lang][0]);
    await h.runToEnd(page, { files: six });
    assert.equal(await h.text(page, 'resultsCaption'), captions[lang][1]);
    await page.click('.incomplete-jump');
    await h.until(() => page.evaluate(() => fileListToggleBtn.getAttribute('aria-expanded') === 'true' && document.activeElement === fileList));
    assert.equal(await page.evaluate(() => document.querySelector('#fileList .is-active').dataset.name), 'b.jpg');
    await page.waitForTimeout(300);
    await h.screenshot(page, `newcomer-first-incomplete-${lang}`);
    // A complete run has no counts to lead anywhere.
    await h.runToEnd(page, { files: [done('a', 1)], matched_pid_packets: 1, magics_found: 1 });
    assert.equal(await page.$('.incomplete-jump'), null);
  }
});

test('the numbered-copies hint shows only after a run that wrote files', async (t) => {
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, ['/media/usb/rec.ts'], OUT);
    const hint = () => h.isShown(page, 'repeatOutputHint');
    await h.runToEnd(page, { type: 'failed', message: 'Input/output error (os error 5)' });
    assert.equal(await hint(), false, `${lang}: failed`);
    await h.runToEnd(page, { files: [] });
    assert.equal(await hint(), false, `${lang}: empty`);
    await h.clickStartHeld(page);
    await h.answer(page, 'start_extraction', null);
    assert.equal(await hint(), false, `${lang}: running`);
    const running = await page.evaluate(() => window.__fake.callsOf('start_extraction').at(-1).args.runId);
    await h.emit(page, 'extraction-event', h.finishedPayload(running, { type: 'failed', message: 'stopped' }));
    await h.waitIdle(page);
    await h.runToEnd(page, { files: [done('a.bin', 5)] });
    assert.equal(await hint(), true, `${lang}: files written`);
  }
});

test('a source of unknown size: a moving bar with bytes read, speed and files, no percentage or time left', async (t) => {
  const expected = {
    en: { caption: '23.5\u00a0MB read • 5.2\u00a0MB/s • 3 files', title: 'Zarvin Extractor, 23.5\u00a0MB' },
    fa: { caption: '۲۳٫۵\u00a0مگابایت خوانده شد • ۵٫۲\u00a0مگابایت بر ثانیه • ۳ فایل', title: 'زروین اکسترکتور، ۲۳٫۵\u00a0مگابایت' },
  };
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, ['/tmp/live.pipe'], OUT);
    const runId = await h.clickStartHeld(page);
    await h.answer(page, 'start_extraction', null);
    for (const name of ['a.bin', 'b.bin', 'c.bin']) {
      await h.emit(page, 'extraction-event', { runId, type: 'fileCompleted', name, size: 1, truncated: false });
    }
    await h.emit(page, 'extraction-event', { runId, type: 'progress', percent: 0, bytes_read: 24_641_536, total_bytes: 0, mbps: 5.2 });
    await page.waitForTimeout(50);
    const view = await page.evaluate(() => ({
      caption: resultsCaption.textContent,
      percent: progressPercent.textContent,
      indeterminate: progressBarTrack.classList.contains('is-indeterminate'),
      strip: stripPercent.textContent,
      eta: stripEta.hidden,
      title: document.title,
    }));
    assert.deepEqual(view, { caption: expected[lang].caption, percent: '', indeterminate: true, strip: '', eta: true, title: expected[lang].title });
    await h.screenshot(page, `newcomer-pipe-progress-${lang}`);
  }
});

test('one extracted file opens from the list with a click or with Enter', async (t) => {
  const { page } = await openIn(t, 'en');
  await h.choose(page, ['/media/usb/rec.ts'], OUT + '/');
  await h.runToEnd(page, { files: [done('one.pdf', 1), done('two.mp4', 2), done('three.txt', 3)] });
  await page.click('#fileListToggleBtn');
  await page.waitForTimeout(300);
  await page.click('#fileList .file-entry[data-name="two.mp4"]');
  await h.until(() => page.evaluate(() => window.__fake.callsOf('open_path').length === 1));
  await page.focus('#fileList');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await h.until(() => page.evaluate(() => window.__fake.callsOf('open_path').length === 2));
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('open_path').map((c) => c.args.path)),
    [OUT + '/two.mp4', OUT + '/three.txt']);
});

test('"Show in folder" asks for the folder with the row\'s file selected, and names what failed', async (t) => {
  const label = { en: 'Show in folder', fa: 'نمایش در پوشه' };
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang, { answers: { show_in_folder: { value: null } } });
    await h.choose(page, ['/media/usb/rec.ts'], OUT + '/');
    await h.runToEnd(page, { files: [done('one.pdf', 1), done('دو.mp4', 2), done('three.txt', 3)] });
    await page.click('#fileListToggleBtn');
    await page.waitForTimeout(300);
    // Nothing to show until a row is chosen.
    assert.equal(await page.isVisible('#showInFolderBtn'), false, lang);
    await page.focus('#fileList');
    await page.keyboard.press('ArrowDown');
    assert.equal((await page.textContent('#showInFolderBtn')).trim(), label[lang]);
    assert.equal(await page.getAttribute('#showInFolderBtn', 'title'), 'دو.mp4');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'showInFolderBtn', lang);
    await h.screenshot(page, `newcomer-show-in-folder-${lang}`);
    await page.keyboard.press('Enter');
    await h.until(() => page.evaluate(() => window.__fake.callsOf('show_in_folder').length === 1));
    // A click on a row opens that file and moves the button to it.
    await page.click('#fileList .file-entry[data-name="three.txt"]');
    await page.click('#showInFolderBtn');
    await h.until(() => page.evaluate(() => window.__fake.callsOf('show_in_folder').length === 2));
    assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('show_in_folder').map((c) => c.args.path)),
      [OUT + '/دو.mp4', OUT + '/three.txt'], lang);
    assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('open_path').map((c) => c.args.path)),
      [OUT + '/three.txt'], lang);
    // A failure names the file, beside the run's result.
    await page.evaluate(() => { window.__fake.answers.show_in_folder = { error: 'No such file or directory (os error 2)' }; });
    await page.click('#showInFolderBtn');
    await h.until(() => page.evaluate(() => window.__fake.messages.length === 1));
    const said = await h.text(page, 'actionError');
    assert.ok(said.startsWith(lang === 'en' ? 'Error: Could not open' : 'خطا: باز نشد') && said.includes(OUT + '/three.txt'), said);
    assert.notEqual(await h.text(page, 'resultsCaption'), '', lang);
  }
});

test('long names are cut in the middle: the extension and the copy number stay, the whole name on hover', async (t) => {
  const long = 'Zarvin weekly broadcast schedule for the whole month of December with all the programmes_2.pdf';
  const persian = 'برنامه پخش هفتگی زروین مدیا برای تمام ماه آذر با همه برنامه‌ها و زمان‌بندی کامل_3.mp4';
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang, { width: 360, height: 800 });
    await h.choose(page, ['/media/usb/rec.ts'], OUT);
    await h.runToEnd(page, { files: [done(long, 10), done(persian, 20)] });
    await page.click('#fileListToggleBtn');
    await page.waitForTimeout(300);
    const rows = await page.$$eval('#fileList .file-entry', (els) => els.map((row) => {
      const box = row.querySelector('.file-name').getBoundingClientRect();
      const tail = row.querySelector('.name-tail');
      const t = tail.getBoundingClientRect();
      const head = row.querySelector('.name-head');
      return {
        tip: row.title,
        tail: tail.textContent,
        tailInside: t.left >= box.left - 0.5 && t.right <= box.right + 0.5,
        headCut: head.scrollWidth > head.clientWidth,
      };
    }));
    assert.deepEqual(rows.map((r) => [r.tip, r.tailInside, r.headCut]), [[long, true, true], [persian, true, true]], lang);
    assert.ok(rows[0].tail.endsWith('_2.pdf') && rows[1].tail.endsWith('_3.mp4'), lang);
    // The keyboard's row shows the whole name.
    await page.focus('#fileList');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.waitForTimeout(100);
    assert.equal(await page.$eval('#fileList .is-active .name-head', (el) => getComputedStyle(el).whiteSpace), 'pre-wrap');
    await h.screenshot(page, `newcomer-long-names-360-${lang}`);
    // Unfolded, each row is in sight whole inside the list, the last one too.
    for (const key of ['ArrowUp', 'ArrowDown']) {
      await page.keyboard.press(key);
      await page.waitForTimeout(100);
      const fit = await page.$eval('#fileList', (list) => {
        const row = list.querySelector('.is-active');
        const l = list.getBoundingClientRect();
        const r = row.getBoundingClientRect();
        return { name: row.dataset.name, tall: r.height > 60, inside: r.top >= l.top - 0.5 && r.bottom <= l.bottom + 0.5 };
      });
      assert.deepEqual(fit, { name: key === 'ArrowUp' ? long : persian, tall: true, inside: true }, `${lang} ${key}`);
      // Its lines start where the name starts, on its own side, whatever
      // the window's direction.
      const lines = await page.$eval('#fileList .is-active .name-run', (run) => {
        const box = run.getBoundingClientRect();
        const rtl = getComputedStyle(run).direction === 'rtl';
        const range = document.createRange();
        range.selectNodeContents(run);
        const starts = new Map();
        for (const r of range.getClientRects()) {
          if (r.width < 1) continue;
          const line = Math.round(r.top);
          const edge = rtl ? r.right : r.left;
          starts.set(line, starts.has(line) ? (rtl ? Math.max : Math.min)(starts.get(line), edge) : edge);
        }
        return { count: starts.size, atStart: [...starts.values()].every((edge) => Math.abs(edge - (rtl ? box.right : box.left)) <= 1) };
      });
      assert.ok(lines.count > 1, `${lang} ${key}: ${lines.count} lines`);
      assert.equal(lines.atStart, true, `${lang} ${key}`);
      await h.screenshot(page, `newcomer-long-names-360-unfolded-${key === 'ArrowUp' ? 'first' : 'last'}-${lang}`);
    }
  }
});

test('a name reads as it does whole, in either language, cut or not: Persian or Latin, the other script inside, its letters joined', async (t) => {
  const names = [
    'تصویر_0000.jpg',
    'برنامه پخش هفتگی زروین مدیا برای تمام ماه آذر_2.mp4',
    'گزارش ماهانه final_broadcast_report_3.pdf',
    'ویدیو Zarvin weekly broadcast schedule for the whole month_2.mp4',
    'IMG_تصویر_ماهواره_ایستگاه_شمالی_0001.jpg',
    'Zarvin weekly broadcast schedule for the whole month of December_2.pdf',
    'جدول ۱۴۰۳ پخش.xlsx',
    'video.mp4',
    'فیلم کوتاه.mp4',
    'تصویرماهواره.jpg',
  ];
  for (const lang of LANGS) {
    for (const width of [360, 1280]) {
      const { page } = await openIn(t, lang, { width, height: 900 });
      await h.choose(page, ['/media/usb/rec.ts'], OUT);
      await h.runToEnd(page, { files: names.map((name, i) => done(name, 1000 + i)) });
      await page.click('#fileListToggleBtn');
      await page.waitForTimeout(300);
      const readings = await h.nameReadings(page, '#fileList .file-name');
      assert.deepEqual(readings.map((r) => r.name), names, `${lang} ${width}`);
      assert.deepEqual(readings.filter((r) => !(r.order && r.startShown && r.endShown && r.joined)), [], `${lang} ${width}`);
      await page.$eval('#fileListSection', (el) => el.scrollIntoView({ block: 'start' }));
      await h.screenshot(page, `newcomer-name-order-${lang}-${width}`);
    }
  }
});

async function sharing(t, lang, activity) {
  const opened = await openIn(t, lang, { answers: { get_wifi_share_activity: { value: activity } } });
  await h.choose(opened.page, ['/media/usb/rec.ts'], OUT);
  await h.runToEnd(opened.page, { files: [done('a.pdf', 10)] });
  await opened.page.click('#shareWifiBtn');
  await h.until(() => opened.page.evaluate(() => shareBannerUrl.textContent !== ''));
  return opened;
}

const BUSY = {
  downloads: [
    { name: 'a.pdf', peer: '192.168.1.31', sent: 42, length: 100, archive: false },
    { name: '', peer: '192.168.1.32', sent: 5, length: 1000, archive: true },
  ],
  files: [{ name: 'a.pdf', fetched: 3 }],
};

test('the Wi-Fi lists write numbers in the language of the window', async (t) => {
  const expected = { en: [['42%', '0%'], ['× 3']], fa: [['۴۲٪', '۰٪'], ['× ۳']] };
  for (const lang of LANGS) {
    const { page } = await sharing(t, lang, BUSY);
    await h.until(() => page.evaluate(() => document.querySelectorAll('#wifiFetches .file-entry').length === 1));
    const view = await page.evaluate(() => [
      [...document.querySelectorAll('#wifiDownloads .file-size')].map((e) => e.textContent.split(' · ')[0]),
      [...document.querySelectorAll('#wifiFetches .file-size')].map((e) => e.textContent),
    ]);
    assert.deepEqual(view, expected[lang]);
    await h.screenshot(page, `newcomer-wifi-activity-${lang}`);
  }
});

test('stopping a share that still serves downloads asks first and says how many are cut', async (t) => {
  const texts = {
    en: '2 downloads are still running. Stopping now cuts them.',
    fa: '۲ دانلود هنوز در جریان است. توقف اکنون آن‌ها را قطع می‌کند.',
  };
  for (const lang of LANGS) {
    const { page } = await sharing(t, lang, BUSY);
    await page.click('#stopWifiBtn');
    await h.until(() => h.isShown(page, 'stopConfirm'));
    assert.equal(await h.text(page, 'stopConfirmText'), texts[lang]);
    assert.equal(await page.evaluate(() => window.__fake.callsOf('stop_wifi_share').length), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stopConfirmNoBtn');
    await h.screenshot(page, `newcomer-stop-confirm-${lang}`);
    // Keep sharing: nothing stops.
    await page.click('#stopConfirmNoBtn');
    assert.equal(await h.isShown(page, 'stopConfirm'), false);
    // The banner's Stop asks too; agreeing stops.
    await page.click('#backToExtractorBtn');
    await page.click('#shareStopBtn');
    await h.until(() => h.isShown(page, 'stopConfirm'));
    await page.click('#stopConfirmYesBtn');
    await h.until(() => page.evaluate(() => window.__fake.callsOf('stop_wifi_share').length === 1));
  }
  // With nothing downloading there is nothing to ask.
  const { page } = await sharing(t, 'en', { downloads: [], files: [] });
  await page.click('#stopWifiBtn');
  await h.until(() => page.evaluate(() => window.__fake.callsOf('stop_wifi_share').length === 1));
});

test('Escape leaves the Wi-Fi screen, and select-all takes text, not the frame', async (t) => {
  for (const lang of LANGS) {
    const { page } = await sharing(t, lang, { downloads: [], files: [] });
    await page.keyboard.press('Escape');
    await h.until(() => page.evaluate(() => extractorScreen.classList.contains('active')));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'shareWifiBtn');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Control+A');
    const selected = await page.evaluate(() => window.getSelection().toString());
    for (const frame of ['startBtn', 'chooseFileBtn', 'shareWifiBtn', 'step1Title']) {
      const label = await page.evaluate((id) => (document.getElementById(id) || document.querySelector('[data-i18n="' + id + '"]')).textContent, frame);
      assert.ok(!selected.includes(label), `${lang}: ${frame} is not selected`);
    }
    assert.ok(selected.includes('a.pdf') || selected.includes(OUT) || selected.includes('rec.ts'), `${lang}: names are selected`);
    assert.equal(await page.$eval('#brandLogo', (el) => getComputedStyle(el).userSelect), 'none');
  }
});

test('a file that is no recording is told apart from a recording without a data channel', async (t) => {
  const texts = {
    en: ['0 files — This file is not a transport-stream recording: no packet was found in it. Choose the .ts file the receiver recorded.',
      '0 files — No data channel was found in the recording. Check the satellite, frequency and channel, then record again.'],
    fa: ['۰ فایل — این فایل، ضبط جریان داده (TS) نیست: هیچ بسته‌ای در آن پیدا نشد. فایل TS را که رسیور ضبط کرده انتخاب کنید.',
      '۰ فایل — کانال داده‌ای در فایل ضبط‌شده پیدا نشد. ماهواره، فرکانس و کانال را بررسی کنید و دوباره ضبط کنید.'],
  };
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, ['/media/usb/random bytes.ts'], OUT);
    // Random bytes: a chance sync now and then, as the engine reads 2 MB of
    // them (68 packets).
    await h.runToEnd(page, { files: [], total_bytes_read: 2_000_000, total_packets: 68 });
    assert.equal(await h.text(page, 'resultsCaption'), texts[lang][0]);
    // A text file: no packet at all.
    await h.runToEnd(page, { files: [], total_bytes_read: 20, total_packets: 0 });
    assert.equal(await h.text(page, 'resultsCaption'), texts[lang][0]);
    await h.screenshot(page, `newcomer-not-a-recording-${lang}`);
    // Packets, but none of a data channel.
    await h.runToEnd(page, { files: [], total_bytes_read: 5_000_000, total_packets: 26_000, matched_pid_packets: 0 });
    assert.equal(await h.text(page, 'resultsCaption'), texts[lang][1]);
  }
});

test('the three steps and Start are in the first view at 1280x900 and at 720x860', async (t) => {
  for (const [width, height] of [[1280, 900], [720, 860]]) {
    for (const lang of LANGS) {
      const { page } = await openIn(t, lang, { width, height });
      await page.evaluate(() => document.fonts.ready);
      const bottoms = await page.evaluate(() => ['step1', 'step2', 'step3', 'startBtn']
        .map((id) => document.getElementById(id).getBoundingClientRect().bottom));
      for (const bottom of bottoms) assert.ok(bottom <= height, `${width}x${height} ${lang}: ${bottoms}`);
      assert.ok(await page.$eval('#brandLogo', (img) => img.getBoundingClientRect().height > 60), 'the logo still shows');
      await h.screenshot(page, `newcomer-first-view-${width}x${height}-${lang}`);
    }
  }
});

test('a folder with an earlier run\'s results is named before Start, with resume, numbered copies or another folder', async (t) => {
  const texts = {
    en: 'This folder already holds the results of an earlier extraction. Resume skips the files that are here whole and completes the cut ones; numbered copies write every file again beside them (name_2.ext).',
    fa: 'این پوشه نتیجه یک استخراج قبلی را دارد. «ادامه» فایل‌هایی را که کامل در این پوشه هستند رد می‌کند و فایل‌های بریده‌شده را کامل می‌کند؛ نسخه‌های شماره‌دار همه فایل‌ها را دوباره کنار آن‌ها می‌نویسند (name_2.ext).',
  };
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang, { answers: { read_last_diagnostic_report: { value: '{"session_id":"s-1"}' } } });
    await h.choose(page, ['/media/usb/rec.ts'], OUT);
    await h.until(() => h.isShown(page, 'folderNotice'));
    assert.equal(await page.$eval('#folderNotice p', (p) => p.textContent), texts[lang]);
    assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('read_last_diagnostic_report').map((c) => c.args)), [{ outputDir: OUT }]);
    await h.screenshot(page, `newcomer-earlier-results-${lang}`);
    // Another folder, without an earlier run: the notice goes.
    await page.evaluate(() => {
      window.__fake.answers.pick_output_directory = { value: '/home/amir/fresh' };
      window.__fake.answers.read_last_diagnostic_report = { value: null };
    });
    await page.click('#otherFolderBtn');
    await h.until(async () => !(await h.isShown(page, 'folderNotice')));
    assert.equal(await h.outputDir(page), '/home/amir/fresh');
    // Back to the first folder; numbered copies, chosen as such, close the notice and start.
    await page.evaluate(() => {
      window.__fake.answers.pick_output_directory = { value: '/home/amir/Zarvin output' };
      window.__fake.answers.read_last_diagnostic_report = { value: '{"session_id":"s-1"}' };
    });
    await page.click('#chooseDirBtn');
    await h.until(() => h.isShown(page, 'folderNotice'));
    await page.click('#keepFolderBtn');
    assert.equal(await h.isShown(page, 'folderNotice'), false);
    await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('start_extraction').length)) === 1);
    assert.equal(await page.evaluate(() => window.__fake.callsOf('start_extraction')[0].args.update), false);
  }
});

test('a cancelled run says which files the cancel cut', async (t) => {
  for (const lang of LANGS) {
    const { page } = await openIn(t, lang);
    await h.choose(page, ['/media/usb/rec.ts'], OUT);
    await h.runToEnd(page, { files: [done('intro.mp4', 10), cut('movie clip.mp4', 20)], end_state: 'cancelled' });
    assert.equal(await h.text(page, 'resultsCaption'),
      lang === 'en' ? '2 files: 1 whole, 1 incomplete • 30\u00a0B' : '۲ فایل: ۱ کامل، ۱ ناقص • ۳۰\u00a0بایت');
    await page.click('.incomplete-jump');
    await h.until(() => page.evaluate(() => document.querySelector('#fileList .is-active') !== null));
    assert.equal(await page.$eval('#fileList .is-active', (row) => [row.dataset.name, row.classList.contains('is-incomplete')].join()), 'movie clip.mp4,true');
    // The name reads as it is, its space at the cut kept.
    assert.equal(await page.$eval('#fileList .is-active .name-head', (el) => el.innerText), 'movie ');
    await page.waitForTimeout(300);
    await h.screenshot(page, `newcomer-cancelled-cut-${lang}`);
  }
});
