// The streaming encoder. Every byte of our JSON is written here, so the rules of
// json.h (number forms, escapes, indentation) live in this file only.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/json/json.h"
#include "common/json/number_text.h"
#include "common/json/utf8.h"

namespace kelo::json {

namespace {

constexpr uint8_t kObject = 1;    // stack_ bit: the container is an object
constexpr uint8_t kHasItems = 2;  // stack_ bit: a member or element was written
// Bytes reserved up front for a sink's buffer; a larger chunk grows as needed.
constexpr size_t kMaxReserve = 1 << 20;

// How the escaper treats each byte of a text.
enum : uint8_t { kCopy = 0, kEscape = 1, kHigh = 2 };

constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      t[c] = kEscape;
    else if (c >= 0x80)
      t[c] = kHigh;
    else
      t[c] = kCopy;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = makeByteClasses();

constexpr char kHex[] = "0123456789abcdef";
constexpr char kSpaces[] = "                                                                ";  // 64

// The shortest digits that read back as v (std::to_chars), placed as Go's
// strconv.FormatFloat(v, 'f' or 'e', -1) places them: a plain form pads with
// zeros ("18446744073709552000", never the exact "...551616"), the exponent
// form has no leading zeros in its exponent ("1e-7", "1e+21").
template <class F>
size_t formatFloating(F v, char* buf, F low, F high) {
  char sci[detail::kNumberBufferSize];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = s.find('e');
  char* out = buf;
  const F a = std::fabs(v);
  if (!(a == 0 || (a >= low && a < high))) {
    out = std::copy(s.begin(), s.begin() + e + 2, out);  // mantissa, 'e', sign
    size_t d = e + 2;
    while (d + 1 < s.size() && s[d] == '0') ++d;
    out = std::copy(s.begin() + d, s.end(), out);
    return static_cast<size_t>(out - buf);
  }
  char digits[detail::kNumberBufferSize];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') digits[n++] = s[i];
  int exp = 0;
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
  if (s[e + 1] == '-') exp = -exp;
  if (s[0] == '-') *out++ = '-';
  if (exp >= 0) {
    const size_t whole = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < whole; ++i) *out++ = i < n ? digits[i] : '0';
    if (n > whole) {
      *out++ = '.';
      out = std::copy(digits + whole, digits + n, out);
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exp - 1, '0');
    out = std::copy(digits, digits + n, out);
  }
  return static_cast<size_t>(out - buf);
}

const char* nonFiniteName(double v) { return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"); }

}  // namespace

namespace detail {

size_t formatNumber(double v, char* buf) { return formatFloating<double>(v, buf, 1e-6, 1e21); }
size_t formatNumber(float v, char* buf) { return formatFloating<float>(v, buf, 1e-6f, 1e21f); }

void writeValue(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.null();
      return;
    case Value::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      w.integer(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      w.uinteger(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      w.number(v.get<double>());
      return;
    case Value::value_t::string:
      w.string(v.get_ref<const Value::string_t&>());
      return;
    case Value::value_t::array:
      w.beginArray();
      for (const Value& e : v.get_ref<const Value::array_t&>()) writeValue(w, e);
      w.endArray();
      return;
    case Value::value_t::object:
      // object_t is a std::map over std::string: its order is the order of the key bytes.
      w.beginObject();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        w.key(k);
        writeValue(w, e);
      }
      w.endObject();
      return;
    case Value::value_t::binary:
      if (std::string_view text; numberTextOf(v, text)) {
        w.raw(text);
        return;
      }
      // Not produced by parse; written as the list of its bytes.
      w.beginArray();
      for (uint8_t b : v.get_binary()) w.uinteger(b);
      w.endArray();
      return;
  }
}

}  // namespace detail

Writer::Writer(std::string& out, bool indent)
    : out_(&out), limit_(std::numeric_limits<size_t>::max()), indent_(indent) {}

Writer::Writer(Sink& sink, bool indent, size_t chunk)
    : out_(&buf_), sink_(&sink), limit_(std::max<size_t>(chunk, 1)), indent_(indent) {
  buf_.reserve(std::min(limit_, kMaxReserve));
}

Writer::~Writer() { flush(); }

const Status& Writer::status() const { return status_; }

void Writer::flush() {
  if (sink_ != nullptr && !buf_.empty()) {
    sink_->write(buf_);
    buf_.clear();
  }
}

inline void Writer::append(const char* p, size_t n) {
  if (n <= limit_ - out_->size()) {
    out_->append(p, n);
    return;
  }
  spill(p, n);
}

void Writer::spill(const char* p, size_t n) {
  while (n > 0) {
    if (buf_.size() == limit_) flush();
    const size_t take = std::min(limit_ - buf_.size(), n);
    buf_.append(p, take);
    p += take;
    n -= take;
  }
}

inline void Writer::put(char c) {
  if (out_->size() == limit_) flush();
  out_->push_back(c);
}

void Writer::newline() {
  put('\n');
  for (size_t n = 2 * stack_.size(); n > 0;) {
    const size_t take = std::min(n, sizeof kSpaces - 1);
    append(kSpaces, take);
    n -= take;
  }
}

inline bool Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return false;
  }
  if (stack_.empty()) return true;
  uint8_t& top = stack_.back();
  if (top & kHasItems) put(',');
  top |= kHasItems;
  if (indent_) newline();
  return true;
}

