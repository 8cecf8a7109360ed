// The AI image page's rules under Node: how prompts are composed and which
// images each position sees, how far a product is optimised (badges,
// missing positions, tiers), the grid's filter and sorts, the targets, the
// rounds' thresholds and counts, the concurrency bounds and what is left
// to clean.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { MODES, NO_WATERMARK_RULE, SIZE_CHART_PROMPT, SKU_PROMPT } from '../../web/src/images/modes.js';
import { coverPrompt, genPositions, modeAt, sizeChartPrompt, skuImageSlots, skuPrompt, slotPrompt, slotRefs, suitePrompt } from '../../web/src/images/optimize_prompts.js';
import {
  cardBadges, clampConc, copySnapshot, demarkPending, demarkQualifies, failedImages, failedPositions, fillPositions, firstError, gridItems,
  imagesOf, keepFolderScopes, missingCount, optTier, roundPositions, roundThreshold, suiteEstimate, targetIds, thumbSource, userMaxConc,
} from '../../web/src/images/optimize_logic.js';

const J = (...parts) => parts.join('\n\n');
const imgs = (n) => Array.from({ length: n }, (_, i) => `https://i.test/${i}.jpg`);

test('the selector value picks a style; anything else the first', () => {
  const cases = [['0', 0], ['9', 9], [' 3 ', 3], ['10', 0], ['-1', 0], ['x', 0], ['', 0], [null, 0], ['2.5', 0]];
  for (const [v, want] of cases) assert.equal(modeAt(v), MODES[want], String(v));
});

test('prompts are composed in order, each part only when present', () => {
  const white = MODES[0];
  const uni = MODES[6];
  const hero = MODES[3];
  const cases = [
    ['cover style, no custom text: the cover prompt and the rule', coverPrompt(white, ''), J(white.coverPrompt, NO_WATERMARK_RULE)],
    ['custom text stands in for the cover prompt', coverPrompt(white, '  主标题写好物  '), J('主标题写好物', NO_WATERMARK_RULE)],
    ['suite position 0: system, user, cover, rule', suitePrompt(uni, 0, ''), J(uni.systemPrompt, uni.userPrompt, uni.coverPrompt, NO_WATERMARK_RULE)],
    ['custom text between slot prompt and rule', suitePrompt(uni, 3, '强调金属'), J(uni.systemPrompt, uni.userPrompt, uni.secondaryPrompt, '强调金属', NO_WATERMARK_RULE)],
    ['no user prompt, no slots: the cover prompt at 0', suitePrompt(hero, 0, ''), J(hero.systemPrompt, hero.coverPrompt, NO_WATERMARK_RULE)],
    ['no slots, no secondary: position 2 has no slot prompt', suitePrompt(hero, 2, 'x'), J(hero.systemPrompt, 'x', NO_WATERMARK_RULE)],
    ['size chart', sizeChartPrompt(''), J(SIZE_CHART_PROMPT, NO_WATERMARK_RULE)],
    ['size chart with custom text', sizeChartPrompt('加粗'), J(SIZE_CHART_PROMPT, '加粗', NO_WATERMARK_RULE)],
    ['option image', skuPrompt(' 留白 '), J(SKU_PROMPT, '留白', NO_WATERMARK_RULE)],
  ];
  for (const [what, got, want] of cases) assert.equal(got, want, what);
});

test('the slot prompt and references of a suite position', () => {
  const twelve = imgs(12);
  const uni = MODES[6];
  const func = MODES[7];
  // Position 3 of the differential suite sees only the fourth image; of the
  // functional suite every image.
  assert.deepEqual(slotRefs(uni, 3, twelve.slice(0, 5)), [twelve[3]]);
  assert.deepEqual(slotRefs(func, 3, twelve.slice(0, 5)), twelve.slice(0, 5));
  assert.equal(slotPrompt(func, 3), func.templateSlots[3].prompt);
  // Beyond the nine slots: the secondary prompt with every image.
  for (const k of [9, 10, 11]) {
    assert.equal(slotPrompt(uni, k), uni.secondaryPrompt, 'position ' + k);
    assert.deepEqual(slotRefs(uni, k, twelve), twelve, 'position ' + k);
  }
  assert.deepEqual(slotRefs(uni, 0, twelve), twelve);
  // A style without slots or secondary prompt has nothing past the cover.
  assert.equal(slotPrompt(MODES[4], 0), MODES[4].coverPrompt);
  assert.equal(slotPrompt(MODES[4], 1), '');
});

