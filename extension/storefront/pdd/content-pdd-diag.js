// The Pinduoduo diagnostic box: what the page, the re-fetched page and the
// relay gave, as text a seller pastes to support. Cookie names are listed,
// never their values. Shown in the Shopee box (content-diag.js).
import { isObj, list, text, goodsOfRawData, parseJson } from './content-pdd-goods.js';
import { readPddDomPrices, readPddDomImages, readPddDomName } from './content-pdd-dom.js';
import { showTextBox } from '../content-diag.js';

const RISK_URL = /captcha|verify|antibot|滑块|验证/i;
const RISK_TEXT = ['安全验证', '滑块', '验证码', '请完成验证', '在App打开', '去App', '打开App', '前往App'];
const RISK_TEXT_CHARS = 2000;
const MAX_IMAGES = 40;
const MIN_IMAGE_PX = 100;
const SKU_CHARS = 300;
const GOODS_KEYS = 40;
const PRICE_KEYS = ['minGroupPrice', 'minOnSaleGroupPrice', 'minNormalPrice', 'maxGroupPrice', 'groupPrice', 'normalPrice', 'price', 'status'];

const yesNo = (b) => (b ? '是' : '否');
const keys = (v, n = GOODS_KEYS) => (isObj(v) ? Object.keys(v).slice(0, n).join(',') : '(无)');

// Whether the address or the start of the page text looks like a verification page.
function riskHint(href, pageText) {
  if (RISK_URL.test(text(href))) return '地址含验证字样';
  const head = text(pageText).slice(0, RISK_TEXT_CHARS);
  const word = RISK_TEXT.find((w) => head.includes(w));
  return word ? '页面含「' + word + '」' : '';
}

function imageClass(w, h) {
  const r = h / w;
  if (r >= 0.82 && r <= 1.22) return '方图';
  return h > 1.3 * w ? '长图' : '横图';
}

// in: {version, href, kind, goodsId, own (rawData|null), fetched ({raw}|{error}), relay, listCount, doc, win}.
function pddDiagLines(input) {
  const { own, fetched, relay, doc, win } = input;
  const lines = ['【KELO拼多多采集诊断】', `插件版本: ${input.version}`, `页面地址: ${input.href}`, `页面类型: ${input.kind}`, `goods_id: ${input.goodsId || '(无)'}`];
  lines.push(`rawData 已读取: ${yesNo(own)}`);
  if (fetched && fetched.raw) {
    const store = isObj(fetched.raw.store) ? fetched.raw.store : null;
    const g = goodsOfRawData(fetched.raw, input.goodsId);
    lines.push(`重新抓取: store=${yesNo(store)} topGallery=${list(g && g.topGallery).length} detailGallery=${list(g && g.detailGallery).length}`);
    lines.push(`重新抓取 goods 字段: ${keys(g)}`);
  } else lines.push(`重新抓取失败: ${(fetched && fetched.error) || '未执行'}`);
  const goods = own ? goodsOfRawData(own, input.goodsId) : null;
  lines.push(`找到 goods: ${yesNo(goods)}${goods ? ' ' + text(goods.goodsName || goods.name) : ''}`);
  lines.push(`列表商品数: ${input.listCount}`);
  if (own) {
    lines.push(`rawData 顶层: ${keys(own)}`);
    for (const k of Object.keys(own).slice(0, 6)) {
      const v = typeof own[k] === 'string' ? parseJson(own[k]) : own[k];
      lines.push(`  ${k}: ${keys(v)}`);
    }
    lines.push(`goods 字段: ${keys(goods)}`);
    lines.push(`价格字段: ${PRICE_KEYS.map((k) => `${k}=${isObj(goods) && k in goods ? JSON.stringify(goods[k]) : '-'}`).join(' ')}`);
    const skus = list(goods && goods.skus);
    lines.push(`SKU 数: ${skus.length}`);
    if (skus.length) lines.push(`SKU[0]: ${text(JSON.stringify(skus[0])).slice(0, SKU_CHARS)}`);
    const data = isObj(own.data) ? own.data : {};
    lines.push(`data 中商品相关: ${Object.keys(data).filter((k) => /goods|sku|price|gallery/i.test(k)).join(',') || '(无)'}`);
  }
  const imgs = readPddDomImages(doc);
  lines.push(`页面价格: ${readPddDomPrices(doc, win).join(',') || '(无)'}`);
  lines.push(`主图 ${imgs.main.length} 张，详情图 ${imgs.detail.length} 张，标题: ${readPddDomName(doc)}`);
  lines.push(`轮播命中 ${imgs.carouselHits}，详情图命中 ${imgs.detailHits}`);
  if (relay) {
    lines.push(`反代: step=${relay.step} uid=${yesNo(relay.hasUid)} token=${yesNo(relay.hasToken)} goodsId=${yesNo(relay.hasGoodsId)}`);
    lines.push(`反代应答: ok=${yesNo(relay.replyOk)} error=${relay.error || '无'}`);
    lines.push(`页面 cookie 名: ${list(relay.cookieNames).join(',') || '(无)'}`);
    if (relay.dataKeys) lines.push(`反代 data: ${relay.dataKeys.join(',')} ${list(relay.galleries).join(' ')}`);
    if (relay.thumbTails) lines.push(`SKU 图尾: ${relay.thumbTails.join(' ')}`);
  }
  const shown = [...doc.querySelectorAll('img')].filter((i) => i.naturalWidth >= MIN_IMAGE_PX && i.naturalHeight >= MIN_IMAGE_PX).slice(0, MAX_IMAGES);
  for (const i of shown) lines.push(`图 ${imageClass(i.naturalWidth, i.naturalHeight)} ${i.naturalWidth}x${i.naturalHeight} ${text(i.currentSrc || i.src).slice(-60)}`);
  const risk = riskHint(input.href, doc.body ? doc.body.innerText : '');
  if (risk) lines.push('⚠ 疑似验证码/风控页：' + risk);
  return lines;
}

// deps: {doc, win, timing, version, item (content-pdd-item.js), kind () -> text, listCount () -> number}.
function createPddDiag(deps) {
  async function openPddDiag() {
    const { doc, win } = deps;
    const addr = deps.item.addressOf(win.location.href);
    const fetched = addr.goodsId ? await deps.item.readPddGoodsInfoByFetch(addr) : { error: '无 goods_id' };
    const lines = pddDiagLines({
      version: deps.version,
      href: win.location.href,
      kind: deps.kind(),
      goodsId: addr.goodsId,
      own: deps.item.ownRawData(),
      fetched,
      relay: deps.item.last.relay,
      listCount: deps.listCount(),
      doc,
      win,
    });
    return showTextBox(doc, win, deps.timing, lines.join('\n'));
  }
  return { openPddDiag };
}

export { riskHint, imageClass, pddDiagLines, createPddDiag };
