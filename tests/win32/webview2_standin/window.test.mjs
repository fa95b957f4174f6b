// The window of the real Tavrix.exe (local profile) under Wine, with the stand-in WebView2 runtime
// next to it and the page in a real (headless) Chromium through the relay. Playwright acts in the
// page as the user would; ui_probe.exe acts on the program's windows as the shell would (the
// taskbar, the tray icon, a window drag). Run by tools/run-wine-tests.sh (WINEPREFIX, a display,
// a network namespace of its own).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Relay } from './relay.mjs';

const appFolder = process.env.TAVRIX_STANDIN_APP;
const uiProbe = process.env.TAVRIX_UI_PROBE;
const prefix = process.env.WINEPREFIX;
const shots = process.env.TAVRIX_WINDOW_SCREENSHOTS || join(appFolder ?? '.', '..', 'screenshots');
const program = join(appFolder ?? '.', 'Tavrix.exe');
const dataFolder = prefix ? join(prefix, 'drive_c', 'users', userInfo().username, 'AppData', 'Roaming', 'TavrixVPN') : '';

const mainWindow = ['TavrixWebViewHost', '-'];
const broker = ['TavrixBrokerClass', 'TavrixIPC'];
const popupMenu = ['#32768', '-'];
const WM_CLOSE = 0x0010;
const WM_KEYDOWN = 0x0100;
const WM_SYSCOMMAND = 0x0112;
const WM_TRAYICON = 0x0465;
const WM_LBUTTONUP = 0x0202;
const WM_RBUTTONUP = 0x0205;
const SC_MINIMIZE = 0xf020;
const SC_CLOSE = 0xf060;
const VK_ESCAPE = 0x1b;

function probe(...args) {
  const run = spawnSync('wine', [uiProbe, ...args.map(String)], { encoding: 'utf8', timeout: 60000 });
  return { code: run.status, out: (run.stdout || '').replace(/\r/g, '').trim() };
}

function windowState(window) {
  const { code, out } = probe('state', ...window);
  if (code !== 0) return null;
  const fields = Object.fromEntries(out.split(' ').map((pair) => pair.split('=')));
  return { visible: fields.visible === '1', iconic: fields.iconic === '1', rect: fields.rect.split(',').map(Number),
    exstyle: Number(fields.exstyle) };
}

function post(window, message, wParam = 0, lParam = 0) {
  assert.equal(probe('post', ...window, message, wParam, lParam).code, 0, `posting 0x${message.toString(16)} to ${window[0]}`);
}

