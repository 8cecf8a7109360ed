'use strict';
// Seller-centre listing script, the last of the page-world files the bridge
// injects: starts the timers, the watchers and the run-command poll.
(function (root) {
  const KS = root.KeloSeller;
  if (KS && typeof KS.start === 'function') KS.start();
})(typeof self !== 'undefined' ? self : globalThis);
