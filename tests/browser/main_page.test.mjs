// The client's main page (the embedded placeholder) in a real Chromium: it shows the connection
// state that the native side reports through window.onConnectionStateChange.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support.mjs';

const pagePath = new URL('../../src/web/main_placeholder.html', import.meta.url);

describe('the main page', () => {
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.setContent(readFileSync(pagePath, 'utf8'));
  });

  after(async () => {
    await browser?.close();
  });

  // Calls the callback the way the native side does and reads what the page shows.
  async function report(state) {
    return page.evaluate((s) => {
      window.onConnectionStateChange && window.onConnectionStateChange(s);
      const line = document.getElementById('connection');
      return { text: line.textContent, state: line.dataset.state };
    }, state);
  }

  test('starts disconnected', async () => {
    const shown = await page.evaluate(() => document.getElementById('connection').textContent);
    assert.equal(shown, 'Отключено');
  });

  test('shows each state it is told, and the error text when there is one', async () => {
    assert.deepEqual(await report({ status: 'connecting', auto: true }), { text: 'Автоподключение…', state: 'connecting' });
    assert.deepEqual(await report({ status: 'connected', success: true }), { text: 'Подключено', state: 'connected' });
    // For a person to look at: how the connected state reads on the page.
    await page.screenshot({ path: join(process.env.TAVRIX_SCREENSHOT_DIR ?? tmpdir(), 'tavrix-main-page-connected.png') });
    assert.deepEqual(await report({ status: 'disconnected', success: true }), { text: 'Отключено', state: 'disconnected' });
    assert.deepEqual(await report({ status: 'error', success: false, error: 'не удалось запустить ядро' }),
      { text: 'не удалось запустить ядро', state: 'error' });
    assert.deepEqual(await report({ status: 'error', success: false }), { text: 'Ошибка подключения', state: 'error' });
    assert.deepEqual(
      await report({ status: 'disconnected', success: false, killSwitch: false, error: 'VPN соединение разорвано: ядро завершилось' }),
      { text: 'VPN соединение разорвано: ядро завершилось', state: 'error' });
  });
});
