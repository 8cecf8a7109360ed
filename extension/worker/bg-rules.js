// Image blocking while automatic collection runs: one dynamic rule, on while
// any tab asks for it. The set of asking tabs lives in session storage so a
// restarted worker still knows it.

const RULE_ID = 9001;
const STORE_KEY = 'imgBlockTabs';

// Every change reads, edits and writes the stored set; chaining them keeps
// two quick changes from overwriting each other across the storage awaits.
let chain = Promise.resolve();

function blockRule(storefronts) {
  return {
    id: RULE_ID,
    priority: 1,
    action: { type: 'block' },
    condition: { resourceTypes: ['image', 'media'], initiatorDomains: storefronts.slice() },
  };
}

async function loadSet(env) {
  const got = await env.chrome.storage.session.get({ [STORE_KEY]: [] });
  return Array.isArray(got[STORE_KEY]) ? got[STORE_KEY] : [];
}

// Brings the rule to the state the set asks for. A failure is only logged.
async function reconcile(env, tabs) {
  try {
    const change = { removeRuleIds: [RULE_ID] };
    if (tabs.length > 0) change.addRules = [blockRule(env.hosts.storefronts())];
    await env.chrome.declarativeNetRequest.updateDynamicRules(change);
  } catch (err) {
    env.log.warn('image block rule:', err && err.message);
  }
}

function serial(op) {
  const next = chain.then(op, op);
  chain = next.catch(() => {});
  return next;
}

// edit(tabs) -> new tabs, or null to leave set and rule alone; otherwise
// the new set is stored and the rule reconciled.
function change(env, edit) {
  return serial(async () => {
    const after = edit(await loadSet(env));
    if (!after) return;
    await env.chrome.storage.session.set({ [STORE_KEY]: after });
    await reconcile(env, after);
  });
}

function setBlock(env, tabId, enabled) {
  return change(env, (tabs) => {
    const rest = tabs.filter((t) => t !== tabId);
    return enabled ? rest.concat([tabId]) : rest;
  });
}

// Most closed tabs never asked; they cost one storage read.
function tabClosed(env, tabId) {
  return change(env, (tabs) => (tabs.includes(tabId) ? tabs.filter((t) => t !== tabId) : null));
}

// At worker start: the stored set decides, whatever rule survived.
function restore(env) {
  return change(env, (tabs) => tabs);
}

export { RULE_ID, STORE_KEY, blockRule, setBlock, tabClosed, restore };
