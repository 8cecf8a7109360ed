'use strict';
// Seller-centre listing script, in the page's own world: every module of
// that world in one file, injected once by the bridge. It fills the page's
// namespace and starts the timers, the watchers and the run-command poll; a
// second copy on the same page finds the namespace there and does nothing.
import * as timing from './common/timing.js';
import { KS } from './seller/seller-page.js';
import * as util from './seller/seller-util.js';
import * as watch from './seller/seller-watch.js';
import * as session from './seller/seller-session.js';
import * as shop from './seller/seller-shop.js';
import * as category from './seller/seller-category.js';
import * as attrs from './seller/seller-attrs.js';
import * as media from './seller/seller-media.js';
import * as payload from './seller/seller-payload.js';
import * as create from './seller/seller-create.js';
import * as run from './seller/seller-run.js';

if (!globalThis.KeloSeller) {
  Object.assign(KS, util, watch, session, shop, category, attrs, media, payload, create, run, { timing });
  globalThis.KeloSeller = KS;
  run.start();
}
