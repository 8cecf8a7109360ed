// The folder tree as the popup's list and the storefront's folder picker show
// it: one flat list, each folder right after its parent, with its depth.
const FULL_WIDTH_SPACE = '\u3000';

const asObject = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const text = (v) => (typeof v === 'string' ? v : '');

// Folders depth-first from the top level, children after their parent in
// the order given. A folder whose parent is not in the list is left out,
// and so is everything below it; a loop of parents is never entered.
function flattenFolders(folders) {
  const list = Array.isArray(folders) ? folders.map(asObject).filter((f) => text(f.id)) : [];
  const children = new Map();
  for (const f of list) {
    const parent = text(f.parentId);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(f);
  }
  const out = [];
  const seen = new Set();
  const visit = (parent, depth) => {
    for (const f of children.get(parent) || []) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ id: f.id, name: text(f.name), depth });
      visit(f.id, depth + 1);
    }
  };
  visit('', 0);
  return out;
}

// One full-width space per level, and "└ " before a nested name.
const optionText = (name, depth) => FULL_WIDTH_SPACE.repeat(depth) + (depth > 0 ? '└ ' : '') + name;

export { FULL_WIDTH_SPACE, flattenFolders, optionText };
