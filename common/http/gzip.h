// Streaming gzip of JSON answers. The decision is taken once, at the first
// header write: when the Content-Type then begins with "application/json" the
// answer is compressed (Content-Length removed, "Content-Encoding: gzip",
// "Accept-Encoding" appended to Vary); anything else passes through untouched.
// Not thread-safe: one per request.
#pragma once

#include <memory>

#include "common/http/http.h"

namespace kelo::http {

class GzipResponseWriter : public ResponseWriter {
 public:
  explicit GzipResponseWriter(ResponseWriter& under);
  ~GzipResponseWriter() override;
  Headers& header() override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool headerWritten() const override;
  int status() const override;
  // Writes the compressed tail. Safe to call more than once.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the request's Accept-Encoding contains "gzip" anywhere.
bool acceptsGzip(const Request& r);

}  // namespace kelo::http
