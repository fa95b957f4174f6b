// The main page in Chromium with a fake native side: the page assembled the way the build embeds
// it (qrcode-generator in place of its marker), served from loopback, and api_* functions that
// answer from a table, record every call and refuse a wrong argument count like the real bridge.
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { after, before } from 'node:test';

import { launchBrowser, servePage } from './support.mjs';

const pagePath = new URL('../../src/web/main.html', import.meta.url);
const qrMarker = '/*@QRCODE_GENERATOR@*/';
const qrLibraryPath = process.env.TAVRIX_QRCODE_JS ?? '/usr/share/nodejs/qrcode-generator/qrcode.js';

// The page as the program embeds it.
export function assembledPage() {
  const page = readFileSync(pagePath, 'utf8');
  if (!page.includes(qrMarker)) throw new Error(`main.html lacks ${qrMarker}`);
  return page.replace(qrMarker, () => readFileSync(qrLibraryPath, 'utf8'));
}

export const screenshotDir = process.env.TAVRIX_SCREENSHOT_DIR ?? tmpdir();
export function screenshotPath(name) {
  mkdirSync(screenshotDir, { recursive: true });
  return join(screenshotDir, `tavrix-main-${name}.png`);
}

export const KEY = 'https://app.tavrix.test/sub/0f8fad5b-d9cb-469f-a165-70867728950e';

export const SERVERS = [
  { index: 0, name: '🌌 Velcor [DE]', address: 'velcor.node.test', port: 443, pingMs: 41, country: 'Германия', city: 'Франкфурт', load: 15, available: true },
  { index: 1, name: '🌠 Dramon', address: 'dramon.node.test', port: 443, pingMs: 63, country: 'Германия', city: 'Фалькенштайн', load: 12, available: true },
  { index: 2, name: '💥 Kyravel (NL)', address: 'kyravel.node.test', port: 443, pingMs: 88, country: '', city: '', load: 22, available: true },
  { index: 3, name: '🛰 Orbis', address: 'orbis.node.test', port: 443, pingMs: -1, country: 'Финляндия', city: 'Хельсинки', load: 45, available: false },
];

// What the native side stores, including the keys the page must never send back.
export const NATIVE_SETTINGS = {
  subUrl: KEY, selectedServer: 0, autoStart: false, autoConnect: false, autoUpdate: false,
  minimizeToTray: true, antiDpi: true, blockIpv6: true, routingMode: 'smart', domainStrategy: 'IPIfNonMatch',
  customDirect: 'geosite:category-ru\ndomain:ru', customProxy: 'geosite:youtube', customBlock: 'geosite:category-ads-all',
  customJson: '', skippedVersion: 190, killSwitch: false, splitTunneling: false, splitMode: 'exclude',
  splitApps: ['telegram.exe', 'steam.exe'], discordDirect: false, dohDns: 'quad9', mtuOptimization: true,
  bypassLan: true, tunMode: false, sniMode: 'auto', customSni: '', anonInstallId: 'install-1', lastPingTs: 1700000000,
  monthlyMonth: '2026-12', monthlyBytesDown: 1048576, monthlyBytesUp: 65536,
};

export const SUB_INFO = {
  expireUnix: 1893456000, expireDate: '01.01.2030', daysLeft: 1200, statusText: 'Подписка активна', isExpired: false,
  upload: 1073741824, download: 5368709120, total: 107374182400, uploadStr: '1.00 GB', downloadStr: '5.00 GB',
  totalStr: '6.00 GB', monthlyDownStr: '1.0 MB', monthlyUpStr: '64.0 KB', monthlyTotalStr: '1.1 MB', lastUpdate: '', hasKey: true,
  fromService: true,
};

