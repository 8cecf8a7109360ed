// The watermark rules under Node: the stored settings, slots and targets,
// one product's run with its write-back, the batch with its stop, and the
// compositor's drawing calls through a recording canvas.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  makeLane, mapLimit, opacityOf, parseWmCfg, runWmBatch, slotLabel, wmActive, wmApplyOne, wmReported, wmSlotFor, wmTasks,
} from '../../web/src/images/watermark_logic.js';
import { applyWatermark, getLogoImage, logoBox } from '../../web/src/images/watermark_draw.js';

test('stored settings: merged over the defaults, a faint text opacity raised, opacities clamped', () => {
  const cases = [
    [null, { pos: 'fill', textOpacity: 30, imageOpacity: 100, enabled: false }],
    ['not json', { pos: 'fill', textOpacity: 30 }],
    ['[1,2]', { pos: 'fill', textOpacity: 30 }],
    ['{"textOpacity":10,"pos":"tiled"}', { pos: 'tiled', textOpacity: 30 }],
    ['{"textOpacity":15}', { textOpacity: 30 }],
    ['{"textOpacity":16,"enabled":true,"text":"店"}', { textOpacity: 16, enabled: true, text: '店' }],
  ];
  for (const [raw, want] of cases) {
    const cfg = parseWmCfg(raw);
    for (const k of Object.keys(want)) assert.equal(cfg[k], want[k], `${raw} ${k}`);
  }
  for (const [v, fb, want] of [['', 100, 100], ['abc', 10, 10], [null, 10, 10], ['-5', 100, 0], ['150', 10, 100], ['42', 10, 42], [0, 100, 0]]) {
    assert.equal(opacityOf(v, fb), want, String(v));
  }
  for (const [cfg, want] of [
    [{ enabled: false, text: '店' }, false], [{ enabled: true, text: '   ' }, false],
    [{ enabled: true, text: ' 店 ' }, true], [{ enabled: true, text: '', image: 'data:image/png;base64,AA' }, true],
  ]) assert.equal(wmActive(cfg), want, JSON.stringify(cfg));
});

test('slots: a stamped file stays in its slot; labels of the slots', () => {
  const cases = [
    ['/generated/p1_3.wm.jpg', '3', '3'],
    ['/generated/p1_3.wm.jpg', 'cover', '3'],
    ['/generated/p1_cover.wm.jpg', 'cover', 'cover'],
    ['/api/v1/images/generated/p_x_var-0-1.PNG', '9', 'var-0-1'],
    ['http://localhost:9000/generated/p1_sku-2.webp', 'x', 'sku-2'],
    ['https://img.example/a_b.jpg', 'cover', 'cover'],
    ['/generated/p1_3.wm.jpg?v=2', '5', '5'],
    ['/generated/p1_3.bmp', '5', '5'],
  ];
  for (const [url, fallback, want] of cases) assert.equal(wmSlotFor(url, fallback), want, url);
  assert.deepEqual(['cover', 'sizechart', 'var-1-0', 'sku-0', 'sku-4', '7'].map(slotLabel), ['封面', '尺碼表', '规格图', 'SKU图1', 'SKU图5', '图7']);
});

const ALL = { cover: true, sku: true, sizechart: true, onlyUnopt: false };
const PRODUCT = {
  id: 'p1',
  images: ['https://img.example/0.jpg', '', 'https://img.example/2.jpg', '/generated/p1_3.wm.jpg'],
  variations: [{ images: ['https://img.example/v0.jpg', ''] }],
  models: [{ image: 'https://img.example/m0.jpg' }, {}],
  sizeChart: 'https://img.example/size.jpg',
  optimized: { cover: '', suite: ['', '', '/generated/p1_2.png'], sizeChart: '/generated/p1_sizechart.png' },
};

test('targets: which images are stamped, with and without the only-unoptimised option', () => {
  const slots = (t, p = PRODUCT) => wmTasks(p, t).map((x) => x.slot);
  assert.deepEqual(slots(ALL), ['cover', '2', '3', 'var-0-0', 'var-0-1', 'sku-0', 'sku-1', 'sizechart']);
  assert.deepEqual(slots({ ...ALL, onlyUnopt: true }), ['cover', '3', 'var-0-0', 'var-0-1', 'sku-0', 'sku-1']);
  assert.deepEqual(slots({ cover: true, onlyUnopt: true }, { ...PRODUCT, optimized: { suite: ['/generated/p1_0.png'] } }), ['2', '3']);
  assert.deepEqual(slots({ sizechart: true }, { id: 'q', optimized: { sizeChart: '/generated/q_sizechart.png' } }), ['sizechart']);
  assert.deepEqual(slots({ sku: false, cover: false, sizechart: false }), []);
});

