/*
 * Turns the flat rows of a category table into a read-only catalog and answers lookups on it.
 * fromRows drives the build: buildLeaves finds the leaves and their root-first paths,
 * searchCatText folds those paths for matching, and the gram and object-name indexes are then
 * filled from the folded leaves. Stored text and search queries pass through the same folding, so
 * a change to it affects both sides of the comparison. The id map and the gram postings refer to
 * leaves by position, so the leaf table must keep its order once they exist. The converter, the
 * English names and the compiled-in catalog are function-local statics, each made on first use and
 * shared by all threads.
 */
#include "desk/listing/category/catalog.h"

#include <opencc/opencc.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/utf8.h"

namespace kelo::desk {

namespace category_detail {
std::string_view englishNamesDocument();  // generated from tables/catalog
}  // namespace category_detail

namespace {

// The walk up from a leaf stops here: deeper than any real tree (5 levels), and
// a cycle of parents cannot loop.
constexpr size_t kMaxPathNames = 18;
// SearchCategoryLeaves answers at most this many; the page lists them all.
constexpr size_t kMaxSearchHits = 50;
// A name equal to the whole query ranks above any count of word hits.
constexpr int kWholeNameBonus = 10;

constexpr std::string_view kFullWidthAmp = "＆";
// catchAll tests this as a prefix of the folded name, while addObjectName refuses a piece that
// holds it anywhere. The two characters are the same in Traditional and Simplified script.
constexpr std::string_view kCatchAllPrefix = "其他";

// The one OpenCC converter of the process; absent when it cannot be created.
class T2SConverter {
 public:
  T2SConverter() {
    opencc_t od = opencc_open("t2s.json");
    // OpenCC reports a failed open as the handle value -1, not as null. Returning here leaves od_
    // null, which is the state available() and the destructor test.
    if (od == reinterpret_cast<opencc_t>(-1)) {
      const char* why = opencc_error();
      logf("【类目】繁简转换器（OpenCC t2s）创建失败，类目文本不做转换：{}", why ? why : "");
      return;
    }
    od_ = od;
  }
  ~T2SConverter() {
    if (od_) opencc_close(od_);
  }
  // The destructor closes the handle, so a copy would close it a second time.
  T2SConverter(const T2SConverter&) = delete;
  T2SConverter& operator=(const T2SConverter&) = delete;

  bool available() const { return od_ != nullptr; }

  // REQUIRES: text is valid UTF-8. Empty on failure.
  std::string convert(std::string_view text) const {
    if (!od_ || text.empty()) return {};
    // The library allocates the result, which must go back through opencc_convert_utf8_free once
    // its text is copied.
    char* out = opencc_convert_utf8(od_, text.data(), text.size());
    if (!out) return {};
    std::string s(out);
    opencc_convert_utf8_free(out);
    return s;
  }

