// Steps of the storefront pages that other modules provide: the collect-task
// list and the menu actions beyond collecting one product and the
// diagnostics. This is the one place they are reached through; the entry
// fills them once (provide) before the bar first draws. A missing task step
// does nothing and a missing action says it is not open yet.
export const later = Object.freeze({
  // splitOldStorage, mergeWithBackend, checkAutoCollect, afterMenu (kind), markDone ({platform, sourceId}), pddOnStart
  tasks: {},
  // menu action name -> (element) => ...
  actions: {},
});

// Adds the steps of one part ("tasks" or "actions").
export function provide(part, steps) {
  Object.assign(later[part], steps);
}

// Calls step `name` of a later part when it exists; its failure never stops the caller.
export function callLater(part, name, ...args) {
  try {
    if (part && typeof part[name] === 'function') return part[name](...args);
  } catch (_) {
    // A later step's failure never stops the bar.
  }
  return undefined;
}
