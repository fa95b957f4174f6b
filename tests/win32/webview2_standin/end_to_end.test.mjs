// Tavrix.exe (local profile) under Wine against the offline demo, as a user meets it: the demo
// service and its VPN servers run on loopback (Linux side), the prefix trusts the demo's test
// authority, so Schannel verifies the service for real; the page is driven in Chromium through the
// stand-in WebView2 runtime. The demo key is pasted on the sign-in screen and activated, the demo's
// servers are listed, the connection runs through the Windows core (fetched from the demo, with
// v2ray for Windows under it) with the system proxy set in the prefix's registry, and the
// disconnection clears the proxy and ends the core.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  SC_CLOSE, WM_LBUTTONUP, WM_SYSCOMMAND, WM_TRAYICON, appFolder, bootLog, broker, callInPage, dataFolder, mainWindow,
  post, prefix, screenshot, shots, startProgram, stopProgram, uiProbe, until, useRelay, windowState, windowTest,
} from './program.mjs';
import { Relay } from './relay.mjs';

const sourceRoot = process.env.TAVRIX_SOURCE_ROOT;
const trustCa = process.env.TAVRIX_TRUST_CA;
const windowsCore = process.env.TAVRIX_WINDOWS_XRAY;
const demoKey = '7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90';
const demoServers = ['Демо A', 'Демо B', 'Демо C'];

let relay;
let demo;

// The user's Internet Settings in the prefix's registry, as WinINet keeps them.
function internetSetting(name) {
  const query = spawnSync('wine', ['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings',
    '/v', name], { encoding: 'utf8', timeout: 60000 });
  const line = (query.stdout || '').split(/\r?\n/).find((text) => text.trim().startsWith(name));
  return line ? line.trim().split(/\s+/).slice(2).join(' ') : null;
}

