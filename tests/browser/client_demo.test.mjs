// The real client on a private simulated host, with the offline demo's service and v2ray servers,
// used through its own page as a person would: the demo key, the server list, connect, traffic
// through the system proxy's target, a server switch, disconnect, a cancelled attempt. Screenshots
// go to TAVRIX_SCREENSHOT_DIR (default: the system's temporary folder).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  desktopProxy, eventually, getThroughProxy, removeRoot, startClient, startDemo, stopClient, testRoot,
} from './client.mjs';
import { screenshotPath } from './main_page_support.mjs';
import { launchBrowser } from './support.mjs';

const LOCAL_PROXY = 'http=127.0.0.1:18809;https=127.0.0.1:18809';

let root;
let demo;
let browser;

before(async () => {
  root = testRoot();
  demo = await startDemo(root);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await demo?.stop();
  if (root) removeRoot(root);
});

// One client and its page in a folder of its own under the test's root.
async function openClient(name, options) {
  const folder = join(root, name);
  mkdirSync(folder, { recursive: true });
  const client = await startClient(folder, demo, options);
  const page = await browser.newPage({ viewport: { width: 1180, height: 760 } });
  await page.goto(client.url);
  return { client, page };
}

function waitForPowerState(page, state, timeout = 30000) {
  return page.waitForFunction((s) => document.querySelector('#power-btn')?.dataset.state === s, state, { timeout });
}

// Types into the key field from empty (Escape clears it in the page's own input controller).
async function typeKey(page, text) {
  await page.click('#auth-key-input');
  await page.keyboard.press('Escape');
  await page.keyboard.type(text);
}

describe('the client with the offline demo', () => {
  let client;
  let page;

  before(async () => {
    ({ client, page } = await openClient('client'));
  });

  after(async () => {
    await page?.close();
    if (client) await stopClient(client);
  });

  test('a key goes in, the tunnel comes up and carries bytes, and a disconnect undoes it', async () => {
    await page.locator('#auth-screen').waitFor({ state: 'visible' });
    await page.screenshot({ path: screenshotPath('client-authorisation'), animations: 'disabled' });
    await typeKey(page, 'not a key!');
    await page.click('#auth-activate-btn');
    await page.locator('#auth-error').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#auth-error'), /^Это не похоже на ключ доступа/);

    // A key of the right form that the native side refuses: the subscription over plain HTTP.
    await typeKey(page, 'http://app.tavrix.test/sub/abc');
    await page.click('#auth-activate-btn');
    await page.waitForFunction(() => document.querySelector('#auth-error')?.textContent
      === 'Неверный или небезопасный URL подписки', null, { timeout: 20000 });
    assert.equal(await page.isVisible('#auth-screen'), true);

    await typeKey(page, demo.key);
    await page.click('#auth-activate-btn');
    await page.locator('#app').waitFor({ state: 'visible', timeout: 20000 });
    await page.click('#nav-servers');
    await page.locator('#server-item-2').waitFor({ state: 'visible' });
    const listed = (await page.locator('#server-list [id^="server-item-"]').allTextContents()).join(' | ');
    for (const server of demo.servers) assert.ok(listed.includes(server.name), `${server.name} is not in: ${listed}`);
    await page.screenshot({ path: screenshotPath('client-servers'), animations: 'disabled' });

    await page.click('#nav-dashboard');
    await page.click('#power-btn');
    await waitForPowerState(page, 'connected');
    assert.equal(await page.textContent('#status-text'), 'Защищено');
    assert.deepEqual(desktopProxy(client.root), { enable: 1, server: LOCAL_PROXY });

    // The core's own start-up runs beside the client's: its inbound listens a moment later.
    let answer;
    await eventually(async () => {
      answer = await getThroughProxy(`${demo.target_url}bytes/200000`).catch(() => null);
      return answer !== null;
    }, 'the core to carry a request');
    assert.equal(answer.status, 200);
    // The poll shows what the core counted, and the session clock runs.
    await eventually(async () => !/^0([.,]0)?\s/.test((await page.textContent('#stat-down-total')) ?? '0 '),
      'non-zero traffic on the dashboard');
    const clock = await page.textContent('#session-timer');
    await eventually(async () => (await page.textContent('#session-timer')) !== clock, 'the session clock to move');
    await page.screenshot({ path: screenshotPath('client-dashboard-connected'), animations: 'disabled' });

    await page.click('#power-btn');
    await waitForPowerState(page, 'disconnected');
    await eventually(() => desktopProxy(client.root).enable === 0, 'the system proxy to be cleared');
    await assert.rejects(getThroughProxy(demo.target_url));
  });

  test('a server switch while connected reconnects through the chosen server', async () => {
    await page.click('#power-btn');
    await waitForPowerState(page, 'connected');
    await page.click('#nav-servers');
    await page.click('#server-item-1');
    await eventually(async () => (await page.locator('#toasts .toast-msg').allTextContents())
      .some((text) => text.startsWith('Подключено к: ')), 'the switch to report');
    await waitForPowerState(page, 'connected');
    let answer;
    await eventually(async () => {
      answer = await getThroughProxy(demo.target_url).catch(() => null);
      return answer !== null;
    }, 'the new core to carry a request');
    assert.equal(answer.status, 200);
    assert.ok(answer.body.includes(demo.servers[1].server_name), 'the page did not come through the chosen server');
    await page.click('#nav-dashboard');
    await page.click('#power-btn');
    await waitForPowerState(page, 'disconnected');
  });

  test('saving a setting keeps the key, the domain strategy and the monthly counters', async () => {
    await page.click('#nav-settings');
    await page.screenshot({ path: screenshotPath('client-settings'), animations: 'disabled' });
    const before = await page.evaluate(() => window.api_getSettings());
    await page.click('#toggle-antiDpi');
    await eventually(async () => (await page.evaluate(() => window.api_getSettings())).antiDpi !== before.antiDpi,
      'the setting to be saved');
    const saved = await page.evaluate(() => window.api_getSettings());
    assert.equal(saved.subUrl, before.subUrl);
    assert.equal(saved.domainStrategy, before.domainStrategy);
    assert.equal(saved.monthlyBytesDown, before.monthlyBytesDown);
    assert.ok(saved.monthlyBytesDown > 0, 'the first session was booked into this month');
  });
});

describe('a connection attempt cancelled from the page', () => {
  let client;
  let page;

  before(async () => {
    // This client stops every start once its core is launched, so the attempt stays "connecting".
    ({ client, page } = await openClient('paused', {
      args: [`tavrix://import?key=${demo.key}`],
      env: { TAVRIX_PAUSE_AT: 'start:core-launched' },
    }));
  });

  after(async () => {
    await page?.close();
    if (client) await stopClient(client);
  });

  test('pressing the power button while connecting cancels it and nothing is left pointing at the core', async () => {
    await page.locator('#app').waitFor({ state: 'visible', timeout: 20000 });
    await page.click('#power-btn');
    await waitForPowerState(page, 'connecting');
    await eventually(async () => (await page.evaluate(() => window.api_isRunning())) === false, 'the attempt to run');
    await page.click('#power-btn');
    await waitForPowerState(page, 'disconnected');
    await eventually(async () => (await page.locator('#toasts .toast-msg').allTextContents())
      .includes('Подключение отменено'), 'the cancel toast');
    assert.equal(desktopProxy(client.root).enable, 0);
  });
});
