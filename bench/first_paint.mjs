// Whole-program timing of the client's window: from the process start to the first paint of its
// page (headless Chromium opens the page as soon as the client announces it), and the client's
// resident memory while it sits idle on the dashboard (Chromium and the core not counted).
//
//   TAVRIX_CLIENT=build/src/tavrix TAVRIX_STANDIN_CORE=build/tools/xray.exe node bench/first_paint.mjs [runs]
//
// Needs the browser tests' modules (tools/setup-browser-tests.sh) and the offline demo's packages.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';

import { removeRoot, startClient, startDemo, stopClient, testRoot } from '../tests/browser/client.mjs';
import { launchBrowser } from '../tests/browser/support.mjs';

const runs = Number(process.argv[2] ?? 5);

function residentKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const root = testRoot();
const demo = await startDemo(root);
const browser = await launchBrowser();
const firstPaint = [];
const announced = [];
const idle = [];
const pageShare = [];
try {
  for (let run = 0; run < runs; run++) {
    const client = await startClient(join(root, `run${run}`), demo, { args: [`tavrix://import?key=${demo.key}`] });
    const began = client.spawnedAt;
    announced.push(performance.now() - began);
    const page = await browser.newPage();
    await page.goto(client.url);
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
    firstPaint.push(performance.now() - began);
    // The page's own share: from the start of its navigation to its first paint.
    pageShare.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime));
    await page.locator('#app').waitFor({ state: 'visible' });
    await new Promise((resolve) => setTimeout(resolve, 5000));
    idle.push(residentKiB(client.child.pid));
    await page.close();
    await stopClient(client);
  }
} finally {
  await browser.close();
  await demo.stop();
  removeRoot(root);
}
const ms = (v) => `${v.toFixed(0)} ms`;
console.log(`runs: ${runs}`);
console.log(`page address announced: median ${ms(median(announced))} (min ${ms(Math.min(...announced))}, max ${ms(Math.max(...announced))})`);
console.log(`first paint: median ${ms(median(firstPaint))} (min ${ms(Math.min(...firstPaint))}, max ${ms(Math.max(...firstPaint))})`);
console.log(`of it, navigation start to first paint inside the browser: median ${ms(median(pageShare))}`);
console.log(`idle resident memory on the dashboard: median ${median(idle)} KiB (min ${Math.min(...idle)}, max ${Math.max(...idle)})`);
