'use strict';
// The run after a run: once a folder holds an earlier run's results, Start
// never makes numbered copies on its own. The folder's question comes back
// when a run ends (a cancelled one above all: its cut file must be completed,
// not copied), Start waits for the answer, the keyboard leaves Start, and the
// default answer is Resume (an update-mode run); in both languages.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { FIXED_TEXT } = require('../../ui/i18n-tables.js');

const env = h.useBrowser(test);
const REC = '/media/usb/big.ts';
const OUT = '/home/amir/Zarvin output';
const done = (name, size) => ({ name, size, truncated: false });
const cut = (name, size) => ({ name, size, truncated: true });

const startCalls = (page) => page.evaluate(() => window.__fake.callsOf('start_extraction').map((c) => c.args.update));

// A run that ends as `terminal` says, with the folder answering afterwards
// as a folder holding its report (and its cut files) does.
async function runThatLeavesResults(page, terminal, leftovers) {
  const runId = await h.clickStartHeld(page);
  await h.answer(page, 'start_extraction', null);
  await h.waitAccepted(page);
  await page.evaluate((left) => {
    window.__fake.answers.read_last_diagnostic_report = { value: '{"totals":{}}' };
    window.__fake.answers.read_incomplete_leftovers = { value: left };
  }, leftovers);
  await h.emit(page, 'extraction-event', h.finishedPayload(runId, terminal));
  await h.waitIdle(page);
}

test('after a cancelled run the next Start is a choice: Start waits, the keyboard leaves it, Resume is the default', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, {
      storage: { 'zarvin-lang': lang },
      answers: { read_last_diagnostic_report: { value: null }, read_incomplete_leftovers: { value: [] } },
    });
    await h.choose(page, [REC], OUT);
    assert.equal(await h.isShown(page, 'folderNotice'), false, 'a fresh folder asks nothing');
    await page.focus('#startBtn');
    await runThatLeavesResults(page, { files: [done('a.bin', 10), cut('movie.mp4', 20)], end_state: 'cancelled' },
      [cut('movie.mp4', 20)]);

    // At once, before the folder is read again: Start is held and the
    // keyboard is elsewhere, so a second Enter runs nothing.
    assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'startBtn');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.deepEqual(await startCalls(page), [false]);
    assert.equal(await h.text(page, 'startReason'), FIXED_TEXT[lang].needFolderAnswer);

    // The question names the cut file, and offers Resume first.
    await h.until(() => h.isShown(page, 'folderLeftovers'));
    assert.equal(await h.text(page, 'folderNoticeText'), FIXED_TEXT[lang].folderHasRun);
    assert.ok((await h.text(page, 'folderLeftovers')).startsWith(FIXED_TEXT[lang].leftoversOne));
    assert.ok((await h.text(page, 'folderLeftovers')).includes('movie.mp4'));
    const buttons = await page.$$eval('#folderNotice button', (bs) => bs.filter((b) => !b.hidden).map((b) => [b.id, b.className.includes('btn-primary')]));
    assert.deepEqual(buttons, [['updateFolderBtn', true], ['keepFolderBtn', false], ['otherFolderBtn', false]]);
    await page.$eval('#step2', (el) => el.scrollIntoView({ block: 'start' }));
    await h.screenshot(page, `rerun-after-cancel-${lang}`);

    // A click on Start (it is held) runs nothing either; the default answer does.
    await page.click('#startBtn', { force: true });
    assert.deepEqual(await startCalls(page), [false]);
    await page.click('#updateFolderBtn');
    await h.until(async () => (await startCalls(page)).length === 2);
    assert.deepEqual(await startCalls(page), [false, true]);
  }
});

test('after a complete run in a folder without update mode, Start asks again; numbered copies are an explicit answer', async (t) => {
  for (const lang of ['en', 'fa']) {
    const { page } = await env.open(t, {
      storage: { 'zarvin-lang': lang },
      answers: { read_last_diagnostic_report: { value: null }, read_incomplete_leftovers: { value: [] } },
    });
    await h.choose(page, [REC], OUT);
    await runThatLeavesResults(page, { files: [done('a.bin', 10)] }, []);
    await h.until(() => h.isShown(page, 'folderNotice'));
    assert.equal(await h.isShown(page, 'folderLeftovers'), false);
    assert.equal(await page.$eval('#startBtn', (b) => b.disabled), true);
    await page.click('#keepFolderBtn');
    await h.until(async () => (await startCalls(page)).length === 2);
    assert.deepEqual(await startCalls(page), [false, false]);
  }
});

test('with update on, a run\'s end asks nothing: the next Start keeps one copy of each file', async (t) => {
  const { page } = await env.open(t, {
    storage: { 'zarvin-lang': 'en', 'zarvin-update-folders': JSON.stringify([[OUT, true]]) },
    answers: { read_last_diagnostic_report: { value: null }, read_incomplete_leftovers: { value: [] } },
  });
  await h.choose(page, [REC], OUT);
  await runThatLeavesResults(page, { files: [cut('movie.mp4', 20)], end_state: 'cancelled' }, [cut('movie.mp4', 20)]);
  assert.equal(await page.$eval('#startBtn', (b) => b.disabled), false);
  await h.runToEnd(page, { files: [done('movie.mp4', 40)] });
  assert.deepEqual(await startCalls(page), [true, true]);
});