test('positions to generate', () => {
  const cases = [
    ['cover style with images', MODES[0], imgs(4), undefined, [0]],
    ['cover style without images', MODES[0], [], undefined, []],
    ['slotless cover style: only the cover', MODES[3], imgs(6), [2, 3], [0]],
    ['suite style: every image position', MODES[6], imgs(3), undefined, [0, 1, 2]],
    ['suite style: only the given positions', MODES[7], imgs(6), [2, 5], [2, 5]],
    ['suite style: an empty list means all', MODES[8], imgs(2), [], [0, 1]],
  ];
  for (const [what, mode, list, only, want] of cases) assert.deepEqual(genPositions(mode, list, only), want, what);
});

test('option image slots: variations first, then models, empty images skipped', () => {
  const p = {
    variations: [{ name: '色', images: ['a', '', 'b'] }, { name: '尺' }, { name: '款', images: ['c'] }],
    models: [{ image: '' }, { image: 'd' }, {}, { image: 'a' }],
  };
  assert.deepEqual(skuImageSlots(p), [
    { slot: 'var-0-0', url: 'a' }, { slot: 'var-0-2', url: 'b' }, { slot: 'var-2-0', url: 'c' }, { slot: 'sku-1', url: 'd' }, { slot: 'sku-3', url: 'a' },
  ]);
  assert.deepEqual(skuImageSlots({}), []);
});

const P = (over) => ({ id: 'p', images: ['a'], optimized: { cover: '', suite: null }, ...over });

test('missing images, tiers and the badges of a card', () => {
  const texts = (p) => cardBadges(p).map((b) => (b.title ? `${b.text}|${b.title}` : b.text));
  const cases = [
    ['a, "", c with suite "", "", x', P({ images: ['a', '', 'c'], optimized: { cover: '', suite: ['', '', 'x'] } }), 1, 1, ['部分缺图|已优化，但缺 1 张优化图', '1/3']],
    ['nothing optimised', P({ images: ['a', 'b'] }), 2, 0, ['0/2']],
    ['cover only counts position 0', P({ images: ['a', 'b'], optimized: { cover: 'c', suite: null } }), 1, 1, ['部分缺图|已优化，但缺 1 张优化图', '✓', '0/2']],
    ['all done through the suite', P({ images: ['a', 'b'], optimized: { cover: '', suite: ['x', 'y'] } }), 0, 2, ['已优化', '2/2']],
    ['cover-only product with a cover', P({ images: ['a', 'b'], optimized: { cover: 'c', coverOnly: true } }), 1, 2, ['首图已优化', '✓', '0/2']],
    ['cover-only product with suite 0', P({ images: ['a', 'b'], optimized: { cover: '', suite: ['x'], coverOnly: true } }), 1, 2, ['首图已优化', '1/2']],
    ['cover-only product without', P({ images: ['a'], optimized: { cover: '', coverOnly: true } }), 1, 0, ['0/1']],
    ['no images', P({ images: [] }), 0, 2, []],
    ['watermarked, options partly cleaned', P({ watermarked: true, skuImageCount: 3, skuDemarkedSlots: ['var-0-0'] }), 1, 0, ['加水印', '部分去水印', '0/1']],
    ['options cleaned, size chart not', P({ skuImageCount: 1, skuDemarkedSlots: ['sku-0'], sizeChart: 's' }), 1, 0, ['部分去水印', '0/1']],
    ['options and size chart cleaned', P({ skuImageCount: 1, skuDemarkedSlots: ['sku-0'], sizeChart: 's', optimized: { cover: '', suite: null, sizeChart: 't' } }), 1, 0, ['已去水印', '0/1']],
    ['an older product marked cleaned', P({ skuImageCount: 4, skuDemarked: true }), 1, 0, ['已去水印', '0/1']],
    ['the page form', { id: 'p', imageCount: 3, cover: 'a', optimizedCover: 'c' }, 2, 1, ['部分缺图|已优化，但缺 2 张优化图', '✓', '0/3']],
  ];
  for (const [what, p, missing, tier, badges] of cases) {
    assert.equal(missingCount(p), missing, what + ': missing');
    assert.equal(optTier(p), tier, what + ': tier');
    assert.deepEqual(texts(p), badges, what + ': badges');
  }
});

