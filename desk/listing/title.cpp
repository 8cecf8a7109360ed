/*
 * Rewrites product titles through a chat model, one at a time or many in one request, and cleans
 * what comes back. A call takes the shared rules from loadTitleRules, picks a mode in them, fills
 * that mode's user prompt and sends it; the answer then runs through postProcessTitle, gets the
 * request's prefix and is cut by truncateRunes. The batch path numbers its titles from 1 and
 * matches the answer by those numbers; whatever it cannot match goes through optimizeTitle alone.
 * The cached rules are the shared state: one mutex covers building and replacing them, and callers
 * read them without it through a shared pointer.
 */
#include "desk/listing/title.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/text/tail_code.h"

namespace kelo::desk {

namespace title_tables {
std::string_view titleRulesDocument();
}

namespace {

// Kept byte for byte: the page shows these texts.
constexpr const char* kRulesParseFailed = "解析标题优化规则失败：";
constexpr const char* kUnknownMode = "未知标题优化模式：";
constexpr const char* kEmptyTitle = "商品原标题为空";
constexpr const char* kExamplesHeading = "\n\n## 參考範例（僅供參考風格與台灣用詞，禁止原樣照抄）\n";
constexpr const char* kBatchTitlePlaceholder = "（見下方「待優化標題列表」）";
constexpr const char* kBatchOutputHeading = "## 批量輸出要求（最高優先級，覆蓋上文任何「只輸出一個標題」）";

// Stand in for a request length of zero or less.
constexpr int64_t kDefaultMinLen = 30;
constexpr int64_t kDefaultMaxLen = 60;

// Keys a model uses for an item's number and its title, in the order tried.
constexpr std::string_view kNumberKeys[] = {"序号", "序號", "index", "i", "no", "id", "num", "編號", "编号"};
// A key counts here when its value is a text; a number under "name" is passed over and the next
// key is tried.
constexpr std::string_view kTitleKeys[] = {"优化标题", "優化標題", "标题",   "標題", "title",
                                           "t",        "result",   "output", "name"};

// Held during the whole parse, so callers arriving together on an empty cache wait for one result
// instead of parsing in parallel.
std::mutex rulesMu;
// Shared ownership lets a call that is still using the old rules keep them after setRulesText
// drops the cache.
std::shared_ptr<const TitleRules> cachedRules;   // guarded by rulesMu
// Not owned: the text is read at the next parse, so it must outlive its use as the override.
const std::string* rulesTextOverride = nullptr;  // guarded by rulesMu

bool containsAny(std::string_view s, std::initializer_list<std::string_view> marks) {
  for (std::string_view m : marks)
    if (s.find(m) != std::string_view::npos) return true;
  return false;
}

// The lines are views into s, so s must outlive them. A final newline yields one more empty line
// ("a\n" gives "a" and ""), and a carriage return stays on its line; callers trim.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    lines.push_back(s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) return lines;
    pos = nl + 1;
  }
}

// Quote marks, emphasis and blanks a model wraps a title in.
std::string stripWrapping(std::string_view s) {
  // Texts rather than single characters, because the curly quotes take several bytes in UTF-8.
  static constexpr std::string_view kMarks[] = {"\"", "'", "“", "”", "‘", "’", "`", "*", "#", " ", "\t", "\r", "\n"};
  auto strip = [&](bool front) {
    // Marks can be nested in any order, so passes repeat until one removes nothing: **"X loses a
    // star in each of the first two passes and the quote in the third.
    for (bool again = true; again && !s.empty();) {
      again = false;
      for (std::string_view m : kMarks) {
        if (front ? s.starts_with(m) : s.ends_with(m)) {
          s = front ? s.substr(m.size()) : s.substr(0, s.size() - m.size());
          again = true;
        }
      }
    }
  };
  strip(true);
  strip(false);
  return std::string(s);
}

struct Lengths {
  int64_t min, max;
};

// The maximum is raised to the minimum when they cross: minLen 80 with no maxLen gives 80 and 60
// at first, then 80 and 80.
Lengths defaultLengths(const OptimizeTitleReq& req) {
  Lengths l{req.minLen > 0 ? req.minLen : kDefaultMinLen, req.maxLen > 0 ? req.maxLen : kDefaultMaxLen};
  if (l.max < l.min) l.max = l.min;
  return l;
}

