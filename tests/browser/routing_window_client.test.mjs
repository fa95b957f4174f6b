// The routing matrix window of the real client (offline demo, private simulated host): opened
// from the main page, it is a second page address of the client; its edits reach
// "routing_groups.json" and the settings on disk through the client's own functions.
// Screenshots go to TAVRIX_SCREENSHOT_DIR (default: the system's temporary folder).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, removeRoot, startClient, startDemo, stopClient, testRoot } from './client.mjs';
import { screenshotPath } from './main_page_support.mjs';
import { launchBrowser } from './support.mjs';

// The client's folder on the simulated host (Users/<user>/AppData/Roaming/TavrixVPN).
function appFolder(simRoot) {
  const users = join(simRoot, 'Users');
  for (const user of readdirSync(users)) {
    const folder = join(users, user, 'AppData', 'Roaming', 'TavrixVPN');
    if (existsSync(folder)) return folder;
  }
  throw new Error(`no application folder under ${users}`);
}

function readJsonFile(path) {
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch (error) {
    return null;
  }
}

// The page addresses the client announced, one per view, in creation order.
function viewAddresses(simRoot) {
  return readFileSync(join(simRoot, 'webview-url.txt'), 'utf8').split('\n').filter((line) => line);
}

async function typeKey(page, text) {
  await page.click('#auth-key-input');
  await page.keyboard.press('Escape');
  await page.keyboard.type(text);
}

describe('the routing window of the real client', () => {
  let root;
  let demo;
  let browser;
  let client;
  let main;
  let routing;
  let groupsFile;
  const savedGroups = () => readJsonFile(groupsFile) ?? [];

  before(async () => {
    root = testRoot();
    demo = await startDemo(root);
    browser = await launchBrowser();
    const folder = join(root, 'client');
    mkdirSync(folder, { recursive: true });
    client = await startClient(folder, demo);
    main = await browser.newPage({ viewport: { width: 1180, height: 760 } });
    await main.goto(client.url);
  });

  after(async () => {
    await routing?.close();
    await main?.close();
    if (client) await stopClient(client);
    await browser?.close();
    await demo?.stop();
    if (root) removeRoot(root);
  });

  test('the main page opens the window, which shows the stored groups', async () => {
    await main.locator('#auth-screen').waitFor({ state: 'visible' });
    await typeKey(main, demo.key);
    await main.click('#auth-activate-btn');
    await main.locator('#app').waitFor({ state: 'visible', timeout: 20000 });
    await main.click('#nav-settings');
    await main.click('#routing-custom');
    await main.click('#open-rules-btn');
    await eventually(() => viewAddresses(client.root).length === 2, 'the routing window to announce its page');

    groupsFile = join(appFolder(client.root), 'routing_groups.json');
    routing = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    await routing.goto(viewAddresses(client.root)[1]);
    await routing.locator('#groups-body tr').first().waitFor();
    const stored = savedGroups();
    assert.equal(stored.length, 4);
    assert.deepEqual(await routing.locator('#groups-body .name-text').allTextContents(),
      [...stored].sort((a, b) => a.sort - b.sort).map((g) => g.name));
    assert.equal(await routing.textContent('#active-pill-name'), stored.find((g) => g.active).name);
    await routing.screenshot({ path: screenshotPath('routing-groups'), animations: 'disabled' });

    // A second request shows the same window: no third page address.
    await main.click('#open-rules-btn');
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(viewAddresses(client.root).length, 2);
  });

  test('a group added from a template and a rule for every inbound are saved as the page shows them', async () => {
    await routing.click('#btn-add-group');
    await routing.fill('#group-name', 'Игры из шаблона');
    await routing.click('#group-template-dd .dd-btn');
    await routing.click('#group-template-dd .dd-option[data-value="gaming"]');
    await routing.click('#group-save');
    await eventually(() => savedGroups().some((g) => g.name === 'Игры из шаблона'), 'the new group on disk');
    const added = savedGroups().find((g) => g.name === 'Игры из шаблона');
    assert.match(added.id, /^group-\d+$/);
    assert.equal(added.active, false);
    assert.equal(added.rules.length, 7);
    assert.equal(added.rules[1].remarks, '2. Игровые процессы (Steam, CS2, Riot, Parsec) напрямую');
    assert.equal('isDefault' in added, false);

    await routing.click(`#groups-body tr[data-id="${added.id}"] .name-text`);
    await routing.click('#btn-add-rule');
    await routing.fill('#rule-remarks', 'Все инбаунды');
    await routing.fill('#rule-domain', 'domain:demo.test\ngeosite:steam');
    for (const box of await routing.locator('[data-inbound]').all()) assert.equal(await box.isChecked(), true);
    await routing.click('#rule-save');
    await routing.screenshot({ path: screenshotPath('routing-rules'), animations: 'disabled' });
    await routing.click('#btn-save-apply');
    await eventually(() => savedGroups().find((g) => g.id === added.id)?.rules.length === 8, 'the rule on disk');
    const rule = savedGroups().find((g) => g.id === added.id).rules[7];
    assert.equal(rule.remarks, 'Все инбаунды');
    assert.deepEqual(rule.domain, ['domain:demo.test', 'geosite:steam']);
    assert.equal('inboundTag' in rule, false);
    assert.equal(await routing.textContent('#stat-total'), '8');
  });

  test('deleting the active group makes the first remaining one active on disk', async () => {
    await routing.click('#btn-back');
    const added = savedGroups().find((g) => g.name === 'Игры из шаблона');
    await routing.click(`#groups-body tr[data-id="${added.id}"] input[type=radio]`);
    await eventually(() => savedGroups().find((g) => g.id === added.id)?.active === true, 'the group to become active');
    await routing.click(`#groups-body tr[data-id="${added.id}"] [data-action="delete"]`);
    assert.equal(await routing.textContent('#confirm-text'), 'Удалить набор правил <Игры из шаблона>?');
    await routing.click('#confirm-yes');
    await eventually(() => savedGroups().length === 4, 'the group to leave the file');
    const stored = savedGroups();
    assert.deepEqual(stored.filter((g) => g.active).map((g) => g.id), [stored[0].id]);
    assert.equal(await routing.textContent('#active-pill-name'), stored[0].name);
    assert.deepEqual(await routing.locator('#groups-body .count-chip').allTextContents(),
      [...stored].sort((a, b) => a.sort - b.sort).map((g) => String(g.rules.length)));
  });

  test('JSON that is not an array is refused and nothing is written', async () => {
    const before = readFileSync(groupsFile, 'utf8');
    await routing.click('#tab-json');
    await routing.fill('#json-text', '{"outboundTag": "proxy"}');
    await routing.click('#btn-json-apply');
    assert.equal(await routing.textContent('#toast-msg'), 'Ошибка: JSON должен быть массивом правил ([ ... ])');
    assert.equal(readFileSync(groupsFile, 'utf8'), before);
    await routing.click('#tab-groups');
  });

  test('the domain strategy chosen in the window is the client\'s setting', async () => {
    await routing.click('#strategy-dd .dd-btn');
    await routing.click('#strategy-dd .dd-option[data-value="AsIs"]');
    await routing.waitForFunction(() => document.getElementById('toast-msg').textContent
      === 'Доменная стратегия сохранена: AsIs');
    await eventually(async () => (await main.evaluate(() => window.api_getSettings())).domainStrategy === 'AsIs',
      'the setting to change');
  });
});
