// The title page's number fields and stored word count under Node.
import './lib/node_window.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { concOf, kwLimitOf, lenOf, workerCount } from '../../web/src/title_logic.js';

test('stored word count: only an offered count is kept', () => {
  const cases = [[null, 350], ['100', 100], ['500', 500], ['350', 350], ['250', 350], ['1000', 350], ['abc', 350], ['', 350], [' 200', 200], ['2e2', 350]];
  for (const [stored, want] of cases) assert.equal(kwLimitOf(stored), want, String(stored));
});

test('concurrency and workers; the length fields', () => {
  const conc = [['', 350, 18], [undefined, 350, 18], ['abc', 350, 18], ['0', 1, 1], ['-5', 1, 1], ['20', 20, 1], ['21', 21, 2], ['350', 350, 18], ['600', 500, 25], ['40.9', 40, 2]];
  for (const [v, c, w] of conc) assert.deepEqual([concOf(v), workerCount(v)], [c, w], String(v));
  for (const [v, want] of [['', 50], ['0', 0], ['-1', 50], ['x', 50], ['70', 70]]) assert.equal(lenOf(v, 50), want, v);
});