test('the thumbnail is the optimised cover, else the first image', () => {
  assert.equal(thumbSource(P({ images: ['a'], optimized: { cover: '/generated/p_cover.png' } })), '/generated/p_cover.png');
  assert.equal(thumbSource(P({ images: ['', 'b'] })), '');
  assert.equal(thumbSource({ id: 'p', cover: 'a', imageCount: 1 }), 'a');
  assert.equal(thumbSource({ id: 'p' }), '');
  assert.deepEqual(imagesOf({ imageCount: 2, cover: 'a' }).length, 2);
});

test('the grid: every product without a folder, shops in Chinese order, both sorts stable', () => {
  const shop = (s) => ({ shopName: s });
  const list = [
    P({ id: 'a', folderId: 'f', source: shop('乙店'), images: ['x', 'y'], optimized: { suite: ['1', '2'] } }),
    P({ id: 'b', folderId: 'f', source: shop('甲店'), images: ['x', 'y'], skuImageCount: 2 }),
    P({ id: 'c', folderId: 'f', source: shop(' 甲店 '), images: ['x', 'y'], optimized: { suite: ['1'] } }),
    P({ id: 'd', folderId: 'f', source: shop(''), images: ['x'], skuImageCount: 1, optimized: { suite: ['1'] } }),
    P({ id: 'e', folderId: 'g', source: shop('丙店') }),
    P({ id: 'f', folderId: 'f', source: shop('乙店'), images: ['x'] }),
  ];
  const ids = (o) => gridItems(list, { folder: 'f', shops: new Set(), ...o }).items.map((p) => p.id);
  const all = gridItems(list, { folder: '', shops: new Set(['乙店']), byMissing: true });
  assert.deepEqual([all.shops, all.items.map((p) => p.id)], [[], ['b', 'e', 'f', 'c', 'a', 'd']], 'no folder: every product, no shop filter');
  const g = gridItems(list, { folder: 'f', shops: new Set() });
  assert.deepEqual(g.shops, [['甲店', 2], ['未命名店铺', 1], ['乙店', 2]].sort((x, y) => new Intl.Collator('zh').compare(x[0], y[0])));
  assert.deepEqual(ids({}), ['a', 'b', 'c', 'd', 'f']);
  assert.deepEqual(ids({ shops: new Set(['乙店']) }), ['a', 'f']);
  // tiers: a 2, b 0, c 1, d 2, f 0; option images to clean: b, d.
  assert.deepEqual(ids({ byMissing: true }), ['b', 'f', 'c', 'a', 'd']);
  assert.deepEqual(ids({ bySku: true }), ['b', 'd', 'a', 'c', 'f']);
  assert.deepEqual(ids({ byMissing: true, bySku: true }), ['b', 'd', 'f', 'c', 'a']);
});

