// Category of a listing, confirmed on the shop's live category tree: a
// shop's tree differs from the official template (leaves move, some are
// closed to the shop, names repeat), so the stored path is walked level by
// level, a few known better leaves replace or follow it on the Taiwan seller
// centre, and a leaf the marketplace moved is accepted by its own name.
// Anything that cannot be confirmed is refused with a text the seller can act on.
// Runs in the page world (on KeloSeller); also imported by Node's tests.
import * as S from './seller-shop.js';
import * as P from './seller-payload.js';

// Known better leaves for vehicle accessories on the Taiwan seller centre:
// source id → target id and path; title and exclusion patterns are
// matched anywhere in the listing name; `replaces`: the target is tried
// instead of the stored category, else after it.
const ALT = (source, target, path, title, exclude, replaces) => ({
  source,
  target,
  path,
  title: new RegExp(title, 'u'),
  exclude: exclude ? new RegExp(exclude, 'u') : null,
  replaces,
});
const MOTO = '汽機車百貨／交通用品/機車配件/機車百貨/';
const REPLACES = true;
const AFTER = false;
const twListingAlternatives = Object.freeze([
  ALT(101475, 102551, MOTO + '其他周邊',
    '(?:电动车|電動車|电瓶车|電瓶車|摩托车|摩托車|踏板车|踏板車).*?(?:挡风被|擋風被)|(?:挡风被|擋風被).*?(?:电动车|電動車|摩托车|摩托車)',
    '挡风板|擋風板|玻璃', REPLACES),
  ALT(101423, 101175, '居家生活/傢俱/其他',
    '(?:办公椅|辦公椅|电脑椅|電腦椅|电竞椅|電競椅)扶手套',
    '汽[车車]|车载|車載', REPLACES),
  ALT(101417, 102520, '汽機車百貨／交通用品/車內周邊百貨/車用收納與杯架',
    '车用挂钩|車用掛鉤|车用收纳|車用收納',
    '头盔|頭盔|车锁|車鎖', AFTER),
  ALT(101419, 102518, '汽機車百貨／交通用品/車內周邊百貨/車用地墊及行李箱墊',
    '汽车.*[脚地]垫|汽車.*[腳地]墊|行李[箱廂厢]垫',
    '踏板车|機車', AFTER),
  ALT(101420, 102394, '汽機車百貨／交通用品/汽車零件/汽車內部零配件/車用頭枕及腰靠墊及其他',
    '车载靠垫|車載靠墊|车用枕头|車用枕頭|汽车.*[头腰]靠',
    null, AFTER),
  ALT(101423, 102519, '汽機車百貨／交通用品/車內周邊百貨/座椅及座椅套',
    '汽车[坐座]垫|汽車[坐座]墊|汽车.*座椅保护套|汽車.*座椅保護套',
    '办公椅扶手|辦公椅扶手|嬰兒|婴儿', AFTER),
  ALT(101426, 102528, '汽機車百貨／交通用品/車內周邊百貨/汽車床墊及其他車內配件',
    '汽车副驾驶腿托|汽車副駕駛腿托',
    '变速杆|變速桿', REPLACES),
  ALT(101434, 102422, '汽機車百貨／交通用品/車外裝飾及性能配件/車罩/汽車車罩',
    '汽[车車][车車]罩|汽[车車][车車]衣',
    '坡道|斜坡|门槛|門檻', AFTER),
  ALT(101461, 102569, '汽機車百貨／交通用品/汽機車美容用品/洗車劑及洗車用品',
    '洗车手套|洗車手套|洗车剂|洗車劑',
    null, AFTER),
  ALT(101473, 102438, '汽機車百貨／交通用品/機車零件/底盤周邊/駐車架/腳架',
    '侧脚架|側腳架|单撑套|單撐套|駐車腳架',
    null, REPLACES),
  ALT(101474, 102542, MOTO + '儀錶板',
    '仪表盘|儀錶板|仪表总成',
    '钢化膜|鋼化膜|贴膜|貼膜', AFTER),
  ALT(101475, 102501, MOTO + '車罩/機車車罩',
    '机车车罩|機車車罩|摩托车罩|摩托車罩|全车罩|全車罩',
    '挡风|擋風|踏板被|护腿|護腿', AFTER),
  ALT(101475, 102545, MOTO + '擋風玻璃',
    '挡风板|擋風板',
    '挡风被|擋風被|护腿|護腿', REPLACES),
  ALT(101476, 102550, MOTO + '機車車貼、車標改裝',
    '车贴|車貼|车标贴|車標貼',
    '脚垫|腳墊', AFTER),
  ALT(101476, 102453, '汽機車百貨／交通用品/機車零件/底盤周邊/機車踏墊/停車地毯及其他',
    '脚垫|腳墊|踏垫|踏墊',
    '贴纸|貼紙', REPLACES),
  ALT(101477, 102502, MOTO + '車罩/椅墊罩',
    '座套|坐套|坐垫套|座垫套|坐墊套|座墊套|座椅套|椅墊罩',
    '座椅总成|座椅總成', AFTER),
  ALT(101478, 102537, '汽機車百貨／交通用品/機車零件/後照鏡及周邊',
    '后视镜|後視鏡|后照镜|後照鏡|倒车镜|倒車鏡|反光镜|反光鏡',
    '摆件|擺件|装饰|裝飾|手机支架|手機支架|自行车后视镜|自行車後視鏡', AFTER),
  ALT(101478, 101825, '戶外與運動用品/運動健身與戶外休閒/腳踏車、自行車/腳踏車零組件與配件',
    '自行车后视镜|自行車後視鏡',
    '摩托|機車', REPLACES),
  ALT(101480, 102497, MOTO + '後箱/收納箱/後箱',
    '尾箱|後箱|后箱',
    '挂钩|掛鉤|箱架|箱套', AFTER),
  ALT(101480, 102551, MOTO + '其他周邊',
    '电动车挂钩|電動車掛鉤|电瓶车挂包挂物钩',
    '尾箱|后箱|後箱', REPLACES),
  ALT(101482, 102437, '汽機車百貨／交通用品/機車零件/底盤周邊/擋泥板',
    '挡泥板|擋泥板',
    '脚蹬|後腳踏|后脚踏', AFTER),
  ALT(101482, 102448, '汽機車百貨／交通用品/機車零件/底盤周邊/腳踏桿',
    '脚蹬|腳蹬|后脚踏|後腳踏',
    '挡泥板|擋泥板', REPLACES),
  ALT(101483, 102611, MOTO + '機車行車紀錄器',
    '行车记录器|行車紀錄器|行车记录仪',
    '摆件|擺件|支架', AFTER),
  ALT(101483, 102551, MOTO + '其他周邊',
    '后视镜装饰|後視鏡裝飾|电动车前脸摆件',
    '记录仪|紀錄器', REPLACES),
  ALT(101497, 101825, '戶外與運動用品/運動健身與戶外休閒/腳踏車、自行車/腳踏車零組件與配件',
    '自行车蜗牛喇叭|自行車喇叭|公路车骑行复古气喇叭',
    '摩托|機車', REPLACES),
]);

