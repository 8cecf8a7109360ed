'use strict';
// A programmable seller centre: the "/api/v3/…" answers the listing script
// asks for, from a fixture tree, attribute trees, channel lists and a queue
// of create outcomes. Every request is recorded and counted by its last path
// segment. Usable two ways: `fake.fetch(url, init)` (a fetch for Node tests)
// and `fake.route(context)` (Playwright routes on the seller-centre host).
//
// Thread-safety: one fake per test; Node runs it on one thread.

const HOST = 'https://seller.shopee.tw';

// A small fixture tree with the shipped leaves 100005 and 102551 at their
// catalog paths (the inner ids are made up; the live tree has its own).
const DEFAULT_TREE = [
  {
    id: 100001,
    name: '保健',
    children: [
      {
        id: 100002,
        name: '保健食品、營養品',
        children: [
          { id: 100005, name: '乳清蛋白、運動能量補給品' },
          { id: 100007, name: '其他' },
        ],
      },
    ],
  },
  {
    id: 100100,
    name: '汽機車百貨／交通用品',
    children: [
      {
        id: 101201,
        name: '機車配件',
        children: [
          {
            id: 101475,
            name: '機車百貨',
            children: [
              { id: 102551, name: '其他周邊' },
              { id: 102545, name: '擋風玻璃' },
            ],
          },
        ],
      },
    ],
  },
];

function findNode(nodes, id, parent = 0) {
  for (const n of nodes) {
    if (n.id === id) return { node: n, parent };
    const hit = findNode(n.children || [], id, n.id);
    if (hit) return hit;
  }
  return null;
}

// One tree level as the seller centre answers it: the parent's children,
// each with its parent id and whether it has children.
function levelOf(tree, parentId) {
  const kids = parentId === 0 ? tree : (findNode(tree, parentId) || { node: { children: [] } }).node.children || [];
  return kids.map((n) => ({
    id: n.id,
    parent_id: parentId,
    display_name: n.name,
    has_children: Boolean(n.children && n.children.length),
    children: [],
  }));
}

// Media answer shapes seen from the two upload addresses.
const MEDIA_SHAPES = {
  // {data: {resource_id, url}}
  plain: (n) => ({ code: 0, data: { resource_id: `img${n}`, url: `https://cf.shopee.tw/file/img${n}` } }),
  // address only, behind "//" and with a query
  slashes: (n) => ({ code: 0, data: { image_url: `//cf.shopee.tw/file/img${n}?x=1` } }),
  // id only, nested
  nested: (n) => ({ code: 0, data: { image_info: { image_id: `img${n}` } } }),
};

const DEFAULT_CHANNELS = [
  { channel_id: 30005, channel_name: '7-11取貨', price: 60 },
  { channel_id: 30006, channel_name: '全家取貨', default_price: 60 },
];

function json(body, status = 200) {
  return { status, body: JSON.stringify(body), contentType: 'application/json' };
}

// Level edits for fake.editLevel: answers the seller centre gives when it is
// busy or a shop's tree is partial.
const INCOMPLETE = {
  noList: () => json({ code: 0, data: {} }),
  refused: () => json({ code: 10001, msg: 'busy' }),
  httpError: () => json({ error: 'busy' }, 502),
  noLabel: (level) => json({ code: 0, data: { list: level.map((n, i) => (i === 0 ? { ...n, display_name: '' } : n)) } }),
  noParent: (level) => json({ code: 0, data: { list: level.map(({ parent_id: _, ...n }) => n) } }),
  empty: () => json({ code: 0, data: { list: [] } }),
};

