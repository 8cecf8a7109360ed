// The ticked-id set that takes a whole list at once, under Node: whatever
// is asked of it while the list is still being moved in, and after, it
// answers as a plain Set given the same calls.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Ticks } from '../../web/src/widgets/ticks.js';

const ids = (from, to) => Array.from({ length: to - from }, (_, i) => 'p' + (from + i));
const LIST = ids(0, 10000);
// One timer turn moves one slice; enough turns move everything.
const turns = (n) => new Promise((resolve) => {
  const step = (left) => (left ? setTimeout(() => step(left - 1), 0) : resolve());
  step(n);
});

// Each step is [name, arguments]; both sets get it, and what it answers and
// the size after it must agree. "wait" lets timer turns pass.
async function play(steps) {
  const plain = new Set();
  const ticks = new Ticks();
  const run = (set, name, args) => {
    switch (name) {
      case 'addAll':
        if (set instanceof Ticks) return set.addAll(args[0]);
        return args[0].forEach((id) => set.add(id));
      case 'add':
        set.add(args[0]);
        return undefined;
      case 'spread':
        return [...set];
      case 'forEach': {
        const out = [];
        set.forEach((v, k, s) => out.push([v, k, s === set]));
        return out;
      }
      case 'copy':
        return [...new Set(set)];
      case 'entries':
        return [...set.entries()];
      case 'keys':
        return [...set.keys()];
      default:
        return set[name](...args);
    }
  };
  for (const [i, [name, ...args]] of steps.entries()) {
    const what = `step ${i} ${name} ${String(args[0]).slice(0, 20)}`;
    if (name === 'wait') {
      await turns(args[0]);
    } else {
      assert.deepEqual(run(ticks, name, args), run(plain, name, args), what);
    }
    assert.equal(ticks.size, plain.size, what + ': size');
  }
  assert.deepEqual([...ticks], [...plain], 'the ids in order at the end');
}

test('a whole list at once answers as a plain Set, moved in or not', async (t) => {
  const cases = [
    ['asked at once: the first, the last, one never ticked', [['addAll', LIST], ['has', 'p0'], ['has', 'p9999'], ['has', 'q1']]],
    ['asked after one slice: one moved in, one still waiting, one never ticked', [['addAll', LIST], ['wait', 1], ['has', 'p1'], ['has', 'p9000'], ['has', 'q1']]],
    ['all moved in, then asked', [['addAll', LIST], ['wait', 10], ['has', 'p5000'], ['has', 'q']]],
    ['some ticked before, inside the list and not: counted once, kept first', [['add', 'p9000'], ['add', 'x'], ['add', 'p5'], ['addAll', LIST], ['spread']]],
    ['one still waiting unticked, then ticked again: it goes last', [['addAll', LIST], ['delete', 'p7000'], ['has', 'p7000'], ['delete', 'p7000'], ['add', 'p7000'], ['spread']]],
    ['one ticked while the list waits', [['addAll', LIST], ['add', 'q9'], ['add', 'p3'], ['spread']]],
    ['cleared while the list waits: the slices to come bring nothing back', [['addAll', LIST], ['clear'], ['wait', 10], ['has', 'p9999'], ['add', 'p1']]],
    ['a second list while the first waits, the two overlapping', [['addAll', LIST], ['addAll', ids(9000, 12000)], ['wait', 1], ['has', 'p11999'], ['spread']]],
    ['walked while waiting: spread, forEach, a copy, entries, keys', [['addAll', ids(0, 5000)], ['forEach'], ['addAll', ids(5000, 9000)], ['copy'], ['addAll', ids(9000, 9500)], ['entries'], ['addAll', ids(9500, 9600)], ['keys']]],
    ['an empty list, then one', [['addAll', []], ['has', 'p0'], ['addAll', ['p0']], ['has', 'p0']]],
  ];
  for (const [what, steps] of cases) {
    await t.test(what, () => play(steps));
  }
});