// Names that show a product does not belong in its stored category at all
// (stored id → pattern); consulted only when no alternative applied.
const wrongVehicleCategory = Object.freeze({
  101434: /坡道|斜坡|爬坡/u,
  101475: /挡风被|擋風被|护腿围裙|護腿圍裙/u,
  101423: /办公椅扶手|電腦椅扶手|电竞椅扶手/u,
  101469: /门锁|門鎖|缝纫|縫紉/u,
  101474: /钢化膜|鋼化膜|贴膜|貼膜/u,
  101426: /充气脚垫|充氣腳墊|腿托/u,
  101480: /挂钩|掛鉤/u,
});

const TREE_PATH = '/api/v3/listing-upload/component/get_category_tree';
// One level is asked once per this long and shop; workers share it.
const LEVEL_TTL_MS = 120000;
// A category refused as invalid at creation is not offered again for this long.
const REJECT_TTL_MS = 600000;
// Deeper than any real tree; stops a walk over a cyclic or broken answer.
const MAX_DEPTH = 10;

const T = {
  httpFailed: (status) => '读取店铺类目失败（HTTP ' + status + '），请重试',
  noList: '店铺类目接口未返回有效列表，请重试',
  incomplete: '店铺类目数据不完整，请重新读取',
  noParentInfo: '店铺类目节点缺少上级信息，请重试',
  levelMissing: '店铺未返回该层完整类目，请重新读取',
  duplicate: '店铺有多个同名类目，请在编辑页核对完整分类和 ID',
  noName: '商品缺少完整类目名称，请在编辑页按官方 ID 补全',
  manyUses: '商品同时符合多种用途，请在编辑页核对具体类目',
  wrongUse: (name) => '商品用途与已存类目不符（' + name + '），请核对实物后重新分类',
  verified: (name, id) => '已按当前店铺核实类目：' + name + '（ID ' + id + '）',
  nothing: (choices) =>
    '当前店铺没有可确认的可刊登类目：' +
    choices.map((c) => c.name + '（' + c.id + '）').join('；') +
    '。请编辑商品重新分类',
};