 private:
  opencc_t od_ = nullptr;
};

const T2SConverter& converter() {
  static const T2SConverter c;
  return c;
}

// Length of the valid UTF-8 sequence at i, 0 for a byte that begins none.
size_t sequenceAt(std::string_view s, size_t i) {
  // REQUIRES: i < s.size(), because the byte at i is read before any check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) return 1;
  return json::internal::utf8Sequence(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

// Blank runs to one blank, ends trimmed, lower case per code point; an invalid
// byte is kept and counts as no blank.
std::string foldBlanksAndCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A blank is only remembered here and written before the next kept character, which collapses
  // runs and drops blanks at both ends. For example, "  A  b " gives "a b": the leading run is
  // dropped because out is still empty, and the trailing one has nothing after it.
  bool pendingBlank = false;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = sequenceAt(s, i);
    // This check must come before U8_NEXT_UNSAFE, which decodes without validating and could read
    // past the end on a cut sequence.
    if (n == 0) {
      if (pendingBlank && !out.empty()) out += ' ';
      pendingBlank = false;
      out += s[i++];
      continue;
    }
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT_UNSAFE(reinterpret_cast<const uint8_t*>(s.data()), at, c);
    i += n;
    if (u_isUWhiteSpace(c)) {
      pendingBlank = true;
      continue;
    }
    if (pendingBlank && !out.empty()) out += ' ';
    pendingBlank = false;
    const UChar32 lower = u_tolower(c);
    // The lower-case form is encoded afresh because it can take a different number of bytes than
    // the original.
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, lower);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

// Keeps the parent id beside the node, since CategoryNode has no room for it and fromRows derives
// the group from it.
struct BuiltLeaf {
  CategoryNode node;
  int64_t parentId = 0;
};

// The first pass collects every id and parent id, so the second works whether parents come before
// or after their children in the table.
std::vector<BuiltLeaf> buildLeaves(const std::vector<TwCatalogRow>& rows) {
  std::unordered_map<int64_t, const TwCatalogRow*> byID;
  std::unordered_set<int64_t> parents;
  for (const TwCatalogRow& r : rows) {
    // These pointers go into rows, which must not change while the paths are built. When an id
    // occurs twice, the later row is the one found as a parent.
    byID[r.id] = &r;
    parents.insert(r.parentId);
  }
  std::vector<BuiltLeaf> out;
  for (const TwCatalogRow& r : rows) {
    // Both tests are needed: a row flagged as having children is no leaf even if none are listed,
    // and a row named as parent is no leaf whatever its flag says.
    if (r.hasChildren || parents.count(r.id)) continue;
    BuiltLeaf leaf;
    leaf.node.id = r.id;
    leaf.parentId = r.parentId;
    std::vector<std::string>& path = leaf.node.path;
    path.push_back(r.name);
    const TwCatalogRow* cur = &r;
    // The leaf's own name counts towards the limit, so at most 17 ancestors are added. Two rows
    // that name each other as parent would alternate until the path holds 18 names.
    while (path.size() < kMaxPathNames && cur->parentId != 0 && cur->parentId != cur->id) {
      auto p = byID.find(cur->parentId);
      // With an unknown parent the leaf is kept, and its path starts at the highest row that was
      // found.
      if (p == byID.end()) break;
      cur = p->second;
      path.push_back(cur->name);
    }
    std::reverse(path.begin(), path.end());
    out.push_back(std::move(leaf));
  }
  return out;
}

// Builds the children of one parent recursively, in table order. The ancestors set holds the ids
// on the current branch, and the caller must have put the parent in it.
std::vector<CategoryTreeNode> treeUnder(const std::unordered_map<int64_t, std::vector<const TwCatalogRow*>>& byParent,
                                        int64_t parent, std::unordered_set<int64_t>& ancestors) {
  std::vector<CategoryTreeNode> out;
  auto it = byParent.find(parent);
  if (it == byParent.end()) return out;
  for (const TwCatalogRow* r : it->second) {
    CategoryTreeNode node;
    node.id = r->id;
    node.name = r->name;
    const bool hasRows = byParent.count(r->id) > 0;
    node.unavailable = r->hasChildren && !hasRows;
    // A row under itself or under its own descendant would never end.
    if (hasRows && ancestors.insert(r->id).second) {
      node.children = treeUnder(byParent, r->id, ancestors);
      // Removed again so that the set describes only the current branch; the same id may still be
      // expanded elsewhere in the tree.
      ancestors.erase(r->id);
    }
    out.push_back(std::move(node));
  }
  return out;
}

// groupLabel returns a reference, so its answer for an unknown group must be an object that
// outlives the call.
const std::string kNoLabel;

std::atomic<int> gCompiledBuilds{0};

}  // namespace

std::string t2s(std::string_view text) {
  const T2SConverter& c = converter();
  if (!c.available() || text.empty()) return std::string(text);
  // A cut text may hold invalid bytes: the valid runs are converted, the rest
  // is kept, so such a text still matches.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Each pass takes the longest valid run from i and converts it whole, since the converter
    // matches phrases and not just single characters. It then copies one invalid byte. For "AB"
    // followed by a lone 0xE4, the run is bytes 0 to 2, the stray byte is appended, and i ends at
    // 3.
    size_t j = i;
    size_t n = 0;
    while (j < text.size() && (n = sequenceAt(text, j)) != 0) j += n;
    if (j > i) {
      std::string_view run = text.substr(i, j - i);
      std::string converted = c.convert(run);
      out += converted.empty() ? std::string(run) : converted;
    }
    if (j < text.size()) out += text[j++];
    i = j;
  }
  return out;
}

bool t2sAvailable() { return converter().available(); }

// With the converter available, "寵物 ＆  Toys" becomes "宠物 & toys". searchCatTexts repeats these
// steps for a batch, so a change here must be made there too.
std::string searchCatText(std::string_view text) {
  std::string s(text);
  replaceAll(s, kFullWidthAmp, "&");
  return foldBlanksAndCase(t2s(s));
}

std::vector<std::string> searchCatTexts(const std::vector<std::string_view>& texts) {
  // A line feed is a blank to the folding and no part of any phrase the
  // converter knows, so joined texts convert as they would one by one.
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    std::string t(texts[i]);
    // A line feed inside a text would be taken for a separator. Turning it into a blank does not
    // alter the result, because folding treats both as white space.
    std::replace(t.begin(), t.end(), '\n', ' ');
    replaceAll(t, kFullWidthAmp, "&");
    joined += t;
  }
  const std::string converted = t2s(joined);
  std::vector<std::string> out;
  out.reserve(texts.size());
  size_t at = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The last text has no line feed after it and takes the rest. For "A" and "B" the joined form
    // is "A\nB": the first piece spans 0 to 1, at moves to 2, and the second spans 2 to 3.
    size_t end = i + 1 < texts.size() ? converted.find('\n', at) : converted.size();
    // A lost separator leaves out shorter than texts, which leads to the one-by-one path below.
    if (end == std::string::npos) break;
    out.push_back(foldBlanksAndCase(std::string_view(converted).substr(at, end - at)));
    at = end + 1;
  }
  if (out.size() == texts.size()) return out;
  // The converter changed the line feeds: fold one by one.
  out.clear();
  for (std::string_view t : texts) out.push_back(searchCatText(t));
  return out;
}

