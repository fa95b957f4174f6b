// The main page's diagnostics dialog: the report the native side returns is shown row by row with
// its summary, the plain-text report is what "copy" sends, and the repair's message is shown.
// Screenshots go to TAVRIX_SCREENSHOT_DIR (default: the system's temporary folder).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { mainPageFixture, screenshotPath, waitForCall, waitForToast } from './main_page_support.mjs';

// A report as the client builds it: dramon down, the rest up, kill switch on.
const REPORT = {
  timestamp: '2026-12-14 15:04:05', os: 'Windows NT (x64)', appVersion: '1.0.185',
  physicalLink: 'OK (Физический адаптер активен)', physicalIp: 'Ethernet (Шлюз: 192.168.1.1)',
  gatewaySpb: 'OK (12 ms)', gatewayRttMs: 12,
  velcorDe: 'OK (41 ms)', velcorRttMs: 41, dramonDe: 'НЕДОСТУПЕН', dramonRttMs: 0,
  kyravelNl: 'OK (58 ms)', kyravelRttMs: 58,
  dnsResolution: 'OK (9 ms, IP: 77.88.55.242)', dnsRttMs: 9,
  discordVoice: 'OK (WebRTC сокет открыт, 1 ms)', killSwitch: 'АКТИВЕН (Брандмауэр Windows)',
  keyIdMasked: '...e82c3301', summary: 'WARN: Недоступны: Нода 2 Dramon DE',
  fullLogText: '====\r\nИтоговый статус:    WARN: Недоступны: Нода 2 Dramon DE\r\n====\r\n',
};

describe('the diagnostics dialog', () => {
  const pages = mainPageFixture();

  test('shows the report row by row with its summary and copies the plain text', async () => {
    const { page, arityErrors, pageErrors, calls, close } = await pages.signedIn({
      native: { api_runNetworkDiagnostic: REPORT },
    });
    try {
      await page.click('#nav-settings');
      await page.click('#diag-open-btn');
      await page.locator('#dlg-diag').waitFor({ state: 'visible' });
      await page.click('#diag-run-btn');
      await page.waitForFunction((s) => document.getElementById('diag-summary').textContent === s, REPORT.summary);
      await page.screenshot({ path: screenshotPath('diagnostics'), animations: 'disabled' });

      const rows = await page.$$eval('#diag-list .diag-item', (items) => items.map((item) => ({
        name: item.querySelector('.nm').textContent,
        result: item.querySelector('.res').textContent,
        ok: item.classList.contains('ok'),
      })));
      assert.deepEqual(rows.map((r) => [r.name, r.ok]), [
        ['Физическое подключение', true],
        ['Транзитный узел защиты (РФ)', true],
        ['Сервер Velcor (Франкфурт, DE)', true],
        ['Сервер Dramon (Нюрнберг, DE)', false],
        ['Сервер Kyravel (Амстердам, NL)', true],
        ['Защищенный DoH DNS', true],
        ['Discord Voice & Video (WebRTC UDP)', true],
        ['Kill Switch (Брандмауэр Windows)', true],
      ]);
      assert.match(rows[3].result, /^НЕДОСТУПЕН/);
      assert.match(rows[5].result, /77\.88\.55\.242/);
      assert.equal(rows[7].result, 'АКТИВЕН (Брандмауэр Windows)');
      assert.equal(rows[1].result, 'OK (12 мс)', 'a verdict that names its time is not followed by it again');

      await page.click('#diag-copy-btn');
      const [copied] = await waitForCall(page, 'api_copyToClipboard');
      assert.deepEqual(copied.args, [REPORT.fullLogText]);
      await waitForToast(page, 'Отчёт скопирован');
      assert.equal((await calls('api_runNetworkDiagnostic')).length, 1);
      assert.deepEqual(await arityErrors(), []);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });

  test('a kill switch that is off is not a failure; the repair shows the client\'s message', async () => {
    const message = 'Сеть успешно восстановлена: системный прокси сброшен, DNS и ARP кэш очищены, маршруты приведены в норму.';
    const { page, arityErrors, close } = await pages.signedIn({
      native: {
        api_repairNetwork: { success: true, vpnActive: false, message },
        api_runNetworkDiagnostic: { ...REPORT, killSwitch: 'ВЫКЛЮЧЕН' },
      },
    });
    try {
      await page.click('#nav-settings');
      await page.click('#diag-open-btn');
      await page.click('#diag-run-btn');
      await page.waitForFunction(() => document.querySelectorAll('#diag-list .diag-item').length === 8);
      const killSwitchRow = page.locator('#diag-list .diag-item').last();
      assert.equal(await killSwitchRow.getAttribute('class'), 'diag-item ', 'a kill switch that is off is neither good nor failed');
      await page.click('#diag-repair-btn');
      await waitForToast(page, message);
      assert.deepEqual(await arityErrors(), []);
    } finally {
      await close();
    }
  });

  test('the DNS dialog shows each resolver\'s answer time, and "no answer" for a silent one', async () => {
    const pings = [
      { id: 'quad9', pingMs: 12 }, { id: 'cloudflare', pingMs: 48 }, { id: 'google', pingMs: -1 },
      { id: 'adguard', pingMs: -1 }, { id: 'system', pingMs: 3 },
    ];
    const { page, arityErrors, close } = await pages.signedIn({ native: { api_measureDnsPings: pings } });
    try {
      await page.click('#nav-settings');
      await page.click('#dns-open-btn');
      await page.waitForFunction(() => document.querySelector('#dns-option-quad9 .lat').textContent.includes('12'));
      await page.screenshot({ path: screenshotPath('dns-pings'), animations: 'disabled' });
      const shown = await page.$$eval('#dns-options .opt', (cards) => cards.map((c) => [c.id, c.querySelector('.lat').textContent]));
      assert.deepEqual(shown, [
        ['dns-option-quad9', '⚡ 12 мс'], ['dns-option-cloudflare', '⚡ 48 мс'], ['dns-option-google', 'Нет ответа'],
        ['dns-option-adguard', 'Нет ответа'], ['dns-option-system', '⚡ 3 мс'],
      ]);
      assert.deepEqual(await arityErrors(), []);
    } finally {
      await close();
    }
  });
});
