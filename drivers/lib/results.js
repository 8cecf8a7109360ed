'use strict';
// "results.csv": one row per goods the run decided on.
const fs = require('node:fs');
const { appendLine, localTime, inDir } = require('./files.js');

const HEADER = 'goodsId,name,price,outcome,time';
const cell = (v) => {
  const t = String(v === undefined || v === null ? '' : v);
  return /[",\r\n]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
};

function createResults(dir, clock) {
  const file = inDir(dir, 'results.csv');
  return {
    add(card, outcome) {
      if (!fs.existsSync(file)) appendLine(file, HEADER);
      appendLine(file, [card.goodsId, card.name, card.price || '', outcome, localTime(clock.now())].map(cell).join(','));
    },
    file,
  };
}

module.exports = { createResults, HEADER };
