'use strict';
// Wi-Fi screen: starting, sharing, failing and stopping, the address box and
// its copy, the browser opener, and how sharing blocks a new extraction.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const env = h.useBrowser(test);

// The address being shared, as the main screen's banner shows it; null when none.
async function sharedUrl(page) {
  return page.$eval('#shareBannerUrl', (el) => el.textContent || null);
}

const URL_1 = 'http://192.168.1.20:8080/?t=Qm9vbXNoYWthbGFrYTEyMzQ1Njc4OTAx';
const URL_2 = 'http://192.168.1.20:8081/?t=ZmVlZGJhY2tpc2FnaWZ0MTIzNDU2Nzg5';
const running = (url) => ({ running: true, stopping: false, url, port: Number(new URL(url).port) });
const stopped = { running: false, stopping: false, url: null, port: null };

// An English page with one ended run that kept a file.
async function pageAfterRun(t, options = {}) {
  const opened = await env.open(t, Object.assign({ storage: { 'zarvin-lang': 'en' } }, options));
  await h.choose(opened.page, ['/Volumes/USB/a.ts'], '/Users/amir/out');
  opened.runId = await h.runToEnd(opened.page, { files: [{ name: 'a.pdf', size: 10, truncated: false }] });
  return opened;
}

async function wifiView(page) {
  return page.evaluate(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    return {
      screen: document.querySelector('.screen.active').id,
      block: ['wifiStarting', 'wifiRunning', 'wifiError'].filter(shown),
      url: document.getElementById('wifiUrl').textContent,
      qr: document.getElementById('qrImage').hidden ? null : document.getElementById('qrImage').getAttribute('src'),
      error: document.getElementById('wifiErrorMsg').textContent,
      buttons: ['openBrowserBtn', 'stopWifiBtn', 'retryWifiBtn'].map((id) => !document.getElementById(id).disabled),
    };
  });
}

test('share, then stop with no downloads: spinner, QR and address, back to the extractor', async (t) => {
  const { page, runId } = await pageAfterRun(t, { manual: ['start_wifi_share', 'stop_wifi_share'] });
  await page.click('#satelliteToggleBtn');
  await page.click('#shareWifiBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.pendingOf('start_wifi_share').length)) === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('start_wifi_share')[0].args), { runId, address: null, scope: 'run' });
  assert.equal(await page.evaluate(() => document.getElementById('instructionsDropdown').hidden), true);
  const starting = await wifiView(page);
  assert.deepEqual([starting.screen, starting.block, starting.qr, starting.buttons],
    ['wifiScreen', ['wifiStarting'], null, [false, false, false]]);
  assert.equal(await h.isShown(page, 'extractorScreen'), false);
  assert.equal(await page.$eval('#wifiStarting', (el) => getComputedStyle(el).flexDirection), 'column');

  await h.answer(page, 'start_wifi_share', running(URL_1));
  await h.until(async () => (await wifiView(page)).qr !== null);
  const sharing = await wifiView(page);
  assert.deepEqual([sharing.block, sharing.url, sharing.buttons], [['wifiRunning'], URL_1, [true, true, true]]);
  assert.match(sharing.qr, /^data:image\/png;base64,/);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('generate_qr').map((c) => c.args)), [{ url: URL_1 }]);
  assert.equal(await page.$eval('#qrImage', (img) => img.alt), 'QR Code for Wi-Fi sharing');

  await page.click('#stopWifiBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.pendingOf('stop_wifi_share').length)) === 1);
  assert.deepEqual((await wifiView(page)).buttons, [false, false, false]);
  await h.answer(page, 'stop_wifi_share', stopped);
  await h.until(async () => (await wifiView(page)).screen === 'extractorScreen');
  assert.equal(await sharedUrl(page), null);
});

