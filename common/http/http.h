// The HTTP server layer, on Boost.Beast: one thread per connection with a
// keep-alive loop, time-outs for clients that stop moving and a cap on open
// connections (ServerOptions in server.h). The header is read
// first; the handler reads the body through the cap that the router chose,
// so no body is read before a route (and its cap) is known.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/headers.h"
#include "common/base/status.h"

namespace kelo::http {

// Where a request's body comes from: the server's connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends at most `max` bytes to out; returns false at the end of the body or
  // on a read failure.
  virtual bool read(std::string& out, size_t max) = 0;
};

// One request. Thread-compatible: only the connection's own thread touches it.
class Request {
 public:
  std::string method;     // "GET"
  std::string target;     // as sent: "/a%20b?x=1"
  std::string rawPath;    // target without the query, not decoded
  std::string path;       // rawPath percent-decoded
  std::string rawQuery;   // after "?", not decoded
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string remoteAddr;  // "127.0.0.1:5555"

  // Route parameters captured by the router, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view param(std::string_view name) const;

  // First value of a query parameter, decoded ("+" is a blank); "" when absent.
  std::string query(std::string_view name) const;

  // What the backend attaches (the request user); the HTTP layer never reads it.
  std::any context;

  // True once the client has closed its side, for handlers that work through a
  // long list and should stop when nobody waits for the answer.
  std::function<bool()> clientGone;
  bool cancelled() const { return clientGone && clientGone(); }

  // The body, read once on the first call: at most bodyCap bytes; what lies
  // beyond the cap stays unread and the server discards it after the handler.
  const std::string& body();
  void setBodyCap(size_t cap) { bodyCap_ = cap; }
  size_t bodyCap() const { return bodyCap_; }
  void setBodySource(BodySource* src) { source_ = src; }
  // For tests and in-process calls: the body as given.
  void setBody(std::string b);

 private:
  size_t bodyCap_ = 0;
  BodySource* source_ = nullptr;
  bool bodyRead_ = false;
  std::string body_;
};

// One piece of an answer body handed to ResponseWriter::writePieces, with
// the same bytes compressed ahead for gzip answers when the caller has them.
// Thread-compatible value type; borrows its bytes.
struct BodyPiece {
  std::string_view bytes;
  // Raw deflate blocks of `bytes` that stand alone (deflatePiece in gzip.h);
  // empty with non-empty bytes: none.
  std::string_view deflated;
  uint32_t crc = 0;  // CRC-32 of bytes, when deflated is given
  // With deflated and no bytes: how many bytes deflated stands for, when the
  // caller no longer holds them. Only for a writer that takesDeflated().
  uint64_t deflatedSize = 0;
};

// Go-style answer writer. The status is sent with the first writeHeader, or
// with 200 by the first write. Not thread-safe.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;  // later calls do nothing
  // False once the client is gone; later writes are dropped.
  virtual bool write(std::string_view data) = 0;
  // The bytes of the pieces in order, as write() of each would send them;
  // writers below may send them in one gather write or use their compressed
  // forms. The pieces need to live only until the call returns.
  virtual bool writePieces(std::span<const BodyPiece> pieces);
  // True when writePieces would use the pieces' compressed forms, so a caller
  // that has them (or can make them once) should hand them in. Meaningful
  // after writeHeader.
  virtual bool takesDeflated() const { return false; }
  virtual bool headerWritten() const = 0;
  virtual int status() const = 0;  // 0 until the header is written
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Writes the answer into memory; for tests and in-process chains.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  const std::string& body() const { return body_; }
  const Headers& sentHeaders() const { return sent_; }  // as at writeHeader

 private:
  Headers headers_, sent_;
  int status_ = 0;
  std::string body_;
};

// "%XX" decoding; a malformed escape is kept as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

// Reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

}  // namespace kelo::http
