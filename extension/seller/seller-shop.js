// Shop context of the seller-centre listing: one per page, made for the
// logged-in shop and its SPC_CDS session, holding what the category and
// attribute checks learned from the live shop (tree levels, parents,
// attribute trees, channels, rejected paths). A new session or shop starts a
// fresh one, so nothing learned for one shop is used for another.
// Runs in the page world (on KeloSeller); also imported by Node's tests.
//
// Thread-safety: the page's single script thread; workers of a run share a
// context and its pending requests between awaits.
import * as timing from '../common/timing.js';
import * as R from './seller-run.js';
import * as U from './seller-util.js';

const root = globalThis;

// Rejections survive reloads of the tab, so they live in session storage.
const REJECTED_KEY_PREFIX = 'kelo-listing-rejected:';

const TEXT_NOT_LOGGED_IN = '请先登录卖家中心，再核对店铺类目';
const TEXT_SHOP_SWITCHED = '店铺会话已切换，请重新核对商品';

// A listing failure: the run reports one marked noRetry at once and retries
// the others once.
function listingFailure(text, noRetry) {
  const err = new Error(text);
  err.noRetry = !!noRetry;
  return err;
}

function readRejected(storage, shop, now) {
  const out = new Map();
  if (!(shop > 0) || !storage) return out;
  let list;
  try {
    list = JSON.parse(storage.getItem(REJECTED_KEY_PREFIX + shop) || '[]');
  } catch (_) {
    return out;
  }
  if (!Array.isArray(list)) return out;
  for (const pair of list) {
    if (!Array.isArray(pair)) continue;
    const [path, expiry] = pair;
    if (typeof path === 'string' && path && typeof expiry === 'number' && expiry > now) out.set(path, expiry);
  }
  return out;
}

function saveRejected(ctx) {
  if (!(ctx.shop > 0) || !ctx.env.storage) return;
  try {
    ctx.env.storage.setItem(REJECTED_KEY_PREFIX + ctx.shop, JSON.stringify([...ctx.rejected]));
  } catch (_) {
    // Storage full or refused: the rejection still holds for this page.
  }
}

// env: {now() → Unix ms, request(path, body, session) → {status, data},
// log(text), storage (Storage-like or null), taiwan (the Taiwan seller
// centre), readSession() → SPC_CDS or "", readShopId() → number}.
function makeShopContext(env, shop, session) {
  return {
    env,
    shop,
    session,
    children: new Map(), // parent id → {promise, expires}
    parents: new Map(), // category id → parent id
    branches: new Set(), // ids a level answer showed not to be leaves
    attrs: new Map(), // category id → promise of the attribute tree list
    channels: new Map(), // category path text → official channels
    rejected: readRejected(env.storage, shop, env.now()), // path "a,b,c" → expiry (Unix ms)
  };
}

const currentByEnv = new WeakMap();

function readIdentity(env) {
  const n = Number(env.readShopId());
  return { session: String(env.readSession() || ''), shop: Number.isSafeInteger(n) && n > 0 ? n : 0 };
}

// The page's shop context, replaced when the shop or the session changed.
function listingShop(env) {
  const e = env || pageEnv();
  const { session, shop } = readIdentity(e);
  if (!session) throw listingFailure(TEXT_NOT_LOGGED_IN);
  const cur = currentByEnv.get(e);
  if (cur && cur.shop === shop && cur.session === session) return cur;
  const ctx = makeShopContext(e, shop, session);
  currentByEnv.set(e, ctx);
  return ctx;
}

// Whether ctx is still the page's context (same shop, same session).
function shopContextIsCurrent(ctx) {
  const { session, shop } = readIdentity(ctx.env);
  const cur = currentByEnv.get(ctx.env);
  return (!cur || cur === ctx) && session === ctx.session && shop === ctx.shop;
}

function assertShop(ctx) {
  if (!shopContextIsCurrent(ctx)) throw listingFailure(TEXT_SHOP_SWITCHED, true);
}

function rejectedKey(path) {
  return path.join(',');
}

function isRejected(ctx, path) {
  const expiry = ctx.rejected.get(rejectedKey(path));
  return expiry !== undefined && expiry > ctx.env.now();
}

// ---- page world ----

let pageEnvCache = null;

// The page's env: requests, session, shop id and log of seller-util.js and
// seller-run.js.
function pageEnv() {
  if (pageEnvCache) return pageEnvCache;
  let storage = null;
  try {
    storage = root.sessionStorage;
  } catch (_) {
    storage = null; // refused by the page's settings: rejections last for this page only
  }
  pageEnvCache = {
    now: () => timing.now(),
    request: (path, body) => U.scPostJson(path, body),
    log: (text) => R.log(text),
    storage,
    taiwan: root.location.hostname === 'seller.shopee.tw',
    readSession: () => U.spc(),
    readShopId: () => U.getShopId(),
  };
  return pageEnvCache;
}

export { REJECTED_KEY_PREFIX, listingFailure, makeShopContext, listingShop, shopContextIsCurrent, assertShop, rejectedKey, isRejected, saveRejected };
