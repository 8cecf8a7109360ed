'use strict';
// Pinduoduo collection in the dedicated Chrome: by keywords or one store's
// goods, through the extension's collect button. Flags and files: README.md.
const path = require('node:path');
const { main } = require('./lib/run.js');
const { attach, openTab } = require('./lib/browser.js');
const { text } = require('./lib/flags.js');
const { loadMemory } = require('./lib/memory.js');
const { createResults } = require('./lib/results.js');
const { pddOptions, jobsOrThrow, runPdd } = require('./lib/pdd_run.js');
const { createPddSite } = require('./lib/pdd_site.js');

async function body({ flags, dir, state, gate, clock, random, onCleanup }) {
  const options = pddOptions(flags);
  jobsOrThrow(options);
  const memory = loadMemory(path.join(dir, 'collected.json'), clock);
  onCleanup(memory.flush);
  state.set({
    sourceMode: options.mode,
    memoryCount: memory.count(),
    settings: { item: options.item, collect: options.collect, rest: options.rest, restEvery: options.restEvery, keywordTarget: options.target, priceMin: options.priceMin, priceMax: options.priceMax },
  });
  const { context, detach } = await attach(text(flags, 'endpoint') || 'http://127.0.0.1:9222');
  onCleanup(detach);
  const tab = await openTab(context, { clock, random });
  const site = createPddSite(tab, { random, clock });
  await runPdd({ options, site, gate, state, memory, results: createResults(dir, clock), random });
}

const initialState = () => ({ successCount: 0, failedCount: 0, skippedCount: 0, memoryCount: 0, phase: 'start' });

if (require.main === module) main({ body, initialState });

module.exports = { body, initialState };
