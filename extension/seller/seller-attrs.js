// Attributes of a listing for its verified leaf: the product's named
// attributes are matched to the leaf's attribute tree by name, and the
// leaf's mandatory attributes are either filled with their first value or,
// when the leaf is not the product's own category, refused, because a value
// guessed for a different category may misdescribe the goods.
// Runs in the page world (on KeloSeller); also imported by Node's tests.
import * as S from './seller-shop.js';
import * as C from './seller-category.js';

const ATTR_PATH = '/api/v3/listing-upload/component/get_attribute_tree';

const T = {
  cannotCheck: (id) => '无法核对店铺类目 ' + id + ' 的属性，请重试',
  noValueId: (name, value) => '⚠️ 属性「' + name + '」的值「' + value + '」未匹配到有效 value_id，已跳过',
  missing: (leaf, label) => '店铺可用类目 ID ' + leaf + ' 缺少必填属性「' + label + '」，请按实物补全后再上传',
  filled: (label, value) => '✅ 已自动补齐必填属性「' + label + '」=「' + value + '」',
};

async function requestTree(ctx, categoryId) {
  const res = await ctx.env.request(ATTR_PATH, { category_id: categoryId, locale: 'zh-Hant' }, ctx.session);
  const d = res.data;
  const list = d && d.data && d.data.list;
  if (!(res.status >= 200 && res.status < 300) || !d || (d.code !== undefined && d.code !== 0) || !Array.isArray(list)) {
    return null;
  }
  S.assertShop(ctx);
  return list;
}

// The attribute groups of a category. Without `required` an unreadable tree
// counts as empty (the listing goes on without attributes).
async function fetchAttributeTree(categoryId, required, shopCtx) {
  const ctx = shopCtx || S.listingShop();
  let pending = ctx.attrs.get(categoryId);
  if (!pending) {
    pending = requestTree(ctx, categoryId);
    ctx.attrs.set(categoryId, pending);
  }
  let list = null;
  let noRetry = false;
  try {
    list = await pending;
  } catch (err) {
    noRetry = !!(err && err.noRetry);
  }
  if (list) return list;
  // Only a good answer stays cached; the next product asks again.
  if (ctx.attrs.get(categoryId) === pending) ctx.attrs.delete(categoryId);
  if (required || noRetry) throw S.listingFailure(T.cannotCheck(categoryId), noRetry);
  return [];
}

function attributeNodes(groups) {
  const out = [];
  for (const g of groups) {
    const tree = g && Array.isArray(g.attribute_tree) ? g.attribute_tree : [];
    for (const n of tree) if (n && typeof n === 'object' && n.attribute_id !== undefined && n.attribute_id !== null) out.push(n);
  }
  return out;
}

function names(node, text) {
  if (node.name === text || node.display_name === text) return true;
  return Array.isArray(node.multi_lang) && node.multi_lang.some((e) => e && e.value === text);
}

const label = (node) => node.display_name || node.name || String(node.attribute_id);
const kids = (node) => (Array.isArray(node.children) ? node.children.filter((c) => c && typeof c === 'object') : []);

// Entries of the create request's `attributes`: [{attribute_id,
// attribute_values [{value_id}]}]. strict: the leaf is not the product's
// stored category, so no mandatory value is guessed.
async function resolveAttributes(leafId, productAttrs, strict, shopCtx) {
  const ctx = shopCtx || S.listingShop();
  S.assertShop(ctx);
  const nodes = attributeNodes(await fetchAttributeTree(leafId, strict, ctx));
  const out = [];
  const set = new Set();
  const add = (node, valueId) => {
    set.add(node);
    out.push({ attribute_id: node.attribute_id, attribute_values: [{ value_id: valueId }] });
  };
  const attrs = productAttrs && typeof productAttrs === 'object' ? productAttrs : {};
  for (const [name, raw] of Object.entries(attrs)) {
    const node = nodes.find((n) => names(n, name));
    if (!node || set.has(node)) continue;
    const value = String(raw == null ? '' : raw);
    const child = kids(node).find((c) => names(c, value));
    const valueId = child ? C.readNumber(child.value_id) : -1;
    // A value_id of 0 makes the marketplace refuse the whole product.
    if (!(valueId > 0)) {
      ctx.env.log(T.noValueId(name, value));
      continue;
    }
    add(node, valueId);
  }
  for (const node of nodes) {
    if (!node.mandatory || set.has(node)) continue;
    if (strict) throw S.listingFailure(T.missing(leafId, label(node)), true);
    const first = kids(node).find((c) => C.readNumber(c.value_id) > 0);
    if (!first) continue; // free text: nothing to choose from
    add(node, C.readNumber(first.value_id));
    ctx.env.log(T.filled(label(node), first.display_name || first.name || String(first.value_id)));
  }
  return out;
}

export { fetchAttributeTree, resolveAttributes };