// A product run over scripted steps; failing: urls whose stamp throws.
function oneRun({ product = PRODUCT, targets = ALL, failing = [], saveFails = [], writeBack } = {}) {
  const lines = [];
  const saved = [];
  const written = [];
  let changed = 0;
  const d = {
    active: true,
    targets,
    getProduct: async (id) => (id === product.id ? product : null),
    fetchImage: async (u) => 'data:' + u,
    stamp: async (src) => {
      if (failing.some((f) => src.endsWith(f))) throw new Error('图片加载失败');
      return src + '#wm';
    },
    save: async (b) => {
      if (saveFails.includes(b.slot)) throw new Error('HTTP 500：写回本地失败：磁盘已满');
      saved.push(b);
      return '/generated/' + b.id + '_' + b.slot + '.wm.jpg';
    },
    writeBack: writeBack || (async (id, items) => written.push([id, items])),
    log: (l) => lines.push(l),
    done: () => changed++,
  };
  return { d, lines, saved, written, changed: () => changed };
}

test('one product: stamped into its slots and written back; failures counted and labelled', async () => {
  const r = oneRun({ failing: ['/m0.jpg'], saveFails: ['var-0-0'] });
  const out = await wmApplyOne(r.d, 'p1');
  assert.deepEqual(out, { ok: true, done: 4, fail: 2 });
  assert.deepEqual(r.saved.map((s) => s.slot).sort(), ['2', '3', 'cover', 'sizechart']);
  assert.equal(r.saved.find((s) => s.slot === '3').dataUrl, 'data:/generated/p1_3.wm.jpg#wm');
  assert.equal(r.written.length, 1);
  assert.deepEqual(r.written[0][1].map((i) => i.slot).sort(), ['2', '3', 'cover', 'sizechart']);
  assert.ok(r.lines.includes('  SKU图1 水印失败：图片加载失败'));
  assert.ok(r.lines.includes('  规格图 水印失败：HTTP 500：写回本地失败：磁盘已满'));
  assert.match(r.lines[0], /^ {2}\[调试\] id=p1 onlyUnopt=false 主图=true\/规格=true\/尺码=true images=4 optCover="" optSuite=\["","","\/generated\/p1_2.png"\] → 待处理 8 张 \[cover,2,3,var-0-0,var-0-1,sku-0,sku-1,sizechart\]$/);
  assert.equal(r.changed(), 1);
});

test('one product: the answers without a stamp', async () => {
  const everyDone = { id: 'p2', images: ['https://img.example/0.jpg', 'https://img.example/1.jpg'], optimized: { cover: '/generated/p2_cover.png', suite: ['', '/generated/p2_1.png'] } };
  const cases = [
    ['not active', { active: false }, 'p1', { ok: false, msg: '水印未启用（请先勾选「添加店铺水印」并填文字或选图片水印）' }, null],
    ['unknown product', {}, 'nope', { ok: false, msg: '找不到商品' }, null],
    ['every position done', { product: everyDone, targets: { cover: true, onlyUnopt: true } }, 'p2', { ok: true, done: 0, fail: 0 }, '  该商品没有需要加水的图（已全部 AI 优化，无未优化原图）'],
    ['no targets', { targets: {} }, 'p1', { ok: true, done: 0, fail: 0 }, '  该商品没有需要加水的图（无主图/规格图/尺码表）'],
    ['every stamp fails', { targets: { cover: true }, failing: ['.jpg'] }, 'p1', { ok: false, done: 0, fail: 3 }, null],
  ];
  for (const [what, opts, id, want, line] of cases) {
    const r = oneRun(opts);
    if (opts.active === false) r.d.active = false;
    assert.deepEqual(await wmApplyOne(r.d, id), want, what);
    if (line) assert.equal(r.lines.at(-1), line, what);
    assert.equal(r.written.length, 0, what + ': nothing written back');
  }
});

