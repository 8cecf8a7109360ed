// Reading: bytes → Value through nlohmann-json, and the non-template half of the
// Value → C++ mapping (key tables, failure texts).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>

#include "common/json/json.h"
#include "common/json/number_text.h"
#include "common/json/utf8.h"

namespace kelo::json {

namespace {

// Deeper input is refused: the encoder and the mapping recurse once per level.
constexpr size_t kMaxDepth = 10000;
// nlohmann's out_of_range.406: a number literal whose value is not finite.
constexpr int kNumberOverflow = 406;

int hex4(const unsigned char* p, const unsigned char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned c = p[i];
    int d;
    if (c >= '0' && c <= '9')
      d = static_cast<int>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = static_cast<int>((c | 0x20) - 'a' + 10);
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes into `out` a copy of `in` where each byte that is not part of valid
// UTF-8 is U+FFFD, and each \u escape of a lone surrogate (as JavaScript writes
// for a text cut inside an emoji) is \ufffd. Returns false, leaving out
// untouched, when nothing needs changing.
bool repairInput(std::string_view in, std::string& out) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = begin + in.size();
  const auto* p = begin;
  const auto* copied = begin;  // bytes before this are in out
  bool changed = false;
  auto replace = [&](const unsigned char* at, size_t len, std::string_view with) {
    if (!changed) {
      out.reserve(in.size() + 64);
      changed = true;
    }
    out.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(at - copied));
    out.append(with);
    copied = at + len;
  };
  while (p < end) {
    const unsigned c = *p;
    if (c >= 0x80) {
      const size_t n = internal::utf8Sequence(p, end);
      if (n == 0) {
        replace(p, 1, internal::kReplacement);
        ++p;
      } else {
        p += n;
      }
      continue;
    }
    if (c != '\\') {
      ++p;
      continue;
    }
    // Outside texts a backslash is a syntax error anyway, so each one is taken
    // as the start of an escape.
    if (end - p < 2 || p[1] >= 0x80) {
      ++p;
      continue;
    }
    if (p[1] != 'u') {
      p += 2;
      continue;
    }
    const int u = hex4(p + 2, end);
    if (u < 0xD800 || u > 0xDFFF) {
      p += u < 0 ? 2 : 6;
      continue;
    }
    if (u <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      const int low = hex4(p + 8, end);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        p += 12;
        continue;
      }
    }
    replace(p, 6, "\\ufffd");
    p += 6;
  }
  if (changed) out.append(reinterpret_cast<const char*>(copied), static_cast<size_t>(end - copied));
  return changed;
}

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax
// error while parsing value - invalid literal; last read: 'tru'" becomes
// "syntax error at offset 4: invalid literal; last read: 'tru'".
std::string describeParseError(size_t position, const std::exception& ex) {
  std::string_view what = ex.what();
  const size_t offset = position > 0 ? position - 1 : 0;
  const size_t dash = what.find(" - ");
  if (what.find("syntax error") != std::string_view::npos && dash != std::string_view::npos)
    return "syntax error at offset " + std::to_string(offset) + ": " + std::string(what.substr(dash + 3));
  if (what.substr(0, 1) == "[") {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Builds the Value through nlohmann's DOM builder and adds our refusals:
// numbers outside the double range and nesting deeper than kMaxDepth.
class Sax {
 public:
  Sax(Value& root, size_t depth, bool keepNumberText = false)
      : dom_(root, /*allow_exceptions=*/false), depth_(depth), keepNumberText_(keepNumberText) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const Value::string_t& text) {
    if (!std::isfinite(v)) return fail("number " + text + " out of range");
    if (keepNumberText_) {
      Value::binary_t held(std::vector<uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
      return dom_.binary(held);
    }
    return dom_.number_float(v, text);
  }
  bool string(Value::string_t& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool start_object(size_t n) { return enter() && dom_.start_object(n); }
  bool key(Value::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    if (ex.id == kNumberOverflow) return fail("number " + token + " out of range");
    return fail(describeParseError(position, ex));
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  size_t depth_ = 0;
  bool keepNumberText_;
  std::string error_;
};

// Hands Sax only the values on a kept path; the others are read and dropped.
class SiftSax {
 public:
  SiftSax(Value& root, const KeepPaths& keep) : inner_(root, 0), keep_(keep) {}

  bool null() { return scalar() ? inner_.null() : true; }
  bool boolean(bool v) { return scalar() ? inner_.boolean(v) : true; }
  bool number_integer(Value::number_integer_t v) { return scalar() ? inner_.number_integer(v) : true; }
  bool number_unsigned(Value::number_unsigned_t v) { return scalar() ? inner_.number_unsigned(v) : true; }
  bool number_float(Value::number_float_t v, const Value::string_t& text) {
    return scalar() ? inner_.number_float(v, text) : true;
  }
  bool string(Value::string_t& v) { return scalar() ? inner_.string(v) : true; }
  bool binary(Value::binary_t& v) { return scalar() ? inner_.binary(v) : true; }
  bool start_object(size_t n) { return open(false) ? inner_.start_object(n) : deeperSkip(); }
  bool start_array(size_t n) { return open(true) ? inner_.start_array(n) : deeperSkip(); }
  bool key(Value::string_t& k) {
    if (skip_ == 0) key_ = k;
    return true;
  }
  bool end_object() { return close() ? inner_.end_object() : true; }
  bool end_array() { return close() ? inner_.end_array() : true; }
  bool parse_error(size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    return inner_.parse_error(position, token, ex);
  }
  std::string error() const { return error_.empty() ? inner_.error() : error_; }

 private:
  struct Frame {
    bool array;
    bool whole;  // a matched value: everything under it is kept
  };
  enum class Fit { kNone, kOnTheWay, kWhole };

  // How the next value's path, the open frames' keys plus its own, meets the paths.
  Fit fit() const {
    if (frames_.empty()) return Fit::kOnTheWay;  // the root
    if (frames_.back().whole) return Fit::kWhole;
    Fit best = Fit::kNone;
    for (const std::vector<std::string>& p : keep_) {
      if (p.size() < path_.size() + 1) continue;
      bool same = true;
      for (size_t i = 0; same && i <= path_.size(); ++i) {
        const std::string& seg = i < path_.size() ? path_[i] : segment();
        same = p[i] == "*" || p[i] == seg;
      }
      if (!same) continue;
      if (p.size() == path_.size() + 1) return Fit::kWhole;
      best = Fit::kOnTheWay;
    }
    return best;
  }
  std::string segment() const { return frames_.back().array ? std::string("*") : key_; }

  // A scalar is kept when it is the root or on a kept path.
  bool scalar() {
    if (skip_ > 0) return false;
    if (frames_.empty()) return true;
    if (fit() != Fit::kWhole) return false;
    announce();
    return true;
  }
  // The member's key goes to the tree only with a value that is kept.
  void announce() {
    if (!frames_.empty() && !frames_.back().array) inner_.key(key_);
  }
  bool open(bool array) {
    if (skip_ > 0) return false;
    Fit f = fit();
    if (f == Fit::kNone) return false;
    announce();
    if (!frames_.empty()) path_.push_back(segment());
    frames_.push_back({array, f == Fit::kWhole});
    return true;
  }
  bool deeperSkip() {
    if (++skip_ + frames_.size() <= kMaxDepth) return true;
    if (error_.empty()) error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    frames_.pop_back();
    if (!path_.empty() && path_.size() >= frames_.size()) path_.pop_back();
    return true;
  }

  Sax inner_;
  const KeepPaths& keep_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // the keys of the open frames below the root
  std::string key_;
  size_t skip_ = 0;  // open containers being dropped
  std::string error_;
};

const char* kindOf(const Value& j) {
  switch (j.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::binary:
      return "binary";
    case Value::value_t::discarded:
      break;
  }
  return "value";
}

std::string numberText(const Value& j) {
  char buf[detail::kNumberBufferSize];
  if (j.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>());
    return std::string(buf, r.ptr);
  }
  if (j.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, j.get<int64_t>());
    return std::string(buf, r.ptr);
  }
  const double d = j.get<double>();
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return std::string(buf, detail::formatNumber(d, buf));
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

namespace {

// Repairs the bytes and runs the handler made by makeSax(root) over them.
template <class MakeSax>
Result<Value> parseThrough(std::string_view bytes, ParseMode mode, MakeSax makeSax) {
  try {
    std::string repaired;
    const std::string_view in = repairInput(bytes, repaired) ? std::string_view(repaired) : bytes;
    if (blank(in)) return Status(Code::kCorrupt, "unexpected end of JSON input");
    Value root;
    auto sax = makeSax(root);
    const bool strict = mode != ParseMode::kFirstValue;
    if (!Value::sax_parse(in.data(), in.data() + in.size(), &sax, Value::input_format_t::json, strict))
      return Status(Code::kCorrupt, sax.error().empty() ? "syntax error" : sax.error());
    return root;
  } catch (const std::bad_alloc&) {
    return Status(Code::kInternal, "out of memory while parsing JSON");
  } catch (const std::exception& e) {
    return Status(Code::kCorrupt, e.what());
  }
}

Result<Value> parseWith(std::string_view bytes, ParseMode mode, size_t enclosingDepth, bool keepNumberText) {
  return parseThrough(bytes, mode, [&](Value& root) { return Sax(root, enclosingDepth, keepNumberText); });
}

}  // namespace

Result<Value> parseSifted(std::string_view bytes, const KeepPaths& keep, ParseMode mode) {
  return parseThrough(bytes, mode, [&](Value& root) { return SiftSax(root, keep); });
}

Result<Value> parse(std::string_view bytes, ParseMode mode, size_t enclosingDepth) {
  return parseWith(bytes, mode, enclosingDepth, false);
}

Result<Value> parseKeepingNumbers(std::string_view bytes) { return parseWith(bytes, ParseMode::kDocument, 0, true); }

namespace detail {

// ---- DecodeContext ----

bool DecodeContext::mismatch(const Value& j, const char* type) {
  kind_ = Kind::kMismatch;
  what_ = kindOf(j);
  type_ = type;
  return false;
}

bool DecodeContext::badNumber(const Value& j, const char* type) {
  kind_ = Kind::kMismatch;
  what_ = "number " + numberText(j);
  type_ = type;
  return false;
}

bool DecodeContext::unknownField(std::string_view key) {
  kind_ = Kind::kUnknown;
  path_.emplace_back(key);
  return false;
}

bool DecodeContext::custom(Status s) {
  kind_ = Kind::kCustom;
  custom_ = std::move(s);
  return false;
}

void DecodeContext::inElement(size_t index) { path_.push_back("[" + std::to_string(index) + "]"); }

Status DecodeContext::status() const {
  std::string path;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!path.empty() && (*it)[0] != '[') path += '.';
    path += *it;
  }
  switch (kind_) {
    case Kind::kMismatch:
      if (path.empty()) return Invalid("json: cannot unmarshal " + what_ + " into value of type " + type_);
      return Invalid("json: cannot unmarshal " + what_ + " into field \"" + path + "\" of type " + type_);
    case Kind::kUnknown:
      return Invalid("json: unknown field \"" + path + "\"");
    case Kind::kCustom:
      if (path.empty()) return custom_;
      return Status(custom_.code(), "json: field \"" + path + "\": " + custom_.message());
    case Kind::kNone:
      break;
  }
  return Internal("json: decoding failed");
}

// ---- FieldTable ----

FieldTable::FieldTable(std::vector<std::string> keys) : keys_(std::move(keys)) {
  folded_.reserve(keys_.size());
  for (const std::string& k : keys_) {
    std::string f(k);
    for (char& c : f) c = lowerASCII(c);
    folded_.push_back(std::move(f));
  }
  // The vectors are complete, so the views below stay valid. For two fields
  // under one key the first declared wins.
  for (uint32_t i = 0; i < keys_.size(); ++i) {
    exact_.emplace(keys_[i], i);
    byFolded_.emplace(folded_[i], i);
  }
}

bool FieldTable::match(const Value& obj, const Value** slots, DecodeContext& ctx) const {
  std::string folded;
  for (const auto& [key, value] : obj.get_ref<const Value::object_t&>()) {
    if (auto it = exact_.find(key); it != exact_.end()) {
      slots[it->second] = &value;  // an exact key replaces a case-insensitive one
      continue;
    }
    std::string_view k = key;
    if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      folded.assign(key);
      for (char& c : folded) c = lowerASCII(c);
      k = folded;
    }
    if (auto it = byFolded_.find(k); it != byFolded_.end()) {
      if (slots[it->second] == nullptr) slots[it->second] = &value;
      continue;
    }
    if (ctx.options.strict) return ctx.unknownField(key);
  }
  return true;
}

}  // namespace detail

Value foldKeys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& e : v) out.push_back(foldKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  Value out = Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string k = it.key();
    for (char& c : k)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out[k] = foldKeys(it.value());
  }
  return out;
}

}  // namespace kelo::json
