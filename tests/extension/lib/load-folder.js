'use strict';
// Loads the unpacked extension at a folder in Debian's chromium and prints
// what chrome://extensions says of it as one JSON line: {name, version,
// state, problems}, or {loaded: false}. The desktop's window tests check the
// folder the desktop program writes with it.
//   node tests/extension/lib/load-folder.js FOLDER
const { launch } = require('./chromium.js');
const { extensionReport } = require('./extension-info.js');

async function main(dir) {
  const b = await launch({ extensionDir: dir, developerMode: true });
  try {
    const info = await extensionReport(b);
    process.stdout.write(JSON.stringify(info || { loaded: false }) + '\n');
  } finally {
    await b.close();
  }
}

if (process.argv.length !== 3) {
  process.stderr.write('usage: load-folder.js FOLDER\n');
  process.exit(2);
}
main(process.argv[2]).catch((e) => {
  process.stderr.write(String((e && e.stack) || e) + '\n');
  process.exit(1);
});