async function until(condition, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function bootLog() {
  const path = join(dataFolder, 'boot_debug.log');
  return existsSync(path) ? readFileSync(path, 'utf8') : '(no boot log)';
}

let relay;
let shotNumber = 0;

// TAVRIX_WINDOW_TESTS (a regular expression) runs only the tests whose names match it.
const only = process.env.TAVRIX_WINDOW_TESTS ? new RegExp(process.env.TAVRIX_WINDOW_TESTS) : null;
function windowTest(name, body) {
  return test(name, { skip: only !== null && !only.test(name) }, body);
}

async function screenshot(view, name) {
  mkdirSync(shots, { recursive: true });
  shotNumber += 1;
  await view.page.screenshot({ path: join(shots, `${String(shotNumber).padStart(2, '0')}-${name}.png`) });
}

// Tavrix.exe started under Wine with the relay's address; resolves once its page shows the sign-in
// screen (the page asked the program for the stored key through a bound function and got its answer).
async function startProgram({ settings } = {}) {
  if (settings) {
    mkdirSync(dataFolder, { recursive: true });
    writeFileSync(join(dataFolder, 'settings.json'), JSON.stringify(settings));
  }
  const viewsBefore = relay.views.length;
  const child = spawn('wine', [program], { env: { ...process.env, ...relay.environment() }, stdio: 'ignore' });
  const app = { child, exit: null };
  app.exited = new Promise((resolve) => child.on('exit', (code, signal) => { app.exit = { code, signal }; resolve(app.exit); }));
  try {
    app.view = await relay.waitFor(() => {
      if (app.exit) throw new Error(`Tavrix.exe ended early (${JSON.stringify(app.exit)}):\n${bootLog()}`);
      return relay.views.slice(viewsBefore).find((view) => view.documents > 0 && !view.state.closed);
    }, 'the program to load its page', 90000);
    await app.view.page.waitForSelector('#auth-screen:not(.hidden), #view-dashboard.active', { timeout: 60000 });
    await app.view.page.waitForSelector('#splash', { state: 'hidden', timeout: 60000 });
  } catch (error) {
    await stopProgram(app);
    throw new Error(`${error.message}\n--- boot log ---\n${bootLog()}`);
  }
  return app;
}

// The way a user ends it (the broker's close is the tray's exit); killed if it does not end.
async function stopProgram(app) {
  if (!app.exit) probe('post', ...broker, WM_CLOSE, 0, 0);
  const ended = await Promise.race([app.exited, sleep(30000).then(() => null)]);
  if (!ended) {
    app.child.kill('SIGKILL');
    await app.exited;
  }
  spawnSync('wineserver', ['-w'], { timeout: 30000 });
  return ended;
}

async function callInPage(view, name, ...args) {
  return view.page.evaluate(([fn, list]) => window[fn](...list), [name, args]);
}

describe('Tavrix.exe under Wine with the stand-in WebView2 runtime', { skip: !appFolder || !prefix || !uiProbe }, () => {
  before(async () => {
    relay = await Relay.start({ log: (line) => console.log(`relay: ${line}`) });
    rmSync(dataFolder, { recursive: true, force: true });
    rmSync(shots, { recursive: true, force: true });
  });
  after(async () => {
    if (relay) await relay.stop();
  });

  // One program for these, in this order (each leaves the window as it found it; the crash
  // replaces the view, so it comes last): every start under Wine costs seconds.
  describe('one running program', () => {
    let app;
    before(async () => { app = await startProgram(); });
    after(async () => { if (app) await stopProgram(app); });

    windowTest('the page is shown, its bound functions answer and the window is set up as the host says', async () => {
      const { view } = app;
      await screenshot(view, 'sign-in');
      assert.equal(typeof (await callInPage(view, 'api_getAppVersion')), 'string');
      assert.match(await callInPage(view, 'api_getAppVersion'), /^\d+\.\d+\.\d+$/);
      // The host's settings reached the runtime: no context menu, no status bar, no zoom, no devtools.
      const { settings } = view.state;
      for (const name of ['defaultContextMenusEnabled', 'statusBarEnabled', 'zoomControlEnabled', 'devToolsEnabled']) {
        assert.equal(settings[name], false, `setting ${name}`);
      }
      const [left, top, right, bottom] = view.state.bounds;
      assert.ok(right - left > 0 && bottom - top > 0, `the control fills the window (bounds ${view.state.bounds})`);
      assert.equal(view.state.visible, true);
      // The broker window never activates and has no taskbar button; the main window's background
      // (behind the control while it paints) is the page's #090B10; a notification the page asks for
      // answers nothing (null: no value, as on the simulated host).
      assert.deepEqual({
        brokerExStyle: (windowState(broker).exstyle & 0x08000080).toString(16),
        background: probe('pixel', ...mainWindow).out,
        notificationAnswer: await callInPage(view, 'api_showNotification', 'Tavrix VPN', 'Проверка', false),
      }, { brokerExStyle: '8000080', background: '090b10', notificationAnswer: null });
      // The page cannot leave itself: the host reads where it would go and cancels it.
      const away = 'https://leave.example.test/elsewhere';
      await view.page.evaluate((url) => { window.location.href = url; }, away);
      await until(() => view.state.cancelledNavigations.includes(away), 'the navigation away to be cancelled', 30000);
      await until(() => bootLog().includes(`web view: blocked a navigation away from the page to ${away}`),
        'the blocked navigation in the boot log', 30000);
      assert.equal(await view.page.isVisible('#auth-screen'), true, 'the page is still there');
    });

    windowTest('moving the window tells the web view (its popups follow)', async () => {
      const { view } = app;
      const before = view.state.parentMoves;
      const [left, top] = windowState(mainWindow).rect;
      assert.equal(probe('move', ...mainWindow, left + 40, top + 30).code, 0);
      await until(() => windowState(mainWindow).rect[0] === left + 40, 'the window to move');
      await until(() => view.state.parentMoves > before, 'NotifyParentWindowPositionChanged', 20000);
    });

    windowTest('bound calls are answered while a modal loop (the tray menu) runs on the window thread', async () => {
      const { view } = app;
      post(broker, WM_TRAYICON, 0, WM_RBUTTONUP);
      await until(() => windowState(popupMenu)?.visible, 'the tray menu to open');
      const answer = await Promise.race([
        callInPage(view, 'api_getAppVersion'),
        sleep(20000).then(() => 'no answer while the menu was open'),
      ]);
      assert.match(answer, /^\d+\.\d+\.\d+$/);
      assert.equal(windowState(popupMenu)?.visible, true, 'the menu was still open when the answer came');
      post(popupMenu, WM_KEYDOWN, VK_ESCAPE, 0);
      await until(() => !windowState(popupMenu)?.visible, 'the tray menu to close');
    });

    windowTest('closed to the tray while minimised and restored from the tray, the page is visible again', async () => {
      const { view } = app;
      assert.equal((await callInPage(view, 'api_getSettings')).minimizeToTray, true, 'minimise to tray (a new settings file has it on)');
      post(mainWindow, WM_SYSCOMMAND, SC_MINIMIZE);
      await until(() => windowState(mainWindow)?.iconic, 'the window to be minimised');
      // The taskbar button's "close": with minimise-to-tray the window is only hidden.
      post(mainWindow, WM_SYSCOMMAND, SC_CLOSE);
      await until(() => windowState(mainWindow)?.visible === false, 'the window to be hidden');
      await until(() => view.state.visible === false, 'the web view to be hidden with its window', 20000);
      post(broker, WM_TRAYICON, 0, WM_LBUTTONUP);
      await until(() => {
        const state = windowState(mainWindow);
        return state && state.visible && !state.iconic;
      }, 'the window to be shown and restored');
      await until(() => view.state.visible === true, 'the web view to be visible again', 20000);
      await screenshot(view, 'restored-from-tray');
      assert.equal(await callInPage(view, 'api_isRunning'), false, 'the restored page still reaches the program');
    });

    windowTest('a crashed renderer is replaced: the page comes back and answers', async () => {
      await app.view.crashRenderer();
      const replacement = await relay.waitFor(
        () => relay.liveViews().find((view) => view !== app.view && view.documents > 0),
        'a new web view with the page', 60000);
      await replacement.page.waitForSelector('#auth-screen:not(.hidden)', { timeout: 60000 });
      assert.match(await callInPage(replacement, 'api_getAppVersion'), /^\d+\.\d+\.\d+$/);
      assert.equal(app.view.state.closed, true, 'the dead view was closed');
      await screenshot(replacement, 'after-renderer-crash');
    });
  });

  // A page given as a string has no origin of its own: its localStorage is refused, so what the
  // user chose must come back from the program's settings.
  windowTest('the font size and the kill-switch toggle survive a restart', async () => {
    const settingsFile = join(dataFolder, 'settings.json');
    const saved = () => (existsSync(settingsFile) ? JSON.parse(readFileSync(settingsFile, 'utf8')) : {});
    // A stored key opens the dashboard (and its settings view) without the service.
    let app = await startProgram({ settings: { subUrl: '7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90' } });
    try {
      const { page } = app.view;
      await page.waitForSelector('#view-dashboard.active', { timeout: 60000 });
      assert.equal(await page.evaluate(() => { try { return typeof window.localStorage; } catch (e) { return e.name; } }),
        'SecurityError', 'the document from a string has no storage');
      await page.click('#nav-settings');
      await page.click('#seg-font button[data-value="large"]');
      await page.click('#toggle-killSwitch');
      await until(() => saved().killSwitch === true, 'the kill switch in settings.json', 30000);
      await screenshot(app.view, 'settings-large-font');
    } finally {
      await stopProgram(app);
    }
    app = await startProgram();
    try {
      const { page } = app.view;
      await page.waitForSelector('#view-dashboard.active', { timeout: 60000 });
      await page.click('#nav-settings');
      await until(() => page.evaluate(() => document.getElementById('toggle-killSwitch').checked), 'the kill switch on again', 30000);
      await until(async () => (await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--scale').trim())) === '1.08',
        'the large font again', 30000);
      assert.equal(await page.getAttribute('#seg-font button[data-value="large"]', 'class'), 'active');
      await screenshot(app.view, 'settings-after-restart');
    } finally {
      await stopProgram(app);
    }
  });
});
