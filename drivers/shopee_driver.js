'use strict';
// Whole-shop Shopee collection in the dedicated Chrome: the pending collect
// tasks of "tasks.json", one product page at a time, through the
// extension's collect button. Flags and files: README.md.
// The desktop reads this number to tell an outdated copy.
const SHOPEE_DRIVER_VERSION = 47;

const path = require('node:path');
const { main } = require('./lib/run.js');
const { attach, openTab } = require('./lib/browser.js');
const { text } = require('./lib/flags.js');
const { readObject } = require('./lib/files.js');
const { loadMemory } = require('./lib/memory.js');
const { createCloudSync } = require('./lib/cloud.js');
const { shopeeOptions, pendingTasks, runShopee } = require('./lib/shopee_run.js');
const { createShopeeSite } = require('./lib/shopee_site.js');

function readCookieText(dir) {
  try {
    return require('node:fs').readFileSync(path.join(dir, 'cookie.txt'), 'utf8');
  } catch (_) {
    return undefined;
  }
}

async function body({ flags, dir, state, gate, clock, random, onCleanup, attachTo = attach }) {
  const options = shopeeOptions(flags);
  const tasks = options.mode === 'collect' ? pendingTasks(readObject(path.join(dir, 'tasks.json'))) : [];
  const auth = readObject(path.join(dir, 'auth.json')) || {};
  const memory = loadMemory(path.join(dir, 'shopee-collected.json'), clock);
  onCleanup(memory.flush);
  state.set({ settings: { item: options.item, collect: options.collect, rest: options.rest, restEvery: options.restEvery, scope: options.scope, folderId: options.folderId, folderName: options.folderName, mode: options.mode } });
  const cloud = createCloudSync({ cloudUrl: options.cloudUrl, account: options.account, token: auth.token, clock, state, memory });
  let site = null;
  // The browser is attached only when there is work for it.
  const lazySite = new Proxy(
    {},
    {
      get: (_, name) => async (...args) => {
        if (!site) {
          const { context, detach } = await attachTo(text(flags, 'endpoint') || 'http://127.0.0.1:9222');
          onCleanup(detach);
          site = createShopeeSite(await openTab(context, { clock, random }), { context });
        }
        return site[name](...args);
      },
    },
  );
  await runShopee({ options, site: lazySite, gate, state, memory, cloud, random, tasks, auth, cookieText: readCookieText(dir) });
}

// A run the desktop resumes (same shop, not ended) keeps its counters and log.
function initialState(dir, flags) {
  const old = readObject(path.join(dir, 'state.json'));
  const shop = text(flags, 'shop');
  if (old && old.shopUrl === shop && old.status !== 'completed' && old.status !== 'stopped') return { ...old, blockReason: '' };
  return { successCount: 0, failedCount: 0, skippedCount: 0, taskCount: 0, phase: 'start', shopUrl: shop };
}

if (require.main === module) main({ body, initialState });

module.exports = { SHOPEE_DRIVER_VERSION, body, initialState };
