// The window of the real Tavrix.exe (local profile) under Wine, with the stand-in WebView2 runtime
// next to it and the page in a real (headless) Chromium through the relay. Playwright acts in the
// page as the user would; ui_probe.exe acts on the program's windows as the shell would.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  SC_CLOSE, SC_MINIMIZE, VK_ESCAPE, WM_KEYDOWN, WM_LBUTTONUP, WM_RBUTTONUP, WM_SYSCOMMAND, WM_TRAYICON, appFolder,
  bootLog, broker, callInPage, dataFolder, mainWindow, popupMenu, post, prefix, probe, screenshot, shots,
  startProgram, stopProgram, uiProbe, until, useRelay, windowState, windowTest,
} from './program.mjs';
import { Relay } from './relay.mjs';

let relay;

describe('Tavrix.exe under Wine with the stand-in WebView2 runtime', { skip: !appFolder || !prefix || !uiProbe }, () => {
  before(async () => {
    relay = await Relay.start({ log: (line) => console.log(`relay: ${line}`) });
    useRelay(relay);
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