test('stop while a phone downloads: the stopping notice, a refused retry, then sharing again', async (t) => {
  const { page } = await pageAfterRun(t);
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  await page.evaluate(() => { window.__fake.answers.stop_wifi_share = { value: { running: false, stopping: true, url: null, port: null } }; });
  await page.click('#stopWifiBtn');
  await h.until(async () => (await wifiView(page)).block[0] === 'wifiError');
  let view = await wifiView(page);
  assert.deepEqual([view.screen, view.block, view.error, view.buttons],
    ['wifiScreen', ['wifiError'], 'Sharing is stopping; waiting for active downloads to close.', [true, true, true]]);
  assert.equal(await h.text(page, 'retryWifiBtn'), 'Retry');
  assert.equal(await sharedUrl(page), null);

  await page.evaluate(() => { window.__fake.answers.start_wifi_share = { error: 'Previous downloads are still stopping' }; });
  await page.click('#retryWifiBtn');
  await h.until(async () => (await wifiView(page)).error === 'Previous downloads are still stopping');
  assert.deepEqual((await wifiView(page)).block, ['wifiError']);
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);

  await page.evaluate((url) => { window.__fake.answers.start_wifi_share = { value: { running: true, stopping: false, url, port: 8081 } }; }, URL_2);
  await page.click('#retryWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_2);
  view = await wifiView(page);
  assert.deepEqual(view.block, ['wifiRunning']);
});

test('a failing QR code leaves the address, copy, browser and stop working', async (t) => {
  const { page } = await pageAfterRun(t, { answers: { generate_qr: { error: 'text too long for a QR code' } } });
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  await page.waitForTimeout(50);
  const view = await wifiView(page);
  assert.deepEqual([view.block, view.qr], [['wifiRunning'], null]);
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);

  // The accessible name starts with the visible address's purpose and holds the address itself.
  const box = await page.evaluate(() => [wifiUrlBox.title, wifiUrlBox.querySelector('.visually-hidden').textContent, wifiUrlBox.getAttribute('role'), getComputedStyle(wifiUrlBox).direction]);
  assert.deepEqual(box, ['Click to copy', 'Copy Wi-Fi URL', 'button', 'ltr']);
  await page.evaluate(() => navigator.clipboard.writeText('nothing yet'));
  await page.click('#wifiUrlBox');
  await h.until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === URL_1);
  assert.equal(await page.$eval('#wifiUrlBox', (el) => el.style.background), 'rgb(241, 234, 223)');
  await page.waitForTimeout(800);
  assert.equal(await page.$eval('#wifiUrlBox', (el) => el.style.background), '');

  // Enter and Space copy too, with the key's own action cancelled.
  for (const key of ['Enter', ' ']) {
    await page.evaluate(() => navigator.clipboard.writeText('nothing yet'));
    const prevented = await page.$eval('#wifiUrlBox', (el, key) => {
      const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      el.dispatchEvent(ev);
      return ev.defaultPrevented;
    }, key);
    assert.equal(prevented, true, key);
    await h.until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === URL_1);
  }

  await page.click('#openBrowserBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.opened.length)) === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.opened), [URL_1]);

  await page.click('#stopWifiBtn');
  await h.until(async () => (await wifiView(page)).screen === 'extractorScreen');
});

