// Tavrix.exe (local profile) under Wine against the offline demo, as a user meets it: the demo
// service and its VPN servers run on loopback (Linux side), the prefix trusts the demo's test
// authority, so Schannel verifies the service for real; the page is driven in Chromium through the
// stand-in WebView2 runtime. The demo key is pasted on the sign-in screen, activated, and the
// demo's servers are listed.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  appFolder, bootLog, callInPage, dataFolder, prefix, screenshot, shots, startProgram, stopProgram, uiProbe, until,
  useRelay, windowTest,
} from './program.mjs';
import { Relay } from './relay.mjs';

const sourceRoot = process.env.TAVRIX_SOURCE_ROOT;
const trustCa = process.env.TAVRIX_TRUST_CA;
const windowsCore = process.env.TAVRIX_WINDOWS_XRAY;
const demoKey = '7a3d1e52-0c4b-4f6e-9b8a-2d5c6e7f8a90';
const demoServers = ['Демо A', 'Демо B', 'Демо C'];

let relay;
let demo;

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

  windowTest('the demo key is activated over Schannel and the demo servers are listed', async () => {
    const app = await startProgram();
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
    } finally {
      await stopProgram(app);
    }
  });
});
