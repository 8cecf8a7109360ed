// The editor's pure rules: option splitting, the SKU thumbnail, the stock
// range, price and stock at save, the saved category, the AI draft and
// locating a category in the tree.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { locateCategory } from '../../web/src/library/editor_category.js';
import {
  attrsMap, categoryDraft, categoryOnSave, initialStockRange, priceStockOnSave, skuImage, splitOptions,
} from '../../web/src/library/editor_skus.js';

const plain = (v) => JSON.parse(JSON.stringify(v));

test('options split at ASCII and full-width commas, trimmed, blanks dropped', () => {
  for (const [text, want] of [
    ['紅,藍', ['紅', '藍']],
    [' 紅 ，藍 , 綠', ['紅', '藍', '綠']],
    ['S,,M，，L,', ['S', 'M', 'L']],
    ['  ', []],
    ['', []],
    ['一件', ['一件']],
  ]) assert.deepEqual(plain(splitOptions(text)), want, text);
});

test('a SKU shows its own image, else the first variation with images at its index', () => {
  const vars = [
    { name: '尺寸', options: ['S', 'M'], images: ['', ' '] },
    { name: '顏色', options: ['紅', '藍'], images: ['r.jpg', 'b.jpg'] },
    { name: '款', options: ['x'], images: ['x.jpg'] },
  ];
  for (const [model, variations, want, why] of [
    [{ image: 'own.jpg', tierIndex: [0, 1] }, vars, 'own.jpg', 'own image wins'],
    [{ image: '  ', tierIndex: [0, 1] }, vars, 'b.jpg', 'blank own image: first variation with images'],
    [{ image: '', tierIndex: [1, 0] }, vars, 'r.jpg', 'index of that variation'],
    [{ image: '', tierIndex: [0] }, vars, '', 'no index for that variation: none, later variations not tried'],
    [{ image: '', tierIndex: [0, 5] }, vars, '', 'index past the images'],
    [{ image: '' }, vars, '', 'no tier index'],
    [{ image: '', tierIndex: [0, 0] }, [{ options: ['a'], images: [] }], '', 'no variation has images'],
  ]) assert.equal(skuImage(model, variations), want, why);
});

test('the starting stock range', () => {
  for (const [product, want] of [
    [{ stock: 30 }, [1, 30]],
    [{ stock: 0 }, [1, 1]],
    [{ stock: 30, models: [{ stock: 4 }, { stock: 0 }, { stock: 9 }] }, [4, 9]],
    [{ stock: 7, models: [{ stock: 0 }] }, [1, 7]],
  ]) {
    const r = initialStockRange(product);
    assert.deepEqual([r.lo, r.hi], want, JSON.stringify(product));
  }
});

test('price and stock at save', () => {
  const models = [{ name: 'a', price: 10, stock: 4 }, { name: 'b', price: 12, stock: 9 }];
  const base = { models, priceText: '10', loText: '4', hiText: '9', initPrice: 10, initLo: 4, initHi: 9, storedStock: 13 };
  const low = () => 0; // draws the lower bound
  const high = () => 0.999999; // draws the upper bound
  for (const [change, rand, want, why] of [
    [{}, low, { price: 10, stock: 13, prices: [10, 12], stocks: [4, 9] }, 'untouched: own prices and stocks'],
    [{ priceText: '15.5' }, low, { price: 15.5, stock: 13, prices: [15.5, 15.5], stocks: [4, 9] }, 'price changed'],
    [{ priceText: '10.0000000001' }, low, { price: 10.0000000001, stock: 13, prices: [10, 12], stocks: [4, 9] }, 'within 1e-9'],
    [{ loText: '6' }, high, { price: 10, stock: 18, prices: [10, 12], stocks: [9, 9] }, 'lower bound changed'],
    [{ loText: '20', hiText: '6' }, low, { price: 10, stock: 12, prices: [10, 12], stocks: [6, 6] }, 'bounds ordered'],
    [{ priceText: 'x', loText: 'y' }, low, { price: 0, stock: 0, prices: [0, 0], stocks: [0, 0] }, 'invalid text reads 0'],
  ]) {
    const out = priceStockOnSave({ ...base, ...change }, rand);
    assert.deepEqual({ price: out.price, stock: out.stock, prices: out.models.map((m) => m.price), stocks: out.models.map((m) => m.stock) },
      want, why);
  }
  assert.deepEqual(plain(models), [{ name: 'a', price: 10, stock: 4 }, { name: 'b', price: 12, stock: 9 }], 'loaded rows untouched');

  // Without SKU rows the stored stock stays unless a bound changed.
  const none = { models: [], priceText: '99', loText: '1', hiText: '30', initPrice: 99, initLo: 1, initHi: 30, storedStock: 30 };
  for (const [change, rand, stock, why] of [
    [{}, low, 30, 'untouched'],
    [{ priceText: '80' }, low, 30, 'only the price changed'],
    [{ hiText: '50' }, high, 50, 'upper bound changed'],
    [{ loText: '10' }, low, 10, 'lower bound changed'],
  ]) assert.equal(priceStockOnSave({ ...none, ...change }, rand).stock, stock, why);
  // Repeated untouched saves never drift.
  let stock = 30;
  for (let i = 0; i < 20; i++) stock = priceStockOnSave({ ...none, storedStock: stock }, Math.random).stock;
  assert.equal(stock, 30);
});