// Number of arguments each bound function takes (the bridge refuses any other count).
const ARITY = {
  api_connect: 1, api_selectServer: 1, api_saveSubUrl: 1, api_saveSettings: 1, api_switchProxyMode: 1,
  api_skipUpdate: 1, api_performUpdate: 1, api_copyToClipboard: 1, api_openUrl: 1, api_openExternalUrl: 1,
  api_launchExternalRouteTest: 1, api_importRoutingRules: 1, api_showNotification: 3,
};

// A native side that has a key and is idle.
export function nativeWithKey(overrides = {}) {
  return {
    api_windowReady: { status: 'ok', auto_connecting: false, is_running: false },
    api_isRunning: false,
    api_isAutoConnecting: false,
    api_isAdmin: true,
    api_getSubUrl: KEY,
    api_getSettings: NATIVE_SETTINGS,
    api_saveSettings: { status: 'ok' },
    api_getSubInfo: SUB_INFO,
    api_getServers: SERVERS,
    api_refreshPings: SERVERS,
    api_saveSubUrl: { status: 'ok', success: true, servers: SERVERS, subInfo: SUB_INFO },
    api_clearSub: { status: 'ok', success: true },
    api_connect: { status: 'connecting', success: true },
    api_disconnect: { status: 'ok', success: true },
    api_selectServer: { status: 'ok', success: true, switched: false },
    api_checkLiveIP: { ip: '198.51.100.7', country: 'Россия', city: 'Москва', location: 'Москва, Россия', isVpn: false, refreshing: false },
    api_forceRefreshLiveIP: { ip: '203.0.113.50', country: 'Германия', city: 'Франкфурт', location: 'Франкфурт, Германия', isVpn: true, refreshing: false },
    api_getStats: {
      bytesDown: 0, bytesUp: 0, bytesDownMb: '0.0 MB', bytesUpMb: '0.0 MB', speedDown: 0, speedUp: 0,
      speedDownStr: '', speedUpStr: '', durationSec: 0, durationStr: '', isConnected: true, jitterMs: 0, packetLoss: 0, linkQuality: 0,
    },
    api_checkUpdate: { hasUpdate: false, isSkipped: false, isStaged: false, version: '', versionCode: 0, changelog: '', downloadUrl: '', download_url: '', sha256: '' },
    api_getAppVersion: '1.0.185',
    api_measureDnsPings: [],
    api_showNotification: null,
    api_getClipboard: '',
    api_copyToClipboard: true,
    api_openUrl: { status: 'ok' },
    ...overrides,
  };
}

// A native side without a key (the authorisation screen).
export function nativeWithoutKey(overrides = {}) {
  return nativeWithKey({
    api_getSubUrl: '',
    api_getSettings: { ...NATIVE_SETTINGS, subUrl: '' },
    api_getSubInfo: { ...SUB_INFO, hasKey: false, statusText: 'Ключ подписки не указан' },
    ...overrides,
  });
}

// Short timings for the page; everything a test does not wait for stays far away.
export const TEST_TIMINGS = {
  splashMs: 0, keyAnswerMs: 15000, connectTimeoutMs: 60000, firstStatsMs: 20, statsIntervalMs: 40,
  initialLoadMs: 0, liveIpFirstMs: 0, autoUpdateCheckMs: 600000, authRetryStepMs: 5, accountRefreshMs: 100,
  updateSpinnerMs: 0, liveIpRetryMs: 600000,
};