void Writer::null() {
  separate();
  append("null", 4);
}

void Writer::boolean(bool v) {
  separate();
  if (v)
    append("true", 4);
  else
    append("false", 5);
}

void Writer::integer(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::uinteger(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    // Nothing is written; a pending key stays without its value. The text is
    // not JSON any more, which status() reports.
    if (status_.ok()) status_ = Invalid(std::string("json: unsupported value: ") + nonFiniteName(v));
    afterKey_ = false;
    return;
  }
  separate();
  char buf[detail::kNumberBufferSize];
  append(buf, detail::formatNumber(v, buf));
}

void Writer::string(std::string_view v) {
  separate();
  escaped(v);
}

void Writer::raw(std::string_view encoded) {
  separate();
  append(encoded.data(), encoded.size());
}

void Writer::key(std::string_view k) {
  separate();
  escaped(k);
  if (indent_)
    append(": ", 2);
  else
    put(':');
  afterKey_ = true;
}

void Writer::beginObject() {
  separate();
  put('{');
  stack_.push_back(kObject);
}

void Writer::beginArray() {
  separate();
  put('[');
  stack_.push_back(0);
}

void Writer::endObject() {
  const bool items = !stack_.empty() && (stack_.back() & kHasItems);
  if (!stack_.empty()) stack_.pop_back();
  if (items && indent_) newline();
  put('}');
}

void Writer::endArray() {
  const bool items = !stack_.empty() && (stack_.back() & kHasItems);
  if (!stack_.empty()) stack_.pop_back();
  if (items && indent_) newline();
  put(']');
}

// Runs of bytes that need no escape are appended in one piece; valid multi-byte
// sequences belong to the run, so only escapes and bad bytes break it.
void Writer::escaped(std::string_view s) {
  put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;
  auto flushRun = [&] { append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    const unsigned c = *p;
    const uint8_t cls = kByteClass[c];
    if (cls == kCopy) {
      ++p;
      continue;
    }
    if (cls == kHigh) {
      const size_t n = internal::utf8Sequence(p, end);
      const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);  // U+2028/9
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      flushRun();
      if (n == 0) {
        append(internal::kReplacement, 3);
        p += 1;
      } else {
        append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
      }
      run = p;
      continue;
    }
    flushRun();
    switch (c) {
      case '"':
        append("\\\"", 2);
        break;
      case '\\':
        append("\\\\", 2);
        break;
      case '\b':
        append("\\b", 2);
        break;
      case '\f':
        append("\\f", 2);
        break;
      case '\n':
        append("\\n", 2);
        break;
      case '\r':
        append("\\r", 2);
        break;
      case '\t':
        append("\\t", 2);
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        append(u, 6);
      }
    }
    ++p;
    run = p;
  }
  flushRun();
  put('"');
}

}  // namespace kelo::json