// The table is accepted whole or not at all: one key that is no decimal integer, or one value that
// is no string, fails the parse and is named in the error.
Result<std::map<int64_t, std::string>> parseCategoryEnglishNames(std::string_view document) {
  static const std::string kInvalid = "英文类目名表无法解析";
  Result<json::Value> parsed = json::parse(document);
  if (!parsed.ok()) return Invalid(kInvalid + "：" + parsed.status().message());
  if (!parsed->is_object()) return Invalid(kInvalid);
  std::map<int64_t, std::string> out;
  for (const auto& [key, value] : parsed->items()) {
    std::optional<int64_t> id = decimalInteger(key);
    if (!id || !value.is_string()) return Invalid(kInvalid + "：" + key);
    out[*id] = value.get<std::string>();
  }
  return out;
}

namespace {
// Keeps the failure as well as the table: initCatalogTables reports the status, while
// categoryEnglishNames falls back to an empty map.
const Result<std::map<int64_t, std::string>>& englishNamesResult() {
  static const Result<std::map<int64_t, std::string>> r =
      parseCategoryEnglishNames(category_detail::englishNamesDocument());
  return r;
}
}  // namespace

const std::map<int64_t, std::string>& categoryEnglishNames() {
  static const std::map<int64_t, std::string> kEmpty;
  const auto& r = englishNamesResult();
  return r.ok() ? *r : kEmpty;
}

// A converter that cannot be created is no error here, because t2s then returns its input; only
// the English name table decides the status.
Status initCatalogTables() {
  (void)converter();
  return englishNamesResult().status();
}

bool catalogLeaf::catchAll() const { return hasPrefix(searchName, kCatchAllPrefix); }

std::vector<CategoryNode> buildShopeeLeaves(const std::vector<TwCatalogRow>& rows) {
  std::vector<CategoryNode> out;
  for (BuiltLeaf& l : buildLeaves(rows)) out.push_back(std::move(l.node));
  return out;
}

