// "🔄 自动翻页采集": record the page, click the pager's next button, wait
// until the new page has really loaded, repeat until the last page. The
// state lives in local storage (keloShopAutoPaging), so a full page load
// resumes the run; one loop per page at a time.
import { ROLES } from './content-shop.js';

const STATE_KEY = 'keloShopAutoPaging';
const BUTTON_ID = 'kelo-auto-page-btn';
const RUNNING_COLOUR = '#dc2626';
const IDLE_COLOUR = '#4b5563';

// Every wait of the loop; timing.js runs them.
const WAIT = Object.freeze({
  endingLoopEveryMs: 100,
  endingLoopTimes: 20,
  clickMinMs: 1800,
  clickMaxMs: 3200,
  stableEveryMs: 400,
  stableForMs: 30000,
  leaveEveryMs: 300,
  leaveForMs: 20000,
  loadEveryMs: 400,
  loadForMs: 30000,
  stableSnapshots: 10,
  blankSnapshots: 5,
  blankScrolls: 4,
});

const TEXT = Object.freeze({
  start: '🔄 自动翻页采集',
  stop: '⏹ 停止翻页采集',
  started: '开始自动翻页采集…',
  manual: '已停止自动翻页采集',
  done: '已翻到最后一页',
  timeout: '翻页失败（可能被限流），已停止。稍后刷新页面再点「自动翻页采集」继续',
  blank: '页面白屏未加载，已停止。稍后刷新页面再继续',
  empty: '未找到下一页按钮',
});

const sameSnapshot = (a, b) => Boolean(a && b) && a.firstLink === b.firstLink && a.linkCount === b.linkCount;

// Whether the next button can take a click. style: its computed style.
function usable(btn, style) {
  if (!btn || btn.disabled) return false;
  if (btn.getAttribute('aria-disabled') === 'true') return false;
  if (/disabled/.test(String(btn.className || ''))) return false;
  return !(style && style.pointerEvents === 'none');
}

