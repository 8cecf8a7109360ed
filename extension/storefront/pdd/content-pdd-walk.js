// The Pinduoduo list walk: keywords or a shop address from the bar open a
// list; every card is loaded, then each product is opened in the same tab
// after a pause, collected and left by history back. Every step is a new
// page load, so the walk is a small state machine in storage; products once
// collected are remembered and skipped by every later walk. Any anti-bot
// text pauses the walk for a person.
import * as hosts from '../../common/hosts.js';
import { isObj, list, text } from './content-pdd-goods.js';
import { absolute } from './content-pdd-list.js';
import { button, centredBox } from '../content-diag.js';
import { createPddMemory } from './content-pdd-memory.js';

const KEY = Object.freeze({ pending: 'pddGridPending', walk: 'pddGridCollect', pacing: 'pddCollectPacing' });
const PENDING_MS = 5 * 60 * 1000;
const RISK_CHARS = 4000;
const RISK_MAX_CHARS = 120000;
const SETTINGS_ID = 'kelo-pdd-settings';
const STOPPED = Object.freeze({ active: false, phase: 'idle' });

const PACING_DEFAULTS = Object.freeze({ itemMin: 4, itemMax: 8, collectMin: 3, collectMax: 5, restEvery: 15, restMin: 60, restMax: 120 });

const TEXT = Object.freeze({
  emptyInput: '请输入拼多多关键词或店铺链接',
  tooShort: '关键词太短（至少 2 个字）',
  startMany: (n, target) => `开始采集 ${n} 个关键词` + (target ? `（每个最多 ${target} 件）` : ''),
  startOne: '开始自动采集…',
  notList: '请在拼多多搜索/店铺列表页执行',
  loading: '⏳ 正在下滑加载全部商品…',
  noCards: '未加载到商品（可能触发风控或页面结构变化），请手动下滑后再试',
  noFreshNext: '本关键词无新商品，切换到下一个',
  noFresh: '这些商品之前已全部采集过，无新商品',
  started: (label, n, skipped) => (label ? `【${label}】` : '') + `开始逐件采集 ${n} 件` + (skipped ? `（已跳过 ${skipped} 件历史采集）` : ''),
  listDone: '✅ 本列表采集完成，切换到下一个',
  allDone: (n) => `✅ 全部采集完成，共 ${n} 件`,
  rest: (n, s) => `已处理 ${n} 件，本次休息 ${s} 秒后继续…`,
  opening: '进入商品详情页采集中…',
  collected: '✅ 已采集，返回列表继续下一件…',
  skipped: (why) => `⏭️ ${why}，继续下一件…`,
  riskList: (why) => `检测到「${why}」，已暂停（请人工处理后再继续）`,
  riskDetail: (why) => `检测到「${why}」，已暂停（请人工通过后回到列表继续）`,
  failed: (e) => `采集失败：${e}（已暂停，可回列表手动处理后续）`,
  stopped: '已停止采集',
  saved: '已保存采集设置',
});

// The anti-bot table, tried in order; productOnly rows never match a list page.
const RISKS = Object.freeze([
  { reason: '验证码', re: /驗證碼|验证码|完成驗證|完成验证|captcha/i },
  { reason: '滑块', re: /滑塊|滑块|拖[動动].{0,8}?[驗验][證证]/i },
  { reason: '访问频繁', re: /訪問過於頻繁|访问过于频繁/i },
  { reason: '账号风控(前往APP查看价格)', re: /前往\s*APP\s*查看\s*(?:商品\s*)?[價价]格/i },
  { reason: '请在App打开商品', re: /[請请]在\s*App\s*打[開开]|前往\s*App\s*打[開开]|去\s*App\s*打[開开]|打[開开]\s*拼多多\s*App|在\s*App\s*[內内]\s*打[開开]/i },
  { reason: '未登录', re: /請先登入|请先登录|登入後查看|登录后查看/i },
  { reason: '系统繁忙', re: /系統繁忙|系统繁忙|請稍後再試|请稍后再试/i, productOnly: true },
  { reason: '商品已售罄(风控)', re: /商品\s*已\s*售罄[\s，,。:：-]*推[荐薦]以下相似商品/i, productOnly: true },
]);

