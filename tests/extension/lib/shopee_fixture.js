'use strict';
// A storefront item answer's `data`, shaped like the marketplace's, shared
// by the mapping tests and the product-page test. over(data) may change it.
function itemData(over) {
  const data = {
    item: {
      itemid: 2002,
      shopid: 1001,
      title: '  保溫杯 500ml  ',
      price: 29900000,
      price_min: 29900000,
      price_max: 39900000,
      stock: 99,
      brand: '',
      brand_name: ' 象印 ',
      images: ['item-img'],
      image: 'item-cover',
      categories: [
        { catid: 100005, display_name: '居家生活', no_sub: false },
        { catid: 100100, display_name: '', name: '水壺', no_sub: true },
        { catid: 100200, display_name: '更深', no_sub: true },
      ],
      attributes: [
        { name: '材質', value: '不鏽鋼' },
        { name: '', value: 'no name' },
        { name: '容量', value: 500 },
      ],
      tier_variations: [{ name: '顏色', options: ['紅', '藍'], images: ['var-red'] }],
      models: [
        { modelid: 30001, name: '紅', price: 29900000, stock: 3, extinfo: { tier_index: [0] } },
        { modelid: 30002, name: '藍', price: 39900000, stock: 4, extinfo: { tier_index: [1] } },
      ],
    },
    product_images: {
      images: ['p1', '//cf.shopee.tw/file/p2', 'https://img.test/p3.jpg'],
      long_images: [],
      video: { formats: [{ url: 'https://video.test/a.mp4' }], default_format: { url: 'https://video.test/d.mp4' } },
    },
    product_description: {
      paragraph_list: [
        { type: 0, text: '  第一行' },
        { type: 10001 },
        { type: 10001 },
        { type: 10001 },
        { text: '第二行' },
        { type: 1, text: '圖片段落不算' },
        { type: 10001 },
      ],
    },
    shop_detailed: { name: '小店' },
  };
  if (over) over(data);
  return data;
}

module.exports = { itemData };
