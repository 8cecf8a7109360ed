// The Shopee diagnostic box ("kelo-diag-box"): what the hook saw and what the
// item stash holds, as text a seller can paste to support. It opens from
// "🔍 诊断" and after a failed collection, and is copied at once.
const BOX_ID = 'kelo-diag-box';
const STASH_ID = 'kelo-getpc-stash';
const COPIED_MS = 2000;
const ITEM_KEYS = 80;
const MODEL_JSON_CHARS = 400;
const EXTRAS_SHOWN = 12;
const EXTRA_KEYS = 40;
const PRICE_FIELDS = Object.freeze(['price', 'price_min', 'price_max', 'price_before_discount', 'price_max_before_discount']);

const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const yesNo = (b) => (b ? '是' : '否');
const keysOf = (v, n) => (isObject(v) ? Object.keys(v).slice(0, n).join(',') : '(无)');
const prices = (item) => PRICE_FIELDS.map((k) => `${k}=${isObject(item) && k in item ? JSON.stringify(item[k]) : '-'}`).join(' ');

// The stash as the box reads it when the item script is not there.
function readStashElement(doc) {
  const el = doc.getElementById(STASH_ID);
  const text = el ? el.textContent || '' : '';
  let parsed = null;
  let error = '';
  if (text) {
    try {
      parsed = JSON.parse(text);
    } catch (e) {
      error = String((e && e.message) || e);
    }
  }
  return { el, text, parsed, error };
}

// in: {version, href, pageIds ({shopId, itemId}|null), stash ({el, text, parsed, error})}.
function diagLines(input) {
  const { stash } = input;
  const el = stash.el;
  const parsed = isObject(stash.parsed) ? stash.parsed : {};
  const ids = input.pageIds;
  const matches = Boolean(ids) && String(parsed.shopId) === ids.shopId && String(parsed.itemId) === ids.itemId;
  const dataText = parsed.data === undefined ? '' : JSON.stringify(parsed.data) || '';
  const lines = [
    '【KELO采集诊断】',
    `插件版本: ${input.version}`,
    `页面地址: ${input.href}`,
    `页面 shopId/itemId: ${ids ? `${ids.shopId}/${ids.itemId}` : '(地址中没有)'}`,
    `hook 已运行(data-kelo-hook): ${yesNo(el && el.getAttribute('data-kelo-hook') === '1')}`,
    `stash 元素存在: ${yesNo(el)}`,
    `stash data JSON 长度: ${dataText.length}`,
    `stash shopId/itemId: ${parsed.shopId ?? '-'}/${parsed.itemId ?? '-'}`,
    `stash 解析错误: ${stash.error || '无'}`,
    `stash 与页面匹配: ${yesNo(matches)}`,
    '--- hook内部 ---',
  ];
  let counters = {};
  try {
    counters = JSON.parse((el && el.getAttribute('data-kelo-diag')) || '{}');
  } catch (_) {
    counters = {};
  }
  for (const [k, v] of Object.entries(isObject(counters) ? counters : {})) lines.push(`${k}: ${typeof v === 'string' ? v : JSON.stringify(v)}`);
  lines.push('--- 数据字段(定位价格) ---');
  const data = isObject(parsed.data) ? parsed.data : {};
  const item = isObject(data.item) ? data.item : null;
  lines.push(`item 字段: ${keysOf(item, ITEM_KEYS)}`);
  lines.push(`item 价格: ${prices(item)}`);
  const models = item && Array.isArray(item.models) ? item.models : [];
  lines.push(`models 数量: ${models.length}`);
  if (models.length) lines.push(`models[0]: ${String(JSON.stringify(models[0])).slice(0, MODEL_JSON_CHARS)}`);
  const extras = Array.isArray(parsed.extras) ? parsed.extras : [];
  lines.push(`extras 数量: ${extras.length}`);
  extras.slice(0, EXTRAS_SHOWN).forEach((x, i) => {
    const d = isObject(x) && isObject(x.data) ? x.data : null;
    lines.push(`extras[${i}] ${isObject(x) ? x.url : ''}`);
    lines.push(`  字段: ${keysOf(d, EXTRA_KEYS)}`);
    lines.push(`  价格: ${prices(d && isObject(d.item) ? d.item : d)}`);
  });
  return lines;
}

// Clipboard API first; a page that refuses it gets the old copy command.
async function copyText(doc, win, text) {
  try {
    await win.navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    const ta = doc.createElement('textarea');
    ta.value = text;
    Object.assign(ta.style, { position: 'fixed', left: '-9999px', top: '0', opacity: '0' });
    (doc.body || doc.documentElement).appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = doc.execCommand('copy');
    } catch (_) {
      ok = false;
    }
    ta.remove();
    return ok;
  }
}

function button(doc, label) {
  const b = doc.createElement('button');
  b.type = 'button';
  b.textContent = label;
  Object.assign(b.style, {
    padding: '6px 14px',
    border: '0',
    borderRadius: '999px',
    background: '#4b5563',
    color: '#fff',
    cursor: 'pointer',
    font: '13px sans-serif',
  });
  return b;
}

// A box in the middle of the window, replacing an earlier one of the same id.
function centredBox(doc, id, width, extra = {}) {
  const old = doc.getElementById(id);
  if (old) old.remove();
  const box = doc.createElement('div');
  box.id = id;
  Object.assign(box.style, {
    position: 'fixed',
    left: '50%',
    top: '50%',
    transform: 'translate(-50%,-50%)',
    zIndex: '2147483647',
    width: `min(${width}px, 92vw)`,
    display: 'flex',
    flexDirection: 'column',
    background: '#fff',
    color: '#111827',
    borderRadius: '10px',
    boxShadow: '0 10px 30px rgba(0,0,0,.35)',
    ...extra,
  });
  return box;
}

// The box with a text, copied at once; the Pinduoduo box shows its own text in it.
function showTextBox(doc, win, timing, text) {
  const box = centredBox(doc, BOX_ID, 720, { maxHeight: '80vh', gap: '8px', padding: '14px', font: '12px/1.5 monospace' });
  const pre = doc.createElement('pre');
  pre.className = 'kelo-diag-text';
  pre.textContent = text;
  Object.assign(pre.style, { margin: '0', overflow: 'auto', whiteSpace: 'pre-wrap', wordBreak: 'break-all' });
  const copy = button(doc, '📋 复制诊断信息');
  copy.className = 'kelo-diag-copy';
  copy.onclick = async () => {
    if (await copyText(doc, win, text)) {
      copy.textContent = '✅ 已复制';
      timing.after(COPIED_MS, () => (copy.textContent = '📋 复制诊断信息'));
    }
  };
  const close = button(doc, '✕ 关闭');
  close.className = 'kelo-diag-close';
  close.onclick = () => box.remove();
  const row = doc.createElement('div');
  Object.assign(row.style, { display: 'flex', gap: '8px', justifyContent: 'flex-end' });
  row.append(copy, close);
  box.append(pre, row);
  (doc.body || doc.documentElement).appendChild(box);
  copyText(doc, win, text);
  return text;
}

// deps: {doc, win, timing, version, readStash () -> stash, pageIds (href) -> ids}.
function createDiagBox(deps) {
  const { doc, win, timing } = deps;

  function openDiagBox() {
    const href = win.location.href;
    const text = diagLines({ version: deps.version, href, pageIds: deps.pageIds(href), stash: deps.readStash() }).join('\n');
    return showTextBox(doc, win, timing, text);
  }

  return { openDiagBox };
}

export { BOX_ID, STASH_ID, PRICE_FIELDS, readStashElement, diagLines, button, centredBox, showTextBox, createDiagBox };
