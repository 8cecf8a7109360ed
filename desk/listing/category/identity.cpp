/*
 * Works out which object a listing sells and uses that to keep a category proposal from moving a
 * product into another top-level category without proof. identifyProduct gathers declared names
 * from attributes, hints and labelled description lines, and turns to the title when none was
 * kept. Input that is refused, unread or not understood sets the incomplete flag, which later
 * makes supportsCrossCategory answer false. supportsCrossCategory and protectSavedCategory read
 * req.identity, so that member must be filled before they are called. priorCategoryID and
 * missingIDFromPath turn a saved id, name or path back into a leaf.
 */
#include "desk/listing/category/identity.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "common/base/re2_options.h"
#include "common/base/text.h"
#include "desk/listing/category/guidance.h"

namespace kelo::desk {
namespace {

// Folded forms; attribute, hint and label keys are folded before the lookup.
constexpr std::array<std::string_view, 12> kDeclarationKeys = {"品名",     "品类",     "款式",     "规格",
                                                               "产品名称", "套装内容", "商品内容", "商品名称",
                                                               "包装清单", "商品类型", "商品规格", "型号/款式"};
// Each of these must also stand in kDeclarationKeys: identifyProduct asks isDeclarationKey first,
// so a key listed only here would be dropped before addDeclaration sees it.
constexpr std::array<std::string_view, 4> kSpecKeys = {"规格", "款式", "商品规格", "型号/款式"};

// Tried in this order right after a named object ("花洒支架" + "底座").
constexpr std::array<std::string_view, 9> kAccessorySuffixes = {"保护套", "收纳袋", "收纳盒", "替换头", "固定座",
                                                                "支架",   "底座",   "外壳",   "保护膜"};

// Spec values split at these before the colour and size check.
constexpr std::array<std::string_view, 4> kSpecSeparators = {"、", "/", "，", ","};

// A title names at most this many objects for the identity.
constexpr size_t kMaxTitleNames = 3;
// Object names of the index run 2 to 24 characters.
// The identity's name shows the first declarations only.
constexpr size_t kNamedDeclarations = 3;

// Process-lifetime, never destroyed. The texts are fixed: a mistake fails
// every identity test.
struct IdentityPatterns {
  // Runs on the raw description, hence the Traditional and Simplified spellings. Group 1 is the
  // label, group 2 a value of 1 to 180 characters that ends at a line break, angle bracket,
  // semicolon or full stop. The label must open the text or follow a separator, so one inside a
  // longer word does not count.
  re2::RE2 label{
      R"((?:^|[；;。\n\r>\t ])(包装清单|包裝清單|套装内容|套裝內容|商品内容|商品內容|品名|商品名称|商品名稱|产品名称|產品名稱|商品类型|商品類型|品类|品類)[：:]\s*([^<>\n\r；;。]{1,180}))",
      utf8PatternOptions()};
  // Anchored at the end, so only a closing count goes: "花洒 x 3个" becomes "花洒", while "x2花洒" stays
  // whole.
  re2::RE2 quantity{R"(\s*[×x*]\s*[1-9][0-9]*(?:个|件|本|张|只|套)?$)", utf8PatternOptions()};
  // Must cover a whole folded piece: "黑", "黑色" and "xl" pass, but "黑色xl" does not, as it is
  // neither one colour nor one size.
  re2::RE2 plainWord{R"(^(?:(?:黑|白|红|蓝|黄|绿|灰|粉|紫|橙|棕|透明)色?|小号|中号|大号|均码|xs|s|m|l|xl|xxl)$)",
                     utf8PatternOptions()};
};

const IdentityPatterns& patterns() {
  static const IdentityPatterns* p = new IdentityPatterns;
  return *p;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Byte length of the UTF-8 sequence starting at s[i]; an invalid byte counts
// as one character, so cut texts walk without failing.
size_t charLen(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE5 shifted right by 4 is 0xE, hence 3. The result is at
  // least 1, which keeps the walk in nameFromIndexWalk moving.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Returns one piece more than the separators found, empty ones included: "黑色/" gives "黑色" and "".
// Stepping by bytes is fine in UTF-8, as a separator cannot match from the middle of another
// character.
std::vector<std::string> splitAny(std::string_view text, std::span<const std::string_view> separators) {
  std::vector<std::string> pieces;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t sepLen = 0;
    for (std::string_view sep : separators)
      if (text.substr(i, sep.size()) == sep) {
        sepLen = sep.size();
        break;
      }
    if (sepLen == 0) {
      ++i;
      continue;
    }
    pieces.emplace_back(text.substr(start, i - start));
    i += sepLen;
    start = i;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

// A name shared by several leaves counts here; declaredLeaf is the one that asks for a single
// leaf.
bool isIndexName(const leafCatalog& catalog, std::string_view name) {
  const std::vector<int64_t>* ids = catalog.objectNameLeaves(name);
  return ids != nullptr && !ids->empty();
}

// Adds one declared value under a folded key.
void addDeclaration(const leafCatalog& catalog, productIdentity& id, std::string_view foldedKey, std::string_view raw) {
  const std::string value = searchCatText(trimView(raw));
  // A refused value still leaves its mark: the flag tells supportsCrossCategory that the seller
  // declared something not taken into account. With 24 declarations stored, any further value ends
  // here, even a repeated one.
  if (value.empty() || contains(value, "http") || contains(value, "@") ||
      countCodePoints(value) > kMaxDeclarationChars || id.declarations.size() >= kMaxDeclarations) {
    id.incomplete = true;
    return;
  }
  // A spec value that names an indexed object, such as one followed by "x2", skips this block and
  // is stored like any other declaration. The rest are never stored; they can only set the flag.
  if (isSpecKey(foldedKey) && !isIndexName(catalog, withoutQuantitySuffix(value))) {
    // A colour or size says nothing about the object; anything else in a
    // spec value is an object the index does not know.
    for (const std::string& piece : splitAny(value, kSpecSeparators)) {
      const std::string p = trim(piece);
      // "黑色、xl" passes piece by piece and leaves the identity complete; one piece that is no plain
      // colour or size, an empty one included, makes it incomplete.
      if (!re2::RE2::FullMatch(re2::StringPiece(p.data(), p.size()), patterns().plainWord)) {
        id.incomplete = true;
        break;
      }
    }
    return;
  }
  // Values are compared and stored with their count, so "花洒" and "花洒 x2" are two declarations; the
  // count is removed only at lookup.
  if (std::find(id.declarations.begin(), id.declarations.end(), value) == id.declarations.end())
    id.declarations.push_back(value);
}

void scanDescription(const leafCatalog& catalog, productIdentity& id, std::string_view description) {
  // Labels past the cut go unread, so a long description cannot give a complete identity, whatever
  // its first part says.
  if (description.size() > kIdentityScanBytes) {
    id.incomplete = true;
    description = description.substr(0, kIdentityScanBytes);
  }
  const re2::RE2& re = patterns().label;
  const re2::StringPiece input(description.data(), description.size());
  std::array<re2::StringPiece, 3> m;
  size_t pos = 0;
  size_t found = 0;
  while (found < kMaxDescriptionLabels && pos <= input.size() &&
         re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    ++found;
    // Continues right after the value, leaving the separator that ended it for the next label to
    // match on. Each match holds at least a label, a colon and one character, so the position
    // always advances.
    pos = static_cast<size_t>(m[0].data() - input.data()) + m[0].size();
    addDeclaration(catalog, id, searchCatText(std::string_view(m[1].data(), m[1].size())),
                   std::string_view(m[2].data(), m[2].size()));
  }
  if (found == kMaxDescriptionLabels) id.incomplete = true;
}

// The first accessory suffix standing right after `at` in text, or "".
std::string_view suffixAt(std::string_view text, size_t at) {
  for (std::string_view s : kAccessorySuffixes)
    if (text.substr(at, s.size()) == s) return s;
  return {};
}

std::string nameFromKindTerms(std::string_view text) {
  std::string_view best;
  // Keeps the longest term by bytes, so a specific term beats a shorter one inside it. On equal
  // length the earlier one stays, which puts kind terms ahead of boost rules.
  auto consider = [&](std::string_view term) {
    if (term.size() > best.size() && contains(text, term)) best = term;
  };
  for (const productKind& kind : productKinds())
    for (std::string_view t : kind.titleTerms) consider(t);
  for (const TitleBoostRule& rule : titleBoostRules())
    for (std::string_view t : rule.terms) consider(t);
  if (best.empty()) return "";
  // With "花洒支架" as the best term, "浴室花洒支架底座" yields "花洒支架底座": the term starts at byte 6 and is 12
  // bytes long, so the suffix is looked for at byte 18.
  return std::string(best) + std::string(suffixAt(text, text.find(best) + best.size()));
}

// Walks the text from left to right, taking the longest index name at each position, until three
// different names are found or the text ends. Returns "" when nothing matches.
std::string nameFromIndexWalk(const leafCatalog& catalog, std::string_view text) {
  std::vector<std::string> names;
  std::vector<size_t> ends;  // byte offsets after each of the next characters
  size_t i = 0;
  while (i < text.size() && names.size() < kMaxTitleNames) {
    ends.clear();
    for (size_t j = i; j < text.size() && ends.size() < kMaxObjectChars;) {
      j += charLen(text, j);
      ends.push_back(j);
    }
    size_t runEnd = 0;
    // Tries the longest run first. With fewer than two characters left the loop does not start,
    // and the lower bound of 2 keeps the unsigned counter from wrapping.
    for (size_t n = ends.size(); n >= kMinObjectChars; --n)
      if (isIndexName(catalog, text.substr(i, ends[n - 1] - i))) {
        runEnd = ends[n - 1];
        break;
      }
    // No name starts here, so move on by one whole character; ends holds at least one entry
    // because i is still inside the text.
    if (runEnd == 0) {
      i = ends.front();
      continue;
    }
    const std::string_view run = text.substr(i, runEnd - i);
    std::string name = std::string(run) + std::string(suffixAt(text, text.find(run) + run.size()));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    // Resumes after the indexed name, not after its suffix, so the suffix text may itself begin
    // the next name.
    i = runEnd;
  }
  std::string out;
  for (size_t k = 0; k < names.size(); ++k) out += (k > 0 ? "、" : "") + names[k];
  return out;
}

}  // namespace

bool isDeclarationKey(std::string_view foldedKey) {
  return std::find(kDeclarationKeys.begin(), kDeclarationKeys.end(), foldedKey) != kDeclarationKeys.end();
}

bool isSpecKey(std::string_view foldedKey) {
  return std::find(kSpecKeys.begin(), kSpecKeys.end(), foldedKey) != kSpecKeys.end();
}

std::string withoutQuantitySuffix(std::string_view declaration) {
  std::string s(declaration);
  re2::RE2::Replace(&s, patterns().quantity, "");
  return trim(s);
}

int64_t declaredLeaf(const leafCatalog& catalog, std::string_view declaration) {
  const std::vector<int64_t>* ids = catalog.objectNameLeaves(withoutQuantitySuffix(declaration));
  return ids != nullptr && ids->size() == 1 ? ids->front() : 0;
}

productIdentity identifyProduct(const leafCatalog& catalog, const ClassifyCategoryReq& req) {
  productIdentity id;
  for (const auto& [key, value] : req.attrs) {
    const std::string k = searchCatText(key);
    if (isDeclarationKey(k)) addDeclaration(catalog, id, k, value);
  }
  for (const std::string& hint : req.hints) {
    // Hints count only in the form key=value; the first "=" splits them, so a value may contain
    // more of them.
    const size_t eq = hint.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = searchCatText(std::string_view(hint).substr(0, eq));
    if (isDeclarationKey(k)) addDeclaration(catalog, id, k, std::string_view(hint).substr(eq + 1));
  }
  scanDescription(catalog, id, req.description);
  // Sorting makes the name, built from the first three entries, independent of the order in which
  // the sources were read.
  std::sort(id.declarations.begin(), id.declarations.end());

  if (!id.declarations.empty()) {
    for (size_t k = 0; k < id.declarations.size() && k < kNamedDeclarations; ++k)
      id.name += (k > 0 ? "；" : "") + id.declarations[k];
    return id;
  }
  // Reached only without declarations. Known product terms come first; the index walk is the
  // fallback.
  const std::string text = replaceGiftWords(searchCatText(req.title));
  id.name = nameFromKindTerms(text);
  if (id.name.empty()) id.name = nameFromIndexWalk(catalog, text);
  return id;
}

bool supportsCrossCategory(const leafCatalog& catalog, const ClassifyCategoryReq& req, const catalogLeaf& leaf) {
  const productIdentity& id = req.identity;
  // The check for empty declarations matters: all_of is true on an empty range and would count
  // silence as proof.
  if (id.incomplete || req.partialSpecs || id.declarations.empty() || leaf.catchAll()) return false;
  return std::all_of(id.declarations.begin(), id.declarations.end(),
                     [&](const std::string& d) { return declaredLeaf(catalog, d) == leaf.id(); });
}

int64_t priorCategoryID(const leafCatalog& catalog, std::string_view idText, std::string_view nameText) {
  // A usable id wins without a look at the name; a number that is no leaf falls through to the
  // name.
  if (const std::optional<int64_t> n = decimalInteger(trimView(idText)); n && catalog.leaf(*n) != nullptr) return *n;
  if (trimView(nameText).empty()) return 0;
  std::string path(nameText);
  // The spaced form must go first: replacing the bare sign first would turn "A ＞ B" into "A / B"
  // instead of "A/B".
  replaceAll(path, " ＞ ", "/");
  replaceAll(path, "＞", "/");
  replaceAll(path, ">", "/");
  const std::string folded = searchCatText(path);
  for (const catalogLeaf& leaf : catalog.leaves())
    if (!leaf.ambiguous && leaf.lookupPath == folded) return leaf.id();
  return 0;
}

void protectSavedCategory(const leafCatalog& catalog, ClassifyCategoryResp& resp, const ClassifyCategoryReq& req) {
  const catalogLeaf* saved = catalog.leaf(req.savedID);
  if (saved == nullptr || saved->catchAll() || saved->node.path.empty()) return;
  // A suggestion is guarded like a final category, since it too would steer the product across
  // top-level categories.
  int64_t proposedID = resp.categoryId;
  if (proposedID == 0 && resp.suggestion) proposedID = resp.suggestion->id;
  const catalogLeaf* proposed = catalog.leaf(proposedID);
  // Moves within the saved top-level category pass without proof. The test for an empty path must
  // precede front().
  if (proposed == nullptr || proposed->node.path.empty() || proposed->node.path.front() == saved->node.path.front())
    return;
  if (supportsCrossCategory(catalog, req, *proposed)) return;

  std::string path;
  for (size_t k = 0; k < proposed->node.path.size(); ++k) path += (k > 0 ? " ＞ " : "") + proposed->node.path[k];
  const std::string_view reason = req.identity.declarations.empty() ? kProtectNoDeclarations : kProtectWithDeclarations;
  // Starting from a fresh response drops the proposed id, path, name and suggestion together; only
  // the decision trace is carried over.
  ClassifyCategoryResp kept;
  kept.needsReview = true;
  // The arguments fill the placeholders of kProtectFormat in order: reason, path, id. A runtime
  // format is not checked at compile time, so changes to either side must be matched by hand.
  kept.raw = fmt::format(fmt::runtime(kProtectFormat), reason, path, proposed->id());
  kept.decision = std::move(resp.decision);
  resp = std::move(kept);
}

const catalogLeaf* missingIDFromPath(const leafCatalog& catalog, const savedCategoryFields& saved) {
  const std::string_view id = trimView(saved.categoryId);
  if (!id.empty() && id != "0") return nullptr;
  std::string text = trim(saved.categoryName);
  if (!saved.categoryPath.empty()) {
    std::string joinedPath;
    for (size_t k = 0; k < saved.categoryPath.size(); ++k) joinedPath += (k > 0 ? "/" : "") + saved.categoryPath[k];
    // A saved name must agree with the saved path, as the whole path or its last element;
    // otherwise the two contradict each other and no leaf is returned.
    if (!text.empty() && text != joinedPath && text != saved.categoryPath.back()) return nullptr;
    text = std::move(joinedPath);
  }
  if (text.empty()) return nullptr;
  const catalogLeaf* leaf = catalog.leaf(priorCategoryID(catalog, "", text));
  if (leaf == nullptr || leaf->ambiguous) return nullptr;
  std::string leafPath;
  for (size_t k = 0; k < leaf->node.path.size(); ++k) leafPath += (k > 0 ? "/" : "") + leaf->node.path[k];
  // priorCategoryID compares folded text, so this demands the exact path as well: "A ＞ B" may find
  // the leaf "A/B" but is not equal to it and gives null.
  return leafPath == text ? leaf : nullptr;
}

}  // namespace kelo::desk
