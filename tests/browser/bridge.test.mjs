// The web view bridge as a page sees it: a real Chromium opens the address a real host program
// announces, calls its bound functions and receives its evaluated scripts; foreign requests are
// refused before they reach any native function.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, rawRequest, servePage, startHost, stopHost, within } from './support.mjs';

const waitOptions = { timeout: 10000 };

describe('a page attached to the bridge', () => {
  let host;
  let browser;
  let page;

  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
  });

  after(async () => {
    await browser?.close();
    if (host) {
      const exit = await stopHost(host);
      assert.deepEqual(exit, { code: 0, signal: null }, `the host should quit cleanly on SIGTERM: ${host.stderr}`);
    }
  });

  test('the init script runs before the page\'s own scripts, which already find the bound functions', async () => {
    const seen = await page.evaluate(() => ({
      order: window.__order,
      pageSawEcho: window.__pageSawEcho,
      title: document.title,
    }));
    assert.deepEqual(seen, { order: ['init', 'page'], pageSawEcho: 'function', title: 'Bridge test page' });
  });

  test('bound functions resolve with the native result', async () => {
    const args = [1, 'two', [3, 'four'], { five: 5, six: null }, true, null];
    assert.deepEqual(await page.evaluate((a) => window.echo(...a), args), args);
    assert.deepEqual(await page.evaluate(() => window.echo()), []);
  });

  test('arguments convert to the native types, and a wrong one rejects naming the argument', async () => {
    const cases = [
      { args: [7, 's', true, ['a', 'b']], result: { int: 7, string: 's', bool: true, list: ['a', 'b'] } },
      { args: [null, null, null, null], result: { int: 0, string: '', bool: false, list: [] } },
      {
        args: [-9007199254740991, 'ü', false, []],
        result: { int: -9007199254740991, string: 'ü', bool: false, list: [] },
      },
      { args: ['7', 's', true, []], error: 'argument 1 must be an integer, not string' },
      { args: [1.5, 's', true, []], error: 'argument 1 must be an integer, not a number with a fraction' },
      { args: [1, 2, true, []], error: 'argument 2 must be a string, not number' },
      { args: [1, 's', 'yes', []], error: 'argument 3 must be a boolean, not string' },
      { args: [1, 's', true, ['a', 2]], error: 'argument 4 must be a list of strings; it holds number' },
      { args: [1], error: 'the function takes 4 arguments, the page passed 1' },
    ];
    for (const c of cases) {
      const outcome = await page.evaluate(
        (a) => window.typed(...a).then((result) => ({ result }), (error) => ({ error })), c.args);
      const expected = 'error' in c ? { error: c.error } : { result: c.result };
      assert.deepEqual(outcome, expected, `typed(${JSON.stringify(c.args)})`);
    }
  });

  test('a native function that throws rejects the promise with its message', async () => {
    const outcome = await page.evaluate(() => window.fail('not today').then(() => 'resolved', (error) => error));
    assert.equal(outcome, 'refused by the native side: not today');
  });

  test('bound functions run on the UI thread', async () => {
    const ids = await page.evaluate(() => window.threadIds());
    assert.ok(ids.ui > 0);
    assert.equal(ids.call, ids.ui);
  });

  test('work dispatched from a background thread runs on the UI thread and its callback reaches the page', async () => {
    await page.evaluate(() => { window.nativeEvents.length = 0; });
    assert.deepEqual(await page.evaluate(() => window.dispatchCallback('first')), { queued: true });
    assert.deepEqual(await page.evaluate(() => window.dispatchCallback('second')), { queued: true });
    await page.waitForFunction(() => window.nativeEvents.length === 2, null, waitOptions);
    const events = await page.evaluate(() => window.nativeEvents);
    assert.deepEqual(events.map((e) => e.tag).sort(), ['first', 'second']);
    for (const event of events) {
      assert.equal(event.ran, event.ui, 'dispatched work ran on the UI thread');
      assert.notEqual(event.background, event.ui, 'the work was queued from another thread');
    }
  });

  test('requests without the secret or from a foreign Host or Origin are refused and call nothing', async () => {
    const good = { host: `127.0.0.1:${host.port}`, origin: `http://127.0.0.1:${host.port}` };
    const call = (path, headers, text) => rawRequest({
      port: host.port,
      method: 'POST',
      path,
      headers: { 'content-type': 'application/json', ...headers },
      body: JSON.stringify([text]),
    });
    const record = `${host.secretPath}call/record`;
    const otherSecret = `/${'0'.repeat(64)}/call/record`;
    const refused = [
      { label: 'no secret', path: '/call/record', headers: { Host: good.host, Origin: good.origin } },
      { label: 'wrong secret', path: otherSecret, headers: { Host: good.host, Origin: good.origin } },
      { label: 'secret only as a prefix', path: record.replace(/\/call/, 'x/call'), headers: { Host: good.host } },
      { label: 'no Host', path: record, headers: { Origin: good.origin } },
      { label: 'Host localhost', path: record, headers: { Host: `localhost:${host.port}`, Origin: good.origin } },
      { label: 'foreign Host', path: record, headers: { Host: 'tavrix.example', Origin: good.origin } },
      { label: 'foreign Origin', path: record, headers: { Host: good.host, Origin: 'http://tavrix.example' } },
      { label: 'Origin on another port', path: record, headers: { Host: good.host, Origin: 'http://127.0.0.1:1' } },
      { label: 'Origin null', path: record, headers: { Host: good.host, Origin: 'null' } },
      { label: 'https Origin', path: record, headers: { Host: good.host, Origin: `https://127.0.0.1:${host.port}` } },
    ];
    for (const c of refused) {
      const answer = await call(c.path, c.headers, `forged: ${c.label}`);
      assert.equal(answer.status, 403, c.label);
    }
    const page403 = await rawRequest({ port: host.port, path: host.secretPath, headers: { Host: 'tavrix.example' } });
    assert.equal(page403.status, 403, 'the document is not served to a foreign Host');
    assert.doesNotMatch(page403.body, /bridge|script/i);

    // The same request with the right secret, Host and Origin goes through.
    const genuine = await call(record, { Host: good.host, Origin: good.origin }, 'genuine');
    assert.deepEqual({ status: genuine.status, body: JSON.parse(genuine.body) },
      { status: 200, body: { ok: true, result: null } });

    // A page of another origin (another local port) that knows the address is refused too: the
    // browser sends that page's Origin with the call.
    const foreignSite = await servePage('<!DOCTYPE html><title>foreign</title>');
    try {
      const foreign = await browser.newPage();
      await foreign.goto(foreignSite.url);
      const sent = await foreign.evaluate(
        (url) => fetch(url, { method: 'POST', mode: 'no-cors', body: '["forged: foreign page"]' })
          .then(() => 'sent', (error) => String(error)),
        `${host.url}call/record`);
      assert.equal(sent, 'sent', 'the browser sent the foreign page\'s call');
      await foreign.close();
    } finally {
      await foreignSite.close();
    }

    assert.deepEqual(await page.evaluate(() => window.recorded()), ['genuine']);
  });

  test('evaluated scripts run in the page once each, in the order they were queued', async () => {
    await page.evaluate(() => { window.__seq = []; });
    const count = 50;
    await page.evaluate((n) => window.evaluateSequence(n), count);
    await page.waitForFunction((n) => window.__seq.length >= n, count, waitOptions);
    assert.deepEqual(await page.evaluate(() => window.__seq), [...Array(count).keys()]);
  });

  test('replacing the document reloads the attached page, and the init script runs again', async () => {
    // Not awaited in the page: the reload may come before the call's answer.
    await page.evaluate(() => { window.replacePage(); });
    await page.waitForFunction(() => document.getElementById('which')?.textContent === 'second page', null,
      waitOptions);
    const seen = await page.evaluate(() => ({
      order: window.__order,
      title: document.title,
      echo: typeof window.echo,
    }));
    assert.deepEqual(seen, { order: ['init'], title: 'Replaced', echo: 'function' });
  });
});

test('the page can end the host through its bound quit function', async () => {
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(host.url);
    await page.evaluate(() => window.quit());
    const exit = await within(host.exited, 10000);
    assert.deepEqual(exit, { code: 0, signal: null }, host.stderr);
  } finally {
    await browser.close();
    await stopHost(host);
  }
});
