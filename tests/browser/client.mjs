// Support for the browser tests of the real client: the offline demo service (tools/demo) and
// the client program on a private simulated host, both ended by their pids, and a look at the
// simulated host's system proxy setting.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { startViewProgram, stopHost, within } from './support.mjs';

const here = new URL('.', import.meta.url).pathname;
const demoScript = join(here, '..', '..', 'tools', 'demo', 'demo_service.py');

async function waitForFile(path, what, timeoutMs, child) {
  const deadline = Date.now() + timeoutMs;
  while (!existsSync(path)) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${what} ended early`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The demo service in `root`: its ready file's fields and stop().
export async function startDemo(root, { timeoutMs = 60000 } = {}) {
  const core = process.env.TAVRIX_STANDIN_CORE;
  if (!core) throw new Error('TAVRIX_STANDIN_CORE must name the stand-in core (ctest sets it)');
  const state = join(root, 'demo');
  mkdirSync(state, { recursive: true });
  const child = spawn('python3', [demoScript, '--state-dir', state, '--emulator-port', '0', '--core', core], {
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const readyFile = join(state, 'ready.json');
  await waitForFile(readyFile, 'the demo service', timeoutMs, child);
  const ready = JSON.parse(readFileSync(readyFile, 'utf8'));
  return {
    ...ready,
    async stop() {
      child.kill('SIGTERM');
      if (!(await within(exited, 15000))) {
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
}

// The client, copied into an installation folder of its own (where it keeps the core it
// downloads), on the simulated host in `root`, pointed at the demo's service.
export async function startClient(root, demo, { args = [], env = {} } = {}) {
  const program = process.env.TAVRIX_CLIENT;
  if (!program) throw new Error('TAVRIX_CLIENT must name the client program (ctest sets it)');
  const install = join(root, 'install');
  mkdirSync(install, { recursive: true });
  const copy = join(install, 'tavrix');
  copyFileSync(program, copy);
  chmodSync(copy, 0o755);
  const sim = join(root, 'sim');
  mkdirSync(sim, { recursive: true });
  return startViewProgram({
    program: copy,
    args,
    root: sim,
    timeoutMs: 30000,
    env: {
      TAVRIX_SERVICE_PORT: String(demo.emulator_port),
      TAVRIX_SERVICE_CA: demo.ca_file,
      SSL_CERT_FILE: demo.ca_file,
      ...env,
    },
  });
}

export { stopHost as stopClient };

// Polls `condition` (sync or async) until it holds; throws after `timeoutMs`.
export async function eventually(condition, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A fresh folder for one test's demo and client.
export function testRoot() {
  return mkdtempSync(join(tmpdir(), 'tavrix-client-'));
}

export function removeRoot(root) {
  rmSync(root, { recursive: true, force: true });
}

// The desktop user's Internet options on the simulated host: {enable, server}.
export function desktopProxy(simRoot) {
  const state = JSON.parse(readFileSync(join(simRoot, 'state.json'), 'utf8'));
  let found = null;
  const walk = (node) => {
    if (!node || typeof node !== 'object' || found) return;
    for (const [name, child] of Object.entries(node.keys ?? {})) {
      if (name === 'Internet Settings' && child.values) {
        found = child.values;
        return;
      }
      walk(child);
    }
  };
  for (const hive of Object.values(state.registry ?? {})) walk(hive);
  return { enable: found?.ProxyEnable?.data ?? 0, server: found?.ProxyServer?.data ?? '' };
}

// A GET through the client's system proxy target (the core's HTTP inbound).
export function getThroughProxy(url) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const req = request({ host: '127.0.0.1', port: 18809, method: 'GET', path: url, headers: { host: target.host } },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { body += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
    req.on('error', reject);
    req.setTimeout(15000, () => req.destroy(new Error(`no answer for ${url} through 127.0.0.1:18809`)));
    req.end();
  });
}