function classifyPddRiskText(pageText, isList) {
  const t = text(pageText).slice(0, RISK_MAX_CHARS);
  const hit = RISKS.find((r) => !(isList && r.productOnly) && r.re.test(t));
  return hit ? hit.reason : '';
}

// Jobs of the bar's input: {jobs} or {error}.
function parsePddInput(input, mobileBase = hosts.PDD_MOBILE_BASE) {
  const t = text(input).trim();
  if (!t) return { error: TEXT.emptyInput };
  if (/^https?:\/\//i.test(t)) return { jobs: [{ type: 'store', label: t, url: t }] };
  const words = t
    .split(/[,，、;；\n\r]/)
    .map((w) => w.replace(/[+＋]/g, '').replace(/\s+/g, ' ').trim())
    .filter((w) => Array.from(w).length >= 2);
  if (!words.length) return { error: TEXT.tooShort };
  return { jobs: words.map((w) => ({ type: 'keyword', label: w, url: mobileBase + '/search_result.html?search_key=' + encodeURIComponent(w) })) };
}

const positive = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;
const bound = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

// Stored pacing with defaults; the target a whole number, prices null when unset.
function readPddPacing(stored) {
  const s = isObj(stored) ? stored : {};
  const out = {};
  for (const [k, def] of Object.entries(PACING_DEFAULTS)) out[k] = positive(s[k]) ? s[k] : def;
  out.keywordTarget = positive(s.keywordTarget) ? Math.floor(s.keywordTarget) : 0;
  out.priceMin = bound(s.priceMin);
  out.priceMax = bound(s.priceMax);
  return out;
}

// What "保存" stores: the target's whole part (at least 0), a blank price null.
function settingsToStore(stored, fields) {
  const n = Number(fields.keywordTarget);
  const price = (v) => (text(v).trim() === '' ? null : Number(v));
  return { ...(isObj(stored) ? stored : {}), keywordTarget: Number.isFinite(n) ? Math.max(0, Math.floor(n)) : 0, priceMin: price(fields.priceMin), priceMax: price(fields.priceMax) };
}

const between = (random, lo, hi) => Math.min(lo, hi) + random() * Math.abs(hi - lo);

// deps: {doc, win, chrome, timing, random, item (content-pdd-item.js),
// listItems () -> Promise<{items}> (content-pdd-list.js autoScrollPddList),
// pages (content-pages.js), bar () -> the bar's calls, pageText () -> text}.
function createPddWalk(deps) {
  const { win, chrome, timing, pages } = deps;
  const random = deps.random || Math.random;
  const local = chrome.storage.local;
  const memory = createPddMemory(local);
  let busy = false;
  const bar = () => deps.bar() || {};
  const toast = (t, ok) => bar().showToast && bar().showToast(t, ok);
  const href = () => win.location.href;

  async function get(key, def) {
    try {
      return (await local.get({ [key]: def }))[key];
    } catch (_) {
      return def;
    }
  }
  const set = (items) => local.set(items).catch(() => {});
  const readWalk = async () => {
    const w = await get(KEY.walk, null);
    return isObj(w) ? w : { ...STOPPED };
  };
  async function pacing() {
    try {
      return readPddPacing((await chrome.storage.sync.get({ [KEY.pacing]: null }))[KEY.pacing]);
    } catch (_) {
      return readPddPacing(null);
    }
  }

  // Every end of a walk, the last product's included, is told as a failure
  // toast: the walk no longer runs.
  async function stop(message) {
    await set({ [KEY.walk]: { ...STOPPED } });
    toast(message || TEXT.stopped, false);
  }

  async function advanceToNextJob(w, message) {
    const next = w.jobIndex + 1;
    await set({ [KEY.pending]: { jobs: w.jobs, jobIndex: next, target: w.target, ts: timing.now() }, [KEY.walk]: { ...STOPPED } });
    toast(message + '：' + w.jobs[next].label, true);
    win.location.assign(w.jobs[next].url);
  }

  const hasNextJob = (w) => list(w.jobs).length > w.jobIndex + 1;

  async function startPddAutoCollectFromInput(input) {
    const b = bar();
    if (typeof b.requireFolder === 'function' && !(await b.requireFolder('pdd'))) return false;
    const parsed = parsePddInput(input);
    if (parsed.error) {
      toast(parsed.error, false);
      return false;
    }
    const { keywordTarget } = await pacing();
    await set({ [KEY.pending]: { jobs: parsed.jobs, jobIndex: 0, target: keywordTarget, ts: timing.now() } });
    toast(parsed.jobs.length > 1 ? TEXT.startMany(parsed.jobs.length, keywordTarget) : TEXT.startOne, true);
    win.location.assign(parsed.jobs[0].url);
    return true;
  }

  async function checkPending() {
    const p = await get(KEY.pending, null);
    if (!isObj(p)) return false;
    if (!(timing.now() - Number(p.ts) <= PENDING_MS)) {
      await local.remove(KEY.pending).catch(() => {});
      return false;
    }
    if (!pages.isPddList(href())) return false; // a login or verification page first
    await local.remove(KEY.pending).catch(() => {});
    await startPddGridCollect(list(p.jobs), Number(p.jobIndex) || 0, Number(p.target) || 0);
    return true;
  }

  async function startPddGridCollect(jobs, jobIndex, target) {
    const b = bar();
    if (typeof b.requireFolder === 'function' && !(await b.requireFolder('pdd'))) return false;
    if (!pages.isPddList(href())) {
      toast(TEXT.notList, false);
      return false;
    }
    toast(TEXT.loading, true);
    const { items } = await deps.listItems();
    if (!items.length) {
      toast(TEXT.noCards, false);
      return false;
    }
    const origin = win.location.origin;
    const cards = items.filter((i) => i.itemId).map((i) => ({ goodsId: i.itemId, href: absolute(text(i.link) || '/goods.html?goods_id=' + i.itemId, origin) }));
    const known = await memory.all();
    let fresh = cards.filter((c) => !(c.goodsId in known));
    const skipped = cards.length - fresh.length;
    if (target > 0) fresh = fresh.slice(0, target);
    const w = { active: true, phase: 'on-list', jobs, jobIndex, target, listUrl: href(), cards: fresh, collected: {}, attemptedCount: 0, scrollY: win.scrollY };
    if (!fresh.length) {
      if (hasNextJob(w)) await advanceToNextJob(w, TEXT.noFreshNext);
      else toast(TEXT.noFresh, false);
      return false;
    }
    await set({ [KEY.walk]: w });
    const job = jobs[jobIndex];
    toast(TEXT.started(job ? job.label : '', fresh.length, skipped), true);
    await checkPddGridOnList();
    return true;
  }

  async function once(step) {
    if (busy) return;
    busy = true;
    try {
      await step();
    } finally {
      busy = false;
    }
  }

  const checkPddGridOnList = () =>
    once(async () => {
      let w = await readWalk();
      if (!w.active || w.phase !== 'on-list' || !pages.isPddList(href())) return;
      const risk = classifyPddRiskText(text(deps.pageText()).slice(0, RISK_CHARS), true);
      if (risk) return stop(TEXT.riskList(risk));
      const next = list(w.cards).find((c) => !(c.goodsId in (w.collected || {})));
      if (!next) {
        if (hasNextJob(w)) return advanceToNextJob(w, TEXT.listDone);
        return stop(TEXT.allDone(Object.keys(w.collected || {}).length));
      }
      const p = await pacing();
      const n = Number(w.attemptedCount) || 0;
      if (n > 0 && n % p.restEvery === 0) {
        const s = Math.round(between(random, p.restMin, p.restMax));
        toast(TEXT.rest(n, s), true);
        await timing.sleep(s * 1000);
      } else await timing.sleep(between(random, p.itemMin, p.itemMax) * 1000);
      w = await readWalk();
      if (!w.active || w.phase !== 'on-list') return;
      win.scrollTo(0, Number(w.scrollY) || 0);
      await set({ [KEY.walk]: { ...w, phase: 'on-detail' } });
      toast(TEXT.opening, true);
      win.location.assign(next.href);
    });

  const checkPddGridOnDetail = () =>
    once(async () => {
      let w = await readWalk();
      if (!w.active || w.phase !== 'on-detail' || !pages.isPddProduct(href())) return;
      const goodsId = deps.item.addressOf(href()).goodsId;
      if (!list(w.cards).some((c) => c.goodsId === goodsId)) {
        await set({ [KEY.walk]: { ...w, phase: 'on-list' } });
        win.history.back();
        return;
      }
      const p = await pacing();
      await timing.sleep(between(random, p.collectMin, p.collectMax) * 1000);
      if (!(await readWalk()).active) return;
      const risk = classifyPddRiskText(text(deps.pageText()).slice(0, RISK_CHARS), false);
      if (risk) return stop(TEXT.riskDetail(risk));
      const r = await deps.item.submitCurrentPddDetail(true, { priceMin: p.priceMin, priceMax: p.priceMax });
      if (!r.ok && !r.skip) return stop(TEXT.failed(r.error));
      if (r.ok) {
        // Not remembering one product only offers it again; the walk goes on.
        await memory.add(goodsId, timing.now()).catch(() => {});
      }
      w = await readWalk();
      if (!w.active) return;
      const collected = { ...(w.collected || {}), [goodsId]: timing.now() };
      await set({ [KEY.walk]: { ...w, collected, attemptedCount: (Number(w.attemptedCount) || 0) + 1, phase: 'on-list' } });
      toast(r.ok ? TEXT.collected : TEXT.skipped(r.error), true);
      win.history.back();
    });

  // The three checks of every Pinduoduo page load, none waiting for another.
  // Each step only on its own page kind, so one never finds the other running.
  function onPageLoad() {
    checkPending().catch(() => {});
    if (pages.isPddList(href())) checkPddGridOnList().catch(() => {});
    if (pages.isPddProduct(href())) checkPddGridOnDetail().catch(() => {});
  }

  function field(doc, label, value) {
    const row = doc.createElement('label');
    Object.assign(row.style, { display: 'flex', flexDirection: 'column', gap: '4px', font: '13px sans-serif' });
    const input = doc.createElement('input');
    input.type = 'text';
    input.value = value === null || value === undefined ? '' : String(value);
    Object.assign(input.style, { padding: '6px 8px', border: '1px solid #d1d5db', borderRadius: '6px' });
    row.append(label, input);
    return { row, input };
  }

  async function openPddSettingsPanel() {
    const doc = deps.doc;
    let stored = null;
    try {
      stored = (await chrome.storage.sync.get({ [KEY.pacing]: null }))[KEY.pacing];
    } catch (_) {
      stored = null;
    }
    const now = readPddPacing(stored);
    const panel = centredBox(doc, SETTINGS_ID, 360, { gap: '10px', padding: '16px' });
    const title = doc.createElement('div');
    title.textContent = '⚙️ 拼多多采集设置';
    title.style.font = '600 15px sans-serif';
    const target = field(doc, '每个关键词采几件（0=全部）', now.keywordTarget);
    const min = field(doc, '最低价（元，留空不限）', now.priceMin);
    const max = field(doc, '最高价（元，留空不限）', now.priceMax);
    target.input.name = 'keywordTarget';
    min.input.name = 'priceMin';
    max.input.name = 'priceMax';
    const save = button(doc, '保存');
    save.className = 'kelo-pdd-settings-save';
    const close = button(doc, '关闭');
    close.className = 'kelo-pdd-settings-close';
    save.onclick = async () => {
      const value = settingsToStore(stored, { keywordTarget: target.input.value, priceMin: min.input.value, priceMax: max.input.value });
      try {
        await chrome.storage.sync.set({ [KEY.pacing]: value });
        stored = value;
        toast(TEXT.saved, true);
      } catch (e) {
        toast(text(e && e.message), false);
      }
    };
    close.onclick = () => panel.remove();
    const row = doc.createElement('div');
    Object.assign(row.style, { display: 'flex', gap: '8px', justifyContent: 'flex-end' });
    row.append(save, close);
    panel.append(title, target.row, min.row, max.row, row);
    (doc.body || doc.documentElement).appendChild(panel);
    return panel;
  }

  return {
    startPddAutoCollectFromInput,
    checkPending,
    startPddGridCollect,
    checkPddGridOnList,
    checkPddGridOnDetail,
    onPageLoad,
    openPddSettingsPanel,
    stop,
    readWalk,
  };
}

export { KEY, PENDING_MS, PACING_DEFAULTS, TEXT, RISKS, classifyPddRiskText, parsePddInput, readPddPacing, settingsToStore, createPddWalk };