std::string fillUserPrompt(const TitleModePrompt& mode, std::string_view title, const OptimizeTitleReq& req,
                           Lengths lengths) {
  std::string p = mode.userPrompt;
  replaceAll(p, "{{商品原标题}}", title);
  replaceAll(p, "{{Shopee推荐关键词}}", trim(req.keywords));
  replaceAll(p, "{{商品补充要求}}", trim(req.requirements));
  replaceAll(p, "{{最小长度}}", std::to_string(lengths.min));
  replaceAll(p, "{{最大长度}}", std::to_string(lengths.max));
  // The request has no value for these two, so they are blanked to keep the raw braces out of the
  // prompt.
  replaceAll(p, "{{搜索量}}", "");
  replaceAll(p, "{{相关性}}", "");
  // Examples go in after the filling, so braces inside an example reach the model as written.
  if (!mode.examples.empty()) {
    p += kExamplesHeading;
    for (size_t i = 0; i < mode.examples.size(); ++i) p += (i ? "\n" : "") + mode.examples[i];
  }
  return p;
}

std::optional<std::vector<std::string>> strippedOrNull(std::vector<std::string> cut) {
  if (cut.empty()) return std::nullopt;
  return cut;
}

// The result points into rules, so the caller must hold its shared pointer for as long as it uses
// the mode.
Result<const TitleModePrompt*> findMode(const TitleRules& rules, const std::string& key) {
  auto it = rules.modePrompts.find(key);
  if (it == rules.modePrompts.end()) return Invalid(kUnknownMode + key);
  return &it->second;
}

// Turns a failure into the item's error text, so one bad title does not take the rest of a batch
// with it.
OptimizeTitleBatchItem singleTitleResult(const OptimizeTitleReq& req, const ChatFunction& chat) {
  OptimizeTitleBatchItem item;
  Result<OptimizeTitleResp> r = optimizeTitle(req, chat);
  if (!r.ok()) {
    item.error = r.status().message();
    return item;
  }
  item.title = std::move(r->title);
  item.raw = std::move(r->raw);
  item.stripped = std::move(r->stripped);
  return item;
}

// Needs at least one request. The first one supplies keywords, requirements and lengths for the
// whole list; prefixes are left out here and added per item afterwards.
std::string buildBatchUserPrompt(const TitleModePrompt& mode, const std::vector<OptimizeTitleReq>& reqs) {
  const OptimizeTitleReq& first = reqs.front();
  std::string list;
  // Numbering starts at 1, and optimizeTitleBatch looks answers up by index + 1, so the two must
  // change together.
  for (size_t i = 0; i < reqs.size(); ++i) list += std::to_string(i + 1) + ". " + trim(reqs[i].title) + "\n";
  if (!list.empty()) list.pop_back();
  const std::string n = std::to_string(reqs.size());
  std::string p = fillUserPrompt(mode, kBatchTitlePlaceholder, first, defaultLengths(first));
  p += "\n\n## 待優化標題列表（共 " + n + " 條，逐條獨立優化、互不影響）\n" + list + "\n";
  p += std::string(kBatchOutputHeading) + "\n";
  p += "本次共 " + n +
       " 條標題，請逐條獨立優化，彼此互不影響。只輸出一個 JSON 陣列，前後不要任何文字、解釋或 Markdown "
       "圍欄；每個元素包含「序號」與「優化標題」兩個欄位，序號與上方列表的編號一一對應，陣列剛好 " +
       n +
       " 個元素，不可新增、遺漏或重複。格式範例：[{\"序號\":1,\"優化標題\":\"標題1\"},{\"序號\":2,\"優化標題\":"
       "\"標題2\"}]";
  return p;
}

