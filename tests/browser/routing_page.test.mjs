// The routing matrix page in Chromium with a fake native side: hydration, the rule editor's
// "inboundTag", edits that stay on the page until "Сохранить и применить", remark clean-up, group
// deletion and the JSON view's errors. The page is served from loopback as the build embeds it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, servePage } from './support.mjs';

const html = readFileSync(new URL('../../src/web/routing.html', import.meta.url), 'utf8');

const RULES = [
  { type: 'field', outboundTag: 'direct', enabled: true, remarks: 'Локальные сети', ip: ['geoip:private'] },
  { type: 'field', outboundTag: 'proxy', enabled: true, remarks: 'Остальное', network: 'tcp,udp' },
];
// None of them active: the page makes the first one active.
const GROUPS = [
  { id: 'tavrix-tactical-core', name: 'Основной', active: false, sort: 0, url: '', isDefault: true, rules: RULES },
  { id: 'second', name: 'Второй', active: false, sort: 1, url: 'https://lists.test/second.json',
    rules: [{ outboundTag: 'block', remarks: 'Реклама\u0085 (Копия)', domain: ['geosite:category-ads-all'] }] },
];

function installFake({ groups, rules }) {
  window.__INITIAL_GROUPS_DATA__ = groups;
  window.__INITIAL_ROUTING_DATA__ = rules;
  window.__DOMAIN_STRATEGY__ = 'AsIs';
  const calls = [];
  window.__calls = calls;
  const fake = (name, answer) => { window[name] = async (...args) => { calls.push({ name, args }); return answer; }; };
  fake('api_saveRoutingGroups', { status: 'ok', success: true, error: '' });
  fake('api_setDomainStrategy', { status: 'ok' });
  fake('api_getRoutingPreset', JSON.stringify(rules));
  fake('api_showRoutingWindow', { status: 'ok' });
  fake('api_closeRoutingWindow', null);
}

const callsOf = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n), name);
const lastSaved = async (page) => {
  const saves = await callsOf(page, 'api_saveRoutingGroups');
  assert.ok(saves.length > 0, 'the groups were saved');
  return JSON.parse(saves.at(-1).args[0]);
};