test('without the opener module the address opens through open_path; without a clipboard through a text area', async (t) => {
  const { page } = await pageAfterRun(t);
  await page.evaluate(() => {
    delete window.__ZARVIN__.opener;
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    window.__copied = [];
    document.execCommand = (command) => {
      const area = document.activeElement;
      window.__copied.push([command, area.tagName, area.value, area.readOnly, area.style.left]);
      return true;
    };
  });
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  await page.click('#openBrowserBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.callsOf('open_path').length)) === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('open_path')[0].args), { path: URL_1 });
  await page.click('#wifiUrlBox');
  await h.until(async () => (await page.evaluate(() => window.__copied.length)) === 1);
  assert.deepEqual(await page.evaluate(() => window.__copied), [['copy', 'TEXTAREA', URL_1, true, '-9999px']]);
  assert.equal(await page.$$eval('textarea', (x) => x.length), 0);
});

test('going back keeps sharing on: Start offers to stop it, sharing again keeps the address', async (t) => {
  const { page } = await pageAfterRun(t);
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  await page.click('#backToExtractorBtn');
  assert.equal((await wifiView(page)).screen, 'extractorScreen');
  assert.equal(await sharedUrl(page), URL_1);

  await page.click('#startBtn');
  await page.waitForFunction(() => !document.getElementById('shareConflict').hidden);
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_extraction').length), 1);
  assert.equal(await h.extracting(page), false);
  await page.click('#conflictKeepBtn');
  assert.equal(await page.evaluate(() => document.getElementById('shareConflict').hidden), true);

  // Share again while sharing: the same address, no second server.
  await page.evaluate((url) => { window.__fake.answers.start_wifi_share = { value: { running: true, stopping: false, url, port: 8081 } }; }, URL_2);
  await page.click('#shareWifiBtn');
  assert.equal((await wifiView(page)).url, URL_1);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_wifi_share').length), 1);
  assert.equal(await sharedUrl(page), URL_1);
});

test('after a stop that left downloads closing, Start goes to the native side and shows its refusal', async (t) => {
  const { page } = await pageAfterRun(t);
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  await page.evaluate(() => { window.__fake.answers.stop_wifi_share = { value: { running: false, stopping: true, url: null, port: null } }; });
  await page.click('#stopWifiBtn');
  await h.until(async () => (await wifiView(page)).block[0] === 'wifiError');
  await page.click('#backToExtractorBtn');
  await page.evaluate(() => {
    window.__fake.manual.delete('start_extraction');
    window.__fake.answers.start_extraction = { error: 'Stop Wi-Fi sharing and finish active downloads before extracting' };
  });
  await page.click('#startBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.messages.length)) === 1);
  assert.equal(await page.evaluate(() => window.__fake.messages[0].text),
    'Error: Stop Wi-Fi sharing and finish active downloads before extracting');
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_extraction').length), 2);
});

test('share failures show in the screen: a native refusal as it is, a start without a server says so', async (t) => {
  const cases = [
    [{ error: 'No finalized files for this extraction' }, 'No finalized files for this extraction'],
    [{ value: { running: false, stopping: false, url: null, port: null } }, 'Server did not start'],
    [{ value: { running: true, stopping: false, url: '', port: 8080 } }, 'Server did not start'],
    [{ value: null }, 'Server did not start'],
  ];
  const { page } = await pageAfterRun(t);
  for (const [reply, shown] of cases) {
    await page.evaluate((reply) => { window.__fake.answers.start_wifi_share = reply; }, reply);
    await page.click('#shareWifiBtn');
    await h.until(async () => (await wifiView(page)).error === shown);
    const view = await wifiView(page);
    assert.deepEqual([view.block, view.buttons], [['wifiError'], [true, true, true]], shown);
    assert.equal(await sharedUrl(page), null);
    await page.click('#backToExtractorBtn');
    await page.evaluate(() => { wifiErrorMsg.textContent = ''; });
  }
  assert.equal(await page.evaluate(() => window.__fake.messages.length), 0);
});

test('start and stop exclude each other while one is in progress; a failed stop is reported and sharing stays on', async (t) => {
  const { page } = await pageAfterRun(t, { manual: ['start_wifi_share'] });
  await page.click('#shareWifiBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.pendingOf('start_wifi_share').length)) === 1);
  // A second start and a stop are ignored while the first start runs.
  await page.$eval('#stopWifiBtn', (b) => b.click());
  await page.$eval('#retryWifiBtn', (b) => b.click());
  assert.equal(await page.evaluate(() => window.__fake.callsOf('start_wifi_share').length), 1);
  assert.equal(await page.evaluate(() => window.__fake.callsOf('stop_wifi_share').length), 0);
  // So is Start on the extractor screen.
  await page.click('#backToExtractorBtn');
  await page.click('#startBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.messages.length)) === 1);
  assert.equal(await page.evaluate(() => window.__fake.messages[0].text), 'Error: Stop Wi-Fi sharing before starting another extraction.');

  await h.answer(page, 'start_wifi_share', running(URL_1));
  await h.until(async () => (await sharedUrl(page)) === URL_1);
  await page.evaluate(() => { window.__fake.answers.stop_wifi_share = { error: 'share slot lock poisoned' }; });
  await page.click('#shareWifiBtn');
  await page.click('#stopWifiBtn');
  await h.until(async () => (await page.evaluate(() => window.__fake.messages.length)) === 2);
  assert.equal(await page.evaluate(() => window.__fake.messages[1].text), 'Error: share slot lock poisoned');
  assert.equal(await h.text(page, 'actionError'), 'Error: share slot lock poisoned');
  const view = await wifiView(page);
  assert.deepEqual([view.screen, view.block, view.buttons], ['wifiScreen', ['wifiRunning'], [true, true, true]]);
  assert.equal(await sharedUrl(page), URL_1);
});

test('opening the Wi-Fi screen closes the settings menu; the version row shows in it', async (t) => {
  const { page } = await pageAfterRun(t);
  await page.click('#settingsBtn');
  assert.equal(await h.isShown(page, 'settingsMenu'), true);
  assert.deepEqual(await page.evaluate(() => [appVersionRow.hidden, appVersionValue.textContent]), [false, '2.1.0']);
  await page.click('#shareWifiBtn');
  assert.equal(await h.isShown(page, 'settingsMenu'), false);
  assert.equal(await page.evaluate(() => settingsBtn.getAttribute('aria-expanded')), 'false');
});

test('several addresses: the picker restarts the share on the picked one and remembers it; activity shows', async (t) => {
  const URL_3 = 'http://10.0.0.7:8080/?t=c2Vjb25kYWRkcmVzc2lzaGVyZTEyMzQ1';
  const { page, runId } = await pageAfterRun(t, {
    answers: {
      get_share_addresses: { value: [{ address: '192.168.1.20', interface: 'wlan0', defaultRoute: true },
        { address: '10.0.0.7', interface: 'eth0', defaultRoute: false }] },
      get_wifi_share_activity: { value: {
        downloads: [{ name: 'a.pdf', peer: '192.168.1.33', sent: 5, length: 10, archive: false },
          { name: 'zarvin-files.zip', peer: '192.168.1.34', sent: 1, length: 4, archive: true }],
        files: [{ name: 'a.pdf', fetched: 3 }] } },
    },
  });
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  assert.deepEqual(await page.evaluate(() => ({
    row: !document.getElementById('wifiAddressRow').hidden,
    localOnly: !document.getElementById('wifiLocalOnly').hidden,
    options: Array.from(document.getElementById('wifiAddressSelect').options).map((o) => [o.value, o.textContent]),
    selected: document.getElementById('wifiAddressSelect').value,
  })), { row: true, localOnly: false, selected: '192.168.1.20',
    options: [['192.168.1.20', '192.168.1.20 (wlan0)'], ['10.0.0.7', '10.0.0.7 (eth0)']] });
  await h.until(async () => (await page.$$('#wifiDownloads .file-entry')).length === 2);
  assert.deepEqual(await page.$$eval('#wifiDownloads .file-entry, #wifiFetches .file-entry',
    (rows) => rows.map((r) => r.textContent)),
  ['a.pdf50% · 192.168.1.33', 'All files (zip)25% · 192.168.1.34', 'a.pdf× 3']);

  await page.evaluate((url) => { window.__fake.answers.start_wifi_share = { value: { running: true, stopping: false, url, port: 8080 } }; }, URL_3);
  await page.selectOption('#wifiAddressSelect', '10.0.0.7');
  await h.until(async () => (await wifiView(page)).url === URL_3);
  assert.deepEqual(await page.evaluate(() => window.__fake.callsOf('start_wifi_share').map((c) => c.args)),
    [{ runId, address: null, scope: 'run' }, { runId, address: '10.0.0.7', scope: 'run' }]);
  assert.equal(await page.evaluate(() => localStorage.getItem('zarvin-share-address')), '10.0.0.7');
});

test('the fetch counts appear with the first fetched file, not as an empty heading before it', async (t) => {
  const { page } = await pageAfterRun(t, { answers: { get_wifi_share_activity: { value: { downloads: [], files: [] } } } });
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  const fetched = () => page.evaluate(() => [document.getElementById('wifiFetchesTitle'), document.getElementById('wifiFetches')]
    .map((el) => el.getBoundingClientRect().height > 0).concat(document.querySelectorAll('#wifiFetches .file-entry').length));
  await h.until(() => page.evaluate(() => document.querySelectorAll('#wifiDownloads .file-entry.is-empty').length === 1));
  assert.deepEqual(await fetched(), [false, false, 0]);
  await page.evaluate(() => { window.__fake.answers.get_wifi_share_activity = { value: { downloads: [], files: [{ name: 'a.pdf', fetched: 1 }] } }; });
  await h.until(async () => (await fetched())[2] === 1);
  assert.deepEqual(await fetched(), [true, true, 1]);
});

test('no address that phones can reach: the screen says so and offers no choice', async (t) => {
  const { page } = await pageAfterRun(t, {
    answers: {
      get_share_addresses: { value: [] },
      start_wifi_share: { value: { running: true, stopping: false, url: 'http://127.0.0.1:8080/?t=bG9vcGJhY2tvbmx5MTIzNDU2Nzg5MDEy', port: 8080 } },
    },
    storage: { 'zarvin-lang': 'en', 'zarvin-share-address': '10.0.0.7' },
  });
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url.startsWith('http://127.0.0.1:'));
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('wifiAddressRow').hidden,
    document.getElementById('wifiLocalOnly').hidden,
    document.getElementById('wifiLocalOnly').textContent,
    window.__fake.callsOf('start_wifi_share')[0].args.address,
  ]), [true, false, 'No network that phones can reach was found: this address works on this computer only.', null]);
});

