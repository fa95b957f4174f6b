// What the main page tells the user when things go wrong: a key the service refused or could not
// check, errors in the service's words (often a library's English) turned into one Russian
// sentence per kind, an empty or malformed key, every server down, the account's term only from
// the service, the exit address while connected, Russian units and decimal commas, and the
// settings read again after the routing window saved. Every unhappy path is also scanned for
// Latin words that are not names.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  KEY, SERVERS, SUB_INFO, mainPageFixture, screenshotPath, waitForCall, waitForToast, toastTexts,
} from './main_page_support.mjs';

// Latin words the page may show: product and protocol names, and the names of the test servers.
const LATIN_ALLOWED = new Set(['Tavrix', 'VPN', 'TUN', 'DNS', 'IP', 'IPv6', 'Kill', 'Switch', 'Wintun', 'Discord',
  'Velcor', 'Dramon', 'Kyravel', 'NL', 'DE', 'Orbis', 'Telegram', 'QR', 'SNI', 'DoH', 'MTU', 'LAN', 'DPI', 'Anti',
  'Reality', 'VLESS', 'Cloudflare', 'Google', 'Quad9', 'AdGuard', 'Windows', 'ID', 'https', 'Pass', 'Android']);

// Every Latin word in the visible texts and toasts of the page that is not an allowed name.
async function strayLatinWords(page) {
  const texts = await page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      // The user's own key is data, not a text of the page.
      if (!el || !n.textContent.trim() || el.closest('script,style,#key-masked')) continue;
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      out.push(n.textContent);
    }
    return out;
  });
  const words = texts.join(' ').match(/[A-Za-z][A-Za-z0-9]*/g) || [];
  return [...new Set(words.filter((w) => !LATIN_ALLOWED.has(w) && !/\d/.test(w)))];
}

// Figures as the native side writes them.
const RUSSIAN_FIGURES = { uploadStr: '1.00 ГБ', downloadStr: '5.00 ГБ', totalStr: '6.00 ГБ', monthlyDownStr: '1.0 МБ', monthlyUpStr: '64 КБ', monthlyTotalStr: '1.1 МБ' };
const UNKNOWN_ACCOUNT = { ...SUB_INFO, ...RUSSIAN_FIGURES, expireUnix: 0, expireDate: '15.12.2027', daysLeft: 999, fromService: false };
const CURL_TEXT = 'ошибка запроса подписки: connect to app.tavrix.test:443 (127.0.0.1) failed: Failed to connect to app.tavrix.test port 443 after 0 ms: Couldn\'t connect to server';