test('one product: a failed write-back fails the product though its files were saved', async () => {
  const r = oneRun({ targets: { cover: true }, writeBack: async () => { throw new Error('商品不存在'); } });
  assert.deepEqual(await wmApplyOne(r.d, 'p1'), { ok: false, done: 3, fail: 1, msg: '服务器水印写回失败：商品不存在' });
  assert.equal(r.saved.length, 3, 'the stamped files stay for a rerun');
  assert.equal(r.lines.at(-1), '  服务器水印写回失败：商品不存在');
});

test('pool and batch: at most the limit at once, tick order, the stop lets started ones finish', async () => {
  for (const [n, limit, peakWant] of [[0, 30, 0], [5, 30, 5], [100, 30, 30], [3, 0, 1]]) {
    let now = 0;
    let peak = 0;
    await mapLimit(Array.from({ length: n }, (_, i) => i), limit, async () => {
      peak = Math.max(peak, ++now);
      await new Promise((r) => setTimeout(r, 1));
      now--;
    });
    assert.equal(peak, peakWant, `${n} at ${limit}`);
  }

  const answers = { a: { ok: true, done: 2, fail: 1 }, b: { ok: true, done: 0, fail: 0 }, c: { ok: false, done: 0, fail: 3 }, d: { ok: false, msg: '找不到商品' } };
  const lines = [];
  const progress = [];
  const s = await runWmBatch({
    ids: ['a', 'b', 'c', 'd', 'e'], conc: 2,
    applyOne: async (id) => { if (id === 'e') throw new Error('网络错误'); return answers[id]; },
    nameOf: (id) => '品' + id, stopped: () => false, log: (l) => lines.push(l), progress: (p) => progress.push(p.handled),
  });
  assert.deepEqual([s.ok, s.failed, s.imgOk, s.imgFail, s.stopped], [2, 3, 2, 4, false]);
  assert.deepEqual(lines, ['✓ 品a 已加水印 2 张', '✓ 品b 无需处理', '✗ 品c：失败', '✗ 品d：找不到商品', '✗ 品e：网络错误']);
  assert.deepEqual(progress, [1, 2, 3, 4, 5]);

  let stop = false;
  const started = [];
  const st = await runWmBatch({
    ids: ['a', 'b', 'c', 'd'], conc: 2,
    applyOne: async (id) => { started.push(id); await new Promise((r) => setTimeout(r, 2)); stop = true; return answers.a; },
    nameOf: (id) => id, stopped: () => stop, log: () => {}, progress: () => {},
  });
  assert.deepEqual([started, st.ok, st.stopped], [['a', 'b'], 2, true]);
});

test('lanes: the products of a batch share the images in hand and the saves under way', async () => {
  const stampLane = makeLane(3);
  const saveLane = makeLane(2);
  const now = { stamp: 0, save: 0 };
  const peak = { stamp: 0, save: 0 };
  const enter = (k) => { peak[k] = Math.max(peak[k], ++now[k]); };
  const order = [];
  const pause = () => new Promise((ok) => setTimeout(ok, 1));
  const ids = ['p1', 'p2', 'p3'];
  const runs = ids.map((id) => {
    const r = oneRun({ product: { ...PRODUCT, id }, failing: ['/m0.jpg'], saveFails: ['var-0-0'] });
    const { fetchImage, stamp, save } = r.d;
    Object.assign(r.d, {
      stampLane,
      saveLane,
      fetchImage: async (u) => { enter('stamp'); order.push(id); await pause(); return fetchImage(u); },
      // A failed stamp or save gives its place back too, or the batch would stall.
      stamp: async (src) => { try { await pause(); return await stamp(src); } finally { now.stamp--; } },
      save: async (b) => { enter('save'); try { await pause(); await pause(); return await save(b); } finally { now.save--; } },
    });
    return r;
  });
  const outs = await Promise.all(runs.map((r, k) => wmApplyOne(r.d, ids[k])));
  assert.deepEqual([peak, now], [{ stamp: 3, save: 2 }, { stamp: 0, save: 0 }]);
  assert.deepEqual(outs, ids.map(() => ({ ok: true, done: 4, fail: 2 })), 'the same counts as without lanes');
  assert.deepEqual(order.slice(0, 6), ['p1', 'p1', 'p1', 'p1', 'p1', 'p1'], 'in the order asked: the first product first');

  const one = makeLane(1);
  await assert.rejects(one(async () => { throw new Error('x'); }), /x/);
  assert.deepEqual(await Promise.all([one(async () => 1), one(() => 2)]), [1, 2], 'answers passed through, the place given back after a throw');
});

