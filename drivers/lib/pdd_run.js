'use strict';
// The PDD run over a site (pdd_site.js in a real tab, a fake in tests): per
// job open the list, load every card, then per fresh card open it, wait,
// press collect, judge the toast, go back, and keep the pace.
const { text, number, pair } = require('./flags.js');
const { drawMs, restDue } = require('./pacing.js');
const { OUTCOME, judgeToast, classifyRiskText, UNPAIRED_REASON } = require('./judge.js');

const MOBILE_ORIGIN = 'https://mobile.yangkeduo.com';
const RECENT_ITEMS = 50;

function pddOptions(flags) {
  const bound = (name) => {
    const n = number(flags, name, NaN);
    return Number.isFinite(n) && n >= 0 ? n : null;
  };
  const whole = (name) => Math.max(0, Math.trunc(number(flags, name, 0)));
  return {
    mode: text(flags, 'mode') === 'store' ? 'store' : 'keyword',
    store: text(flags, 'store'),
    keywords: String(flags.get('keywords') || ''),
    item: pair(flags, 'item-min', 'item-max', 4, 9),
    collect: pair(flags, 'collect-min', 'collect-max', 2, 5),
    rest: pair(flags, 'rest-min', 'rest-max', 30, 60),
    restEvery: whole('rest-every') || 15,
    target: whole('keyword-target'),
    priceMin: bound('price-min'),
    priceMax: bound('price-max'),
  };
}

const searchUrl = (keyword) => `${MOBILE_ORIGIN}/search_result.html?search_key=${encodeURIComponent(keyword)}`;

// One job per keyword line, or the store link.
function pddJobs(o) {
  if (o.mode === 'store') return o.store ? [{ type: 'store', label: o.store, url: o.store }] : [];
  return o.keywords
    .split(/\r?\n/)
    .map((k) => k.trim())
    .filter(Boolean)
    .map((k) => ({ type: 'keyword', label: k, url: searchUrl(k) }));
}

// 'take', 'memory' (collected in an earlier run) or 'price' (outside the
// bounds; an unread price cannot be judged inside them).
function decideCard(card, memory, o) {
  if (memory.has(card.goodsId)) return 'memory';
  if (o.priceMin === null && o.priceMax === null) return 'take';
  const p = Number(card.price) || 0;
  if (p <= 0) return 'price';
  if (o.priceMin !== null && p < o.priceMin) return 'price';
  if (o.priceMax !== null && p > o.priceMax) return 'price';
  return 'take';
}

const SKIP_TEXT = { memory: '之前已采集，跳过', price: '价格不在设定范围内，跳过' };

// The jobs of the flags; none is an error of the command line.
function jobsOrThrow(o) {
  const jobs = pddJobs(o);
  if (jobs.length === 0) throw new Error(o.mode === 'store' ? '店铺模式缺少店铺链接' : '关键词模式缺少搜索词');
  return jobs;
}

async function runPdd({ options: o, site, gate, state, memory, results, random }) {
  const jobs = jobsOrThrow(o);
  let done = 0; // goods opened in this run, for the pace
  const items = Array.isArray(state.data.items) ? state.data.items : [];
  const note = (card, outcome) => {
    results.add(card, outcome);
    items.push({ goodsId: card.goodsId, name: card.name || '', price: card.price || 0, outcome });
    if (items.length > RECENT_ITEMS) items.splice(0, items.length - RECENT_ITEMS);
    state.set({ items });
  };

  async function clearRisk(productPage) {
    for (;;) {
      const reason = classifyRiskText(await site.pageText(4000), { productPage });
      if (!reason) return;
      await gate.block(`检测到「${reason}」，请在专用 Chrome 里人工处理后点继续`);
    }
  }

  async function pressCollect() {
    for (;;) {
      await gate.step();
      const toast = await site.press(() => gate.step());
      const outcome = judgeToast(toast);
      if (outcome !== OUTCOME.UNPAIRED) return { outcome, toast };
      await gate.block(UNPAIRED_REASON);
    }
  }

  for (let j = 0; j < jobs.length; j++) {
    const job = jobs[j];
    await gate.step();
    state.log('info', `打开${job.type === 'store' ? '店铺' : '关键词'}列表：${job.label}`, {
      phase: 'list',
      keywordQueue: jobs.slice(j).filter((x) => x.type === 'keyword').map((x) => x.label),
      storeQueue: jobs.slice(j).filter((x) => x.type === 'store').map((x) => x.label),
    });
    state.event('list', { job: job.label });
    await site.openList(job.url);
    await clearRisk(false);
    const cards = await site.loadCards(gate);
    state.log('info', `【${job.label}】加载到 ${cards.length} 件商品`, { phase: 'collect' });
    let taken = 0;
    for (const card of cards) {
      if (o.target > 0 && taken >= o.target) break;
      const decision = decideCard(card, memory, o);
      if (decision !== 'take') {
        state.add('skippedCount');
        state.event('skip', { goodsId: card.goodsId, why: decision });
        note(card, `skipped-${decision}`);
        state.log('info', `${card.goodsId} ${SKIP_TEXT[decision]}`);
        continue;
      }
      if (done > 0) {
        const rest = restDue(done, o.restEvery);
        const ms = drawMs(rest ? o.rest : o.item, random);
        if (rest) state.log('info', `已处理 ${done} 件，长休息 ${Math.round(ms / 1000)} 秒`, { phase: 'rest' });
        else state.set({ phase: 'wait' });
        await gate.wait(ms);
      }
      await gate.step();
      state.set({ phase: 'open' });
      state.event('open', { goodsId: card.goodsId });
      const pageId = await site.openCard(card);
      state.event('reached', { goodsId: card.goodsId, pageId });
      done++;
      if (pageId !== card.goodsId) {
        state.log('warn', `点开的商品（${pageId || '非商品页'}）不是 ${card.goodsId}，不计入`);
        state.event('mismatch', { goodsId: card.goodsId, pageId });
        note(card, 'mismatch');
        await site.backToList();
        continue;
      }
      await clearRisk(true);
      state.set({ phase: 'detail' });
      await gate.wait(drawMs(o.collect, random));
      const { outcome, toast } = await pressCollect();
      state.event('press', { goodsId: card.goodsId, outcome, toast });
      if (outcome === OUTCOME.SUCCESS) {
        memory.remember(card.goodsId);
        taken++;
        state.add('successCount');
        state.log('success', `${card.goodsId} ${toast}`, { memoryCount: memory.count() });
      } else {
        state.add('failedCount');
        state.log('error', `${card.goodsId} ${toast || '采集按钮无结果'}`);
      }
      note(card, outcome);
      await site.backToList();
      state.event('back', { goodsId: card.goodsId });
    }
  }
  state.log('success', `采集完成：成功 ${state.data.successCount || 0} 件`, { status: 'completed', phase: 'done', keywordQueue: [], storeQueue: [] });
}

module.exports = { pddOptions, pddJobs, jobsOrThrow, decideCard, runPdd, searchUrl, MOBILE_ORIGIN };