// opts: {tree, attrs (category id → attribute tree list), channels, mediaShape,
// firstItemId}. Handlers may be replaced per name with fake.on(name, fn);
// fn(req) answers {status, body, contentType} or {hang: true} (never answers).
function createSellerFake(opts = {}) {
  const state = {
    tree: opts.tree || DEFAULT_TREE,
    attrs: opts.attrs || {},
    channels: opts.channels || DEFAULT_CHANNELS,
    mediaShape: opts.mediaShape || 'plain',
    nextItemId: opts.firstItemId || 9000001,
    mediaSeq: 0,
    // Each create takes the first outcome, or succeeds when none is left:
    // 'ok', {code, user_message}, {status, body}, 'hang'; an outcome's
    // effect(state), when given, runs as it is taken (a tree that changes).
    creates: [],
    // parent id → fn(level list) answering {status, body} instead: incomplete
    // or refused levels (INCOMPLETE holds common ones).
    levelEdits: {},
  };
  const requests = [];
  const counts = {};
  const hanging = [];

  const handlers = {
    get_category_tree(req) {
      const parent = Number(req.json.parent_cat_id) || 0;
      const edit = state.levelEdits[parent];
      const level = levelOf(state.tree, parent);
      return edit ? edit(level) : json({ code: 0, data: { list: level } });
    },
    get_attribute_tree(req) {
      const list = state.attrs[Number(req.json.category_id)] || [];
      return json({ code: 0, data: { list } });
    },
    upload_image() {
      state.mediaSeq += 1;
      return json(MEDIA_SHAPES[state.mediaShape](state.mediaSeq));
    },
    mt_image_upload() {
      state.mediaSeq += 1;
      return json(MEDIA_SHAPES[state.mediaShape](state.mediaSeq));
    },
    upload_video() {
      state.mediaSeq += 1;
      return json({ code: 0, data: { video_id: `vid${state.mediaSeq}`, video_url: `https://cf.shopee.tw/file/vid${state.mediaSeq}.mp4` } });
    },
    get_product_channel_info() {
      return json({ code: 0, data: { list: state.channels } });
    },
    create_product_info() {
      const outcome = state.creates.length ? state.creates.shift() : 'ok';
      if (outcome && typeof outcome.effect === 'function') outcome.effect(state);
      if (outcome === 'hang') return { hang: true };
      if (outcome === 'ok') return json({ code: 0, data: { product_id: state.nextItemId++ } });
      if (outcome.status) return { status: outcome.status, body: outcome.body || '', contentType: 'application/json' };
      return json({ code: outcome.code || 1, user_message: outcome.user_message || '', msg: outcome.msg || '' });
    },
  };
  // Shop-information reads of the page: answered empty unless replaced.
  const fallback = () => json({ code: 0, data: {} });

  function record(method, url, bodyText, headers) {
    const u = new URL(url);
    const name = u.pathname.replace(/\/+$/, '').split('/').pop();
    let parsed = {};
    try {
      parsed = bodyText ? JSON.parse(bodyText) : {};
    } catch (_) {
      parsed = {};
    }
    const req = { method, url, path: u.pathname, query: u.searchParams, name, bodyText, json: parsed, headers: headers || {} };
    requests.push(req);
    counts[name] = (counts[name] || 0) + 1;
    return req;
  }

  function answer(req) {
    const h = Object.prototype.hasOwnProperty.call(handlers, req.name) ? handlers[req.name] : fallback;
    return h(req, state);
  }

  const fake = {
    HOST,
    state,
    requests,
    counts,
    // Replaces the handler of one endpoint (its last path segment).
    on(name, fn) {
      handlers[name] = fn;
      return fake;
    },
    // Queues create outcomes, taken one per create request.
    createOutcomes(...outcomes) {
      state.creates.push(...outcomes);
      return fake;
    },
    editLevel(parentId, fn) {
      state.levelEdits[parentId] = fn;
      return fake;
    },
    count: (name) => counts[name] || 0,
    of: (name) => requests.filter((r) => r.name === name),
    // A fetch for Node tests; a hanging answer resolves only when aborted.
    async fetch(url, init = {}) {
      const body = typeof init.body === 'string' ? init.body : '';
      const req = record(init.method || 'GET', String(url), body, init.headers);
      const a = answer(req);
      if (a.hang) {
        return new Promise((_, reject) => {
          const signal = init.signal;
          if (signal) signal.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
          hanging.push(req);
        });
      }
      return new Response(a.body, { status: a.status || 200, headers: { 'Content-Type': a.contentType || 'application/json' } });
    },
    // Routes every "/api/…" request of the seller-centre host to the fake.
    async route(context, host = HOST) {
      await context.route(`${host}/api/**`, async (route) => {
        const r = route.request();
        const req = record(r.method(), r.url(), r.postData() || '', await r.allHeaders());
        const a = answer(req);
        if (a.hang) {
          hanging.push(req);
          return; // left pending, as the marketplace does with requests it refuses
        }
        await route.fulfill({ status: a.status || 200, contentType: a.contentType || 'application/json', body: a.body });
      });
    },
    hanging,
  };
  return fake;
}

module.exports = { createSellerFake, INCOMPLETE, levelOf, findNode, DEFAULT_TREE, DEFAULT_CHANNELS, MEDIA_SHAPES, HOST };
