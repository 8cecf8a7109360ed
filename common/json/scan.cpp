/*
 * Walks JSON text with one cursor, i_, that only moves forward, checking the grammar without
 * building values. peek() passes blanks and shows the next byte; skip() picks a checker by that
 * byte and recurses through object() and array(), whose steps open(), closed() and nextItem() keep
 * depth_. A false result can leave the cursor inside a value and depth_ raised, so in general a
 * failed walk cannot be resumed.
 */
#include "common/json/scan.h"

#include <charconv>
#include <system_error>

#include "common/json/json.h"

namespace kelo::json {

namespace {

bool scanBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool scanDigit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 turns 'A'..'F' into 'a'..'f', and no other bytes land in that range.
bool scanHex(char c) { return scanDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Longer numbers may overflow a double, which parse() refuses.
constexpr size_t kPlainNumberDigits = 300;

}  // namespace

char Scanner::peek() {
  while (i_ < doc_.size() && scanBlank(doc_[i_])) ++i_;
  // A NUL byte in the text gives the same result as the end, so atEnd() compares i_ with the size
  // instead.
  return i_ < doc_.size() ? doc_[i_] : '\0';
}

bool Scanner::skip(std::string_view* raw) {
  const char c = peek();
  // Taken after peek(), so raw starts at the value and not at the blanks before it.
  const size_t start = i_;
  bool ok;
  switch (c) {
    case '{':
      // Each level of this recursion passes through open(), so kScanDepth also bounds the call
      // stack.
      ok = object([this](const TextSpan&) { return skip(); });
      break;
    case '[':
      ok = array([this] { return skip(); });
      break;
    case '"': {
      TextSpan s;
      ok = text(s);
      break;
    }
    case 't':
      ok = literal("true");
      break;
    case 'f':
      ok = literal("false");
      break;
    case 'n':
      ok = literal("null");
      break;
    default:
      // Stray bytes and the end of the text land here too; number() refuses them for want of a
      // digit.
      ok = number();
  }
  if (ok && raw != nullptr) *raw = doc_.substr(start, i_ - start);
  return ok;
}

bool Scanner::text(TextSpan& span) {
  if (peek() != '"') return false;
  // i_ stays on the opening quote until the closing one is found. For "ab" at offset 0, begin is
  // 1, end is 3 and i_ becomes 4.
  span = TextSpan{i_ + 1, 0, false};
  const char* const base = doc_.data();
  const char* p = base + span.begin;
  const char* const end = base + doc_.size();
  while (p < end) {
    // Unsigned, or bytes from 0x80 up could compare as negative and be refused as control
    // characters.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      span.end = static_cast<size_t>(p - base);
      i_ = span.end + 1;
      return true;
    }
    if (c < 0x20) return false;  // raw control characters are refused
    if (c != '\\') {
      ++p;
      continue;
    }
    span.escaped = true;
    if (end - p < 2) return false;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        // Passing both bytes keeps an escaped quote from ending the text.
        p += 2;
        break;
      case 'u':
        // Lone surrogates are no error: the reader makes them U+FFFD.
        if (end - p < 6 || !scanHex(p[2]) || !scanHex(p[3]) || !scanHex(p[4]) || !scanHex(p[5])) return false;
        p += 6;
        break;
      default:
        return false;
    }
  }
  return false;
}

// Expects the cursor on the number itself, as it passes no blanks.
bool Scanner::number() {
  const size_t start = i_, n = doc_.size();
  if (i_ < n && doc_[i_] == '-') ++i_;
  if (i_ >= n) return false;
  // A leading zero stands alone: of 01 only the 0 is taken, and the 1 is left for the caller's
  // next step to refuse.
  if (doc_[i_] == '0') {
    ++i_;
  } else if (scanDigit(doc_[i_])) {
    while (i_ < n && scanDigit(doc_[i_])) ++i_;
  } else {
    return false;
  }
  if (i_ < n && doc_[i_] == '.') {
    if (++i_ >= n || !scanDigit(doc_[i_])) return false;
    while (i_ < n && scanDigit(doc_[i_])) ++i_;
  }
  bool exponent = false;
  if (i_ < n && (doc_[i_] == 'e' || doc_[i_] == 'E')) {
    exponent = true;
    if (++i_ < n && (doc_[i_] == '+' || doc_[i_] == '-')) ++i_;
    if (i_ >= n || !scanDigit(doc_[i_])) return false;
    while (i_ < n && scanDigit(doc_[i_])) ++i_;
  }
  // Without an exponent, 300 characters stay below 1e300, inside a double's range of about
  // 1.8e308, so no conversion is needed.
  if (!exponent && i_ - start <= kPlainNumberDigits) return true;
  // Out of range either way (overflow, which parse() refuses, or underflow,
  // which it reads as 0): left to parse().
  double d;
  const auto r = std::from_chars(doc_.data() + start, doc_.data() + i_, d);
  return r.ec == std::errc() && r.ptr == doc_.data() + i_;
}

bool Scanner::number(std::string_view& raw) {
  peek();
  const size_t start = i_;
  if (!number()) return false;
  raw = doc_.substr(start, i_ - start);
  return true;
}

bool Scanner::literal(std::string_view word) {
  peek();
  // substr() shortens at the end of the text, so a cut-off word compares unequal. A mismatch
  // passes blanks only, and the caller may try another word.
  if (doc_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

bool Scanner::open(char c) {
  if (peek() != c) return false;
  ++i_;
  // Level 512 is entered, level 513 refused.
  return ++depth_ <= kScanDepth;
}

bool Scanner::closed(char c) {
  if (peek() != c) return false;
  ++i_;
  --depth_;
  return true;
}

// After a comma nothing checks that an item follows; in [1,] the next read meets the bracket and
// fails.
bool Scanner::nextItem(char close, bool& more) {
  const char c = peek();
  if (c == ',') {
    ++i_;
    more = true;
    return true;
  }
  if (c != close) return false;
  ++i_;
  --depth_;
  more = false;
  return true;
}

bool Scanner::key(TextSpan& k) {
  if (!text(k) || peek() != ':') return false;
  ++i_;
  return true;
}

std::optional<std::string> Scanner::decoded(const TextSpan& s) const {
  std::string_view bytes = view(s);
  bool ascii = !s.escaped;
  for (size_t j = 0; ascii && j < bytes.size(); ++j) ascii = static_cast<unsigned char>(bytes[j]) < 0x80;
  if (ascii) return std::string(bytes);
  // One byte earlier and two longer takes in both quotes, so parse() sees a complete text; s must
  // therefore come from text().
  Result<Value> v = parse(doc_.substr(s.begin - 1, bytes.size() + 2));
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace kelo::json
