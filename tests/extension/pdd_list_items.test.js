'use strict';
// List items of a Pinduoduo list page's state, and the goods id found in the
// framework's property records of a card.
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../extension/storefront/pdd/content-pdd-list.js');

const ids = (items) => items.map((i) => [i.itemId, i.name, i.link, i.image, i.price]);

test('list items from the search page, the shop page and a search of the state', () => {
  const cases = [
    {
      what: 'search page: data members, fen prices, repeats dropped',
      raw: {
        stores: {
          store: {
            mainListProps: {
              goodsList: [
                { data: { goods_id: 1001, goods_name: ' 壳 ', link_url: 'goods.html?goods_id=1001', hd_thumb_url: '//t/1.jpg', min_on_sale_group_price: 1290 } },
                { goods_id: 1002, goods_name: '线', display_price: '9.9' },
                { data: { goods_id: 1001, goods_name: '又一次' } },
                { data: { goods_name: '没有 id' } },
              ],
            },
          },
        },
      },
      want: [
        ['1001', '壳', 'goods.html?goods_id=1001', 'https://t/1.jpg', 12.9],
        ['1002', '线', '', '', 9.9],
      ],
    },
    {
      what: 'shop page: goodsSet values',
      raw: { store: { goodsSet: { a: { goodsId: 2001, goodsName: '店1', linkUrl: '/goods.html?goods_id=2001', thumbUrl: 'https://t/2.jpg', price: 500 }, b: { goodsId: 2002, normalPrice: '3' } } } },
      want: [
        ['2001', '店1', '/goods.html?goods_id=2001', 'https://t/2.jpg', 5],
        ['2002', '', '', '', 3],
      ],
    },
    {
      what: 'shop page: the categorised lists joined',
      raw: { store: { categorizedRcListMap: { x: [{ goodsId: 3001 }, { goodsId: 3002 }], y: [{ goodsId: 3001 }, { goodsId: 3003 }] } } },
      want: [
        ['3001', '', '', '', 0],
        ['3002', '', '', '', 0],
        ['3003', '', '', '', 0],
      ],
    },
    {
      what: 'elsewhere: the named goods list beats a longer unnamed one; JSON texts are read',
      raw: {
        a: { rows: [{ goods_id: 1 }, { goods_id: 2 }, { goods_id: 3 }, { goods_id: 4 }, {}, {}, {}, {}, {}, {}] },
        b: JSON.stringify({ goods_list: [{ goodsId: 4001, goodsName: 'n1', imageUrl: '//i/1' }, { data: { goodsID: 4002, price: 250 } }] }),
      },
      want: [
        ['4001', 'n1', '', 'https://i/1', 0],
        ['4002', '', '', '', 2.5],
      ],
    },
    { what: 'one goods object is no list', raw: { a: [{ goods_id: 1 }, { x: 1 }] }, want: [] },
    { what: 'no state', raw: null, want: [] },
  ];
  for (const c of cases) assert.deepEqual(ids(L.getPddListItems(c.raw)), c.want, c.what);
});

test('the framework property search finds a goods id within its limits', () => {
  const card = (props) => ({ __reactFiber$x1: { memoizedProps: props } });
  const nest = (levels, leaf) => {
    let v = leaf;
    for (let i = 0; i < levels; i++) v = { child: v };
    return v;
  };
  const cases = [
    ['a goods id of six digits', card({ goodsId: 123456 }), '123456'],
    ['a short number is no id', card({ goodsId: 12345 }), ''],
    ['a link text holding one', card({ to: '/goods.html?goods_id=7654321&x=1' }), '7654321'],
    ['rec_goods_id', card({ item: { rec_goods_id: '9876543' } }), '9876543'],
    ['depth 9 is searched', card(nest(9, { goods_id: 111111 })), '111111'],
    ['depth 10 is not', card(nest(10, { goods_id: 111111 })), ''],
    ['the owner and the document are not entered', card({ _owner: { goodsId: 222222 }, ownerDocument: { goodsId: 222222 }, parentNode: { goodsId: 222222 } }), ''],
    ['only the first 160 keys', card(Object.fromEntries([...Array.from({ length: 160 }, (_, i) => [`k${i}`, 0]), ['goodsId', 333333]])), ''],
    ['the pending props when the memoized have none', { __reactFiber$y: { memoizedProps: {}, pendingProps: { goodsID: 444444 } } }, '444444'],
    ['no record', {}, ''],
  ];
  for (const [what, el, want] of cases) assert.equal(L.fiberGoodsId(el), want, what);
  // 4000 objects are looked at: groups of 151 objects (arrays are cut at 160
  // too), then the goods id; the 27th group ends at object 3928, the 28th past 4000.
  const group = () => Object.fromEntries(Array.from({ length: 150 }, (_, i) => [`e${i}`, {}]));
  const wide = (groups) => card(Object.fromEntries([...Array.from({ length: groups }, (_, i) => [`g${i}`, group()]), ['last', { goodsId: 555555 }]]));
  assert.equal(L.fiberGoodsId(wide(26)), '555555');
  assert.equal(L.fiberGoodsId(wide(27)), '');
});

test('card links are made absolute', () => {
  const o = 'https://mobile.yangkeduo.com';
  const cases = [
    ['https://x.test/a', 'https://x.test/a'],
    ['http://x.test/a', 'http://x.test/a'],
    ['//x.test/a', 'https://x.test/a'],
    ['/goods.html?goods_id=1', `${o}/goods.html?goods_id=1`],
    ['goods.html?goods_id=1', `${o}/goods.html?goods_id=1`],
  ];
  for (const [href, want] of cases) assert.equal(L.absolute(href, o), want, href);
});