// The fake native side, run in the page before its own scripts. `native` maps function names to
// answers; `pending` names functions that never answer; a value {__reject: text} rejects.
function installFakeNative({ native, pending, timings, arity }) {
  window.__tavrixTimings = timings;
  const calls = [];
  const arityErrors = [];
  const fake = { answers: native, pending: new Set(pending), calls, arityErrors };
  window.__fake = fake;
  for (const name of Object.keys(native)) {
    window[name] = (...args) => {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const wanted = arity[name] ?? 0;
      if (args.length !== wanted) {
        arityErrors.push(`${name}: the function takes ${wanted} arguments, the page passed ${args.length}`);
        return Promise.reject(new Error(`the function takes ${wanted} arguments, the page passed ${args.length}`));
      }
      if (fake.pending.has(name)) return new Promise(() => {});
      const answer = fake.answers[name];
      if (answer && typeof answer === 'object' && typeof answer.__reject === 'string') {
        return Promise.reject(new Error(answer.__reject));
      }
      // Like the native side: an accepted key is what api_getSubUrl reports from then on.
      if (name === 'api_saveSubUrl' && answer && (answer.success === true || answer.status === 'ok')) {
        fake.answers.api_getSubUrl = args[0];
        if (Array.isArray(answer.servers)) fake.answers.api_getServers = answer.servers;
      }
      if (name === 'api_clearSub') {
        fake.answers.api_getSubUrl = '';
        fake.answers.api_getSubInfo = { ...fake.answers.api_getSubInfo, hasKey: false, statusText: 'Ключ подписки не указан' };
      }
      return Promise.resolve(answer === undefined ? null : JSON.parse(JSON.stringify(answer)));
    };
  }
}

// Opens the page in a fresh browser context. Returns helpers to read the recorded calls.
export async function openMainPage(browser, { native, pending = [], timings = {}, url, viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1180, height: 780 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.addInitScript(installFakeNative, {
    native: native ?? nativeWithKey(), pending, timings: { ...TEST_TIMINGS, ...timings }, arity: ARITY,
  });
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  return {
    page,
    context,
    pageErrors,
    calls: (name) => page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name),
    arityErrors: () => page.evaluate(() => window.__fake.arityErrors),
    answer: (name, value) => page.evaluate(([n, v]) => { window.__fake.answers[n] = v; }, [name, value]),
    release: (name) => page.evaluate((n) => window.__fake.pending.delete(n), name),
    close: () => context.close(),
  };
}

// One loopback server for the assembled page, shared by a test file.
export function servedMainPage() {
  return servePage(assembledPage());
}

// The toasts currently shown, as their texts.
export function toastTexts(page) {
  return page.$$eval('#toasts .toast .toast-msg', (els) => els.map((e) => e.textContent));
}

// Waits until a toast with exactly this text is on screen.
export function waitForToast(page, text) {
  return page.waitForFunction(
    (t) => Array.from(document.querySelectorAll('#toasts .toast .toast-msg')).some((e) => e.textContent === t),
    text, { timeout: 10000 });
}

// Waits until the fake recorded a call of `name` (returns the calls of that name).
export async function waitForCall(page, name, count = 1) {
  await page.waitForFunction(([n, c]) => window.__fake.calls.filter((x) => x.name === n).length >= c, [name, count], { timeout: 10000 });
  return page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n), name);
}

// One browser and the served page for the tests of a describe() block (call it there). Its
// openers give the page with no key known (the authorisation screen shown) or with a key (the main
// layout shown and the server list asked for); `options.native` adds to the fake native side,
// `options.extra` to openMainPage's options.
export function mainPageFixture() {
  const fixture = {};
  before(async () => {
    fixture.browser = await launchBrowser();
    fixture.server = await servedMainPage();
  });
  after(async () => {
    await fixture.browser?.close();
    await fixture.server?.close();
  });
  fixture.signedOut = async (options = {}) => {
    const opened = await openMainPage(fixture.browser,
      { url: fixture.server.url, native: nativeWithoutKey(options.native), ...options.extra });
    await opened.page.locator('#auth-screen').waitFor({ state: 'visible' });
    return opened;
  };
  fixture.signedIn = async (options = {}) => {
    const opened = await openMainPage(fixture.browser,
      { url: fixture.server.url, native: nativeWithKey(options.native), ...options.extra });
    await opened.page.locator('#app').waitFor({ state: 'visible' });
    await waitForCall(opened.page, 'api_getServers');
    return opened;
  };
  return fixture;
}
