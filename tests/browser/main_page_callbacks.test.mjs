// The main page's other callbacks and dialogs: deep links, pushed server lists and live IP,
// toasts, and the update offer with its progress poll.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  SERVERS, mainPageFixture, toastTexts, waitForCall, waitForToast,
} from './main_page_support.mjs';

describe('the native side\'s callbacks and the update offer', () => {
  const pages = mainPageFixture();

  const mainPage = (options) => pages.signedIn(options);

  test('a deep link that needs confirmation is saved once the user accepts it', async () => {
    const link = 'tavrix://import/sub_newuser';
    const { page, calls, close } = await mainPage();
    try {
      const asked = [];
      page.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept(); });
      await page.evaluate((l) => window.onDeepLinkConfirmationRequired(l), link);
      assert.deepEqual(asked, [`Получена внешняя ссылка для смены подписки:\nСервер: import\n${link}\n\nЗаменить текущий ключ подписки?`]);
      assert.deepEqual((await waitForCall(page, 'api_saveSubUrl')).map((c) => c.args), [[link]]);
      await waitForCall(page, 'api_getSettings', 2);

      page.removeAllListeners('dialog');
      page.on('dialog', (dialog) => dialog.dismiss());
      await page.evaluate((l) => window.onDeepLinkConfirmationRequired(l), 'tavrix://import/other');
      assert.equal((await calls('api_saveSubUrl')).length, 1, 'a refused link is not saved');
    } finally {
      await close();
    }
  });

  test('the confirmation shows the host without bidirectional or invisible controls', async () => {
    const hidden = ['\u202E', '\u202A', '\u2066', '\u2069', '\u200E', '\u200F', '\u200B', '\uFEFF'];
    const link = `https://ev${hidden.join('')}il.example/sub`;
    const { page, close } = await mainPage();
    try {
      const asked = [];
      page.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
      await page.evaluate((l) => window.onDeepLinkConfirmationRequired(l), link);
      assert.equal(asked.length, 1);
      assert.ok(asked[0].includes('Сервер: evil.example\n'), asked[0]);
      for (const c of hidden) assert.ok(!asked[0].includes(c), `U+${c.codePointAt(0).toString(16)} is not shown`);
    } finally {
      await close();
    }
  });

  test('pushed server lists, subscription updates and live IP answers reach the page', async () => {
    const { page, answer, close } = await mainPage();
    try {
      await page.click('#nav-servers');
      await page.locator('#server-item-3').waitFor();
      await page.evaluate((list) => window.onServersTelemetryUpdated(list), [{ ...SERVERS[0], pingMs: 17 }]);
      assert.deepEqual(await page.$$eval('#server-list .ping', (els) => els.map((e) => e.textContent)), ['17 мс']);

      await answer('api_getServers', SERVERS.slice(0, 2));
      await page.evaluate(() => window.onSubscriptionUpdated());
      await waitForToast(page, 'Список серверов автоматически обновлен');
      assert.equal(await page.locator('#server-list .server-item').count(), 2);

      await page.evaluate(() => window.onLiveIPUpdated({ ip: '203.0.113.9', country: 'Германия', city: 'Франкфурт', location: 'Франкфурт, Германия', isVpn: true }));
      assert.equal(await page.textContent('#live-ip'), '203.0.113.9');
      assert.equal(await page.textContent('#live-ip-location'), 'Франкфурт, Германия');
      assert.equal(await page.textContent('#live-ip-badge'), 'ЗАЩИЩЁН');
      await page.evaluate(() => window.onLiveIPUpdated({ ip: '198.51.100.7', country: 'Россия', city: 'Москва', isVpn: false }));
      assert.equal(await page.textContent('#live-ip-badge'), 'РЕАЛЬНЫЙ IP');
    } finally {
      await close();
    }
  });

  test('toasts: a repeat is swallowed, at most two are on screen', async () => {
    const { page, close } = await mainPage();
    try {
      await page.evaluate(() => window.onConnectionStateChange({ status: 'error', success: false, error: 'первая' }));
      await page.evaluate(() => window.onConnectionStateChange({ status: 'error', success: false, error: 'первая' }));
      assert.deepEqual(await toastTexts(page), ['первая']);
      await page.evaluate(() => window.onConnectionStateChange({ status: 'error', success: false, error: 'вторая' }));
      await page.evaluate(() => window.onConnectionStateChange({ status: 'error', success: false, error: 'третья' }));
      assert.deepEqual(await toastTexts(page), ['вторая', 'третья']);
      assert.equal(await page.textContent('#toasts .toast:last-child .toast-icon'), '⚠️');
    } finally {
      await close();
    }
  });

  test('a manual update check offers the update; a failed download shows its code and a retry', async () => {
    const info = {
      hasUpdate: true, isSkipped: false, isStaged: false, version: '1.0.190', versionCode: 190, changelog: 'Быстрее',
      downloadUrl: 'https://app.tavrix.test/dl/tavrix-190.zip', download_url: 'https://app.tavrix.test/dl/tavrix-190.zip', sha256: 'ab',
    };
    const { page, calls, close } = await mainPage({
      native: {
        api_checkUpdate: info,
        api_performUpdate: { status: 'started', success: true },
        api_getUpdateProgress: { status: 'error', percent: 40, downloaded: 4, total: 10, speedStr: '', downloadedStr: '4.0 MB', totalStr: '10.0 MB', error: 'sha256 mismatch' },
        api_skipUpdate: { status: 'ok' },
        api_cancelUpdate: { status: 'cancelled', success: true },
      },
      extra: { timings: { updatePollMs: 30 } },
    });
    try {
      await page.click('#nav-settings');
      await page.click('#update-check-btn');
      await page.locator('#dlg-update').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#update-title'), 'Доступно обновление: v1.0.190');
      await page.click('#update-btn');
      assert.deepEqual((await waitForCall(page, 'api_performUpdate')).map((c) => c.args), [[info.downloadUrl]]);
      await page.waitForFunction(() => document.getElementById('update-error').textContent !== '');
      assert.equal(await page.textContent('#update-error'), 'Ошибка: Сбой верификации пакета [SEC-02]');
      assert.equal(await page.textContent('#update-btn'), 'Повторить попытку');
      await page.click('#update-later-btn');
      assert.deepEqual((await waitForCall(page, 'api_skipUpdate')).map((c) => c.args), [[190]]);
      await waitForCall(page, 'api_cancelUpdate');
      assert.equal(await page.isVisible('#dlg-update'), false);
      assert.ok((await calls('api_getUpdateProgress')).length >= 1);
    } finally {
      await close();
    }
  });
});
