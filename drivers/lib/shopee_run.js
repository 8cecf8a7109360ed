'use strict';
// The Shopee run over a site (shopee_site.js in a real tab, a fake in
// tests): configure the extension with the desktop's login, plant the cookie,
// learn which products sell, then collect each pending task at the pace.
const { text, number, pair } = require('./flags.js');
const { drawMs, restDue } = require('./pacing.js');
const { OUTCOME, judgeToast, UNPAIRED_REASON } = require('./judge.js');
const { parseCookieText, COOKIE_UNREADABLE } = require('./cookies.js');

const VERIFY_REASON = '虾皮弹出验证码：请在专用 Chrome 里手动通过验证后点继续';
const CONFIG_FAILED = '插件配置失败：本机后端页面没有回应';
const PRODUCT_ADDRESS = [/-i\.(\d+)\.(\d+)/, /\/product\/(\d+)\/(\d+)/];
const MAX_RECORD_PAGES = 200;

function shopeeOptions(flags) {
  const whole = (name, def) => {
    const n = Math.trunc(number(flags, name, 0));
    return n > 0 ? n : def;
  };
  return {
    shop: text(flags, 'shop'),
    cloudUrl: text(flags, 'cloud-url'),
    account: text(flags, 'account'),
    item: pair(flags, 'item-min', 'item-max', 1, 1.5),
    collect: pair(flags, 'collect-min', 'collect-max', 1, 2),
    rest: pair(flags, 'rest-min', 'rest-max', 300, 600),
    restEvery: whole('rest-every', 200),
    folderId: text(flags, 'folder-id'),
    folderName: text(flags, 'folder-name'),
    scope: text(flags, 'scope') === 'sales-only' ? 'sales-only' : 'both',
    mode: flags.get('prepare') === true ? 'prepare' : flags.get('record') === true ? 'record' : 'collect',
  };
}

function hostOf(url) {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch (_) {
    return '';
  }
}

// {shopId, itemId} of a task from its address, else from its own fields.
function taskIds(task) {
  const url = String(task.url || '');
  for (const re of PRODUCT_ADDRESS) {
    const m = re.exec(url);
    if (m) return { shopId: m[1], itemId: m[2] };
  }
  return { shopId: String(task.shopId || ''), itemId: String(task.sourceId || '') };
}

const memoryKey = (ids) => `shopee:${ids.shopId}_${ids.itemId}`;

// A task is pending when its status reads as 0 (absent counts as 0).
function pendingTasks(doc) {
  const list = doc && Array.isArray(doc.tasks) ? doc.tasks : [];
  return list.filter((t) => t && typeof t === 'object' && (Number(t.status) || 0) === 0 && typeof t.url === 'string' && t.url);
}

// The shop lists read for sales: the overall ranking and the monthly best
// sellers, or only the latter.
function salesLists(shop, scope) {
  const withSort = (by) => {
    try {
      const u = new URL(shop);
      u.searchParams.set('sortBy', by);
      return u.toString();
    } catch (_) {
      return '';
    }
  };
  return (scope === 'sales-only' ? ['sales'] : ['pop', 'sales']).map(withSort).filter(Boolean);
}

async function configureAndPlant({ site, state, auth, cookieText, shopHost }) {
  if (cookieText !== undefined) {
    const cookies = parseCookieText(cookieText, shopHost);
    if (!cookies) {
      state.set({ blockReason: COOKIE_UNREADABLE, phase: 'cookie' });
      throw new Error(COOKIE_UNREADABLE);
    }
    await site.plantCookies(cookies);
    state.log('info', `已写入 ${cookies.length} 个 Cookie（${shopHost}）`);
  }
  if (auth && auth.backendUrl && auth.token) {
    if (!(await site.configure(auth.backendUrl, auth.token))) throw new Error(CONFIG_FAILED);
    state.log('info', '插件已使用本机登录');
  }
}

async function clearVerify({ site, gate, url }) {
  for (let probe = await site.openProduct(url); probe && probe.verify; probe = await site.reopenIfLeft(url)) {
    await gate.block(VERIFY_REASON);
  }
}

