'use strict';
// The worker's host lists as the worker builds them from the extension's
// host table.
function workerHosts() {
  return {
    storefronts: ['shopee.tw', 'shopee.sg', 'shopee.com.my', 'shopee.co.id', 'shopee.ph', 'shopee.co.th', 'shopee.vn'],
    sellerCentres: ['seller.shopee.tw', 'seller.shopee.sg'],
    legacyStorefront: 'xiapi.example',
    pddDomains: ['pinduoduo.com', 'yangkeduo.com'],
  };
}
module.exports = { workerHosts };
