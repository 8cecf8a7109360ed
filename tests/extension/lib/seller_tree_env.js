'use strict';
// A seller-centre page for the shop-context functions, without a browser:
// the env the context reads (clock, session cookie, shop id, session
// storage, log) and the two tree requests answered from a fixture tree.
// Each level answer lists the parent's own node (naming its parent) and its
// children, as the live seller centre does. Requests are counted per level.
const { createFakeTiming } = require('./fake_timing.js');
const { createStorage } = require('./fake_window.js');

const TREE_PATH = '/api/v3/listing-upload/component/get_category_tree';
const ATTR_PATH = '/api/v3/listing-upload/component/get_attribute_tree';

// tree: [{id, name, children?, ...extra node members}] (nested).
function indexTree(tree) {
  const byId = new Map();
  const walk = (nodes, parent) => {
    for (const n of nodes) {
      byId.set(n.id, { node: n, parent });
      if (n.children) walk(n.children, n.id);
    }
  };
  walk(tree, 0);
  return byId;
}

function summary(n, parent) {
  const { children, id, name, ...extra } = n;
  return { id, parent_id: parent, display_name: name, has_children: !!(children && children.length), ...extra };
}

// opts: {tree, attrs (category id → list), taiwan (default true), shop,
// session, storage, level (parent id → raw answer {status, data} or a
// function returning one or nothing; overrides the tree)}.
function createShopEnv(opts = {}) {
  const timing = opts.timing || createFakeTiming();
  const byId = indexTree(opts.tree || []);
  const calls = { tree: [], attrs: [] };
  const logs = [];
  const state = { session: opts.session === undefined ? 'spc-1' : opts.session, shop: opts.shop === undefined ? 5501 : opts.shop };

  function level(parent) {
    const list = [];
    if (parent > 0) {
      const own = byId.get(parent);
      if (!own) return { status: 200, data: { code: 0, data: { list: [] } } };
      list.push(summary(own.node, own.parent));
    }
    const kids = parent === 0 ? opts.tree || [] : byId.get(parent).node.children || [];
    for (const k of kids) list.push(summary(k, parent));
    return { status: 200, data: { code: 0, data: { list } } };
  }

  async function request(path, body, session) {
    await Promise.resolve();
    if (session !== state.session) throw new Error('request sent with another session');
    if (path === TREE_PATH) {
      const p = body.parent_cat_id;
      calls.tree.push(p);
      const o = opts.level && opts.level[p];
      const raw = typeof o === 'function' ? o(body) : o;
      return raw || level(p);
    }
    if (path === ATTR_PATH) {
      calls.attrs.push(body.category_id);
      const a = opts.attrs && opts.attrs[body.category_id];
      if (typeof a === 'function') return a(body);
      return a ? { status: 200, data: { code: 0, data: { list: a } } } : { status: 200, data: { code: 0, data: { list: [] } } };
    }
    throw new Error('unexpected request ' + path);
  }

  const env = {
    now: () => timing.now(),
    request,
    log: (t) => logs.push(t),
    storage: opts.storage || createStorage(),
    taiwan: opts.taiwan === undefined ? true : opts.taiwan,
    readSession: () => state.session,
    readShopId: () => state.shop,
  };
  return { env, timing, calls, logs, state };
}

module.exports = { createShopEnv, TREE_PATH, ATTR_PATH };