async function pressCollect({ site, gate, o }) {
  for (;;) {
    await gate.step();
    if (o.folderId) await site.setFolder(o.folderId, o.folderName);
    const toast = await site.press(() => gate.step());
    const outcome = judgeToast(toast);
    if (outcome !== OUTCOME.UNPAIRED) return { outcome, toast };
    await gate.block(UNPAIRED_REASON);
  }
}

async function collectTasks({ options: o, site, gate, state, memory, cloud, random, tasks }) {
  const sold = new Map();
  for (const url of salesLists(o.shop, o.scope)) {
    await gate.step();
    state.set({ phase: 'scan' });
    for (const [id, n] of await site.scanSales(url, gate)) sold.set(id, Math.max(n, sold.get(id) || 0));
  }
  state.log('info', `店铺列表读到 ${sold.size} 件商品的销量`, { phase: 'collect' });
  let done = 0;
  for (const task of tasks) {
    const ids = taskIds(task);
    const key = memoryKey(ids);
    if (memory.has(key)) {
      state.add('skippedCount');
      state.event('skip', { itemId: ids.itemId, why: 'memory' });
      continue;
    }
    if (sold.has(ids.itemId) && !(sold.get(ids.itemId) > 0)) {
      state.add('skippedCount');
      state.event('skip', { itemId: ids.itemId, why: 'no-sales' });
      state.log('info', `${ids.itemId} 没有销量，跳过`);
      continue;
    }
    if (done > 0) {
      const rest = restDue(done, o.restEvery);
      const ms = drawMs(rest ? o.rest : o.item, random);
      if (rest) state.log('info', `已处理 ${done} 件，长休息 ${Math.round(ms / 1000)} 秒`, { phase: 'rest' });
      await gate.wait(ms);
    }
    await gate.step();
    state.set({ phase: 'open' });
    state.event('open', { itemId: ids.itemId });
    await clearVerify({ site, gate, url: task.url });
    state.set({ phase: 'detail' });
    await gate.wait(drawMs(o.collect, random));
    const { outcome, toast } = await pressCollect({ site, gate, o });
    done++;
    state.event('press', { itemId: ids.itemId, outcome, toast });
    if (outcome === OUTCOME.SUCCESS) {
      memory.remember(key, { itemId: ids.itemId, shopId: ids.shopId, url: task.url });
      state.add('successCount');
      state.log('success', `${ids.itemId} ${toast}`);
    } else {
      state.add('failedCount');
      state.log('error', `${ids.itemId} ${toast || '采集按钮无结果'}`);
    }
    await cloud.maybe();
  }
  state.log('success', `采集完成：成功 ${state.data.successCount || 0} 件`, { status: 'completed', phase: 'done' });
  await cloud.final();
}

async function prepareShop({ options: o, site, state }) {
  const probe = await site.openShop(o.shop);
  if (probe && probe.verify) state.log('warn', VERIFY_REASON, { status: 'blocked', blockReason: VERIFY_REASON, phase: 'prepare' });
  else state.log('success', '店铺页已就绪', { status: 'ready', blockReason: '', phase: 'prepare' });
}

async function recordShop({ options: o, site, gate, state, random }) {
  await site.openShop(o.shop);
  for (let page = 1; page <= MAX_RECORD_PAGES; page++) {
    await gate.step();
    const toast = await site.recordPage(() => gate.step());
    state.log(toast.startsWith('已记录') ? 'success' : 'warn', `第 ${page} 页：${toast || '记录按钮无结果'}`, { phase: 'record' });
    await gate.wait(drawMs(o.item, random));
    if (!(await site.nextPage())) break;
  }
  state.log('success', '录制完成', { status: 'completed', phase: 'done' });
}

// The whole run after the files are read. tasks: the pending ones.
async function runShopee(deps) {
  const { options: o, state, tasks } = deps;
  state.set({ shopUrl: o.shop, taskCount: tasks.length });
  if (o.mode === 'collect' && tasks.length === 0) {
    state.log('success', '没有待采集的任务', { status: 'completed', phase: 'done' });
    return;
  }
  await configureAndPlant({ ...deps, shopHost: hostOf(o.shop) });
  if (o.mode === 'prepare') return prepareShop(deps);
  if (o.mode === 'record') return recordShop(deps);
  return collectTasks(deps);
}

module.exports = { shopeeOptions, taskIds, memoryKey, pendingTasks, salesLists, runShopee, VERIFY_REASON, CONFIG_FAILED };