// deps: {doc, win, chrome, timing, shop (content-shop.js), bar () -> the bar's calls, version, random}.
function createPaging(deps) {
  const { doc, win, chrome, timing, shop } = deps;
  const random = deps.random || Math.random;
  let looping = false;
  let queued = null; // a run started while the last loop was still ending

  const bar = () => deps.bar() || {};
  const log = (level, line) => bar().addLog && bar().addLog(level, line);
  const toast = (t, ok) => bar().showToast && bar().showToast(t, ok);
  const href = () => win.location.href;

  async function readState() {
    try {
      const s = (await chrome.storage.local.get({ [STATE_KEY]: null }))[STATE_KEY];
      return s && typeof s === 'object' ? s : null;
    } catch (_) {
      return null;
    }
  }

  const owns = async (runId) => {
    const s = await readState();
    return Boolean(s && s.enabled === true && s.runId === runId);
  };

  async function relabel() {
    const b = doc.getElementById(BUTTON_ID);
    if (!b) return;
    const s = await readState();
    const on = Boolean(s && s.enabled);
    b.textContent = on ? TEXT.stop : TEXT.start;
    b.style.background = on ? RUNNING_COLOUR : IDLE_COLOUR;
  }

  function snapshot() {
    const links = shop.scrape();
    return { url: href(), firstLink: links.length ? links[0].url : '', linkCount: links.length };
  }

  const scrollTop = () => win.scrollTo(0, 0);
  const stashCount = () => (shop.stashCount ? shop.stashCount() : shop.readListStash().length);

  // {ok, count} once 10 snapshots in a row agree; {ok: false, blank} after
  // the fourth blank scroll; {ok: false} when the run is gone.
  async function waitForListStable(runId) {
    const startAt = timing.now();
    let prev = null;
    let stable = 0;
    let blanks = 0;
    for (;;) {
      if (!(await owns(runId))) return { ok: false };
      const snap = snapshot();
      stable = sameSnapshot(snap, prev) ? stable + 1 : 0;
      prev = snap;
      if (stable >= WAIT.stableSnapshots && snap.linkCount > 0) {
        log('info', `[等稳定完成] DOM卡=${snap.linkCount} 耗时=${timing.now() - startAt}ms stash=${stashCount()}`);
        return { ok: true, count: snap.linkCount };
      }
      if (stable >= WAIT.blankSnapshots && snap.linkCount === 0) {
        if (++blanks >= WAIT.blankScrolls) {
          log('warn', `[等稳定白屏] DOM卡=0 滚顶3次仍空 耗时=${timing.now() - startAt}ms`);
          return { ok: false, blank: true };
        }
        scrollTop();
        stable = 0;
        prev = null;
      }
      if (timing.now() - startAt >= WAIT.stableForMs) return { ok: true, count: snap.linkCount };
      await timing.sleep(WAIT.stableEveryMs);
    }
  }

  async function waitForPageLoaded(old, runId) {
    const leaveBy = timing.now() + WAIT.leaveForMs;
    for (;;) {
      if (!(await owns(runId))) return { ok: false };
      const s = snapshot();
      const left = s.url !== old.url || (s.firstLink && old.firstLink && s.firstLink !== old.firstLink) || (old.linkCount > 0 && s.linkCount === 0);
      if (left) break;
      if (timing.now() >= leaveBy) {
        log('warn', `[翻页无响应] 点下一页后20s URL/首链/清空都没变 URL=${href()} 旧首链=${old.firstLink || '(空)'} 旧卡数=${old.linkCount}`);
        return { ok: false };
      }
      await timing.sleep(WAIT.leaveEveryMs);
    }
    const startAt = timing.now();
    let prev = null;
    let stable = 0;
    let empty = 0;
    let blanks = 0;
    for (;;) {
      if (!(await owns(runId))) return { ok: false };
      const s = snapshot();
      if (s.linkCount === 0) {
        stable = 0;
        if (++empty >= WAIT.blankSnapshots) {
          if (++blanks >= WAIT.blankScrolls) {
            log('warn', `[翻页白屏] 新页空列表滚顶3次仍空 耗时=${timing.now() - startAt}ms`);
            return { ok: false };
          }
          scrollTop();
          empty = 0;
        }
      } else if (sameSnapshot(s, prev) && s.firstLink !== old.firstLink) {
        empty = 0;
        if (++stable >= WAIT.stableSnapshots) {
          log('info', `[翻页加载完成] DOM卡=${s.linkCount} 耗时=${timing.now() - startAt}ms stash=${stashCount()}`);
          return { ok: true };
        }
      } else {
        stable = 0;
        empty = 0;
      }
      prev = s;
      if (timing.now() - startAt >= WAIT.loadForMs) {
        log('warn', `[翻页加载超时] 30s仍不稳定(未确认翻到新页) DOM卡=${s.linkCount} stash=${stashCount()}`);
        return { ok: false };
      }
      await timing.sleep(WAIT.loadEveryMs);
    }
  }

  // The first visible next button, those of the section's own pager first; else the last found.
  function findNextButton() {
    const section = doc.querySelector(ROLES.allProducts);
    const own = section ? [...section.querySelectorAll(`${ROLES.pager} ${ROLES.next}`)] : [];
    const all = [...own, ...[...doc.querySelectorAll(`${ROLES.pager} ${ROLES.next}`)].filter((b) => !own.includes(b))];
    const visible = all.find((b) => b.getClientRects().length > 0);
    return visible || all[all.length - 1] || null;
  }

  async function stop(reason) {
    try {
      await chrome.storage.local.remove(STATE_KEY);
    } catch (_) {
      // A stale state only resumes paging on the next page.
    }
    await relabel();
    toast(TEXT[reason], reason === 'done');
  }

  async function stopOwn(runId, reason) {
    if (await owns(runId)) await stop(reason);
  }

  async function performListAutoPaging(runId) {
    if (looping) {
      queued = runId;
      return;
    }
    looping = true;
    let n = 0;
    try {
      while (await owns(runId)) {
        n++;
        const st = await waitForListStable(runId);
        if (!st.ok) {
          if (st.blank) await stopOwn(runId, 'blank');
          break;
        }
        log('info', `[第${n}页] 等稳定后 DOM卡=${st.count} URL=${href()}`);
        await shop.recordCurrentPage();
        const snap = snapshot();
        const next = findNextButton();
        if (!next || !usable(next, win.getComputedStyle(next))) {
          log('warn', `[自动翻页停] 第${n}页后 ${next ? '下一页按钮不可用(disabled/aria)' : '找不到下一页按钮'} URL=${href()}`);
          await stopOwn(runId, next ? 'done' : 'empty');
          break;
        }
        await timing.sleep(WAIT.clickMinMs + random() * (WAIT.clickMaxMs - WAIT.clickMinMs));
        if (!(await owns(runId))) break;
        // A next page of a full load would drop the lines still buffered.
        if (bar().flushLog) bar().flushLog();
        next.click();
        const loaded = await waitForPageLoaded(snap, runId);
        if (!loaded.ok) {
          if (await owns(runId)) {
            log('warn', `[自动翻页停] 第${n}页翻页失败(loaded.ok=false)`);
            await stop('timeout');
          }
          break;
        }
      }
      log('info', `[自动翻页结束] 共处理${n}页 URL=${href()}`);
    } finally {
      looping = false;
    }
    const q = queued;
    queued = null;
    if (q && q !== runId && (await owns(q))) await performListAutoPaging(q);
  }

  async function toggle() {
    const s = await readState();
    if (s && s.enabled) return stop('manual');
    // The old loop's last stop must not clear the new state.
    for (let i = 0; i < WAIT.endingLoopTimes && looping; i++) await timing.sleep(WAIT.endingLoopEveryMs);
    log('info', `[自动翻页开始] 扩展版本=${deps.version} URL=${href()} stash=${stashCount()}`);
    const runId = timing.now() + '_' + Math.floor(random() * 36 ** 4).toString(36).padStart(4, '0');
    try {
      await chrome.storage.local.set({ [STATE_KEY]: { enabled: true, runId } });
    } catch (_) {
      return undefined;
    }
    await relabel();
    toast(TEXT.started, true);
    return performListAutoPaging(runId);
  }

  // At every bar render on a shop page: label, and resume a stored run.
  async function afterMenu() {
    await relabel();
    const s = await readState();
    if (s && s.enabled && !looping) performListAutoPaging(s.runId);
  }

  return { toggle, afterMenu, performListAutoPaging, waitForListStable, waitForPageLoaded, findNextButton, looping: () => looping };
}

export { STATE_KEY, WAIT, TEXT, usable, sameSnapshot, createPaging };
