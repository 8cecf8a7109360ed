'use strict';
// The toast an action shows. The toast keeps its text after it hides, so a
// wait begun after the action passes at once on an earlier toast of the same
// text, while the action's answer is still on its way; that answer may then
// land on the next action's toast. Each toast sets a fresh text node, so the
// node held before the action marks the earlier one.
async function toastAfter(page, action, want) {
  const before = await page.evaluateHandle(() => document.querySelector('#toast')?.firstChild ?? null);
  try {
    await action();
    await page.waitForFunction(
      ([w, old]) => {
        const el = document.querySelector('#toast');
        return !!el && el.firstChild !== old && el.textContent === w;
      },
      [want, before],
    );
  } finally {
    await before.dispose();
  }
}

module.exports = { toastAfter };