// ---- tree node readers ----

function readNumber(v) {
  if (typeof v === 'number') return Number.isSafeInteger(v) && v >= 0 ? v : -1;
  if (typeof v !== 'string' || !/^[0-9]+$/.test(v)) return -1;
  const n = Number(v);
  return Number.isSafeInteger(n) ? n : -1;
}

function firstPresent(node, keys) {
  for (const k of keys) if (node[k] !== undefined && node[k] !== null) return node[k];
  return undefined;
}

const nodeId = (node) => readNumber(firstPresent(node, ['id', 'category_id', 'catid']));
const nodeParent = (node) => readNumber(firstPresent(node, ['parent_id', 'parent_cat_id', 'parent_category_id']));

function nodeLabel(node) {
  for (const k of ['display_name', 'display_category_name', 'name']) {
    if (typeof node[k] === 'string' && node[k].trim()) return node[k].trim();
  }
  return '';
}

function nodeChildren(node) {
  for (const k of ['children', 'child_list', 'children_list']) if (Array.isArray(node[k])) return node[k];
  return null;
}

// true, false or null (unknown).
function readFlag(v) {
  if (v === true || v === 1 || v === '1' || v === 'true') return true;
  if (v === false || v === 0 || v === '0' || v === 'false') return false;
  return null;
}

// true: a leaf; false: not a leaf; null: unknown.
function nodeIsLeaf(node) {
  const has = readFlag(node.has_children);
  if (has !== null) return !has;
  const leaf = readFlag(node.is_leaf);
  if (leaf !== null) return leaf;
  const kids = nodeChildren(node);
  if (kids && kids.length) return false;
  return null;
}

function comparable(text) {
  return String(text || '')
    .normalize('NFKC')
    .replace(/\s+/gu, '')
    .replace(/[＞>›]/gu, '/')
    .toLowerCase();
}

// ---- one level of the live tree ----

function findNode(list, id) {
  for (const n of list) {
    if (!n || typeof n !== 'object') continue;
    if (nodeId(n) === id) return n;
    const kids = nodeChildren(n);
    const found = kids && findNode(kids, id);
    if (found) return found;
  }
  return null;
}

