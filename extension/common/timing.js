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