test('the kept scopes: after each change the grid is what a list seen for the first time gives', async () => {
  const shop = (s) => ({ shopName: s });
  const make = () => [
    P({ id: 'a', folderId: 'f', owner: 'ann', source: shop('乙店'), images: ['x', 'y'], optimized: { suite: ['1', '2'] } }),
    P({ id: 'b', folderId: 'f', owner: 'bob', source: shop('甲店'), images: ['x', 'y'], skuImageCount: 2 }),
    P({ id: 'c', folderId: '', owner: 'ann', source: shop('甲店'), images: ['x'] }),
    P({ id: 'd', folderId: 'g', owner: 'bob', source: shop('丙店'), images: ['x'], optimized: { cover: 'k' } }),
    P({ id: 'e', folderId: 'f', owner: 'ann', source: shop(''), images: ['x', 'y'], optimized: { suite: ['1'] } }),
  ];
  let list = make();
  const opts = { folder: 'f', shops: new Set(), byMissing: false, bySku: false };
  // The answer of this module, which keeps what it can, against that of a
  // copy of the module loaded for the step, which has nothing kept.
  const view = (grid, l) => {
    const g = grid(l, opts);
    return { items: g.items.map((p) => p.id), shops: g.shops, scoped: g.scoped.map((p) => p.id) };
  };
  const steps = [
    ['the first draw', () => {}],
    ['the same draw again', () => {}],
    ['a shop picked in the same set', () => opts.shops.add('甲店')],
    ['a second shop in it', () => opts.shops.add('乙店')],
    ['one taken out again', () => opts.shops.delete('甲店')],
    ['the shops cleared', () => opts.shops.clear()],
    ['missing images first', () => (opts.byMissing = true)],
    ['a result lands in place under the sort', () => copySnapshot(list[1], { images: ['x', 'y'], optimized: { cover: 'n', suite: ['1', '2'] } })],
    ['both sorts', () => (opts.bySku = true)],
    ['no sort', () => (opts.byMissing = opts.bySku = false)],
    ['another folder', () => (opts.folder = 'g')],
    ['every scope worked out, then a folder', () => (keepFolderScopes(list), (opts.folder = 'f'))],
    ['the uncategorised scope', () => (opts.folder = '__uncategorized__')],
    ['a folder nothing is in', () => (opts.folder = 'nowhere')],
    ['an owner\'s scope', () => (opts.folder = 'owner:bob')],
    ['no folder', () => (opts.folder = '')],
    ['a new list of the same length, a product moved and renamed its shop', () => {
      list = make();
      list[3].folderId = 'f';
      list[3].source = shop('甲店');
      opts.folder = 'f';
    }],
    ['a shop picked over the new list', () => opts.shops.add('甲店')],
    ['a product added to the same list', () => list.push(P({ id: 'z', folderId: 'f', source: shop('甲店'), images: ['x'] }))],
    ['every scope worked out over the grown list', () => keepFolderScopes(list)],
  ];
  for (const [i, [what, change]] of steps.entries()) {
    change();
    const fresh = await import('../../web/src/images/optimize_logic.js?step=' + i);
    assert.deepEqual(view(gridItems, list), view(fresh.gridItems, list), what);
  }
  // What the table ends on, spelled out.
  assert.deepEqual(view(gridItems, list), { items: ['b', 'd', 'z'], shops: [['甲店', 3], ['乙店', 1], ['未命名店铺', 1]].sort((x, y) => new Intl.Collator('zh').compare(x[0], y[0])), scoped: ['a', 'b', 'd', 'e', 'z'] });
});

test('run targets', () => {
  const cases = [
    ['no folder, ticks and preview ignored', '', ['a'], 'p', []],
    ['ticked ones', 'f', ['a', 'b'], 'p', ['a', 'b']],
    ['else the previewed one', 'f', [], 'p', ['p']],
    ['else none', 'f', [], '', []],
  ];
  for (const [what, folder, ticked, prev, want] of cases) assert.deepEqual(targetIds(folder, new Set(ticked), prev), want, what);
});