describe('the routing matrix page', () => {
  let browser;
  let server;
  before(async () => {
    browser = await launchBrowser();
    server = await servePage(html);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function openPage() {
    const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.addInitScript(installFake, { groups: GROUPS, rules: RULES });
    await page.goto(server.url);
    await page.locator('#groups-body tr').first().waitFor();
    return { page, errors };
  }

  test('hydration activates the first group, cleans remarks and asks to be shown once', async () => {
    const { page, errors } = await openPage();
    try {
      assert.equal(await page.textContent('#active-pill-name'), 'Основной');
      assert.equal(await page.isChecked('#groups-body tr[data-id="tavrix-tactical-core"] input[type=radio]'), true);
      assert.deepEqual(await page.locator('#groups-body .name-text').allTextContents(), ['Основной', 'Второй']);
      assert.equal(await page.textContent('#strategy-dd .dd-label'), 'AsIs (Без резолва DNS)');
      await page.waitForFunction(() => window.__calls.some((c) => c.name === 'api_showRoutingWindow'));
      await page.click('#groups-body tr[data-id="second"] .name-text');
      assert.equal(await page.textContent('#rules-body td.remark'), 'Реклама');
      assert.equal((await callsOf(page, 'api_showRoutingWindow')).length, 1);
      assert.equal((await callsOf(page, 'api_saveRoutingGroups')).length, 0, 'hydration alone saves nothing');
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  // Ticked inbounds -> the "inboundTag" written (none when all four, or none, are ticked).
  const INBOUND_CASES = [
    { ticked: ['tun', 'socks', 'socks2', 'socks3'], expected: undefined },
    { ticked: ['tun', 'socks3'], expected: ['tun', 'socks3'] },
    { ticked: ['socks2'], expected: ['socks2'] },
    { ticked: [], expected: undefined },
  ];
  for (const { ticked, expected } of INBOUND_CASES) {
    test(`a rule with the inbounds [${ticked}] ticked stays on the page until it is saved`, async () => {
      const { page, errors } = await openPage();
      try {
        await page.click('#groups-body tr[data-id="tavrix-tactical-core"] .name-text');
        await page.click('#btn-add-rule');
        await page.fill('#rule-remarks', 'Новое правило');
        await page.fill('#rule-domain', 'domain:example.test\n\n  geosite:google  \n');
        assert.equal(await page.textContent('#count-domain'), '2');
        await page.click('#rule-action-dd .dd-btn');
        await page.click('#rule-action-dd .dd-option[data-value="direct"]');
        for (const box of await page.locator('[data-inbound]').all()) {
          await box.setChecked(ticked.includes(await box.getAttribute('data-inbound')));
        }
        await page.click('#rule-save');
        assert.equal(await page.textContent('#stat-total'), '3');
        await page.click('#btn-back');
        assert.equal(await page.textContent('#groups-body tr[data-id="tavrix-tactical-core"] .count-chip'), '3');
        assert.equal((await callsOf(page, 'api_saveRoutingGroups')).length, 0, 'rule edits are not saved by themselves');

        await page.click('#groups-body tr[data-id="tavrix-tactical-core"] .name-text');
        await page.click('#btn-save-apply');
        const saved = await lastSaved(page);
        const rule = saved[0].rules[2];
        assert.deepEqual(rule.domain, ['domain:example.test', 'geosite:google']);
        assert.equal(rule.outboundTag, 'direct');
        assert.equal(rule.type, 'field');
        assert.equal(rule.remarks, 'Новое правило');
        assert.deepEqual(rule.inboundTag, expected);
        assert.deepEqual(Object.keys(saved[0]), ['id', 'name', 'active', 'sort', 'url', 'isDefault', 'rules']);
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }

  test('deleting the active group makes the first remaining one active and saves; the default group stays', async () => {
    const { page, errors } = await openPage();
    try {
      assert.equal(await page.isDisabled('#groups-body tr[data-id="tavrix-tactical-core"] [data-action="delete"]'), true);
      await page.click('#groups-body tr[data-id="second"] input[type=radio]');
      assert.equal((await lastSaved(page)).find((g) => g.id === 'second').active, true);
      await page.click('#groups-body tr[data-id="second"] [data-action="delete"]');
      assert.equal(await page.textContent('#confirm-text'), 'Удалить набор правил <Второй>?');
      await page.click('#confirm-yes');
      await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'api_saveRoutingGroups').length === 2);
      const saved = await lastSaved(page);
      assert.deepEqual(saved.map((g) => [g.id, g.active]), [['tavrix-tactical-core', true]]);
      assert.equal(await page.textContent('#active-pill-name'), 'Основной');
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });

  const JSON_CASES = [
    { text: '{"outboundTag":"proxy"}', toast: 'Ошибка: JSON должен быть массивом правил ([ ... ])' },
    { text: '[{"outboundTag":', prefix: 'Ошибка синтаксиса JSON: ' },
  ];
  for (const { text, toast, prefix } of JSON_CASES) {
    test(`the JSON view refuses ${text}`, async () => {
      const { page } = await openPage();
      try {
        await page.click('#tab-json');
        assert.deepEqual(JSON.parse(await page.inputValue('#json-text')), RULES);
        await page.fill('#json-text', text);
        await page.click('#btn-json-apply');
        const shown = await page.textContent('#toast-msg');
        if (toast) assert.equal(shown, toast);
        else assert.ok(shown.startsWith(prefix) && shown.length > prefix.length, shown);
        assert.equal((await callsOf(page, 'api_saveRoutingGroups')).length, 0);
      } finally {
        await page.close();
      }
    });
  }
});
