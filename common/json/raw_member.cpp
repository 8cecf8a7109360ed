#include "common/json/raw_member.h"

#include <cstring>
#include <string>

#include "common/json/json.h"
#include "common/json/text_masks.h"

namespace kelo::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// One past the bracket that closes the object or list opened at s[i], brackets
// of either kind counted outside texts; npos when s ends first.
size_t nestedEndByBytes(std::string_view s, size_t i) {
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = textEnd(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The same, 64 bytes at a time: a record's lists of models and images are
// thousands of short texts, each a memchr call on the byte walk. A backslash
// outside a text, which the byte walk passes over but the masks would read as
// an escape, sends the value to the byte walk. The last bytes are read padded
// with blanks.
size_t nestedEnd(std::string_view s, size_t i) {
  int64_t depth = 0;
  bool pending = false;
  uint64_t text = 0;  // all ones while inside a text
  for (size_t at = i; at < s.size(); at += kMaskBlock) {
    const char* p = s.data() + at;
    char tail[kMaskBlock];
    if (s.size() - at < kMaskBlock) {
      std::memset(tail, ' ', kMaskBlock);
      std::memcpy(tail, p, s.size() - at);
      p = tail;
    }
    const BlockMasks m = classifyBlock(p);
    const uint64_t escaped = m.backslash != 0 || pending ? escapedBytes(m.backslash, pending) : 0;
    const uint64_t inside = prefixXor(m.quote & ~escaped) ^ text;
    if ((m.backslash & ~inside) != 0) return nestedEndByBytes(s, i);
    text = uint64_t{0} - (inside >> 63);
    const uint64_t opens = m.open & ~inside, closes = m.close & ~inside;
    const int64_t closed = bitCount(closes);
    if (depth > closed) {
      depth += bitCount(opens) - closed;
      continue;
    }
    for (uint64_t b = opens | closes; b != 0; b &= b - 1) {
      const int j = __builtin_ctzll(b);
      if ((opens >> j) & 1)
        ++depth;
      else if (--depth == 0)
        return at + static_cast<size_t>(j) + 1;
    }
  }
  return std::string_view::npos;
}

// The index after the value that starts at i; npos when it never ends.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return textEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  return nestedEnd(s, i);
}

// The decoded text of a quoted key; nothing when it does not decode.
std::optional<std::string> decodeKey(std::string_view quoted) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  Result<Value> v = parse(quoted);
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

size_t textEnd(std::string_view s, size_t open) {
  for (size_t from = open + 1; from < s.size();) {
    const void* q = std::memchr(s.data() + from, '"', s.size() - from);
    if (!q) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t slashes = 0;
    while (at - slashes - 1 > open && s[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
  return std::string_view::npos;
}

bool forEachRawMember(std::string_view doc,
                      const std::function<void(const std::string& key, std::string_view value)>& each) {
  size_t i = skipBlanks(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return false;
  i = skipBlanks(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    const size_t keyEnd = textEnd(doc, i);
    if (keyEnd == std::string_view::npos) return false;
    std::optional<std::string> name = decodeKey(doc.substr(i, keyEnd - i));
    i = skipBlanks(doc, keyEnd);
    if (!name || i >= doc.size() || doc[i] != ':') return false;
    const size_t valueStart = skipBlanks(doc, i + 1);
    const size_t valueEnd = skipValue(doc, valueStart);
    if (valueEnd == std::string_view::npos) return false;
    each(*name, doc.substr(valueStart, valueEnd - valueStart));
    i = skipBlanks(doc, valueEnd);
    if (i >= doc.size() || doc[i] != ',') break;
    i = skipBlanks(doc, i + 1);
  }
  return true;
}

std::optional<std::string_view> rawMember(std::string_view doc, std::string_view key) {
  if (doc.starts_with(kByteOrderMark)) doc.remove_prefix(kByteOrderMark.size());
  std::optional<std::string_view> exact, folded;
  std::string foldedKey;
  const bool scanned = forEachRawMember(doc, [&](const std::string& name, std::string_view value) {
    if (name == key) {
      exact = value;
    } else if (equalIgnoringASCIICase(name, key) && (!folded || name <= foldedKey)) {
      // Members are decoded from a map sorted by key, and a repeated key keeps
      // its last value: the first key by bytes, its last occurrence.
      folded = value;
      foldedKey = name;
    }
  });
  if (!scanned) return std::nullopt;
  return exact ? exact : folded;
}

}  // namespace kelo::json