// The first of keys whose value is a number (its integer part) or a text
// holding an integer; 0 when none is.
int64_t pickIntKey(const json::Value& obj) {
  for (std::string_view k : kNumberKeys) {
    auto it = obj.find(std::string(k));
    if (it == obj.end()) continue;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
      double d = std::trunc(it->get<double>());
      // Converting a double outside the int64 range is undefined, hence the bound before the cast;
      // 2.7 becomes 2. A value that fails leaves the turn to the next key.
      if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
      continue;
    }
    if (it->is_string()) {
      std::string t = trim(it->get<std::string>());
      if (t.empty()) continue;
      size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
      // At most 18 digits after the sign fit an int64, so stoll below cannot throw; a lone sign is
      // rejected as well.
      if (i == t.size() || t.size() - i > 18) continue;
      if (!std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                       [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      return std::stoll(t);
    }
  }
  // Zero lies outside 1..n, so parseBatchTitles drops the item.
  return 0;
}

// The first key holding a text decides, even when that text is empty; the item is then dropped for
// having no title.
std::string pickTitleKey(const json::Value& obj) {
  for (std::string_view k : kTitleKeys) {
    auto it = obj.find(std::string(k));
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

namespace title_seam {
void setRulesText(const std::string* text) {
  std::lock_guard lock(rulesMu);
  rulesTextOverride = text;
  // Without this the next loadTitleRules would return the rules parsed from the previous text.
  cachedRules.reset();
}
}  // namespace title_seam

// Splits each line at its first bar and skips lines without one. Order and duplicates are kept;
// sorting is left to buildTitleWordLists.
std::vector<std::pair<std::string, std::string>> buildVocabPairs(std::string_view vocabulary) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view line : splitLines(vocabulary)) {
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    std::string from = trim(line.substr(0, bar));
    std::string to = trim(line.substr(bar + 1));
    // The right side is pasted into titles literally, so an entry that lists alternatives or
    // carries a bracketed note is unusable and is dropped.
    if (to.empty() || containsAny(to, {"、", ",", "(", ")", "（", "）", "【", "】", "[", "]", "/"})) continue;
    if (from.empty() || containsAny(from, {"(", ")", "（", "）", "/"})) continue;
    if (from == to) continue;
    pairs.emplace_back(std::move(from), std::move(to));
  }
  return pairs;
}

TitleWordLists buildTitleWordLists(std::string_view vocabulary, std::string_view forbiddenWords) {
  TitleWordLists lists;
  lists.vocab = buildVocabPairs(vocabulary);
  // Longer terms must be replaced first: with 视频→影片 and 短视频→短影音, starting with the short one turns
  // 短视频 into 短影片 and the longer entry no longer matches. The stable sort keeps document order
  // among equal lengths.
  std::stable_sort(lists.vocab.begin(), lists.vocab.end(),
                   [](const auto& a, const auto& b) { return countCodePoints(a.first) > countCodePoints(b.first); });
  for (std::string_view line : splitLines(forbiddenWords)) {
    std::string w = trim(line);
    if (!w.empty()) lists.forbidden.push_back(std::move(w));
  }
  // Same reason: cutting a short word first would break up a longer one containing it and leave
  // the remainder in the title.
  std::stable_sort(lists.forbidden.begin(), lists.forbidden.end(),
                   [](const std::string& a, const std::string& b) { return countCodePoints(a) > countCodePoints(b); });
  return lists;
}

Result<std::shared_ptr<const TitleRules>> loadTitleRules() {
  std::lock_guard lock(rulesMu);
  if (cachedRules) return cachedRules;
  auto rules = std::make_shared<TitleRules>();
  std::string_view text = rulesTextOverride ? std::string_view(*rulesTextOverride) : title_tables::titleRulesDocument();
  // Returns before the cache is set, so a failure is not remembered.
  if (Status st = json::unmarshal(text, *rules); !st.ok()) return st.wrap(kRulesParseFailed);
  // Must happen before the rules are published below, since from then on they are const and read
  // without the lock.
  rules->lists = buildTitleWordLists(rules->taiwanVocabulary, rules->forbiddenWords);
  cachedRules = std::move(rules);
  return cachedRules;
}

Result<std::vector<TitleModeInfo>> listTitleModes() {
  Result<std::shared_ptr<const TitleRules>> rules = loadTitleRules();
  if (!rules.ok()) return rules.status();
  const TitleRules& r = **rules;
  std::vector<std::string> order = r.promptOrder;
  if (order.empty())
    for (const auto& [key, mode] : r.modePrompts) order.push_back(key);  // map: sorted
  std::vector<TitleModeInfo> out;
  for (const std::string& key : order) {
    auto it = r.modePrompts.find(key);
    // A key in the display order that has no prompt is skipped rather than reported.
    if (it == r.modePrompts.end()) continue;
    // Filled by position: the first three members are all strings, so reordering them in
    // TitleModeInfo would still compile and mix them up here.
    out.push_back({it->second.clientHint, it->second.displayName, key, it->second.recommended});
  }
  return out;
}

// The steps depend on their order: fences and wrapping go first, then forbidden words are cut from
// the model's own wording, and only then is the vocabulary applied, so a word the vocabulary
// brings in is not cut. Repeats are collapsed after that, because a replacement can create them.
CleanedTitle postProcessTitle(std::string_view answer, const TitleWordLists& lists, bool applyVocab,
                              bool cutForbidden) {
  std::string joined;
  bool firstLine = true;
  for (std::string_view line : splitLines(trimView(answer))) {
    // A line that opens with a fence is dropped whole, including a language tag behind it.
    if (trimView(line).starts_with("```")) continue;
    if (!firstLine) joined.push_back(' ');
    joined.append(line);
    firstLine = false;
  }
  CleanedTitle out;
  std::string t = stripWrapping(trimView(joined));
  if (cutForbidden) {
    for (const std::string& w : lists.forbidden) {
      // Tested first so that stripped names just the words really found.
      if (t.find(w) == std::string::npos) continue;
      replaceAll(t, w, "");
      out.stripped.push_back(w);
    }
    // A word cut from between two spaces leaves both behind.
    t = collapseSpaces(t);
  }
  if (applyVocab) {
    // Each pair works on the result of the pairs before it.
    for (const auto& [from, to] : lists.vocab) replaceAll(t, from, to);
    t = collapseSpaces(t);
  }
  t = collapseCJKRepeats(t);
  out.title = cleanTailCode(t);
  return out;
}

// Reduces a run of three or more equal ideographs to one and leaves pairs alone: 好好好看 becomes 好看,
// while 天天 stays.
std::string collapseCJKRepeats(std::string_view s) {
  if (countCodePoints(s) < 3) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = nextCodePoint(s, i);
    std::string_view ch = s.substr(start, i - start);
    size_t runEnd = i, count = 1;
    for (size_t j = i; j < s.size();) {
      size_t k = j;
      // The bytes are compared as well as the decoded value, so different byte sequences that
      // decode alike do not form a run.
      if (nextCodePoint(s, k) != r || s.substr(j, k - j) != ch) break;
      ++count;
      j = runEnd = k;
    }
    // Letters, digits and punctuation fall outside this range, so 1000 or !!! keeps its repeats.
    const bool ideograph = r >= 0x4E00 && r <= 0x9FFF;
    if (ideograph && count >= 3) {
      out.append(ch);
    } else {
      out.append(s.substr(start, runEnd - start));
    }
    i = runEnd;
  }
  return out;
}