test('report rule: failures, errors and debug lines go to the report', () => {
  const cases = [['✓ 品 已加水印 2 张', false], ['  封面 水印失败：x', true], ['[调试] APP_VER=v', true], ['TypeError: x', true], ['network error', true], ['发生异常', true], ['✗ 品：失败', true], ['完成', false]];
  for (const [line, want] of cases) assert.equal(wmReported(line), want, line);
});

// A canvas that records what is drawn; images are plain sizes.
function recorder() {
  const calls = [];
  const ctx = new Proxy({ measureText: (t) => ({ width: t.length * 10 }) }, {
    get: (o, k) => (k in o ? o[k] : (...args) => calls.push([k, ...args])),
    set: (o, k, v) => { calls.push(['set ' + String(k), v]); return true; },
  });
  return {
    calls,
    env: (sizes) => ({
      loadImage: async (src) => { if (!sizes[src]) throw new Error('图片加载失败'); return { naturalWidth: sizes[src][0], naturalHeight: sizes[src][1], src }; },
      canvas: (w, h) => ({ w, h, getContext: () => ctx, toDataURL: (type, q) => `jpeg:${type}:${q}:${w}x${h}` }),
    }),
  };
}

const draws = (calls, src) => calls.filter((c) => c[0] === 'drawImage' && c[1].src === src).map((c) => c.slice(2));

test('compositor: logo boxes, text font and place, tiling, and the logo loaded once', async () => {
  assert.deepEqual(logoBox('fill', 1000, 800, 300, 300), { x: 0, y: -100, w: 1000, h: 1000 });
  assert.deepEqual(logoBox('bottom-right', 1000, 800, 400, 200), { x: 810, y: 690, w: 160, h: 80 });
  assert.deepEqual(logoBox('bottom-left', 1000, 800, 400, 200), { x: 30, y: 690, w: 160, h: 80 });
  assert.deepEqual(logoBox('top-center', 1000, 800, 100, 50), { x: 450, y: 30, w: 100, h: 50 });
  assert.deepEqual(logoBox('tiled', 100, 100, 400, 400), { x: 73, y: 73, w: 24, h: 24 });

  // Bottom right with a logo: the text sits above it by its height and the gap.
  const r = recorder();
  const log = [];
  const out = await applyWatermark('base', { watermarkText: ' 好店 ', watermarkImage: 'logo-a', watermarkPos: 'bottom-right', watermarkTextOpacity: 'x', watermarkImageOpacity: 50 },
    (l) => log.push(l), r.env({ base: [1000, 800], 'logo-a': [400, 200] }));
  assert.equal(out, 'jpeg:image/jpeg:0.9:1000x800');
  assert.deepEqual(r.calls.slice(0, 3), [['set fillStyle', '#ffffff'], ['fillRect', 0, 0, 1000, 800], ['drawImage', { naturalWidth: 1000, naturalHeight: 800, src: 'base' }, 0, 0]]);
  assert.deepEqual(draws(r.calls, 'logo-a'), [[810, 690, 160, 80]]);
  assert.deepEqual(log, ['  图片水印载入成功：400x200', '  图片水印已绘制160x80 于(810,690)']);
  assert.ok(r.calls.some((c) => c[0] === 'set font' && c[1] === 'bold 45px "Microsoft YaHei", "PingFang SC", sans-serif'));
  const gap = Math.round(800 * 0.012);
  assert.deepEqual(r.calls.filter((c) => c[0] === 'fillText'), [['fillText', '好店', 1000 - 30 - 20, 800 - 30 - (80 + gap)]]);
  const alphas = r.calls.filter((c) => c[0] === 'set globalAlpha').map((c) => c[1]);
  assert.deepEqual(alphas, [0.5, 0.1], 'logo at 50 %, a text opacity that is not a number at 10 %');

  // Small image: the font floor; "tiled" rotates and covers the diagonal.
  const t = recorder();
  await applyWatermark('small', { watermarkText: 'AB', watermarkPos: 'tiled', watermarkTextOpacity: 30 }, () => {}, t.env({ small: [200, 100] }));
  assert.ok(t.calls.some((c) => c[0] === 'set font' && c[1].startsWith('bold 16px ')));
  assert.deepEqual(t.calls.find((c) => c[0] === 'rotate'), ['rotate', (-30 * Math.PI) / 180]);
  const fills = t.calls.filter((c) => c[0] === 'fillText');
  const span = Math.ceil(Math.sqrt(200 * 200 + 100 * 100));
  assert.deepEqual(fills[0], ['fillText', 'AB', -span, -span]);
  assert.equal(t.calls.filter((c) => c[0] === 'strokeText').length, fills.length, 'each text stroked then filled');
  assert.ok(fills.every((c) => c[2] <= span && c[3] <= span));

  // Neither text nor logo: the input unchanged; a logo that fails: text alone.
  const n = recorder();
  assert.equal(await applyWatermark('base', { watermarkText: '  ' }, () => {}, n.env({})), 'base');
  const f = recorder();
  const flog = [];
  await applyWatermark('base', { watermarkText: '店', watermarkImage: 'logo-missing', watermarkPos: 'fill' }, (l) => flog.push(l), f.env({ base: [100, 100] }));
  assert.deepEqual(flog, ['  图片水印加载失败，已跳过（仅保留文字水印）：图片加载失败']);
  assert.ok(f.calls.some((c) => c[0] === 'fillText'));
});

