// The styles under Node: their order, keys and labels, which are cover and
// which suite styles, their positions and what each position sees, and that
// every prompt is there and names the rules it must carry.
import test from 'node:test';
import assert from 'node:assert/strict';
import { MODES, NO_WATERMARK_RULE, SIZE_CHART_PROMPT, SKU_PROMPT } from '../../web/src/images/modes.js';

// key, label, template slots, positions seeing only their own image
const TABLE = [
  ['legacy-headline-three-points-white', '[首图]大标题+三卖点+白底图', 1, []],
  ['legacy-headline-three-points-scene', '[首图]大标题+三卖点+场景图', 1, []],
  ['legacy-premium-brand', '[首图]高档大牌感', 1, []],
  ['hero-subject-selling-points-soft-bg', '【首图】突出主体+买点+温和背景', 0, []],
  ['realistic-studio-photo', '[首图]写实实拍风', 0, []],
  ['pet-first-person-thought', '[首图]宠物想法气泡', 1, []],
  ['universal-differential', '[套图]通用差异化优化', 9, [1, 2, 3, 4, 5, 6, 7, 8]],
  ['functional-selling-suite', '[套图]功能卖点套图', 9, []],
  ['apparel-styling-suite', '[套图]服饰穿搭套图', 9, []],
  ['watermark-differential', '[套图]去水印差异化', 9, [1, 2, 3, 4, 5, 6, 7, 8]],
];

const slotsOf = (m) => m.templateSlots || [];

test('ten styles in their order, each with its positions and references', () => {
  assert.deepEqual(MODES.map((m) => [m.key, m.displayName]), TABLE.map((r) => [r[0], r[1]]));
  MODES.forEach((m, i) => {
    const [key, label, count, own] = TABLE[i];
    const slots = slotsOf(m);
    assert.equal(slots.length, count, key);
    // The label's mark and the slot count tell the same kind.
    assert.equal(/^(\[首图\]|【首图】)/.test(label), slots.length <= 1, key);
    assert.deepEqual(slots.map((s) => s.targetIndex), slots.map((_, k) => k), key + ' positions in order');
    assert.deepEqual(slots.filter((s) => s.referenceStrategy === 'current_only').map((s) => s.targetIndex), own, key);
    for (const s of slots) {
      assert.ok(['product_images', 'current_only'].includes(s.referenceStrategy), key);
      assert.equal(s.referenceCount, s.referenceStrategy === 'current_only' ? 1 : 9, key);
    }
  });
});

test('the texts each style carries', () => {
  const byKey = Object.fromEntries(MODES.map((m) => [m.key, m]));
  // The three old cover styles use their cover prompt as their one slot;
  // the pet style a shorter one.
  for (const k of ['legacy-headline-three-points-white', 'legacy-headline-three-points-scene', 'legacy-premium-brand']) {
    assert.equal(byKey[k].templateSlots[0].prompt, byKey[k].coverPrompt, k);
  }
  const pet = byKey['pet-first-person-thought'];
  assert.ok(pet.templateSlots[0].prompt.length < pet.coverPrompt.length);
  for (const k of ['hero-subject-selling-points-soft-bg', 'realistic-studio-photo']) {
    assert.equal(byKey[k].userPrompt, undefined, k);
    assert.equal(byKey[k].secondaryPrompt, undefined, k);
  }
  // Position 0 of the suites is their cover; the differential ones give the
  // rest the secondary prompt.
  for (const k of ['universal-differential', 'functional-selling-suite', 'apparel-styling-suite', 'watermark-differential']) {
    assert.equal(byKey[k].templateSlots[0].prompt, byKey[k].coverPrompt, k);
  }
  for (const k of ['universal-differential', 'watermark-differential']) {
    for (const s of byKey[k].templateSlots.slice(1)) assert.equal(s.prompt, byKey[k].secondaryPrompt, k);
  }
  // The named suites give each position a task of its own.
  for (const k of ['functional-selling-suite', 'apparel-styling-suite']) {
    const prompts = byKey[k].templateSlots.map((s) => s.prompt);
    assert.equal(new Set(prompts).size, 9, k);
  }
  // The cover frame differs only in its background between these four.
  const framed = ['legacy-headline-three-points-white', 'legacy-headline-three-points-scene', 'universal-differential', 'functional-selling-suite'];
  assert.equal(new Set(framed.map((k) => byKey[k].coverPrompt)).size, 4);
});

test('no prompt is empty and each names its rules', () => {
  const nonEmpty = (what, s) => assert.ok(typeof s === 'string' && s.trim() !== '', what);
  for (const m of MODES) {
    nonEmpty(m.key + ' cover', m.coverPrompt);
    nonEmpty(m.key + ' system', m.systemPrompt);
    for (const f of ['userPrompt', 'secondaryPrompt']) if (f in m) nonEmpty(m.key + ' ' + f, m[f]);
    for (const s of slotsOf(m)) nonEmpty(m.key + ' slot ' + s.targetIndex, s.prompt);
    // Covers are square; what sellers read is Taiwan traditional Chinese.
    assert.match(m.coverPrompt, /1:1/, m.key);
    assert.match(m.coverPrompt + m.systemPrompt, /台湾繁体中文|繁体中文/, m.key);
  }
  const hero = MODES[3].coverPrompt;
  const holders = new Set(hero.match(/\[[^\]\n]+\]/g));
  assert.ok(holders.size >= 6, 'the template keeps its placeholders: ' + [...holders].join(' '));
  const pet = MODES[5];
  for (const text of [pet.coverPrompt, pet.systemPrompt, pet.secondaryPrompt, pet.templateSlots[0].prompt]) {
    assert.match(text, /健康/);
    assert.match(text, /品种/);
  }
  assert.match(pet.coverPrompt, /12 个字/);
  assert.match(MODES[4].coverPrompt, /65%～75%/);
  assert.match(MODES[3].coverPrompt, /75%～80%/);
  for (const i of [0, 1, 2, 6, 7]) assert.match(MODES[i].coverPrompt, /60%～70%/, MODES[i].key);
  nonEmpty('rule', NO_WATERMARK_RULE);
  assert.match(NO_WATERMARK_RULE, /最高优先级/);
  assert.match(SIZE_CHART_PROMPT, /尺码表/);
  assert.match(SKU_PROMPT, /水印/);
});