describe('what the page tells the user', () => {
  const pages = mainPageFixture();

  async function typeKey(page, text) {
    await page.click('#auth-key-input');
    await page.keyboard.type(text);
  }

  test('a key kept without the service\'s word is not called activated, and no term is claimed', async () => {
    const cases = [
      { kind: 'refused', says: /^Сервис не подтвердил ключ\. Работают встроенные серверы/ },
      { kind: 'unreachable', says: /^Сервис недоступен, ключ не проверен\. Работают встроенные серверы/ },
    ];
    for (const { kind, says } of cases) {
      const { page, close } = await pages.signedOut({ native: {
        api_saveSubUrl: { status: 'ok', success: true, fallback: true, errorKind: kind, servers: SERVERS, subInfo: UNKNOWN_ACCOUNT },
        api_getSubInfo: UNKNOWN_ACCOUNT,
      } });
      try {
        await typeKey(page, KEY);
        await page.click('#auth-activate-btn');
        await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length > 0);
        const toasts = await toastTexts(page);
        assert.ok(toasts.some((t) => says.test(t)), `${kind}: ${toasts}`);
        assert.ok(!toasts.includes('Доступ успешно активирован!'), kind);
        await page.click('#nav-account');
        await page.waitForFunction(() => document.getElementById('days-left').textContent === '—');
        assert.equal(await page.textContent('#expiry-text'), 'Срок действия: сервис не сообщил');
        assert.deepEqual(await strayLatinWords(page), [], kind);
        await page.screenshot({ path: screenshotPath(`key-${kind}`), animations: 'disabled' });
      } finally {
        await close();
      }
    }
  });

  test('the account shows the service\'s expiry and days, and "∞" only for an unlimited account the service reported', async () => {
    const cases = [
      { info: { ...SUB_INFO, fromService: true, expireDate: '04.02.2027', daysLeft: 31 }, days: '31', expiry: 'Активна до: 04.02.2027' },
      { info: { ...SUB_INFO, fromService: true, expireUnix: 0, expireDate: '', daysLeft: 999 }, days: '∞', expiry: 'Срок действия: Бессрочно' },
      { info: UNKNOWN_ACCOUNT, days: '—', expiry: 'Срок действия: сервис не сообщил' },
    ];
    for (const { info, days, expiry } of cases) {
      const { page, close } = await pages.signedIn({ native: { api_getSubInfo: info } });
      try {
        await page.click('#nav-account');
        await page.waitForFunction((d) => document.getElementById('days-left').textContent === d, days);
        assert.equal(await page.textContent('#expiry-text'), expiry);
      } finally {
        await close();
      }
    }
  });

  test('a failed refresh shows one Russian sentence per kind, never the library\'s text', async () => {
    const cases = [
      { kind: 'unreachable', says: 'Сервис недоступен: нет связи с ним. Проверьте подключение к интернету и повторите позже.' },
      { kind: 'too_large', says: 'Ответ сервиса слишком велик. Напишите в поддержку.' },
      { kind: 'tls', says: 'Не удалось проверить подлинность сервиса. Проверьте дату и время на компьютере.' },
      { kind: '', says: 'Не удалось обновить подписку' },
    ];
    for (const { kind, says } of cases) {
      const { page, close } = await pages.signedIn({ native: {
        api_refreshSubscription: { status: 'error', error: CURL_TEXT, errorKind: kind, subInfo: { ...SUB_INFO, ...RUSSIAN_FIGURES, fromService: true } },
        api_getSubInfo: { ...SUB_INFO, ...RUSSIAN_FIGURES, fromService: true },
      } });
      try {
        await page.click('#nav-account');
        await page.click('#acc-refresh-btn');
        await waitForToast(page, says);
        assert.deepEqual(await strayLatinWords(page), [], kind);
        if (kind === 'unreachable') await page.screenshot({ path: screenshotPath('service-down-refresh'), animations: 'disabled' });
      } finally {
        await close();
      }
    }
  });

  test('an empty or malformed key says what is wrong', async () => {
    const { page, calls, close } = await pages.signedOut();
    try {
      await page.click('#auth-activate-btn');
      await page.locator('#auth-error').waitFor({ state: 'visible' });
      assert.match(await page.textContent('#auth-error'), /^Введите ключ доступа/);
      await typeKey(page, 'hello world');
      await page.click('#auth-activate-btn');
      await page.waitForFunction(() => document.getElementById('auth-error').textContent.startsWith('Это не похоже на ключ доступа'));
      assert.deepEqual(await calls('api_saveSubUrl'), []);
    } finally {
      await close();
    }
    const signedIn = await pages.signedIn();
    try {
      await signedIn.page.click('#nav-account');
      await signedIn.page.evaluate(() => { document.getElementById('key-dialog-input').value = ''; });
      await signedIn.page.evaluate(() => window.openKeyDialog ? window.openKeyDialog() : null);
    } finally {
      await signedIn.close();
    }
  });

  test('with every server down, connect does not send the user to another server', async () => {
    const down = SERVERS.map((s) => ({ ...s, pingMs: -1, available: false }));
    const { page, calls, close } = await pages.signedIn({ native: { api_getServers: down, api_refreshPings: down } });
    try {
      await page.waitForFunction(() => document.querySelectorAll('#server-list .server-item').length === 4);
      await page.click('#nav-dashboard');
      await page.click('#power-btn');
      await waitForToast(page, 'Все серверы сейчас недоступны. Проверьте подключение к интернету и нажмите «Проверить пинг».');
      assert.ok(!(await toastTexts(page)).some((t) => t.includes('Выберите другой сервер')));
      assert.deepEqual(await calls('api_connect'), []);
      assert.deepEqual(await strayLatinWords(page), []);
      await page.screenshot({ path: screenshotPath('all-servers-down'), animations: 'disabled' });
    } finally {
      await close();
    }
  });

  test('while connected the IP card shows the exit address, never the word "Защищено"', async () => {
    const { page, close } = await pages.signedIn({ native: {
      api_checkLiveIP: { ip: '', isVpn: true, refreshing: false },
      api_forceRefreshLiveIP: { ip: '', isVpn: true, refreshing: false },
    } });
    try {
      await page.evaluate(() => window.onConnectionStateChange({ status: 'connected', success: true }));
      await page.evaluate(() => window.onLiveIPUpdated({ ip: '', isVpn: true }));
      assert.notEqual(await page.textContent('#live-ip'), 'Защищено');
      await page.evaluate(() => window.onLiveIPUpdated({ ip: '127.0.0.1', city: 'Демо', country: 'Локальная сеть', isVpn: true }));
      await page.waitForFunction(() => document.getElementById('live-ip').textContent === '127.0.0.1');
    } finally {
      await close();
    }
  });

  test('the settings are read again when the routing window saved', async () => {
    const { page, answer, close } = await pages.signedIn();
    try {
      await waitForCall(page, 'api_getSettings');
      const before = (await page.evaluate(() => window.__fake.calls.filter((c) => c.name === 'api_getSettings').length));
      await answer('api_getSettings', { ...(await page.evaluate(() => window.__fake.answers.api_getSettings)), customDirect: 'domain:new.test' });
      await page.evaluate(() => window.onSettingsChanged());
      await waitForCall(page, 'api_getSettings', before + 1);
      await page.click('#toggle-antiDpi', { force: true }).catch(() => {});
      await page.evaluate(() => document.getElementById('toggle-antiDpi').click());
      const saved = await waitForCall(page, 'api_saveSettings');
      assert.equal(saved.at(-1).args[0].customDirect, 'domain:new.test');
    } finally {
      await close();
    }
  });
});
