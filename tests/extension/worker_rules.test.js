'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const rules = require('../../extension/worker/bg-rules.js');
const { createWorkerEnv } = require('./lib/worker_env.js');

async function ruleIds(w) {
  return (await w.env.chrome.declarativeNetRequest.getDynamicRules()).map((r) => r.id);
}

test('the block rule stays while any asking tab is open and goes with the last one', async () => {
  const w = createWorkerEnv();
  await Promise.all([rules.setBlock(w.env, 1, true), rules.setBlock(w.env, 2, true)]);
  assert.deepEqual(w.fake.chrome.storage.session.data.imgBlockTabs.sort(), [1, 2], 'quick changes do not overwrite each other');
  assert.deepEqual(await ruleIds(w), [9001]);
  const rule = (await w.env.chrome.declarativeNetRequest.getDynamicRules())[0];
  assert.equal(rule.priority, 1);
  assert.deepEqual(rule.action, { type: 'block' });
  assert.deepEqual(rule.condition.resourceTypes, ['image', 'media']);
  assert.deepEqual(rule.condition.initiatorDomains, w.env.hosts.storefronts());
  const updates = w.fake.calls.rulesUpdates;
  await rules.tabClosed(w.env, 99);
  assert.equal(w.fake.calls.rulesUpdates, updates, 'a tab that never asked changes nothing');
  await rules.tabClosed(w.env, 1);
  assert.deepEqual(await ruleIds(w), [9001]);
  await rules.tabClosed(w.env, 2);
  assert.deepEqual(await ruleIds(w), []);
  assert.deepEqual(w.fake.chrome.storage.session.data.imgBlockTabs, []);
});

test('switching off and on again keeps one entry per tab', async () => {
  const w = createWorkerEnv();
  await rules.setBlock(w.env, 3, true);
  await rules.setBlock(w.env, 3, true);
  await rules.setBlock(w.env, 4, false);
  assert.deepEqual(w.fake.chrome.storage.session.data.imgBlockTabs, [3]);
  await rules.setBlock(w.env, 3, false);
  assert.deepEqual(await ruleIds(w), []);
});

test('a restarted worker takes the stored set over whatever rule it finds', async () => {
  const cases = [
    // stored set, rule present before the start, rule after
    [[], true, []],
    [[7], false, [9001]],
    [[7], true, [9001]],
    [undefined, false, []],
  ];
  for (const [stored, present, want] of cases) {
    const w = createWorkerEnv({ session: stored === undefined ? {} : { imgBlockTabs: stored } });
    if (present) await w.env.chrome.declarativeNetRequest.updateDynamicRules({ addRules: [rules.blockRule(['x.test'])] });
    await rules.restore(w.env);
    assert.deepEqual(await ruleIds(w), want, JSON.stringify([stored, present]));
  }
});

test('a failure to change the rule is logged and later changes still work', async () => {
  const w = createWorkerEnv();
  w.env.chrome.declarativeNetRequest.failNext = new Error('rule quota');
  await rules.setBlock(w.env, 1, true);
  assert.match(w.warnings[0], /rule quota/);
  await rules.setBlock(w.env, 2, true);
  assert.deepEqual(await ruleIds(w), [9001]);
});
