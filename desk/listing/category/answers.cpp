#include "desk/listing/category/answers.h"

#include <limits>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/json/raw_member.h"

namespace kelo::desk {

namespace {

constexpr std::string_view kFence = "```";
// Search words: one character says nothing, more than 16 is a sentence.
constexpr size_t kMinTermChars = 2;
constexpr size_t kMaxTermChars = 16;
constexpr size_t kMaxTerms = 3;
// More groups than this make the leaf listing too long to choose from.
constexpr size_t kMaxGroups = 3;

// One element as a CatalogAnswer; nothing when it is not an object or its
// `object` is neither text nor null.
std::optional<CatalogAnswer> decodeAnswer(std::string_view element) {
  std::string_view text = trimView(element);
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  CatalogAnswer a;
  bool readable = true;
  json::forEachRawMember(text, [&](const std::string& key, std::string_view raw) {
    std::string k = asciiLower(key);
    if (k == "object") {
      if (raw == "null") return;  // null leaves a text as it was
      Result<json::Value> v = json::parse(raw);
      if (!v.ok() || !v->is_string()) {
        readable = false;
        return;
      }
      a.object = v->get<std::string>();
    } else if (k == "row") {
      a.row = raw;
    } else if (k == "groups") {
      a.groups = raw;
    } else if (k == "id") {
      a.id = raw;
    } else if (k == "terms") {
      a.terms = raw;
    } else if (k == "manual_id") {
      a.manualId = raw;
    }
  });
  if (!readable) return std::nullopt;
  return a;
}

// The answer without blanks and without a code fence around it.
std::string_view unfenced(std::string_view answer) {
  std::string_view t = trimView(answer);
  if (!hasPrefix(t, kFence)) return t;
  size_t nl = t.find('\n');
  t = nl == std::string_view::npos ? std::string_view() : trimView(t.substr(nl + 1));
  if (t.size() > 2 && hasSuffix(t, kFence)) t.remove_suffix(kFence.size());
  return trimView(t);
}

}  // namespace

std::map<int64_t, CatalogAnswer> parseCatalogAnswers(std::string_view answer) {
  std::map<int64_t, CatalogAnswer> rows;
  // On a valid array the split gives exactly its elements, so one path serves
  // both a whole answer and one that is cut or spoilt.
  std::optional<std::vector<std::string_view>> elements = catalogRowFragments(unfenced(answer));
  if (!elements) return rows;
  std::map<int64_t, bool> repeated;  // rows seen twice: gone for good
  for (std::string_view element : *elements) {
    std::optional<CatalogAnswer> a = decodeAnswer(element);
    if (!a) continue;
    std::optional<int64_t> row = catalogNumber(a->row);
    if (!row || *row <= 0) continue;
    if (repeated.count(*row) != 0) continue;
    auto [it, fresh] = rows.emplace(*row, std::move(*a));
    if (!fresh) {
      rows.erase(it);
      repeated[*row] = true;
    }
  }
  return rows;
}

std::optional<std::vector<std::string_view>> catalogRowFragments(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string_view> out;
  std::string open;  // openers outside strings, innermost last
  bool inString = false;
  size_t start = 1;
  const size_t end = text.size() - 1;
  for (size_t i = 1; i < end; ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        open.push_back(c);
        break;
      case ']':
      case '}':
        if (open.empty() || open.back() != (c == ']' ? '[' : '{')) return std::nullopt;
        open.pop_back();
        break;
      case ',':
        if (open.empty()) {
          out.push_back(text.substr(start, i - start));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  if (inString || !open.empty()) return std::nullopt;
  out.push_back(text.substr(start, end - start));
  return out;
}

std::optional<int64_t> catalogNumber(std::string_view raw) {
  std::string_view t = trimView(raw);
  std::string decoded;
  if (!t.empty() && t.front() == '"') {
    Result<json::Value> v = json::parse(t);
    if (!v.ok() || !v->is_string()) return std::nullopt;
    decoded = v->get<std::string>();
    t = decoded;
  }
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::vector<std::string> catalogSearchTerms(std::string_view raw) {
  std::vector<std::string> kept;
  Result<json::Value> v = json::parse(trimView(raw));
  if (!v.ok() || !v->is_array()) return kept;
  for (const json::Value& e : *v) {
    if (!e.is_string()) return {};  // not a list of texts: no terms at all
  }
  for (const json::Value& e : *v) {
    std::string term = trim(e.get_ref<const std::string&>());
    size_t chars = countCodePoints(term);
    if (chars < kMinTermChars || chars > kMaxTermChars) continue;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || k == term;
    if (seen) continue;
    kept.push_back(std::move(term));
    if (kept.size() == kMaxTerms) break;
  }
  return kept;
}

std::optional<std::vector<int>> routeChoices(std::string_view raw, const std::function<bool(int)>& isGroup) {
  std::string_view t = trimView(raw);
  Result<json::Value> v = json::parse(t);
  if (!v.ok() || !v->is_array() || v->size() > kMaxGroups) return std::nullopt;
  std::vector<int> groups;
  if (v->empty()) return groups;
  // The elements' own texts, so "13.0" or "-0" are judged as sent.
  std::optional<std::vector<std::string_view>> elements = catalogRowFragments(t);
  if (!elements) return std::nullopt;
  for (std::string_view e : *elements) {
    std::optional<int64_t> n = catalogNumber(e);
    if (!n || *n > std::numeric_limits<int>::max() || !isGroup(static_cast<int>(*n))) return std::nullopt;
    int g = static_cast<int>(*n);
    bool seen = false;
    for (int k : groups) seen = seen || k == g;
    if (!seen) groups.push_back(g);
  }
  return groups;
}

}  // namespace kelo::desk