namespace {

// Index weights: a gram of the leaf's own name counts far more than one of its
// parents' names.
constexpr double kPathGramWeight = 0.22;
constexpr double kNameGramWeight = 1.0;

// Calls f(word) for every maximal run of letters and decimal digits, as the
// byte offsets of its code points (the last entry is the end of the run).
template <class F>
void forEachWord(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Holds the start offset of each code point of the current word. flush adds the end offset, so f
  // sees one entry more than there are characters: "ab 猫" gives {0, 1, 2} and then {3, 6}. The
  // vector is reused, so f must not keep a reference to it.
  std::vector<size_t> starts;
  size_t i = 0;
  auto flush = [&](size_t at) {
    if (!starts.empty()) {
      starts.push_back(at);
      f(starts);
      starts.clear();
    }
  };
  while (i < s.size()) {
    size_t n = p[i] < 0x80 ? 1 : json::internal::utf8Sequence(p + i, end);
    if (n == 0) {
      flush(i);
      ++i;
      continue;
    }
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT_UNSAFE(p, at, c);
    // Chinese characters count as letters, so a Chinese phrase without blanks or punctuation is
    // one word and its grams run across the whole of it.
    if (u_isalpha(c) || u_isdigit(c)) {
      starts.push_back(i);
    } else {
      flush(i);
    }
    i += n;
  }
  flush(s.size());
}

}  // namespace

