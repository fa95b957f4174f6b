// Support for the browser tests: the bridge host as a child process (ended by its pid), Debian's
// Chromium through Playwright, and raw HTTP requests to the bridge.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

const here = new URL('.', import.meta.url).pathname;
if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  throw new Error('playwright-core is not installed: run tools/setup-browser-tests.sh');
}
const { chromium } = await import('playwright-core');

export const chromiumPath = '/usr/bin/chromium';

// The browser talks to nobody but the loopback bridge.
export const chromiumArgs = [
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-default-browser-check',
  ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
];

const hostPath = process.env.TAVRIX_BRIDGE_HOST;

// Headless Chromium with a fresh profile of its own (Playwright makes one per launch).
export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
}

async function waitFor(condition, what, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Starts a program that hosts a web view (the bridge host or the client) on a private simulated
// host with no browser of its own, and waits for the page address it announces. `root` is the
// simulated host's folder (a fresh one when not given); `env` adds to the environment.
export async function startViewProgram({ program, args = [], env = {}, root, timeoutMs = 15000 }) {
  const simRoot = root ?? mkdtempSync(join(tmpdir(), 'tavrix-browser-'));
  const urlFile = join(simRoot, 'webview-url.txt');
  const spawnedAt = performance.now();
  const child = spawn(program, args, {
    env: {
      ...process.env,
      ...env,
      TAVRIX_SIM_ROOT: simRoot,
      TAVRIX_WEBVIEW_BROWSER: 'none',
      TAVRIX_WEBVIEW_URL_FILE: urlFile,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const host = { child, root: simRoot, stderr: '', exit: null, spawnedAt };
  child.stderr.on('data', (chunk) => { host.stderr += chunk; });
  host.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    host.exit = { code, signal };
    resolve(host.exit);
  }));
  try {
    host.url = await waitFor(() => {
      if (host.exit) throw new Error(`${program} ended early (${JSON.stringify(host.exit)}): ${host.stderr}`);
      const text = existsSync(urlFile) ? readFileSync(urlFile, 'utf8') : '';
      return text.endsWith('\n') ? text.split('\n')[0] : null;
    }, `${program} to announce its page address`, timeoutMs);
  } catch (error) {
    await stopHost(host);
    throw error;
  }
  const parsed = new URL(host.url);
  host.port = Number(parsed.port);
  host.secretPath = parsed.pathname;  // "/SECRET/"
  return host;
}

// Starts tavrix_bridge_host (a view with test functions bound).
export async function startHost({ timeoutMs = 15000 } = {}) {
  if (!hostPath) throw new Error('TAVRIX_BRIDGE_HOST must name the tavrix_bridge_host program (ctest sets it)');
  return startViewProgram({ program: hostPath, timeoutMs });
}

// The promise's value, or null when it has not settled within ms (the timer does not outlive it).
export async function within(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(resolve, ms, null); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Ends the host by its pid: SIGTERM first (it quits its message loop), SIGKILL if it hangs.
// Returns how it ended.
export async function stopHost(host, graceMs = 5000) {
  if (!host.exit) {
    host.child.kill('SIGTERM');
    const ended = await within(host.exited, graceMs);
    if (!ended) {
      host.child.kill('SIGKILL');
      await host.exited;
    }
  }
  rmSync(host.root, { recursive: true, force: true });
  return host.exit;
}

// One raw HTTP request to 127.0.0.1:port with exactly the given headers (no Host is added).
export function rawRequest({ port, method = 'GET', path, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`no answer to ${method} ${path}`)));
    req.end(body);
  });
}

// A page of another origin: a one-page HTTP server on 127.0.0.1 and a port of its own.
export async function servePage(html) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
