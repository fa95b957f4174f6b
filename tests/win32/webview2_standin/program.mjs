// The real Tavrix.exe (local profile) under Wine for the tests of this folder: started with the
// stand-in WebView2 runtime next to it and the relay's address, ended as a user ends it, and
// ui_probe.exe acting on its windows as the shell would (the taskbar, the tray icon, a window drag).
// The tests run under tools/run-wine-tests.sh (WINEPREFIX, a display, a network namespace).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';


export const appFolder = process.env.TAVRIX_STANDIN_APP;
export const uiProbe = process.env.TAVRIX_UI_PROBE;
export const prefix = process.env.WINEPREFIX;
export const shots = process.env.TAVRIX_WINDOW_SCREENSHOTS || join(appFolder ?? '.', '..', 'screenshots');
export const program = join(appFolder ?? '.', 'Tavrix.exe');
export const dataFolder = prefix ? join(prefix, 'drive_c', 'users', userInfo().username, 'AppData', 'Roaming', 'TavrixVPN') : '';

export const mainWindow = ['TavrixWebViewHost', '-'];
export const broker = ['TavrixBrokerClass', 'TavrixIPC'];
export const popupMenu = ['#32768', '-'];
export const WM_CLOSE = 0x0010;
export const WM_KEYDOWN = 0x0100;
export const WM_SYSCOMMAND = 0x0112;
export const WM_TRAYICON = 0x0465;
export const WM_LBUTTONUP = 0x0202;
export const WM_RBUTTONUP = 0x0205;
export const SC_MINIMIZE = 0xf020;
export const SC_CLOSE = 0xf060;
export const VK_ESCAPE = 0x1b;

export function probe(...args) {
  const run = spawnSync('wine', [uiProbe, ...args.map(String)], { encoding: 'utf8', timeout: 60000 });
  return { code: run.status, out: (run.stdout || '').replace(/\r/g, '').trim() };
}

export function windowState(window) {
  const { code, out } = probe('state', ...window);
  if (code !== 0) return null;
  const fields = Object.fromEntries(out.split(' ').map((pair) => pair.split('=')));
  return { visible: fields.visible === '1', iconic: fields.iconic === '1', rect: fields.rect.split(',').map(Number),
    exstyle: Number(fields.exstyle) };
}

export function post(window, message, wParam = 0, lParam = 0) {
  assert.equal(probe('post', ...window, message, wParam, lParam).code, 0, `posting 0x${message.toString(16)} to ${window[0]}`);
}

export async function until(condition, what, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function bootLog() {
  const path = join(dataFolder, 'boot_debug.log');
  return existsSync(path) ? readFileSync(path, 'utf8') : '(no boot log)';
}

let relay;
let shotNumber = 0;
// The relay the programs started here are pointed at.
export function useRelay(value) { relay = value; }

// TAVRIX_WINDOW_TESTS (a regular expression) runs only the tests whose names match it.
export const only = process.env.TAVRIX_WINDOW_TESTS ? new RegExp(process.env.TAVRIX_WINDOW_TESTS) : null;
export function windowTest(name, body) {
  return test(name, { skip: only !== null && !only.test(name) }, body);
}

export async function screenshot(view, name) {
  mkdirSync(shots, { recursive: true });
  shotNumber += 1;
  await view.page.screenshot({ path: join(shots, `${String(shotNumber).padStart(2, '0')}-${name}.png`) });
}

// Tavrix.exe started under Wine with the relay's address; resolves once its page shows the sign-in
// screen (the page asked the program for the stored key through a bound function and got its answer).
export async function startProgram({ settings, env = {} } = {}) {
  if (settings) {
    mkdirSync(dataFolder, { recursive: true });
    writeFileSync(join(dataFolder, 'settings.json'), JSON.stringify(settings));
  }
  const viewsBefore = relay.views.length;
  const child = spawn('wine', [program], { env: { ...process.env, ...env, ...relay.environment() }, stdio: 'ignore' });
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
export async function stopProgram(app) {
  if (!app.exit) probe('post', ...broker, WM_CLOSE, 0, 0);
  const ended = await Promise.race([app.exited, sleep(30000).then(() => null)]);
  if (!ended) {
    app.child.kill('SIGKILL');
    await app.exited;
  }
  spawnSync('wineserver', ['-w'], { timeout: 30000 });
  return ended;
}

export async function callInPage(view, name, ...args) {
  return view.page.evaluate(([fn, list]) => window[fn](...list), [name, args]);
}
