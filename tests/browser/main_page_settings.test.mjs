// The main page's settings and account views: every change saves the whole settings object with
// exactly the page's keys, the network mode switch, and the account view with its pass, warning
// and QR code.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  KEY, NATIVE_SETTINGS, SUB_INFO, screenshotPath, mainPageFixture, waitForCall, waitForToast,
} from './main_page_support.mjs';

// The keys the page sends, in any order; and the ones it never sends.
const SENT_KEYS = [
  'subUrl', 'selectedServer', 'routingMode', 'dohDns', 'customDirect', 'customProxy', 'customBlock', 'customJson',
  'killSwitch', 'splitTunneling', 'splitMode', 'splitApps', 'discordDirect', 'autoStart', 'minimizeToTray', 'tunMode',
  'sniMode', 'customSni', 'mtuOptimization', 'antiDpi', 'autoConnect', 'autoUpdate', 'bypassLan', 'fontSize',
].sort();
const NEVER_SENT = ['blockIpv6', 'domainStrategy', 'skippedVersion', 'anonInstallId', 'lastPingTs',
  'monthlyMonth', 'monthlyBytesDown', 'monthlyBytesUp'];

describe('the settings and account views', () => {
  const pages = mainPageFixture();

  async function openView(view, options = {}) {
    const opened = await pages.signedIn(options);
    await waitForCall(opened.page, 'api_getSettings');
    await opened.page.waitForFunction(() => document.getElementById('toggle-antiDpi').checked);
    await opened.page.click(`#nav-${view}`);
    return opened;
  }

  test('a toggle saves the whole settings object with exactly the page\'s keys', async () => {
    const { page, arityErrors, pageErrors, close } = await openView('settings');
    try {
      await page.screenshot({ path: screenshotPath('settings'), animations: 'disabled' });
      await page.click('#toggle-killSwitch');
      const [saved] = (await waitForCall(page, 'api_saveSettings')).map((c) => c.args);
      assert.equal(saved.length, 1);
      const sent = saved[0];
      assert.deepEqual(Object.keys(sent).sort(), SENT_KEYS);
      for (const key of NEVER_SENT) assert.equal(key in sent, false, `${key} is never sent`);
      assert.deepEqual(sent, {
        subUrl: KEY, selectedServer: 0, routingMode: 'smart', dohDns: 'quad9',
        customDirect: NATIVE_SETTINGS.customDirect, customProxy: NATIVE_SETTINGS.customProxy,
        customBlock: NATIVE_SETTINGS.customBlock, customJson: '',
        killSwitch: true, splitTunneling: false, splitMode: 'exclude', splitApps: ['telegram.exe', 'steam.exe'],
        discordDirect: false, autoStart: false, minimizeToTray: true, tunMode: false, sniMode: 'auto', customSni: '',
        mtuOptimization: true, antiDpi: true, autoConnect: false, autoUpdate: false, bypassLan: true, fontSize: 'normal',
      });
      assert.equal(await page.evaluate(() => localStorage.getItem('tavrix_kill_switch')), '1');
      assert.deepEqual(await arityErrors(), []);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('the font size comes from the native settings and a new choice is saved there', async () => {
    const { page, close } = await openView('settings', {
      native: { api_getSettings: { ...NATIVE_SETTINGS, fontSize: 'large' } },
    });
    const scale = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--scale').trim());
    try {
      await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--scale').trim() === '1.08');
      assert.equal(await page.getAttribute('#seg-font button[data-value="large"]', 'class'), 'active');
      await page.click('#seg-font button[data-value="compact"]');
      const saves = await waitForCall(page, 'api_saveSettings');
      assert.equal(saves.at(-1).args[0].fontSize, 'compact');
      assert.equal(await scale(), '0.92');
    } finally {
      await close();
    }
  });

  test('segments, the split list and the DNS choice each save the whole object', async () => {
    const { page, calls, close } = await openView('settings', {
      native: { api_measureDnsPings: [{ id: 'cloudflare', pingMs: 12 }, { id: 'google', pingMs: 48 }] },
    });
    try {
      await page.click('#routing-custom');
      let saves = await waitForCall(page, 'api_saveSettings', 1);
      assert.equal(saves.at(-1).args[0].routingMode, 'custom');
      assert.equal(await page.isVisible('#rules-bar'), true);

      await page.click('#split-include');
      saves = await waitForCall(page, 'api_saveSettings', 2);
      assert.equal(saves.at(-1).args[0].splitMode, 'include');

      await page.click('#split-add-btn');
      await page.click('#split-input');
      await page.keyboard.type('Discord');
      await page.keyboard.press('Enter');
      saves = await waitForCall(page, 'api_saveSettings', 3);
      assert.deepEqual(saves.at(-1).args[0].splitApps, ['telegram.exe', 'steam.exe', 'discord.exe']);
      // The same program again is ignored.
      await page.click('#split-add-btn');
      await page.click('#split-input');
      await page.keyboard.type('DISCORD.EXE');
      await page.click('#split-save-btn');
      assert.equal((await calls('api_saveSettings')).length, 3);

      await page.click('#dns-open-btn');
      await page.waitForFunction(() => document.querySelector('#dns-option-cloudflare .lat').textContent === '⚡ 12 мс');
      assert.equal(await page.textContent('#dns-option-quad9 .lat'), 'Оценка...');
      assert.equal(await page.getAttribute('#dns-option-cloudflare .lat', 'class'), 'lat fast');
      await page.click('#dns-option-adguard');
      saves = await waitForCall(page, 'api_saveSettings', 4);
      assert.equal(saves.at(-1).args[0].dohDns, 'adguard');
      for (const save of saves) assert.deepEqual(Object.keys(save.args[0]).sort(), SENT_KEYS);
    } finally {
      await close();
    }
  });

  test('the network mode: TUN without administrator rights warns but saves; while connected it switches', async () => {
    const { page, calls, close } = await openView('settings', {
      native: { api_isAdmin: false, api_isRunning: true, api_switchProxyMode: { status: 'ok', success: true } },
    });
    try {
      await page.waitForFunction(() => document.getElementById('power-btn').dataset.state === 'connected');
      await page.click('#network-tun');
      await waitForToast(page, '⚠️ Для TUN-режима требуется запуск от имени Администратора');
      assert.equal(await page.isVisible('#tun-admin-warning'), true);
      const saves = await waitForCall(page, 'api_saveSettings');
      assert.equal(saves.at(-1).args[0].tunMode, true);
      assert.deepEqual((await waitForCall(page, 'api_switchProxyMode')).map((c) => c.args), [[true]]);
      await waitForToast(page, 'Режим сети применён: TUN (Wintun)');
      assert.equal(await page.isVisible('#mode-overlay'), false);
      assert.ok((await calls('api_forceRefreshLiveIP')).length >= 1);
    } finally {
      await close();
    }
  });

  test('the account view shows the pass, masks the key, draws its QR code and warns once when it runs out', async () => {
    const info = { ...SUB_INFO, daysLeft: 2, expireDate: '17.12.2026' };
    const { page, arityErrors, close } = await openView('account', { native: { api_getSubInfo: info } });
    try {
      await page.waitForFunction(() => document.getElementById('pass-status').textContent === 'АКТИВЕН');
      assert.equal(await page.textContent('#days-left'), '2');
      assert.equal(await page.textContent('#expiry-text'), 'Активна до: 17.12.2026');
      assert.equal(await page.textContent('#key-masked'), 'https://app.tavrix.test/sub/' + '•'.repeat(16));
      assert.equal(await page.isVisible('#expiry-banner'), true);
      await page.waitForFunction((k) => document.getElementById('qr-key').dataset.text === k, KEY);
      // The QR code has dark modules.
      const dark = await page.evaluate(() => {
        const c = document.getElementById('qr-key');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] < 64) n++;
        return n;
      });
      assert.ok(dark > 500, `dark pixels: ${dark}`);
      // The view reloads itself; the tray notification still comes once.
      await waitForCall(page, 'api_getSubInfo', 4);
      const notes = await waitForCall(page, 'api_showNotification');
      assert.equal(notes.length, 1);
      assert.equal(notes[0].args.length, 3);
      assert.equal(notes[0].args[2], true);
      await page.screenshot({ path: screenshotPath('account'), animations: 'disabled' });
      assert.deepEqual(await arityErrors(), []);
    } finally {
      await close();
    }
  });

  test('an unlimited pass reads as such', async () => {
    const info = { ...SUB_INFO, daysLeft: 999, expireDate: '' };
    const { page, close } = await openView('account', { native: { api_getSubInfo: info } });
    try {
      await page.waitForFunction(() => document.getElementById('expiry-text').textContent === 'Срок действия: Бессрочно');
      assert.equal(await page.textContent('#days-left'), '∞');
      assert.equal(await page.isVisible('#expiry-banner'), false);
    } finally {
      await close();
    }
  });

  test('resetting the key forgets it, calls api_clearSub and returns to the authorisation screen', async () => {
    const { page, calls, close } = await openView('account');
    try {
      await page.click('#key-reset-btn');
      await page.click('#reset-confirm-btn');
      await waitForToast(page, 'Ключ подписки отвязан');
      await waitForCall(page, 'api_clearSub');
      assert.equal(await page.isVisible('#auth-screen'), true);
      assert.equal(await page.inputValue('#auth-key-input'), '');
      assert.equal(await page.evaluate(() => localStorage.getItem('tavrix_sub_url')), null);
      assert.equal(await page.textContent('#pass-status'), 'НЕ АКТИВЕН');
      // Without a key the power button asks for one.
      await page.evaluate(() => { document.getElementById('auth-screen').classList.add('hidden'); document.getElementById('app').classList.remove('hidden'); });
      await page.click('#nav-dashboard');
      await page.click('#power-btn');
      await page.locator('#auth-info').waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#auth-info'), 'Для подключения к VPN активируйте доступ');
      assert.deepEqual(await calls('api_connect'), []);
    } finally {
      await close();
    }
  });
});
