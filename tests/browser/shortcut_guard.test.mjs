// The windows' shortcut guard (src/web/shortcut_guard.js, an init script of both pages) in
// Chromium, with key events as a Russian keyboard layout sends them: the key is the Cyrillic
// letter, the code and the virtual key are those of the key's place. Copy, paste, cut, select-all,
// undo and redo must still reach the browser's editing commands; other browser shortcuts stay
// swallowed.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { screenshotDir } from './main_page_support.mjs';
import { launchBrowser, servePage } from './support.mjs';

const guardPath = fileURLToPath(new URL('../../src/web/shortcut_guard.js', import.meta.url));

const PAGE = `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>guard</title>
<style>body{font:16px sans-serif;margin:24px} input,textarea{display:block;width:420px;margin:8px 0;font:inherit}</style>
</head><body>
<input id="source" value="geoip:private 10.0.0.0/8 Домашняя сеть">
<input id="target">
<textarea id="notes"></textarea>
<script>
  // Every keydown that got past the guard, as the page's own handlers would see it.
  window.__seen = [];
  document.addEventListener('keydown', (e) => {
    window.__seen.push({ code: e.code, key: e.key, prevented: e.defaultPrevented });
  });
</script>
</body></html>`;

// The Russian layout's letters on the keys the tests press.
const RUSSIAN = { KeyA: 'ф', KeyC: 'с', KeyV: 'м', KeyX: 'ч', KeyZ: 'я', KeyY: 'н', KeyR: 'к', KeyP: 'з' };
const CTRL = 2;
const SHIFT = 8;

// Ctrl (and Shift) with the key at `code`, sent through the browser's input pipeline as a real
// key press with the Russian layout.
async function pressRussian(cdp, code, { shift = false } = {}) {
  const key = shift ? RUSSIAN[code].toUpperCase() : RUSSIAN[code];
  const virtualKey = code.charCodeAt(3);  // "KeyC" -> 'C'
  const event = { modifiers: CTRL | (shift ? SHIFT : 0), key, code, windowsVirtualKeyCode: virtualKey, nativeVirtualKeyCode: virtualKey };
  await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...event });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...event });
}

const field = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return { value: el.value, start: el.selectionStart, end: el.selectionEnd };
}, id);
const seen = (page) => page.evaluate(() => window.__seen.splice(0));

describe('the shortcut guard with the Russian layout', () => {
  let browser;
  let server;
  let page;
  let cdp;
  before(async () => {
    browser = await launchBrowser();
    server = await servePage(PAGE);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function openPage() {
    const context = await browser.newContext({ viewport: { width: 520, height: 260 } });
    page = await context.newPage();
    await page.addInitScript({ path: guardPath });
    await page.goto(server.url);
    assert.equal(await page.evaluate(() => window.__tavrixShortcutGuard), true, 'the guard ran before the page');
    cdp = await context.newCDPSession(page);
  }

  test('select-all, copy, paste and cut work in the fields', async () => {
    await openPage();
    const text = 'geoip:private 10.0.0.0/8 Домашняя сеть';
    await page.focus('#source');
    await pressRussian(cdp, 'KeyA');
    assert.deepEqual(await field(page, 'source'), { value: text, start: 0, end: text.length }, 'Ctrl+Ф selects all');
    await pressRussian(cdp, 'KeyC');
    await page.focus('#target');
    await pressRussian(cdp, 'KeyV');
    assert.equal((await field(page, 'target')).value, text, 'Ctrl+С then Ctrl+М pastes the copy');

    await pressRussian(cdp, 'KeyA');
    await pressRussian(cdp, 'KeyX');
    assert.equal((await field(page, 'target')).value, '', 'Ctrl+Ч cuts the selection');
    await page.focus('#notes');
    await pressRussian(cdp, 'KeyV');
    assert.equal((await field(page, 'notes')).value, text, 'what was cut is pasted');
    await page.screenshot({ path: join(screenshotDir, 'tavrix-shortcut-guard-russian-layout.png') });

    const keys = await seen(page);
    assert.deepEqual(keys.map((k) => `${k.code} ${k.key} ${k.prevented ? 'prevented' : 'free'}`), [
      'KeyA ф free', 'KeyC с free', 'KeyV м free', 'KeyA ф free', 'KeyX ч free', 'KeyV м free',
    ]);
    await page.context().close();
  });

  test('undo and redo work in the fields', async () => {
    await openPage();
    await page.focus('#notes');
    await page.keyboard.insertText('правило');
    await pressRussian(cdp, 'KeyZ');
    assert.equal((await field(page, 'notes')).value, '', 'Ctrl+Я undoes the typing');
    await pressRussian(cdp, 'KeyY');
    assert.equal((await field(page, 'notes')).value, 'правило', 'Ctrl+Н redoes it');
    await pressRussian(cdp, 'KeyZ');
    await pressRussian(cdp, 'KeyZ', { shift: true });
    assert.equal((await field(page, 'notes')).value, 'правило', 'Ctrl+Shift+Я redoes it too');
    assert.equal((await seen(page)).length, 4, 'the page saw every editing shortcut');
    await page.context().close();
  });

  test('other browser shortcuts stay swallowed', async () => {
    await openPage();
    await page.focus('#target');
    await pressRussian(cdp, 'KeyR');  // reload
    await pressRussian(cdp, 'KeyP');  // print
    await page.keyboard.press('F5');
    assert.deepEqual(await seen(page), [], 'none of them got past the guard');
    await page.context().close();
  });
});
