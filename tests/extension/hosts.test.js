'use strict';
// The one host table: its shape, the lookups on it, and that the manifest and
// every other extension file name only hosts it knows.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('../../extension/common/hosts.js');
const { EXTENSION_DIR, SOURCE_DIR } = require('./lib/extension-copy.js');

const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8'));

test('seven sites, each with its seller centre and an image CDN base ending in "/file/"', () => {
  assert.deepEqual(
    H.SITES.map((s) => s.code),
    ['tw', 'sg', 'my', 'id', 'ph', 'th', 'vn'],
  );
  for (const s of H.SITES) {
    assert.equal(s.sellerCentre, `seller.${s.storefront}`);
    assert.match(s.imageCdnBase, /^https:\/\/[^/]+\/file\/$/, s.code);
  }
  // Thailand takes the national second-level domain, as Malaysia and Indonesia do.
  assert.equal(H.siteOfHost('shopee.co.th').code, 'th');
  assert.equal(H.siteOfHost('shopee.com.my').code, 'my');
  assert.equal(H.siteOfHost('shopee.co.id').code, 'id');
});

test('site codes, CDN bases and Pinduoduo hosts are looked up by host', () => {
  const codes = [
    ['shopee.tw', 'tw'],
    ['SHOPEE.SG', 'sg'],
    ['seller.shopee.vn', 'vn'],
    ['shopee.co.th', 'th'],
    ['shopee.com', 'tw'], // not one of ours: counts as Taiwan
    ['', 'tw'],
    ['shopee.ph.evil.example', 'tw'],
  ];
  for (const [host, code] of codes) assert.equal(H.siteCodeOfHost(host), code, host);
  assert.equal(H.imageCdnBase('vn'), H.SITES.find((s) => s.code === 'vn').imageCdnBase);
  assert.equal(H.imageCdnBase('xx'), H.imageCdnBase('tw'));
  const pdd = [
    ['mobile.yangkeduo.com', true],
    ['pinduoduo.com', true],
    ['www.PINDUODUO.com', true],
    ['evilpinduoduo.com', false],
    ['yangkeduo.com.evil.example', false],
  ];
  for (const [host, want] of pdd) assert.equal(H.isPddHost(host), want, host);
  const mobile = new URL(H.PDD_MOBILE_BASE);
  assert.equal(mobile.protocol, 'https:');
  assert.equal(mobile.origin, H.PDD_MOBILE_BASE, 'an origin, without a path');
  assert.ok(H.isPddHost(mobile.hostname), 'the mobile site is one of the Pinduoduo domains');
});

test("the manifest's patterns are the table's", () => {
  const [storefront, hook, seller] = manifest.content_scripts;
  assert.deepEqual(storefront.matches, [...H.patterns.storefronts(), ...H.patterns.pdd()]);
  assert.deepEqual(hook.matches, H.patterns.storefronts());
  assert.deepEqual(seller.matches, H.patterns.sellerCentres());
  assert.deepEqual(manifest.web_accessible_resources[0].matches, H.patterns.sellerCentres());
});

// Any marketplace host written in another file (the worker's lists, later
// scripts) must be one the table knows, so a misspelt host fails here.
const MARKET_HOST = /[*a-z0-9.-]*(?:shopee|pinduoduo|yangkeduo|xiapibuy)\.[a-z.]*[a-z]/gi;

function knownHost(h) {
  const host = h.toLowerCase().replace(/^\*\./, '');
  const exact = [...H.storefronts(), ...H.sellerCentres(), ...H.PDD_DOMAINS, H.LEGACY_TW_STOREFRONT];
  if (exact.includes(host)) return true;
  if ([...H.PDD_DOMAINS, H.LEGACY_TW_STOREFRONT].some((d) => H.isSubdomainOf(host, d))) return true;
  return H.SITES.some((s) => new URL(s.imageCdnBase).host === host);
}

test('every marketplace host written in the extension is one the table knows', () => {
  const files = fs
    .readdirSync(SOURCE_DIR, { recursive: true })
    .filter((f) => /\.(js|json|html)$/.test(f) && f !== path.join('common', 'hosts.js'));
  const unknown = [];
  for (const f of files) {
    const text = fs.readFileSync(path.join(SOURCE_DIR, f), 'utf8');
    for (const m of text.matchAll(MARKET_HOST)) if (!knownHost(m[0])) unknown.push(`${f}: ${m[0]}`);
  }
  assert.deepEqual(unknown, []);
  assert.ok(!knownHost('shopee.co.my'), 'a misspelt host is caught');
  assert.ok(!knownHost('seller.shopee.com'));
});