test('compositor: the base image released once drawn, a failed encode too, never the logo; a failed draw restores the state', async () => {
  for (const encodeFails of [false, true]) {
    const r = recorder();
    const env = r.env({ base: [300, 200], 'logo-r': [50, 50] });
    const released = [];
    env.release = (img) => released.push(img.src);
    if (encodeFails) env.canvas = (w, h) => ({ w, h, getContext: () => ({ fillRect() {}, drawImage() {}, save() {}, restore() {} }), toDataURL: () => { throw new Error('SecurityError'); } });
    const run = applyWatermark('base', { watermarkImage: 'logo-r', watermarkPos: 'bottom-left' }, () => {}, env);
    if (encodeFails) await assert.rejects(run, /SecurityError/);
    else assert.equal(await run, 'jpeg:image/jpeg:0.9:300x200');
    assert.deepEqual(released, ['base']);
  }

  // The page draws every stamp on one canvas: a draw that throws halfway
  // leaves no opacity or turn behind for the next stamp.
  let depth = 0;
  const ctx = { fillRect() {}, save() { depth++; }, restore() { depth--; }, translate() {}, rotate() {}, measureText: () => ({ width: 10 }),
    strokeText() {}, fillText() { throw new Error('字体不可用'); }, drawImage(img) { if (img.src === 'logo-r') throw new Error('InvalidStateError'); } };
  const env = { loadImage: async (src) => ({ src, naturalWidth: 300, naturalHeight: 200 }), canvas: () => ({ getContext: () => ctx, toDataURL: () => 'x' }) };
  const log = [];
  await assert.rejects(applyWatermark('base', { watermarkText: '店', watermarkImage: 'logo-r', watermarkPos: 'tiled' }, (l) => log.push(l), env), /字体不可用/);
  assert.equal(depth, 0);
  assert.match(log.at(-1), /图片水印加载失败，已跳过（仅保留文字水印）：InvalidStateError/);
});

test('logo cache: concurrent first uses share one load, a failure is not kept', async () => {
  let loads = 0;
  let fail = true;
  const load = async (src) => { loads++; await new Promise((r) => setTimeout(r, 2)); if (fail) throw new Error('图片加载失败'); return { src }; };
  await assert.rejects(Promise.all([getLogoImage('L1', load), getLogoImage('L1', load)]));
  assert.equal(loads, 1);
  fail = false;
  const [a, b] = await Promise.all([getLogoImage('L1', load), getLogoImage('L1', load)]);
  assert.equal(a, b);
  assert.equal(loads, 2, 'tried again after the failure, once');
  await getLogoImage('L1', load);
  assert.equal(loads, 2);
  await getLogoImage('L2', load);
  assert.equal(loads, 3, 'a new source loads anew');
});