function readLevel(ctx, parentId, list) {
  // The root has no node of its own; a node of id 0 is a broken child.
  const own = parentId > 0 ? findNode(list, parentId) : null;
  if (own) {
    const up = nodeParent(own);
    if (up >= 0) ctx.parents.set(parentId, up);
  }
  const candidates = [];
  for (const n of list) {
    if (!n || typeof n !== 'object' || n === own) continue;
    const p = nodeParent(n);
    if (p === parentId || (!own && p < 0)) candidates.push(n);
  }
  const ownKids = own ? nodeChildren(own) : null;
  if (ownKids) candidates.push(...ownKids);

  const children = [];
  const seen = new Set();
  for (const n of candidates) {
    const id = n && typeof n === 'object' ? nodeId(n) : -1;
    const p = id > 0 ? nodeParent(n) : -1;
    if (id <= 0 || !nodeLabel(n) || (p >= 0 && p !== parentId)) throw S.listingFailure(T.incomplete);
    const leaf = nodeIsLeaf(n);
    if (n.is_disabled === true || n.is_active === false || (n.is_selectable === false && leaf === true)) continue;
    if (seen.has(id)) continue;
    seen.add(id);
    ctx.parents.set(id, parentId);
    if (leaf === false) ctx.branches.add(id);
    const kids = nodeChildren(n);
    children.push({ id, label: nodeLabel(n), key: comparable(nodeLabel(n)), leaf, hasChildren: !!(kids && kids.length) });
  }
  if (children.length) return children;

  if (own && !ownKids && list.some((n) => n && n !== own && typeof n === 'object' && nodeParent(n) < 0)) {
    throw S.listingFailure(T.noParentInfo);
  }
  // A branch answered without children is a partial answer, not an empty branch.
  const branch = ctx.branches.has(parentId) || (own && nodeIsLeaf(own) === false);
  if (parentId === 0 || (list.length && !own) || branch) {
    throw S.listingFailure(T.levelMissing);
  }
  return children;
}

async function requestLevel(ctx, parentId) {
  const res = await ctx.env.request(TREE_PATH, { include_level: 1, parent_cat_id: parentId, locale: 'zh-Hant' }, ctx.session);
  if (!(res.status >= 200 && res.status < 300)) throw S.listingFailure(T.httpFailed(res.status));
  const d = res.data;
  const list = d && d.data && d.data.list;
  if (!d || (d.code !== undefined && d.code !== 0) || !Array.isArray(list)) throw S.listingFailure(T.noList);
  S.assertShop(ctx);
  return readLevel(ctx, parentId, list);
}

// The live children of a category (0: the root), each {id, label, key
// (comparable label), leaf (true, false or null), hasChildren}.
function categoryChildren(ctx, parentId) {
  const now = ctx.env.now();
  const cached = ctx.children.get(parentId);
  if (cached && cached.expires > now) return cached.promise;
  const entry = { expires: now + LEVEL_TTL_MS, promise: null };
  entry.promise = requestLevel(ctx, parentId).catch((err) => {
    if (ctx.children.get(parentId) === entry) ctx.children.delete(parentId);
    throw err;
  });
  ctx.children.set(parentId, entry);
  return entry.promise;
}

const isHit = (c) => c.leaf === true || (c.leaf === null && !c.hasChildren);

// The leaf whose full path is the breadcrumb: {id, path} or null.
async function matchShopLeaf(ctx, breadcrumb, expectedId) {
  const hits = [];
  async function walk(parentId, rest, path) {
    const kids = await categoryChildren(ctx, parentId);
    for (const c of kids) {
      if (path.includes(c.id)) continue;
      if (c.key === rest) {
        if (isHit(c)) hits.push([...path, c.id]);
      } else if (rest.startsWith(c.key + '/') && c.leaf !== true && path.length + 1 < MAX_DEPTH) {
        await walk(c.id, rest.slice(c.key.length + 1), [...path, c.id]);
      }
    }
  }
  const text = comparable(breadcrumb);
  if (!text) return null;
  await walk(0, text, []);
  const wanted = hits.find((p) => p[p.length - 1] === expectedId);
  const pick = wanted || (hits.length > 1 ? null : hits[0]);
  if (!pick && hits.length > 1) throw S.listingFailure(T.duplicate, true);
  return pick ? { id: pick[pick.length - 1], path: pick } : null;
}

// ---- what to try for a product ----

function storedCategory(product) {
  const a = (product && product.attributes) || {};
  let name = '';
  if (Array.isArray(a.categoryPath)) {
    const parts = a.categoryPath.map((s) => String(s == null ? '' : s).trim()).filter(Boolean);
    name = parts.join('/');
  } else if (typeof a.categoryPath === 'string') {
    name = a.categoryPath.trim();
  }
  if (!name) name = String(a.categoryName || '').trim();
  return { name, id: readNumber(typeof a.categoryId === 'string' ? a.categoryId.trim() : a.categoryId) };
}

