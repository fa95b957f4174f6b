// The main page's authorisation screen: key format check, activation through api_saveSubUrl, a
// refusal, the offline way in when the native side does not answer, and the page's own input
// controller that types into the (browser-read-only) key field.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  KEY, SERVERS, openMainPage, screenshotPath, mainPageFixture, waitForCall, waitForToast,
} from './main_page_support.mjs';

describe('the authorisation screen', () => {
  const pages = mainPageFixture();

  const authPage = (options) => pages.signedOut(options);

  async function typeKey(page, text) {
    await page.click('#auth-key-input');
    await page.keyboard.type(text);
  }

  test('is shown when no key is known, and refuses a malformed key without calling the native side', async () => {
    const { page, calls, pageErrors, close } = await authPage();
    try {
      assert.equal(await page.isVisible('#app'), false);
      await page.screenshot({ path: screenshotPath('authorisation'), animations: 'disabled' });
      await typeKey(page, 'my key, with spaces!');
      assert.equal(await page.inputValue('#auth-key-input'), 'my key, with spaces!');
      await page.click('#auth-activate-btn');
      await page.locator('#auth-error').waitFor({ state: 'visible' });
      assert.match(await page.textContent('#auth-error'), /^Это не похоже на ключ доступа/);
      assert.deepEqual(await calls('api_saveSubUrl'), []);
      assert.equal(await page.isVisible('#auth-screen'), true);
      await page.screenshot({ path: screenshotPath('authorisation-refused'), animations: 'disabled' });
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a good key is sent to api_saveSubUrl and opens the main layout with the returned servers', async () => {
    const returned = [
      { ...SERVERS[1], index: 0, name: '🌠 Dramon' },
      { ...SERVERS[2], index: 1, name: '💥 Kyravel (NL)' },
    ];
    const { page, calls, arityErrors, pageErrors, close } = await authPage({
      native: { api_saveSubUrl: { status: 'ok', success: true, servers: returned, subInfo: {} } },
    });
    try {
      await typeKey(page, `  ${KEY}  `);
      await page.keyboard.press('Enter');
      await waitForToast(page, 'Доступ успешно активирован!');
      assert.deepEqual((await calls('api_saveSubUrl')).map((c) => c.args), [[KEY]]);
      assert.equal(await page.isVisible('#app'), true);
      assert.equal(await page.isVisible('#auth-screen'), false);
      assert.equal(await page.textContent('#view-title'), 'Панель управления');
      await page.click('#nav-servers');
      const names = await page.$$eval('#server-list .server-item .nm', (els) => els.map((e) => e.firstChild.textContent));
      assert.deepEqual(names, ['🌠 Dramon', '💥 Kyravel']);
      assert.equal(await page.getAttribute('#server-item-0', 'class'), 'server-item selected');
      assert.equal(await page.evaluate(() => localStorage.getItem('tavrix_has_key')), 'true');
      assert.equal(await page.evaluate(() => localStorage.getItem('tavrix_sub_url')), KEY);
      assert.deepEqual(await arityErrors(), []);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a key the native side refuses shows its error text and stays on the screen', async () => {
    const { page, pageErrors, close } = await authPage({
      native: { api_saveSubUrl: { status: 'error', success: false, error: 'Неверный или небезопасный URL подписки' } },
    });
    try {
      await typeKey(page, 'sub_user-42');
      await page.click('#auth-activate-btn');
      await page.waitForFunction(() => document.getElementById('auth-error').textContent !== '');
      assert.equal(await page.textContent('#auth-error'), 'Неверный или небезопасный URL подписки');
      assert.equal(await page.isVisible('#auth-screen'), true);
      assert.equal(await page.isVisible('#app'), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('tavrix_has_key')), null);
      assert.equal(await page.isDisabled('#auth-activate-btn'), false);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('without an answer the key is kept and the user gets in offline', async () => {
    const { page, calls, pageErrors, close } = await authPage({ extra: { pending: ['api_saveSubUrl'], timings: { keyAnswerMs: 150 } } });
    try {
      await typeKey(page, '0f8fad5b-d9cb-469f-a165-70867728950e');
      await page.click('#auth-activate-btn');
      assert.equal(await page.textContent('#auth-status'), 'Проверка ключа...');
      await waitForToast(page, 'Ключ сохранён (оффлайн режим)');
      assert.equal(await page.isVisible('#app'), true);
      assert.equal(await page.isVisible('#auth-screen'), false);
      assert.equal((await calls('api_saveSubUrl')).length, 1);
      assert.equal(await page.evaluate(() => localStorage.getItem('tavrix_sub_url')), '0f8fad5b-d9cb-469f-a165-70867728950e');
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a failing call also lets the user in offline', async () => {
    const { page, close } = await authPage({ native: { api_saveSubUrl: { __reject: 'bridge gone' } } });
    try {
      await typeKey(page, 'sub_vless_abc123');
      await page.click('#auth-activate-btn');
      await waitForToast(page, 'Ключ сохранён (оффлайн режим)');
      assert.equal(await page.isVisible('#app'), true);
    } finally {
      await close();
    }
  });

  test('the input controller types, deletes words, pastes trimmed text and clears on Escape', async () => {
    const { page, calls, close } = await authPage({ native: { api_getClipboard: '  tavrix://import/abc  ' } });
    try {
      assert.equal(await page.getAttribute('#auth-key-input', 'readonly'), '');
      await typeKey(page, 'one two three');
      assert.equal(await page.inputValue('#auth-key-input'), 'one two three');
      await page.keyboard.press('Control+Backspace');
      assert.equal(await page.inputValue('#auth-key-input'), 'one two ');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Home');
      await page.keyboard.press('Delete');
      assert.equal(await page.inputValue('#auth-key-input'), 'ne two');
      await page.keyboard.press('Escape');
      assert.equal(await page.inputValue('#auth-key-input'), '');
      await page.click('#auth-paste-btn');
      await page.waitForFunction(() => document.getElementById('auth-key-input').value !== '');
      assert.equal(await page.inputValue('#auth-key-input'), 'tavrix://import/abc');
      assert.ok((await calls('api_getClipboard')).length >= 1);
      await page.keyboard.press('Control+a');
      await page.keyboard.press('Control+x');
      assert.equal(await page.inputValue('#auth-key-input'), '');
      assert.deepEqual((await waitForCall(page, 'api_copyToClipboard')).map((c) => c.args), [['tavrix://import/abc']]);
    } finally {
      await close();
    }
  });

  test('with no native functions at all the page still starts and shows the authorisation screen', async () => {
    const { page, pageErrors, close } = await openMainPage(pages.browser, { url: pages.server.url, native: {} });
    try {
      await page.locator('#auth-screen').waitFor({ state: 'visible' });
      await page.click('#auth-key-input');
      await page.keyboard.type('sub_user-1');
      await page.click('#auth-activate-btn');
      await waitForToast(page, 'Ключ сохранён (оффлайн режим)');
      await page.click('#power-btn');
      await page.waitForFunction(() => document.getElementById('power-btn').dataset.state === 'disconnected' &&
        Array.from(document.querySelectorAll('#toasts .toast-msg')).some((e) => e.textContent === 'Ошибка сети при подключении'));
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
});
