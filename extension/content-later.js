// Steps of the storefront pages that later parts of the extension provide:
// the collect-task list and the menu actions beyond collecting one product
// and the diagnostics. This is the one place they are reached through; until
// a part lands its entry stays empty, a missing task step does nothing and a
// missing action says it is not open yet.
export const later = Object.freeze({
  // splitOldStorage, mergeWithBackend, checkAutoCollect, afterMenu (kind), markDone ({platform, sourceId}), pddOnStart
  tasks: Object.freeze({}),
  // menu action name -> (element) => ...
  actions: Object.freeze({}),
});

// Calls step `name` of a later part when it exists; its failure never stops the caller.
export function callLater(part, name, ...args) {
  try {
    if (part && typeof part[name] === 'function') return part[name](...args);
  } catch (_) {
    // A later step's failure never stops the bar.
  }
  return undefined;
}