// {storedName, storedId, choices [{name, id, alternative}]} in the order to try.
function productCategoryPlan(product, site) {
  const stored = storedCategory(product);
  if (!stored.name) throw S.listingFailure(T.noName, true);
  const choices = [{ name: stored.name, id: stored.id, alternative: false }];
  const plan = { storedName: stored.name, storedId: stored.id, choices };
  if (!(site && site.taiwan)) return plan;
  const title = P.cleanName(product.name);
  const rows = twListingAlternatives.filter(
    (r) => r.source === stored.id && r.title.test(title) && !(r.exclude && r.exclude.test(title)),
  );
  if (rows.length > 1) throw S.listingFailure(T.manyUses, true);
  if (rows.length === 1) {
    const alt = { name: rows[0].path, id: rows[0].target, alternative: true };
    if (rows[0].replaces) choices.splice(0, 1, alt);
    else choices.push(alt);
    return plan;
  }
  const wrong = wrongVehicleCategory[stored.id];
  if (wrong && wrong.test(title)) throw S.listingFailure(T.wrongUse(stored.name), true);
  return plan;
}

// ---- a leaf the marketplace moved ----

const OTHER_LABEL = /^(?:其他|其它|other)/u;

async function matchMovedShopLeaf(ctx, storedName, storedId) {
  if (!(storedId > 0)) return null;
  const up = [storedId];
  const seen = new Set(up);
  let cur = storedId;
  while (cur !== 0) {
    if (up.length > MAX_DEPTH) return null;
    if (!ctx.parents.has(cur)) await categoryChildren(ctx, cur);
    if (!ctx.parents.has(cur)) return null;
    cur = ctx.parents.get(cur);
    if (cur === 0) break;
    if (seen.has(cur)) return null;
    seen.add(cur);
    up.push(cur);
  }
  const path = up.reverse();
  let prev = 0;
  let node = null;
  const labels = [];
  for (const id of path) {
    node = (await categoryChildren(ctx, prev)).find((c) => c.id === id);
    if (!node) return null;
    labels.push(node.key);
    prev = id;
  }
  const name = comparable(storedName);
  if (!(name === node.key || name.endsWith('/' + node.key))) return null;
  const whole = labels.join('/');
  if (name === whole || name.endsWith('/' + whole)) return null;
  if (OTHER_LABEL.test(node.key)) return null;
  if (!isHit(node)) return null;
  return { id: storedId, path };
}

// ---- the verified category ----

// {id (leaf), path (ids from the root)} on the shop's live tree.
async function resolveListingCategory(ctx, product) {
  S.assertShop(ctx);
  const plan = productCategoryPlan(product, { taiwan: ctx.env.taiwan });
  for (const choice of plan.choices) {
    const m = await matchShopLeaf(ctx, choice.name, choice.id);
    if (!m || (choice.alternative && m.id !== choice.id) || S.isRejected(ctx, m.path)) continue;
    if (m.id !== plan.storedId) ctx.env.log(T.verified(choice.name, m.id));
    return m;
  }
  if (!plan.choices[0].alternative) {
    const moved = await matchMovedShopLeaf(ctx, plan.storedName, plan.storedId);
    if (moved && !S.isRejected(ctx, moved.path)) return moved;
  }
  throw S.listingFailure(T.nothing(plan.choices), true);
}

// After an invalid-category refusal: forget the tree (it may have changed)
// and keep the submitted path out for a while, also across reloads.
function rejectListingPath(ctx, path) {
  const now = ctx.env.now();
  ctx.children.clear();
  ctx.parents.clear();
  ctx.branches.clear();
  for (const [key, expiry] of ctx.rejected) if (!(expiry > now)) ctx.rejected.delete(key);
  ctx.rejected.set(S.rejectedKey(path), now + REJECT_TTL_MS);
  S.saveRejected(ctx);
}

export { readNumber, nodeId, nodeParent, nodeLabel, nodeChildren, nodeIsLeaf, comparable, categoryChildren, matchShopLeaf, productCategoryPlan, matchMovedShopLeaf, resolveListingCategory, rejectListingPath, twListingAlternatives, wrongVehicleCategory };