// The offline demo on the local build's fixed ports (service 18443, servers 18451-18453, page 18480).
async function startDemo() {
  const state = mkdtempSync(join(tmpdir(), 'tavrix-wine-demo-'));
  const child = spawn('python3', [join(sourceRoot, 'tools', 'demo', 'demo_service.py'), '--state-dir', state,
    '--emulator-port', '18443', '--server-ports', '18451,18452,18453', '--target-port', '18480', '--core', windowsCore],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const readyFile = join(state, 'ready.json');
  await until(() => {
    if (child.exitCode !== null) throw new Error(`the demo ended early: ${stderr}`);
    return existsSync(readyFile);
  }, 'the demo to be ready', 90000);
  return { child, exited, state, ready: JSON.parse(readFileSync(readyFile, 'utf8')) };
}

async function stopDemo() {
  if (!demo) return;
  demo.child.kill('SIGTERM');
  await demo.exited;
  rmSync(demo.state, { recursive: true, force: true });
}

describe('Tavrix.exe under Wine with the offline demo', { skip: !appFolder || !prefix || !uiProbe || !trustCa }, () => {
  before(async () => {
    relay = await Relay.start({ log: (line) => console.log(`relay: ${line}`) });
    useRelay(relay);
    demo = await startDemo();
    const winePath = spawnSync('winepath', ['-w', demo.ready.ca_file], { encoding: 'utf8' }).stdout.trim();
    const trusted = spawnSync('wine', [trustCa, winePath], { encoding: 'utf8', timeout: 60000 });
    assert.equal(trusted.status, 0, `trusting the demo's authority: ${trusted.stdout}${trusted.stderr}`);
    rmSync(dataFolder, { recursive: true, force: true });
    rmSync(shots, { recursive: true, force: true });
  });
  after(async () => {
    await stopDemo();
    if (relay) await relay.stop();
  });

  windowTest('the demo key is activated over Schannel, the servers are listed, a connection carries the demo page', async () => {
    // The core the program fetches from the demo runs v2ray for Windows from the build.
    const v2ray = spawnSync('winepath', ['-w', join(windowsCore, '..', 'v2ray.exe')], { encoding: 'utf8' }).stdout.trim();
    const app = await startProgram({ env: { TAVRIX_V2RAY: v2ray } });
    try {
      const { view } = app;
      const { page } = view;
      // The key reaches the Windows clipboard (as if copied from the bot) and is pasted with the
      // sign-in screen's button, which reads the clipboard through the program.
      await callInPage(view, 'api_copyToClipboard', demoKey);
      await page.click('#auth-paste-btn');
      await until(async () => (await page.inputValue('#auth-key-input')) === demoKey, 'the pasted key', 30000);
      await screenshot(view, 'demo-key-pasted');
      await page.click('#auth-activate-btn');
      await page.waitForSelector('#view-dashboard.active', { timeout: 90000 }).catch(async (error) => {
        await screenshot(view, 'demo-activation-failed');
        throw new Error(`${error.message}\n--- boot log ---\n${bootLog()}`);
      });
      await screenshot(view, 'demo-activated');
      const servers = await until(async () => {
        const list = await callInPage(view, 'api_getServers');
        return Array.isArray(list) && list.some((server) => server.name === demoServers[0]) ? list : null;
      }, 'the demo servers', 60000).catch((error) => { throw new Error(`${error.message}\n--- boot log ---\n${bootLog()}`); });
      assert.deepEqual(servers.map((server) => server.name), demoServers);
      await page.click('#nav-servers');
      for (const name of demoServers) await page.waitForSelector(`#view-servers :text("${name}")`, { timeout: 30000 });
      await screenshot(view, 'demo-servers');

      // Connect: the program fetches the Windows core from the demo, starts it and points the
      // system proxy at it; the demo page then comes through 18809 and says which server carried it.
      await page.click('#nav-dashboard');
      await page.click('#power-btn');
      await until(() => page.evaluate(() => document.getElementById('power-btn').dataset.state === 'connected'),
        'the connection', 120000).catch((error) => { throw new Error(`${error.message}\n--- boot log ---\n${bootLog()}`); });
      await screenshot(view, 'demo-connected');
      assert.equal(internetSetting('ProxyEnable'), '0x1', 'the system proxy is on');
      assert.equal(internetSetting('ProxyServer'), 'http=127.0.0.1:18809;https=127.0.0.1:18809');
      // The core answers once v2ray under it is up; the page names the server that carried it.
      const carriedBy = async (server) => {
        let answer = '';
        await until(() => {
          answer = spawnSync('curl', ['-s', '--max-time', '10', '-x', 'http://127.0.0.1:18809', 'http://demo.test:18480/'],
            { encoding: 'utf8' }).stdout;
          return answer.includes(server);
        }, `the demo page through ${server}`, 60000).catch((error) => {
          throw new Error(`${error.message} (last answer: ${answer.slice(0, 300)})\n--- boot log ---\n${bootLog()}`);
        });
      };
      const first = await page.textContent('#current-server-name').catch(() => null);
      const connectedTo = demoServers.find((name) => (first || '').includes(name)) || demoServers[0];
      await carriedBy(connectedTo);
      // Another server while connected: the connection moves to it.
      const other = demoServers.find((name) => name !== connectedTo);
      await page.click('#nav-servers');
      await page.click(`#view-servers :text("${other}")`);
      await carriedBy(other);
      await until(() => page.evaluate(() => document.getElementById('power-btn').dataset.state === 'connected'),
        'the connection after the switch', 60000);
      await screenshot(view, 'demo-switched');
      await page.click('#nav-dashboard');
      await page.click('#power-btn');
      await until(() => page.evaluate(() => document.getElementById('power-btn').dataset.state === 'disconnected'),
        'the disconnection', 60000);
      await screenshot(view, 'demo-disconnected');
      // Closed to the tray and back from it.
      post(mainWindow, WM_SYSCOMMAND, SC_CLOSE);
      await until(() => windowState(mainWindow)?.visible === false, 'the window in the tray');
      post(broker, WM_TRAYICON, 0, WM_LBUTTONUP);
      await until(() => windowState(mainWindow)?.visible && view.state.visible, 'the window back from the tray');
      await screenshot(view, 'demo-back-from-tray');
      await until(() => internetSetting('ProxyEnable') === '0x0', 'the system proxy to be cleared', 30000);
      assert.notEqual(spawnSync('curl', ['-s', '--max-time', '5', '-x', 'http://127.0.0.1:18809', 'http://demo.test:18480/'])
        .status, 0, 'the core is gone with the connection');
    } finally {
      await stopProgram(app);
    }
    assert.deepEqual(app.exit, { code: 0, signal: null }, 'the program ended by itself with exit code 0');
    assert.equal(spawnSync('wineserver', ['-w'], { timeout: 30000 }).status, 0, 'no process is left in the prefix');
  });
});