test('the category a save stores', () => {
  const stored = { categoryId: '100005', categoryName: '舊/名', categoryPath: ['舊', '名'] };
  const unknown = { categoryId: '999', categoryName: '自訂', categoryPath: ['自訂'] };
  const leaf = { found: true, leaf: true, categoryId: 100017, name: '洗面乳', path: ['美妝', '洗面乳'], fullName: '美妝/洗面乳' };
  const miss = { found: false, leaf: false, categoryId: 0, name: '', path: null };
  const ok = (id, name, path) => ({ ok: true, categoryId: id, categoryName: name, categoryPath: path });
  for (const [st, id, name, resolved, want, why] of [
    [stored, '100017', '舊/名', leaf, ok('100017', '美妝/洗面乳', ['美妝', '洗面乳']), 'leaf answer replaces all three'],
    [stored, ' 100005 ', '舊/名', { ...leaf, categoryId: 100005, path: ['官', '方'] }, ok('100005', '官/方', ['官', '方']), 'official name'],
    [stored, '12345', '舊/名', miss, { ok: false }, 'new unknown id refused'],
    [unknown, '999', '改過', miss, { ok: false }, 'unknown id with a changed name refused'],
    [unknown, '999', '自訂', miss, ok('999', '自訂', ['自訂']), 'untouched unknown pair saves'],
    [unknown, '999', '自訂', null, ok('999', '自訂', ['自訂']), 'no answer at all: untouched pair saves'],
    [stored, '', '舊/名', null, ok('', '', []), 'cleared id: path and unchanged name cleared'],
    [stored, '', '新名', null, ok('', '新名', []), 'cleared id, typed name kept'],
    [{ categoryId: '', categoryName: '名', categoryPath: ['名'] }, '', '名', null, ok('', '名', ['名']), 'nothing changed'],
    [{ categoryId: '', categoryName: '名', categoryPath: ['名'] }, '', '別名', null, ok('', '別名', []), 'name changed: path cleared'],
  ]) assert.deepEqual(plain(categoryOnSave(st, id, name, resolved)), want, why);
});

test('attribute rows and the AI draft', () => {
  assert.deepEqual(plain(attrsMap([{ key: ' 材質 ', value: '棉' }, { key: '  ', value: 'x' }, { key: '材質', value: '麻' }, { key: '產地', value: '台灣' }])),
    { 材質: '麻', 產地: '台灣' });
  const vars = (n, k) => Array.from({ length: n }, (_, i) => ({ name: 'v' + i, options: Array.from({ length: k }, (_, j) => 'o' + j) }));
  for (const [variations, brand, incomplete, hints] of [
    [vars(2, 3), '', false, ['v0=o0、o1、o2', 'v1=o0、o1、o2']],
    [vars(1, 6), 'ACME', true, ['v0=o0、o1、o2、o3、o4', '品牌=ACME']],
    [vars(8, 1), '', true, ['v0=o0', 'v1=o0', 'v2=o0', 'v3=o0', 'v4=o0', 'v5=o0', 'v6=o0']],
    [vars(7, 5), '', false, ['v0=o0、o1、o2、o3、o4', 'v1=o0、o1、o2、o3、o4', 'v2=o0、o1、o2、o3、o4', 'v3=o0、o1、o2、o3、o4',
      'v4=o0、o1、o2、o3、o4', 'v5=o0、o1、o2、o3、o4', 'v6=o0、o1、o2、o3、o4']],
  ]) {
    const d = categoryDraft({ title: 't', categoryId: '1', categoryName: 'n', attrs: { a: 'b' }, variations, brand, description: 'd' });
    assert.deepEqual(plain(d), { title: 't', currentCategoryId: '1', currentCategoryName: 'n', incompleteObjectSpecs: incomplete,
      attrs: { a: 'b' }, hints, description: 'd' });
  }
});

test('locating the current category in the tree', () => {
  const tree = [
    { id: -1, name: '美妝 & 保養', children: [{ id: -3, name: 'Face Care', children: [{ id: 100017, name: '洗面乳' }] }] },
    { id: -2, name: '服飾', children: [{ id: 100005, name: '上衣' }, { id: -4, name: '配件', unavailable: true }] },
  ];
  const names = (chain) => (chain ? chain.map((n) => n.name) : null);
  for (const [id, name, want, why] of [
    ['100005', '', ['服飾', '上衣'], 'by id'],
    ['100017', '服飾＞上衣', ['美妝 & 保養', 'Face Care', '洗面乳'], 'id wins over name'],
    ['-4', '', ['服飾', '配件'], 'inner nodes are found by id too'],
    ['', '美妝 ＆ 保養 > face　care › 洗面乳', ['美妝 & 保養', 'Face Care', '洗面乳'], 'folded name with every separator'],
    ['424242', '服飾＞上衣', ['服飾', '上衣'], 'unknown id falls back to the name'],
    ['', '服飾＞褲子', null, 'a segment that does not match'],
    ['', '服飾/上衣', null, '"/" is no separator'],
    ['', '', null, 'nothing to locate'],
  ]) assert.deepEqual(plain(names(locateCategory(tree, id, name))), want, why);
});
