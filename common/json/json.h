// JSON for the whole system.
//
// Writing: our own encoder writes every byte. The rules are part of the stored
// format (content digests are computed over the compact form), so they must not
// drift:
//   - records: members in declared order under their declared keys; a member
//     flagged kOmitEmpty is left out when false, 0, "", null, or a list/map of
//     length 0; other members are always written;
//   - std::nullopt / null pointer / missing list or map: null; a present empty
//     list is [], a present empty map {};
//   - maps: members sorted by the bytes of their keys;
//   - integers as decimal digits; doubles as the shortest text that reads back
//     to the same value, plain when 0 or 1e-6 <= |v| < 1e21, else exponent form
//     ("1e+21", "1e-7"); -0 is "-0"; NaN and infinities are refused (status());
//   - texts: \" \\ \b \f \n \r \t, other controls \u00xx, "<" ">" "&" U+2028
//     U+2029 as \u escapes, invalid UTF-8 bytes as U+FFFD (raw bytes EF BF BD),
//     everything else as its UTF-8 bytes.
//   - compact form, or indented by two spaces ("key": value, [] and {} when
//     empty), like the store files.
//
// Reading: nlohmann-json parses into Value; our mapping layer fills records:
//   - lenient (default): member names matched regardless of ASCII case, an exact
//     match preferred; unknown members ignored; null resets an optional/pointer
//     and leaves any other field alone; a type mismatch is an error; integer
//     fields take only integer literals within their range; numbers outside the
//     double range are refused;
//   - strict: unknown members refused as well;
//   - bodies: only the first JSON value is read (what follows is ignored);
//     strict bodies allow nothing but blanks after it; files: one whole document;
//   - invalid UTF-8 in the input becomes U+FFFD before parsing.
//
// Record declaration, used for both directions:
//   struct RelayConfig {
//     std::string name, baseUrl, apiKey;
//     template <class S, class F> static void fields(S& s, F&& f) {
//       f("name", s.name); f("baseUrl", s.baseUrl); f("apiKey", s.apiKey);
//     }
//   };
// (S is the record or const record; f(key, member) or f(key, member, kOmitEmpty).)
// A type with its own form provides, found by ADL:
//   void toJson(json::Writer&, const T&);
//   Status fromJson(const json::Value&, T&, const json::DecodeOptions&);
//
// Supported member types: bool, integers of any width, double/float,
// std::string, std::optional<T>, std::vector<T>, std::map<std::string, T>,
// std::unordered_map<std::string, T> (sorted when written), std::shared_ptr<T>,
// std::unique_ptr<T>, json::Value (any JSON), json::Raw (pre-encoded bytes), and
// records.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"

namespace kelo::json {

using Value = nlohmann::json;

enum FieldFlags : unsigned { kNoFlags = 0, kOmitEmpty = 1 };

// Bytes that are already one JSON value; written as they are.
struct Raw {
  std::string bytes;
};

// Where the writer sends its bytes, one chunk at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Streaming encoder. Buffers at most `chunk` bytes before handing them to the
// sink, so encoding a large value never holds the whole text. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false);  // appends to out
  explicit Writer(Sink& sink, bool indent = false, size_t chunk = 32 * 1024);
  ~Writer();  // flushes
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);  // non-finite: nothing written, status() becomes an error
  void string(std::string_view v);
  void raw(std::string_view encoded);
  void key(std::string_view k);  // inside an object, before each member's value
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void flush();

  // First failure (a non-finite number), OK otherwise.
  const Status& status() const;

 private:
  void append(const char* p, size_t n);
  void spill(const char* p, size_t n);  // append across chunk boundaries
  void put(char c);
  void newline();   // indented form: line break and indentation
  bool separate();  // before a value or key; false after a key
  void escaped(std::string_view s);

  std::string* out_;  // the caller's string, or buf_ when writing to a sink
  Sink* sink_ = nullptr;
  size_t limit_;  // buf_ is handed to the sink when it holds this many bytes
  std::string buf_;
  bool indent_;
  bool afterKey_ = false;       // a key was written; its value comes next
  std::vector<uint8_t> stack_;  // open containers, innermost last: kObject | kHasItems bits
  Status status_;
};

struct DecodeOptions {
  bool strict = false;  // unknown members refused
};

enum class ParseMode {
  kDocument,    // exactly one value, blanks around it
  kFirstValue,  // the first value; anything after it ignored
  kStrictBody,  // one value, nothing but blanks after it
};

// Parses bytes (invalid UTF-8 replaced first). The error message is the
// parser's text, e.g. "syntax error at offset 12: unexpected end of input".
// `enclosingDepth`: the levels of a larger document the bytes were cut from,
// so a piece read on its own meets the same nesting limit as in place.
Result<Value> parse(std::string_view bytes, ParseMode mode = ParseMode::kDocument, size_t enclosingDepth = 0);

// Paths into a document: object keys, "*" standing for any key or element.
using KeepPaths = std::vector<std::vector<std::string>>;

// parse, building only the values at the kept paths (each whole) and the
// containers on the way to them (with kept members only); the root is always
// there. For large answers of which a few members are read: the tree of the
// rest is never made.
Result<Value> parseSifted(std::string_view bytes, const KeepPaths& keep, ParseMode mode = ParseMode::kDocument);

// The value with every object key lower-cased (ASCII), at every depth, for
// bodies whose keys match their members without regard to letter case. Of keys
// that fold alike only one survives.
Value foldKeys(const Value& v);

// Encoding and decoding of C++ values: see json_codec.h (included below).
// template <class T> void encode(Writer&, const T&);
// template <class T> Result<std::string> marshal(const T&);        compact
// template <class T> Result<std::string> marshalIndent(const T&);  two spaces
// template <class T> std::string marshalOrEmpty(const T&);          "" on failure
// template <class T> Status decode(const Value&, T&, const DecodeOptions& = {});
// template <class T> Status unmarshal(std::string_view doc, T&);    kDocument, lenient
// template <class T> Status decodeBody(std::string_view body, T&);  kFirstValue, lenient
// template <class T> Status decodeStrictBody(std::string_view body, T&);  kStrictBody, strict
// Decode failures have Code::kInvalid (type mismatch, unknown member) or
// Code::kCorrupt (the bytes do not parse); the message is the parser's text.

}  // namespace kelo::json

#include "common/json/json_codec.h"
