#include "common/base/secret_masks.h"

#include <re2/re2.h>

#include "common/base/re2_options.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// Process-lifetime patterns, never destroyed, so a handler running at exit
// still sees valid objects. The texts are fixed: a mistake fails every test.
struct Masks {
  re2::RE2 header{R"((?im)\b(cookie|set-cookie|authorization|proxy-authorization)\s*:\s*[^\r\n]*)", options()};
  re2::RE2 secret{
      R"re((?i)(["']?(?:access[_-]?token|refresh[_-]?token|token|api[_-]?key|password|cookie|authorization|spc_[a-z0-9_]+)["']?\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^&\s,;}]+))re",
      options()};
  // Up to the authority's last "@", so a password holding a bare "@" is
  // masked whole.
  re2::RE2 userinfo{R"([A-Za-z][A-Za-z0-9+.\-]*://[^/\s?#]+@)", options()};

  static re2::RE2::Options options() { return utf8PatternOptions(); }
};

const Masks& masks() {
  static const Masks* m = new Masks;
  return *m;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Every match of `re` becomes its first `kept(match)` bytes followed by `mask`.
// Asking RE2 for the match bounds alone keeps it on its DFA; the group that
// the replacement keeps is always a prefix of the match, found by `kept`.
// That halves the time of a 1 MiB reason.
template <class Kept>
std::string replaceMatches(std::string_view text, const re2::RE2& re, std::string_view mask, Kept kept) {
  std::string out;
  out.reserve(text.size());
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    std::string_view match(m.data(), m.size());
    out.append(text.substr(pos, start - pos));
    out.append(match.substr(0, kept(match)));
    out.append(mask);
    pos = start + match.size();
    if (match.empty()) {  // never for these patterns; guards the loop anyway
      out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Group 1 of the header pattern: the name, which holds no white space or colon.
size_t headerNameLength(std::string_view match) {
  size_t i = 0;
  while (i < match.size() && match[i] != ':' && !isAsciiSpace(match[i])) ++i;
  return i;
}

// Group 1 of the pair pattern: the key and its quotes hold no ":" or "=", so
// the first one is the separator; the white space after it is all kept,
// since no value starts with white space.
size_t pairKeyLength(std::string_view match) {
  size_t i = match.find_first_of(":=");
  if (i == std::string_view::npos) return 0;
  ++i;
  while (i < match.size() && isAsciiSpace(match[i])) ++i;
  return i;
}

}  // namespace

std::string maskSecrets(std::string_view text) {
  const Masks& m = masks();
  // Invalid bytes would stop a mask in the middle of a secret; the stored
  // texts replace them anyway.
  std::string clean;
  if (!validUTF8(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  // "$1: [已隐藏]" and "${1}[已隐藏]".
  std::string headers = replaceMatches(text, m.header, ": [已隐藏]", headerNameLength);
  return replaceMatches(headers, m.secret, "[已隐藏]", pairKeyLength);
}

std::string maskSecretsWholeHeaders(std::string_view text) {
  const Masks& m = masks();
  std::string clean;
  if (!validUTF8(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  std::string headers = replaceMatches(text, m.header, "[已隐藏]", [](std::string_view) { return size_t{0}; });
  return replaceMatches(headers, m.secret, "[已隐藏]", pairKeyLength);
}

std::string maskUrlCredentials(std::string_view text) {
  std::string clean;
  if (!validUTF8(text)) {
    clean = sanitizeUTF8(text);
    text = clean;
  }
  return replaceMatches(text, masks().userinfo, "***@", [](std::string_view match) { return match.find("://") + 3; });
}

}  // namespace kelo
