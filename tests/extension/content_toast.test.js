'use strict';
// The toast stays 5 s after the newest message, whatever came before it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createToast, TOAST_ID, OK_COLOUR, FAIL_COLOUR } = require('../../extension/storefront/content-toast.js');
const { createDocument } = require('./lib/fake_dom.js');
const { createFakeTiming } = require('./lib/fake_timing.js');

test('a newer message replaces the text and restarts the 5 s, in one element', async () => {
  const doc = createDocument();
  const timing = createFakeTiming();
  const { showToast } = createToast(doc, timing);
  const seen = () => {
    const el = doc.getElementById(TOAST_ID);
    return [el.textContent, el.style.background, el.style.display, el.style.opacity];
  };
  showToast('已重画按钮栏', true);
  assert.deepEqual(seen(), ['已重画按钮栏', OK_COLOUR, 'block', '1']);
  await timing.advance(3000);
  showToast('<b>采集失败</b>', false);
  const steps = [
    [4999, ['<b>采集失败</b>', FAIL_COLOUR, 'block', '1']], // the first message's 5 s do not hide the second
    [1, ['<b>采集失败</b>', FAIL_COLOUR, 'block', '0']],
    [250, ['<b>采集失败</b>', FAIL_COLOUR, 'none', '0']],
  ];
  for (const [ms, want] of steps) {
    await timing.advance(ms);
    assert.deepEqual(seen(), want, `after ${ms} ms more`);
  }
  showToast('again', true);
  assert.deepEqual(seen(), ['again', OK_COLOUR, 'block', '1']);
  assert.equal(doc.appended.filter((e) => e.id === TOAST_ID).length, 1);
  // Shown mid-fade: the pending hide of the old one must not hide it.
  await timing.advance(5000);
  showToast('mid-fade', true);
  await timing.advance(300);
  assert.deepEqual(seen(), ['mid-fade', OK_COLOUR, 'block', '1']);
});