// n counts code points, not bytes. With n = 6, "ab cdefgh" is first cut to "ab cde" and then back
// to "ab"; a text without a space in its first n is cut hard at n.
std::string truncateRunes(std::string_view s, int64_t n) {
  if (n <= 0) return "";
  if (countCodePoints(s) <= static_cast<size_t>(n)) return std::string(s);
  std::string head = firstCodePoints(s, static_cast<size_t>(n));
  // The last space within the limit decides the cut, however early it stands.
  size_t space = head.rfind(' ');
  if (space != std::string::npos) head.resize(space);
  return trim(head);
}

std::map<int64_t, std::string> parseBatchTitles(std::string_view answer, int64_t n) {
  std::map<int64_t, std::string> got;
  std::string_view s = trimView(answer);
  if (s.starts_with("```json") || s.starts_with("```JSON")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  s = trimView(s);
  // The outermost brackets are taken, so prose the model put before or after the array does no
  // harm as long as it has no brackets itself.
  size_t open = s.find('['), close = s.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return got;
  Result<json::Value> doc = json::parse(s.substr(open, close - open + 1));
  if (!doc.ok() || !doc->is_array()) return got;
  // Checked for the whole array before anything is stored: one element that is not an object makes
  // the answer count as empty.
  for (const json::Value& item : *doc)
    if (!item.is_object()) return got;
  for (const json::Value& item : *doc) {
    int64_t num = pickIntKey(item);
    std::string title = trim(pickTitleKey(item));
    // Numbers outside 1..n and blank titles are left out, which sends those items to the single
    // path. When a number occurs twice, the later usable title wins.
    if (num >= 1 && num <= n && !title.empty()) got[num] = std::move(title);
  }
  return got;
}

Result<OptimizeTitleResp> optimizeTitle(const OptimizeTitleReq& req, const ChatFunction& chat) {
  Result<std::shared_ptr<const TitleRules>> rules = loadTitleRules();
  if (!rules.ok()) return rules.status();
  Result<const TitleModePrompt*> mode = findMode(**rules, req.mode);
  if (!mode.ok()) return mode.status();
  std::string title = trim(req.title);
  // Checked before the request, so an empty title costs no AI call.
  if (title.empty()) return Invalid(kEmptyTitle);
  Lengths lengths = defaultLengths(req);

  Result<std::string> answer = chat((*mode)->systemPrompt, fillUserPrompt(**mode, title, req, lengths));
  if (!answer.ok()) return answer.status();
  CleanedTitle cleaned = postProcessTitle(*answer, (*rules)->lists);
  OptimizeTitleResp resp;
  // The prefix joins after the clean-up, so neither word list touches it, but its length counts
  // towards the maximum.
  resp.title = truncateRunes(trim(req.prefix) + cleaned.title, lengths.max);
  resp.raw = trim(*answer);
  resp.stripped = strippedOrNull(std::move(cleaned.stripped));
  return resp;
}

std::vector<OptimizeTitleBatchItem> optimizeTitleBatch(const std::vector<OptimizeTitleReq>& reqs,
                                                       const ChatFunction& chat) {
  std::vector<OptimizeTitleBatchItem> items;
  if (reqs.empty()) return items;
  // The way back whenever the batch request cannot be used: each title is sent alone with its own
  // mode and lengths.
  auto allSingle = [&] {
    items.clear();
    for (const OptimizeTitleReq& r : reqs) items.push_back(singleTitleResult(r, chat));
    return items;
  };
  if (reqs.size() == 1) return allSingle();
  Result<std::shared_ptr<const TitleRules>> rules = loadTitleRules();
  // The single path meets the same failure and records it in each item, which is how the error
  // reaches the caller.
  if (!rules.ok()) return allSingle();
  Result<const TitleModePrompt*> mode = findMode(**rules, reqs.front().mode);
  if (!mode.ok()) return allSingle();

  Result<std::string> answer = chat((*mode)->systemPrompt, buildBatchUserPrompt(**mode, reqs));
  if (!answer.ok()) return allSingle();
  std::map<int64_t, std::string> titles = parseBatchTitles(*answer, static_cast<int64_t>(reqs.size()));
  if (titles.empty()) return allSingle();

  for (size_t i = 0; i < reqs.size(); ++i) {
    auto it = titles.find(static_cast<int64_t>(i + 1));
    if (it == titles.end()) {
      items.push_back(singleTitleResult(reqs[i], chat));
      continue;
    }
    CleanedTitle cleaned = postProcessTitle(it->second, (*rules)->lists);
    // The item's own limit, not raised to its minimum.
    int64_t max = reqs[i].maxLen > 0 ? reqs[i].maxLen : kDefaultMaxLen;
    OptimizeTitleBatchItem item;
    item.title = truncateRunes(trim(reqs[i].prefix) + cleaned.title, max);
    // Just this item's title as the model gave it, before clean-up, not the whole batch answer.
    item.raw = it->second;
    item.stripped = strippedOrNull(std::move(cleaned.stripped));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kelo::desk
