'use strict';
// Stand-ins for extension files built on another branch, so page tests of
// this tree can load the folder. Each is used only when the real file is missing.
const fs = require('node:fs');
const path = require('node:path');

const STAND_INS = {
  'background.js': fs.readFileSync(path.join(__dirname, '..', 'fixtures', 'stand-in-background.js'), 'utf8'),
  'content-bridge.js': '// stand-in: the seller-centre bridge is not in this tree\n',
  'config-bridge.js': '// stand-in: the configuration bridge is not in this tree\n',
};

module.exports = { STAND_INS };