std::vector<std::string> catalogGrams(std::string_view text) {
  std::vector<std::string> out;
  forEachWord(text, [&](const std::vector<size_t>& at) {
    // The last entry is the end offset. A word of four characters such as "宠物用品" gives three pairs
    // and two triples, and a word of one character gives none.
    const size_t chars = at.size() - 1;
    for (size_t len = 2; len <= 3; ++len)
      for (size_t k = 0; k + len <= chars; ++k) out.emplace_back(text.substr(at[k], at[k + len] - at[k]));
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// Every leaf counts in the inverse-frequency base, indexed or not.
GramIndex buildGramIndex(const std::vector<catalogLeaf>& leaves) {
  GramIndex index;
  std::unordered_map<std::string, double> weights;
  for (size_t at = 0; at < leaves.size(); ++at) {
    const catalogLeaf& l = leaves[at];
    if (l.ambiguous || l.catchAll()) continue;
    weights.clear();
    for (std::string& g : catalogGrams(l.searchPath)) weights.emplace(std::move(g), kPathGramWeight);
    // The path includes the leaf's own name, so its grams are already present with the path
    // weight. Assignment replaces that weight, so such a gram counts 1.0 and not 1.22.
    for (std::string& g : catalogGrams(l.searchName)) weights[std::move(g)] = kNameGramWeight;
    // A leaf adds at most one posting per gram, and leaves are visited in table order, so the
    // order of the unordered weights map does not affect the posting lists.
    for (auto& [g, w] : weights) index[g].push_back({l.id(), w, static_cast<uint32_t>(at)});
  }
  const double n = static_cast<double>(leaves.size());
  for (auto& [g, postings] : index) {
    // Rare grams weigh more. With 1000 leaves, a gram posted for 10 of them gets log(101), about
    // 4.62, so a name gram ends at 4.62 and a path gram at about 1.02. The added 1 keeps the
    // factor above zero even for a gram that every leaf holds.
    const double idf = std::log(1 + n / static_cast<double>(postings.size()));
    for (candidatePosting& p : postings) p.weight *= idf;
  }
  return index;
}

}  // namespace

leafCatalog leafCatalog::fromRows(std::vector<TwCatalogRow> rows) {
  leafCatalog cat;
  cat.rows_ = std::move(rows);
  std::vector<BuiltLeaf> built = buildLeaves(cat.rows_);
  std::unordered_map<std::string, int> pathCount;
  // Paths are counted in their display form, before folding, so the whole table must be counted
  // before the first leaf is marked ambiguous.
  for (const BuiltLeaf& l : built) ++pathCount[join(l.node.path, "＞")];
  for (BuiltLeaf& l : built) {
    const std::vector<std::string>& path = l.node.path;
    if (path.empty()) continue;
    catalogLeaf leaf;
    // Inner nodes have negative ids, so negating the parent gives a positive group: parent -7
    // becomes group 7. A leaf without a parent forms a group under its own id.
    leaf.group = l.parentId != 0 ? -l.parentId : l.node.id;
    if (!cat.groupLabels_.count(leaf.group)) {
      // The label is the path without the leaf's name. A leaf whose parent row is unknown has a
      // path of one name, so that name serves as the label.
      std::string label = path.size() > 1 && l.parentId != 0
                              ? join(std::vector<std::string>(path.begin(), path.end() - 1), "＞")
                              : path.front();
      cat.groupLabels_.emplace(leaf.group, std::move(label));
      cat.groups_.push_back(leaf.group);
    }
    leaf.lookupPath = searchCatText(join(path, "/"));
    // Joined by blanks, so a search word, which holds no blank itself, can match only inside one
    // name of the path.
    leaf.searchPath = searchCatText(join(path, " "));
    leaf.searchName = searchCatText(path.back());
    leaf.ambiguous = pathCount[join(path, "＞")] > 1;
    // path refers into l.node, so every read of it must come before this move, while id() below
    // works only after it.
    leaf.node = std::move(l.node);
    // The size before the push is the leaf's position. emplace keeps the first entry, so for a
    // repeated id leaf() finds the earlier row.
    cat.byID_.emplace(leaf.id(), cat.leaves_.size());
    cat.leaves_.push_back(std::move(leaf));
  }
  std::sort(cat.groups_.begin(), cat.groups_.end());
  cat.grams_ = buildGramIndex(cat.leaves_);
  // Must follow the loop, since it reads leaves_ and looks synonyms up through byID_.
  cat.indexObjectNames();
  return cat;
}

leafCatalog leafCatalog::fromDocument(std::string_view document) {
  return fromRows(decodeTwCatalogRows(document).value_or(std::vector<TwCatalogRow>{}));
}

// The pointer goes into leaves_ and lives only as long as this catalog.
const catalogLeaf* leafCatalog::leaf(int64_t id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &leaves_[it->second];
}

const std::string& leafCatalog::groupLabel(int64_t group) const {
  auto it = groupLabels_.find(group);
  return it == groupLabels_.end() ? kNoLabel : it->second;
}

// This is an exact lookup with no folding of its own, so the caller passes a name already in
// searchCatText form.
const std::vector<int64_t>* leafCatalog::objectNameLeaves(std::string_view name) const {
  auto it = objectNames_.find(std::string(name));
  return it == objectNames_.end() ? nullptr : &it->second;
}

std::vector<CategoryTreeNode> leafCatalog::tree() const {
  std::unordered_map<int64_t, std::vector<const TwCatalogRow*>> byParent;
  for (const TwCatalogRow& r : rows_) byParent[r.parentId].push_back(&r);
  // Seeded with 0, the parent the walk starts from. Rows whose parents do not lead up to 0 do not
  // appear in the tree, although buildLeaves still makes leaves of them.
  std::unordered_set<int64_t> ancestors{0};
  return treeUnder(byParent, 0, ancestors);
}

// Text that is no integer and an id that is no leaf get the same answer: the default response,
// with found false and a null path.
ResolveCategoryByIDResp leafCatalog::resolveByID(std::string_view idText) const {
  std::optional<int64_t> id = decimalInteger(trimView(idText));
  if (!id) return {};
  const catalogLeaf* l = leaf(*id);
  if (!l) return {};
  ResolveCategoryByIDResp r;
  r.leaf = r.found = true;
  r.categoryId = l->id();
  r.name = l->node.path.back();
  r.path = l->node.path;
  r.fullName = join(l->node.path, "/");
  return r;
}

std::optional<std::vector<CategoryNode>> leafCatalog::searchLeaves(std::string_view query) const {
  const std::string q = searchCatText(query);
  if (q.empty()) return std::nullopt;
  // A query that reads as an integer is only looked up as an id; it never falls back to matching
  // names that contain those digits.
  if (std::optional<int64_t> id = decimalInteger(q)) {
    const catalogLeaf* l = leaf(*id);
    if (!l) return std::nullopt;
    return std::vector<CategoryNode>{l->node};
  }
  std::vector<std::string_view> words;
  for (size_t at = 0; at <= q.size();) {
    size_t blank = q.find(' ', at);
    if (blank == std::string::npos) blank = q.size();
    if (blank > at) words.push_back(std::string_view(q).substr(at, blank - at));
    at = blank + 1;
  }
  struct Hit {
    const catalogLeaf* leaf;
    int score;
  };
  std::vector<Hit> hits;
  for (const catalogLeaf& l : leaves_) {
    int score = 0;
    bool all = true;
    for (std::string_view w : words) {
      // Every word must occur somewhere in the path, and only those also found in the leaf's own
      // name score. For "mouse pad", a leaf "pad" under "mouse" scores 1, while a leaf named
      // "mouse pad" scores 2 plus the bonus, 12.
      if (l.searchPath.find(w) == std::string::npos) {
        all = false;
        break;
      }
      if (l.searchName.find(w) != std::string::npos) ++score;
    }
    if (!all) continue;
    if (l.searchName == q) score += kWholeNameBonus;
    hits.push_back({&l, score});
  }
  if (hits.empty()) return std::nullopt;
  // The stable sort keeps table order among equal scores, and it must run before the cut so that
  // the best hits remain.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (hits.size() > kMaxSearchHits) hits.resize(kMaxSearchHits);
  std::vector<CategoryNode> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(h.leaf->node);
  return out;
}

namespace {

// Object-name pieces of a folded leaf name end at these.
constexpr std::string_view kNameSeparators[] = {"、", "/", "／", "&", "＆"};
// An object name is this many code points at most; longer pieces are phrases.
constexpr size_t kMaxObjectNameChars = 24;

struct Synonyms {
  int64_t leaf;
  // These go into the index without folding, so they must be written in searchCatText form:
  // Simplified, lower case and with single blanks.
  std::vector<std::string_view> names;
};
// Names sellers use for these leaves that the leaf names do not hold.
const std::vector<Synonyms>& objectSynonyms() {
  static const std::vector<Synonyms> kSynonyms = {
      {101376, {"便签", "便签纸", "便条纸", "便笺", "手撕便签", "纸雕便签"}},
      {101996, {"鼠标垫", "玻璃鼠标垫"}},
      {101998, {"鼠标"}},
      {101201, {"马桶刷", "厕所刷"}},
  };
  return kSynonyms;
}

void addObjectName(ObjectNameIndex& index, std::string_view name, int64_t id) {
  std::string_view n = trimView(name);
  const size_t chars = countCodePoints(n);
  // Counts code points, not bytes. The lower bound also drops the empty pieces left by adjacent,
  // leading or trailing separators.
  if (chars < 2 || chars > kMaxObjectNameChars || n.find(kCatchAllPrefix) != std::string_view::npos) return;
  std::vector<int64_t>& ids = index[std::string(n)];
  // A name can reach the same leaf twice, as a piece of its name and again as a synonym. Different
  // leaves that share a name are all kept.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

void leafCatalog::indexObjectNames() {
  objectNames_.clear();
  for (const catalogLeaf& l : leaves_) {
    if (l.ambiguous || l.catchAll()) continue;
    std::string_view rest = l.searchName;
    while (true) {
      // npos is the largest size_t, so a separator that is not found never wins and the loop picks
      // the earliest one present. For "马桶刷/厕所刷", cut is 9 and sepLen 1, which gives the two names;
      // the second pass finds no separator, adds the rest and stops.
      size_t cut = std::string_view::npos, sepLen = 0;
      for (std::string_view sep : kNameSeparators) {
        size_t at = rest.find(sep);
        if (at < cut) cut = at, sepLen = sep.size();
      }
      addObjectName(objectNames_, rest.substr(0, cut), l.id());
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + sepLen);
    }
  }
  for (const Synonyms& s : objectSynonyms()) {
    // The synonym ids are fixed, so a catalog built from other rows skips those it does not hold,
    // and the index never names an absent leaf.
    if (!leaf(s.leaf)) continue;
    for (std::string_view name : s.names) addObjectName(objectNames_, name, s.leaf);
  }
}

const leafCatalog& listingCatalog() {
  static const leafCatalog catalog = [] {
    // Counted inside the initializer, so the number follows actual builds and not calls.
    gCompiledBuilds.fetch_add(1);
    return leafCatalog::fromRows(twCatalogRows());
  }();
  return catalog;
}

int listingCatalogBuilds() { return gCompiledBuilds.load(); }

}  // namespace kelo::desk
