// The main page's power button and what follows a connection: the states and their texts, the
// session clock, the statistics poll, cancelling and the page's own connect timer, disconnecting,
// the tray, and choosing a server while connected.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  screenshotPath, mainPageFixture, toastTexts, waitForCall, waitForToast,
} from './main_page_support.mjs';

const STATS = {
  bytesDown: 5 * 1024 * 1024 + 300 * 1024, bytesUp: 734003, bytesDownMb: '5.3 MB', bytesUpMb: '0.7 MB',
  speedDown: 1536000, speedUp: 20480, speedDownStr: '', speedUpStr: '', durationSec: 3725, durationStr: '01:02:05',
  isConnected: true, jitterMs: 7, packetLoss: 0.25, linkQuality: 92,
};

describe('the power button and the connection', () => {
  const pages = mainPageFixture();

  const dashboard = (options) => pages.signedIn(options);
  const shown = (page) => page.evaluate(() => ({
    state: document.getElementById('power-btn').dataset.state,
    label: document.getElementById('power-label').textContent,
    status: document.getElementById('status-text').textContent,
  }));
  const report = (page, state) => page.evaluate((s) => window.onConnectionStateChange(s), state);

  test('connect: connecting, then connected with the session clock and the native statistics', async () => {
    const { page, calls, answer, arityErrors, pageErrors, close } = await dashboard({ native: { api_getStats: STATS } });
    try {
      assert.deepEqual(await shown(page), { state: 'disconnected', label: 'ПОДКЛЮЧИТЬ', status: 'Не подключено' });
      assert.equal(await page.textContent('#session-timer'), 'СЕССИЯ: 00:00:00');
      await page.click('#power-btn');
      assert.deepEqual((await waitForCall(page, 'api_connect')).map((c) => c.args), [[0]]);
      assert.deepEqual(await shown(page), { state: 'connecting', label: 'ПОДКЛЮЧЕНИЕ...', status: 'Подключение...' });
      assert.deepEqual(await calls('api_getStats'), [], 'no statistics are asked for before the connection is up');

      await answer('api_checkLiveIP', { ip: '203.0.113.50', country: 'Германия', city: 'Франкфурт', location: 'Франкфурт, Германия', isVpn: true, refreshing: false });
      await report(page, { status: 'connected', success: true });
      assert.deepEqual(await shown(page), { state: 'connected', label: 'ОТКЛЮЧИТЬ', status: 'Защищено' });
      await waitForCall(page, 'api_getStats');
      await page.waitForFunction(() => document.getElementById('live-ip').textContent === '203.0.113.50');
      assert.equal(await page.textContent('#live-ip-badge'), 'ЗАЩИЩЁН');
      await page.waitForFunction(() => document.getElementById('stat-quality').textContent === '92%');
      assert.equal(await page.textContent('#stat-down-speed'), '1,5 МБ/с');
      assert.equal(await page.textContent('#stat-up-speed'), '20,0 КБ/с');
      assert.equal(await page.textContent('#stat-down-total'), '5,3 МБ');
      assert.equal(await page.textContent('#stat-up-total'), '716,8 КБ');
      assert.equal(await page.textContent('#stat-jitter'), '±7 мс');
      assert.equal(await page.textContent('#stat-loss'), '0,3%');

      // The clock was re-based on the native session length and keeps running.
      await page.waitForFunction(() => /^СЕССИЯ: 01:02:0\d$/.test(document.getElementById('session-timer').textContent));
      const first = await page.textContent('#session-timer');
      await page.waitForFunction((t) => document.getElementById('session-timer').textContent !== t, first);
      assert.match(await page.textContent('#session-timer'), /^СЕССИЯ: 01:02:\d\d$/);
      const stored = Number(await page.evaluate(() => localStorage.getItem('tavrix_session_start_time')));
      assert.ok(stored > 0, 'the session start is kept in storage');
      assert.equal(await page.getAttribute('#sidebar-dot', 'class'), 'q-excellent pulse');
      assert.equal(await page.textContent('#sidebar-status-text'), 'Защищено');
      await page.waitForTimeout(600);  // a few frames of the traffic graph for the screenshot
      await page.screenshot({ path: screenshotPath('dashboard-connected'), animations: 'disabled' });
      assert.deepEqual(await arityErrors(), []);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a lost tunnel is shown at once, and the reason of a drop stays under the status', async () => {
    const { page, pageErrors, close } = await dashboard({ native: { api_getStats: STATS } });
    try {
      await report(page, { status: 'connected', success: true });
      await report(page, { status: 'reconnecting', success: true });
      assert.deepEqual(await shown(page), { state: 'connected', label: 'ОТКЛЮЧИТЬ', status: 'Связь потеряна' });
      assert.equal(await page.textContent('#sidebar-status-text'), 'Связь потеряна');
      assert.notEqual(await page.textContent('#status-sub'), 'Трафик зашифрован');
      await report(page, { status: 'connected', success: true });
      assert.deepEqual(await shown(page), { state: 'connected', label: 'ОТКЛЮЧИТЬ', status: 'Защищено' });
      assert.equal(await page.textContent('#status-sub'), 'Трафик зашифрован');

      await report(page, { status: 'disconnected', success: false, error: 'VPN соединение разорвано: L7 Watchdog exhaustion' });
      assert.deepEqual(await shown(page), { state: 'disconnected', label: 'ПОДКЛЮЧИТЬ', status: 'Не подключено' });
      await page.waitForTimeout(300);  // the statistics poll and the clock change nothing of it
      assert.equal(await page.textContent('#status-sub'), 'VPN соединение разорвано: L7 Watchdog exhaustion');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('pressing while connecting cancels the attempt', async () => {
    const { page, calls, close } = await dashboard();
    try {
      await page.click('#power-btn');
      await waitForCall(page, 'api_connect');
      await page.click('#power-btn');
      await waitForCall(page, 'api_disconnect');
      await waitForToast(page, 'Подключение отменено');
      assert.deepEqual(await shown(page), { state: 'disconnected', label: 'ПОДКЛЮЧИТЬ', status: 'Не подключено' });
      assert.equal((await calls('api_connect')).length, 1);
      // The native side's own report of the cancelled attempt changes nothing further.
      await report(page, { status: 'disconnected', success: true });
      assert.equal((await shown(page)).state, 'disconnected');
    } finally {
      await close();
    }
  });

  test('the page gives up a connection that never comes up after its own timer', async () => {
    const { page, close } = await dashboard({ extra: { timings: { connectTimeoutMs: 200 } } });
    try {
      await page.click('#power-btn');
      await waitForToast(page, 'Время ожидания подключения истекло. Попробуйте снова');
      assert.equal((await shown(page)).state, 'disconnected');
      assert.equal((await waitForCall(page, 'api_disconnect')).length, 1);
    } finally {
      await close();
    }
  });

  test('a refused or failing connect returns to disconnected with its error', async () => {
    const { page, answer, close } = await dashboard({
      native: { api_connect: { status: 'error', success: false, error: 'Ядро не найдено' } },
    });
    try {
      await page.click('#power-btn');
      await waitForToast(page, 'Ядро не найдено');
      assert.equal((await shown(page)).state, 'disconnected');
      await answer('api_connect', { __reject: 'gone' });
      await page.click('#power-btn');
      await waitForToast(page, 'Ошибка сети при подключении');
      assert.equal((await shown(page)).state, 'disconnected');
    } finally {
      await close();
    }
  });

  test('disconnect: disconnecting until the native side reports, then the clock is reset', async () => {
    const { page, calls, close } = await dashboard({ native: { api_isRunning: true, api_getStats: STATS } });
    try {
      await page.waitForFunction(() => document.getElementById('power-btn').dataset.state === 'connected');
      await page.waitForFunction(() => document.getElementById('session-timer').textContent !== 'СЕССИЯ: 00:00:00');
      await page.click('#power-btn');
      await waitForCall(page, 'api_disconnect');
      assert.deepEqual(await shown(page), { state: 'disconnecting', label: 'ОТКЛЮЧЕНИЕ...', status: 'Отключение...' });
      await report(page, { status: 'disconnected', success: true, killSwitch: true });
      assert.deepEqual(await shown(page), { state: 'disconnected', label: 'ПОДКЛЮЧИТЬ', status: 'Не подключено' });
      assert.equal(await page.textContent('#session-timer'), 'СЕССИЯ: 00:00:00');
      assert.equal(await page.evaluate(() => localStorage.getItem('tavrix_session_start_time')), null);
      await waitForToast(page, 'Kill Switch активен: интернет изолирован');
      // No statistics are asked for once disconnected.
      const asked = (await calls('api_getStats')).length;
      await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
      assert.equal((await calls('api_getStats')).length, asked);
    } finally {
      await close();
    }
  });

  test('an error report shows its text and returns to disconnected', async () => {
    const { page, close } = await dashboard();
    try {
      await page.click('#power-btn');
      await waitForCall(page, 'api_connect');
      await report(page, { status: 'error', success: false, error: 'Выбранный сервер временно недоступен' });
      await waitForToast(page, 'Выбранный сервер временно недоступен');
      assert.equal((await shown(page)).state, 'disconnected');
      await report(page, { status: 'connecting', auto: true });
      assert.deepEqual(await shown(page), { state: 'connecting', label: 'ПОДКЛЮЧЕНИЕ...', status: 'Автоподключение...' });
    } finally {
      await close();
    }
  });

  test('hidden in the tray no statistics are asked for; shown again it polls at once', async () => {
    const { page, calls, close } = await dashboard({ native: { api_isRunning: true, api_getStats: STATS }, extra: { timings: { statsIntervalMs: 40 } } });
    try {
      await page.waitForFunction(() => document.getElementById('power-btn').dataset.state === 'connected');
      await waitForCall(page, 'api_getStats');
      await page.evaluate(() => window.onTrayStateChanged(false));
      assert.equal(await page.evaluate(() => window.isTrayHidden), true);
      const before = (await calls('api_getStats')).length;
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal((await calls('api_getStats')).length, before, 'no poll while hidden');
      await page.evaluate(() => window.onTrayStateChanged(true));
      assert.equal(await page.evaluate(() => window.isTrayHidden), false);
      await waitForCall(page, 'api_getStats', before + 1);
    } finally {
      await close();
    }
  });

  test('choosing a server while connected switches through api_selectServer and onServerSwitched', async () => {
    const { page, calls, close } = await dashboard({
      native: { api_isRunning: true, api_selectServer: { status: 'ok', success: true, switched: true, switching: true } },
    });
    try {
      await page.waitForFunction(() => document.getElementById('power-btn').dataset.state === 'connected');
      await page.click('#nav-servers');
      await page.locator('#server-item-2').waitFor();
      await page.screenshot({ path: screenshotPath('servers'), animations: 'disabled' });
      await page.click('#server-item-2');
      assert.deepEqual((await waitForCall(page, 'api_selectServer')).map((c) => c.args), [[2]]);
      await page.waitForFunction(() => document.getElementById('power-btn').dataset.state === 'connecting');
      assert.deepEqual(await calls('api_connect'), [], 'the switch is the native side\'s job');
      await page.evaluate(() => window.onServerSwitched({ status: 'connected', success: true, switched: true, server: 2, error: '' }));
      await waitForToast(page, 'Подключено к: 💥 Kyravel');
      assert.equal((await shown(page)).state, 'connected');
      assert.match(await page.getAttribute('#server-item-2', 'class'), /\bconnected\b/);
      assert.equal(await page.textContent('#current-server-name'), '💥 Kyravel');

      // A failed switch ends disconnected with its error.
      await page.click('#server-item-1');
      await waitForCall(page, 'api_selectServer', 2);
      await page.evaluate(() => window.onServerSwitched({ status: 'error', success: false, switched: true, server: 1, error: 'Сервер не ответил' }));
      await waitForToast(page, 'Сервер не ответил');
      assert.equal((await shown(page)).state, 'disconnected');
    } finally {
      await close();
    }
  });

  test('choosing a server while disconnected only selects it; an unavailable one is refused at connect', async () => {
    const { page, calls, close } = await dashboard();
    try {
      await page.click('#nav-servers');
      await page.locator('#server-item-3').waitFor();
      await page.click('#server-item-1');
      await waitForToast(page, 'Выбран сервер: 🌠 Dramon');
      assert.deepEqual((await calls('api_selectServer')).map((c) => c.args), [[1]]);
      assert.equal((await shown(page)).state, 'disconnected');
      await page.click('#server-item-3');
      await waitForCall(page, 'api_selectServer', 2);
      await page.click('#nav-dashboard');
      await page.click('#power-btn');
      await waitForToast(page, 'Сервер временно недоступен. Выберите другой сервер');
      assert.deepEqual(await calls('api_connect'), []);
      assert.equal((await shown(page)).state, 'disconnected');
      assert.ok((await toastTexts(page)).length <= 2);
    } finally {
      await close();
    }
  });
});
