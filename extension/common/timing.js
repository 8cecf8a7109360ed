// Every wait of the extension goes through here, so a test can replace the
// clock and the timers in one place (use) instead of sleeping.
const real = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};
let impl = real;

export const now = () => impl.now();

// Runs fn after ms; answers a function that cancels it.
export function after(ms, fn) {
  const id = impl.setTimeout(fn, ms);
  return () => impl.clearTimeout(id);
}

export const sleep = (ms) => new Promise((resolve) => impl.setTimeout(resolve, ms));

// Replaces any of now/setTimeout/clearTimeout; use() without an argument restores the real ones.
export function use(overrides) {
  impl = overrides ? { ...real, ...overrides } : real;
}

// The one form the extension shows a time in, whatever the browser's
// locale: "2026-12-18 04:40:23", local time; the clock now when ms is left out.
export function localTimeText(ms = impl.now()) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}