test('missing positions of the fill and of the rounds', () => {
  const withCover = P({ images: ['a', '', 'c'], optimized: { cover: 'x', suite: ['', '', ''] } });
  const bare = P({ images: ['a', 'b'] });
  const cases = [
    ['fill, suite style: position 0 counts even with a cover', fillPositions(withCover, false), [0, 2]],
    ['rounds, suite style: a cover makes position 0 done', roundPositions(withCover, false), [2]],
    ['fill, cover style: the cover is there', fillPositions(withCover, true), []],
    ['rounds, cover style: the cover is there', roundPositions(withCover, true), []],
    ['fill, cover style without a cover', fillPositions(bare, true), [0]],
    ['rounds, suite style, nothing done', roundPositions(bare, false), [0, 1]],
    ['no images', fillPositions(P({ images: [] }), true), []],
  ];
  for (const [what, got, want] of cases) assert.deepEqual(got, want, what);
  assert.deepEqual([suiteEstimate(bare, true), suiteEstimate(bare, false), suiteEstimate(P({ images: [] }), false), suiteEstimate(P({ images: [] }), true)], [1, 2, 1, 0]);
});

test('round thresholds and failure counts', () => {
  for (const [total, want] of [[1000, 5], [1, 1], [0, 1], [200, 1], [201, 2]]) assert.equal(roundThreshold(total), want, String(total));
  const failures = [{ kind: 'cover' }, { kind: 'suite', slots: [2, 5] }, { kind: 'suite', slots: [] }, { kind: 'suite' }];
  assert.equal(failedImages(failures), 5);
  const answer = { status: 'done', results: { 0: 'u0', 1: 'u1', 2: '', 3: 'u3', 4: 'u4' }, errors: { 2: '', 5: '超时' } };
  assert.deepEqual(failedPositions([0, 1, 2, 3, 4, 5], answer), [2, 5]);
  assert.deepEqual(failedPositions([0, 1], undefined), [0, 1]);
  assert.equal(firstError(answer), '超时');
  assert.equal(firstError({ error: '拒绝', errors: { 1: '超时' } }), '拒绝');
  assert.equal(firstError(undefined), '');
});

test('the concurrency a user may set', () => {
  const max = [[true, 7, 500], [false, 0, 30], [false, 12, 12], [false, '40', 40]];
  for (const [admin, conc, want] of max) assert.equal(userMaxConc(admin, conc), want, `${admin} ${conc}`);
  const cases = [['50', 30, 30], ['0', 30, 1], ['-3', 30, 1], ['x', 30, 1], ['', 30, 1], ['7.9', 30, 7], ['20', 500, 20]];
  for (const [v, m, want] of cases) assert.equal(clampConc(v, m), want, `${v} of ${m}`);
});

test('what is left to clean: the size chart and each option address once', () => {
  const p = {
    sizeChart: ' s.jpg ', optimized: { cover: '' }, skuImageCount: 4, skuDemarkedSlots: ['var-0-1'],
    variations: [{ images: ['a', 'b', 'a'] }], models: [{ image: 'b' }, { image: 'c' }],
  };
  assert.equal(demarkQualifies(p), true);
  assert.deepEqual(demarkPending(p, skuImageSlots), { sizeChart: 's.jpg', slots: [{ slot: 'var-0-0', url: 'a' }, { slot: 'sku-0', url: 'b' }, { slot: 'sku-1', url: 'c' }] });
  const old = { ...p, skuDemarked: true, skuDemarkedSlots: [], optimized: { sizeChart: 't' } };
  assert.equal(demarkQualifies(old), false);
  assert.deepEqual(demarkPending(old, skuImageSlots), { sizeChart: '', slots: [] });
  assert.equal(demarkQualifies({ sizeChart: '  ', skuImageCount: 0 }), false);
});

test('a fresh product copies its generation results into the list entry', () => {
  const entry = { id: 'p', name: '旧名', imageCount: 1, cover: 'a', optimizedCover: '', skuDemarked: true };
  copySnapshot(entry, { id: 'p', name: '新名', images: ['b', 'c'], optimized: { cover: 'x', suite: ['y'] }, skuDemarkedSlots: ['sku-0'], sizeChart: 's', description: 'long' });
  assert.deepEqual(entry, {
    id: 'p', name: '旧名', imageCount: 2, cover: 'b', optimizedCover: 'x', images: ['b', 'c'], optimized: { cover: 'x', suite: ['y'] },
    skuDemarkedSlots: ['sku-0'], sizeChart: 's',
  });
});
