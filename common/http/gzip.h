// Streaming gzip of JSON answers. The decision is taken once, at the first
// header write: when the Content-Type then begins with "application/json" the
// answer is compressed (Content-Length removed, "Content-Encoding: gzip",
// "Accept-Encoding" appended to Vary); anything else passes through untouched.
// Pieces compressed ahead (deflatePiece) are joined into the stream as they
// are, so an answer made of cached records costs no compression per request.
// Not thread-safe: one per request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/http/http.h"

namespace kelo::http {

class GzipResponseWriter : public ResponseWriter {
 public:
  explicit GzipResponseWriter(ResponseWriter& under);
  ~GzipResponseWriter() override;
  Headers& header() override;
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  // Pieces that all have their compressed form go in as they are; otherwise
  // their bytes are compressed like write().
  bool writePieces(std::span<const BodyPiece> pieces) override;
  bool takesDeflated() const override;
  bool headerWritten() const override;
  int status() const override;
  // Writes the compressed tail. Safe to call more than once.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes compressed on their own for joining into any gzip answer: raw deflate
// blocks that refer to nothing before them, end on a byte boundary and are not
// final. Thread-safe value type.
struct DeflatedPiece {
  std::string deflated;
  uint32_t crc = 0;  // CRC-32 of the bytes
};
// Thread-safe.
DeflatedPiece deflatePiece(std::string_view bytes);
// The same for bytes that follow `before` in the answer, with the window
// preset to its last 32 KiB: as small as one stream over both, and joinable
// only right after before's own piece. Thread-safe.
DeflatedPiece deflatePieceAfter(std::string_view before, std::string_view bytes);
// Pieces of consecutive bytes (each after the first made by
// deflatePieceAfter) as one piece; sizes[i] is the length of piece i's bytes.
// Thread-safe.
DeflatedPiece joinPieces(std::span<const DeflatedPiece> pieces, std::span<const uint64_t> sizes);

// True when the request's Accept-Encoding contains "gzip" anywhere.
bool acceptsGzip(const Request& r);

}  // namespace kelo::http
