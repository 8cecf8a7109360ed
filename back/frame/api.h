// How every route answers. All JSON answers go through writeJSON; all failures
// through errJSON, whose body is {"error": message}.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "common/http/http.h"
#include "common/json/json.h"

namespace kelo {

// Hands encoder chunks to the answer as they fill, so a large answer is never
// held whole in memory. Not thread-safe.
class ResponseSink : public json::Sink {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  void write(std::string_view bytes) override { w_.write(bytes); }

 private:
  http::ResponseWriter& w_;
};

// Streamed in chunks of this size.
constexpr size_t kJSONChunk = 32 * 1024;

// Content-Type, status, the compact encoding, one "\n". An encoding failure is
// not reported further: the status is already sent.
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  ResponseSink sink(w);
  {
    json::Writer jw(sink, false, kJSONChunk);
    json::encode(jw, value);
  }
  sink.write("\n");
}

// writeJSON of an answer already encoded compactly, given in pieces.
inline void writeEncodedJSON(http::ResponseWriter& w, int status, std::initializer_list<std::string_view> pieces) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  for (std::string_view piece : pieces) w.write(piece);
  w.write("\n");
}

struct ErrorBody {
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.error);
  }
};

struct OkBody {
  bool ok = true;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
  }
};

inline void errJSON(http::ResponseWriter& w, int status, std::string message) {
  writeJSON(w, status, ErrorBody{std::move(message)});
}

// A change the store kept in memory while its file write failed
// (Code::kNotSaved) answers 500 with the store's text, which names the file;
// false for any other status, which the caller answers.
inline bool notSavedReply(const Status& written, http::ResponseWriter& w) {
  if (written.code() != Code::kNotSaved) return false;
  errJSON(w, 500, written.message());
  return true;
}

// A failed write answered in the route's own words: status, and prefix
// followed by the write's error (beneath a kept-change text, its cause). Any
// other failure is answered alike, never as a success. False when written is OK.
inline bool writeFailedReply(const Status& written, http::ResponseWriter& w, int status, std::string_view prefix) {
  if (written.ok()) return false;
  const Status& cause = written.code() == Code::kNotSaved && written.cause() ? *written.cause() : written;
  errJSON(w, status, std::string(prefix) + cause.message());
  return true;
}

// The common body message: "请求体 JSON 解析失败：" and the parser's text.
inline constexpr std::string_view kBadBodyPrefix = "请求体 JSON 解析失败：";

// Reads the body through the route's cap and decodes it leniently into out.
// On failure answers 400 with badBodyPrefix followed by the parser's text and
// returns false.
template <class T>
bool decodeBodyOrReply(http::Request& r, http::ResponseWriter& w, T& out,
                       std::string_view badBodyPrefix = kBadBodyPrefix) {
  Status st = json::decodeBody(r.body(), out);
  if (st.ok()) return true;
  errJSON(w, 400, std::string(badBodyPrefix) + st.message());
  return false;
}

}  // namespace kelo