test('connections turned away show briefly with their counts, then go', async (t) => {
  const { page } = await pageAfterRun(t, { answers: { get_wifi_share_activity: { value: {
    downloads: [], files: [], connections: { refused: 0, evicted: 0 } } } } });
  await page.click('#shareWifiBtn');
  await h.until(async () => (await wifiView(page)).url === URL_1);
  const notice = () => page.$$eval('#wifiDownloads .is-turned-away', (rows) => rows.map((r) => r.textContent));
  await h.until(() => page.evaluate(() => document.querySelectorAll('#wifiDownloads .file-entry.is-empty').length === 1));
  assert.deepEqual(await notice(), []);
  await page.evaluate(() => { window.__fake.answers.get_wifi_share_activity = { value: {
    downloads: [], files: [], connections: { refused: 1, evicted: 4 } } }; });
  await h.until(async () => (await notice()).length === 1);
  assert.deepEqual(await notice(), ['Connections turned away4 closed while idle, 1 refused while busy']);
  // More in the same burst add up.
  await page.evaluate(() => { window.__fake.answers.get_wifi_share_activity.value.connections = { refused: 1, evicted: 6 }; });
  await h.until(async () => (await notice())[0] === 'Connections turned away6 closed while idle, 1 refused while busy');
  // Quiet for ten seconds: the line goes.
  await page.evaluate(() => { const real = Date.now; Date.now = () => real() + 11000; });
  await h.until(async () => (await notice()).length === 0);
});
