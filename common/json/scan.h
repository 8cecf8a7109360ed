// A checking walk over JSON text that builds no values, for large documents
// of which a few members are read. Text it accepts, parse() (kFirstValue)
// reads without error and to the same values. Text it cannot vouch for
// without decoding it refuses as if it were bad, so the caller goes back to
// parse() and its error texts: a leading byte-order mark, a key with escapes
// (it could not be compared as sent), nesting deeper than kScanDepth, and a
// number in exponent form or hundreds of digits long that does not convert.
// Not thread-safe; borrows the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::json {

// Levels a scan enters before it refuses; parse() goes much deeper.
inline constexpr size_t kScanDepth = 512;

// A text's bytes between its quotes, as sent: escaped when they hold a
// backslash. Bytes of invalid UTF-8 in them parse() reads as U+FFFD, as
// Writer::string writes them.
struct TextSpan {
  size_t begin = 0, end = 0;
  bool escaped = false;
};

class Scanner {
 public:
  explicit Scanner(std::string_view doc) : doc_(doc) {}

  // The first byte of the value ahead, blanks passed over; 0 at the end.
  char peek();
  // The value ahead checked and passed over; raw (when given) gets its bytes.
  bool skip(std::string_view* raw = nullptr);
  // The text ahead, checked; false when the value ahead is no text.
  bool text(TextSpan& span);
  // The object ahead: each(key) runs at every member with the scanner before
  // the member's value, which it must read or skip; its false ends the walk
  // with false. Keys are handed over unchecked for escapes.
  template <class Each>
  bool object(Each&& each);
  // The array ahead: each() runs at every element, which it must read or skip.
  template <class Each>
  bool array(Each&& each);

  std::string_view view(const TextSpan& s) const { return doc_.substr(s.begin, s.end - s.begin); }
  // The text's value as parse() reads it; nothing when it does not decode.
  std::optional<std::string> decoded(const TextSpan& s) const;

  // The steps object() and array() are made of, for a reader that walks a
  // container by its own order.
  bool open(char c);                      // blanks, c, one level deeper
  bool closed(char c);                    // blanks, then c ends the container
  bool nextItem(char close, bool& more);  // ',' (more) or close after an item
  bool key(TextSpan& k);                  // a text and its ':'
  // A number, checked; raw gets its bytes.
  bool number(std::string_view& raw);
  bool literal(std::string_view word);  // exactly these bytes, blanks passed over first
  // Only blanks are left.
  bool atEnd() {
    peek();
    return i_ == doc_.size();
  }

 private:
  bool number();

  std::string_view doc_;
  size_t i_ = 0;
  size_t depth_ = 0;
};

template <class Each>
bool Scanner::object(Each&& each) {
  if (!open('{')) return false;
  if (closed('}')) return true;
  for (bool more = true; more;) {
    TextSpan k;
    if (!key(k) || !each(static_cast<const TextSpan&>(k)) || !nextItem('}', more)) return false;
  }
  return true;
}

template <class Each>
bool Scanner::array(Each&& each) {
  if (!open('[')) return false;
  if (closed(']')) return true;
  for (bool more = true; more;)
    if (!each() || !nextItem(']', more)) return false;
  return true;
}

}  // namespace kelo::json
