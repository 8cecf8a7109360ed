'use strict';
// Reading a Pinduoduo goods page's elements in chromium's real layout: the
// three price tiers over visible elements only, the carousel order and
// limit, the title without the site's tail, the SKU panel's options.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch } = require('./lib/chromium.js');
const F = require('./lib/pdd_fixture.js');

const DOM = execFileSync(process.env.KELO_ESBUILD || 'esbuild', [
  path.join(__dirname, '..', '..', 'extension', 'storefront', 'pdd', 'content-pdd-dom.js'),
  '--bundle',
  '--format=iife',
  '--global-name=pddDom',
  '--charset=utf8',
  '--target=es2020',
  '--log-level=warning',
]).toString('utf8');

let b;
let page;

test.before(async () => {
  b = await launch();
  page = await b.context.newPage();
  await page.route('https://mobile.yangkeduo.com/**', (r) => r.fulfill({ contentType: 'text/html; charset=utf-8', body: '<!doctype html><body></body>' }));
  await page.goto('https://mobile.yangkeduo.com/goods.html?goods_id=1');
});

test.after(async () => {
  if (b) await b.close();
});

// The page's body and title replaced, then fn(pddDom) evaluated in it.
async function onPage(body, title, fn) {
  await page.evaluate(([html, t]) => {
    document.body.innerHTML = html;
    document.title = t;
  }, [body, title]);
  await page.addScriptTag({ content: DOM });
  return page.evaluate(`(${fn})(pddDom)`);
}

const prices = (dom) => dom.readPddDomPrices(document, window);
const hidden = ['display:none', 'visibility:hidden', 'opacity:0'];

test('page prices: the panel first, then the price boxes, then price-classed elements near the top; visible only', async () => {
  const R = F.ROLES;
  const cls = (sel) => sel.slice(1);
  const cases = [
    ['panel, strict and lenient', `<div class="${cls(R.skuPrice)}">¥12.9 起</div><div class="${cls(R.skuLinePrice)}">原价 39</div><div class="${cls(R.priceBox)}">¥5</div>`, [12.9, 39]],
    ['a hidden panel price gives way to the boxes', `<div class="${cls(R.skuPrice)}" style="display:none">¥1</div><div class="${cls(R.priceBox)}">￥ 8.5元 ¥8.5 ¥7 拼单 3 件</div>`, [7, 8.5]],
    ...hidden.map((h) => [`a box with ${h} is not read`, `<div class="${cls(R.priceBox)}" style="${h}">¥3</div><span class="itemPrice">¥4</span>`, [4]]),
    ['price-classed elements within 1.5 windows only', `<div style="height:${720 * 1.4}px"></div><i class="sale-price">¥6</i><div style="height:${720}px"></div><i class="price">¥2</i>`, [6]],
    ['an empty box is passed over', '<i class="price" style="display:inline-block;width:0;height:0;overflow:hidden">¥2</i>', []],
    ['no price', '<div>免费</div>', []],
  ];
  for (const [what, body, want] of cases) assert.deepEqual(await onPage(body, 't', prices), want, what);
});

test('carousel images by data-uniqid, at most 9, queries cut; detail images; the title without the site tail', async () => {
  const carousel = [7, 2, 10, 1, 3, 4, 5, 6, 8, 9].map((n) => [n, n === 4 ? `//img.pdd.test/${n === 4 ? 2 : n}.jpg?w=1` : `https://img.pdd.test/${n}.jpg?x=${n}`]);
  const body = F.goodsPage({ carousel, details: ['//img.pdd.test/d.jpg?q', 'https://img.pdd.test/d.jpg'] }).match(/<body>([\s\S]*)<\/body>/)[1];
  const got = await onPage(body, 't', (dom) => dom.readPddDomImages(document));
  assert.deepEqual(got.main, [1, 2, 3, 5, 6, 7, 8, 9, 10].map((n) => `https://img.pdd.test/${n}.jpg`), 'sorted, the repeated address once, nine at most');
  assert.deepEqual(got.detail, ['https://img.pdd.test/d.jpg']);
  const titles = [
    ['保温杯 500ml - 拼多多', '保温杯 500ml'],
    ['保温杯_Pinduoduo 商城', '保温杯'],
    ['保温杯 | 多多买菜', '保温杯'],
    ['保温杯—拼多多', '保温杯'],
    ['拼多多保温杯', '拼多多保温杯'],
  ];
  for (const [title, want] of titles) assert.equal(await onPage('<p>x</p>', title, (dom) => dom.readPddDomName(document)), want, title);
  assert.equal(await onPage('<h1> 第一标题 </h1>', '- 拼多多', (dom) => dom.readPddDomName(document)), '第一标题');
});

test('the SKU panel’s dimensions skip the hint, control labels and repeats; one dimension gives unpriced models', async () => {
  const panel = F.skuPanel({ dims: [{ name: '颜色\n已选', options: ['红', '蓝', '红', '请选择颜色', '确定'] }] });
  const got = await onPage(panel, 't', (dom) => dom.readPddDomSku(document));
  assert.deepEqual(got, {
    variations: [{ name: '颜色', options: ['红', '蓝'], images: ['', ''] }],
    models: [
      { name: '红', price: 0, stock: 0, sku: '', image: '', tierIndex: [0] },
      { name: '蓝', price: 0, stock: 0, sku: '', image: '', tierIndex: [1] },
    ],
  });
  const two = F.skuPanel({ dims: [{ name: 'a', options: ['1'] }, { name: 'b', options: ['2'] }] });
  assert.deepEqual((await onPage(two, 't', (dom) => dom.readPddDomSku(document))).models, [], 'two dimensions give no models here');
});
