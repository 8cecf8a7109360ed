#include "common/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kelo::http {
namespace {

constexpr size_t kOutBytes = 16u << 10;  // compressed bytes handed down at once

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(),
                                                 [](char p, char c) { return lowerASCII(p) == lowerASCII(c); });
}

bool containsNoCase(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (startsWithNoCase(hay.substr(i), needle)) return true;
  return false;
}

// The gzip member header: no name, no time, Unix. The deflate stream below is
// raw so that pieces compressed elsewhere can be joined into it; the trailer
// (CRC-32 and length of everything) is ours as well.
constexpr unsigned char kGzipHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
constexpr int kRawDeflate = -15;  // window bits: a 32 KiB window, no wrapper

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

struct GzipResponseWriter::Impl {
  explicit Impl(ResponseWriter& u) : under(u) {}
  ~Impl() {
    if (inited) deflateEnd(&zs);
  }

  // Runs deflate over the input, handing every full output buffer down.
  bool pump(const char* data, size_t size, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(size);
    while (true) {
      if (zs.avail_out == 0) {
        if (!under.write(std::string_view(out.data(), out.size()))) ok = false;
        resetOut();
      }
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
        continue;  // output full: hand it down and go on
      }
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    return ok;
  }

  size_t used() const { return out.size() - zs.avail_out; }
  void resetOut() {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
  }

  ResponseWriter& under;
  z_stream zs{};
  bool inited = false;    // deflate state exists
  bool compress = false;  // decided at the first header write
  bool closed = false;
  bool ok = true;          // every write below succeeded
  bool unflushed = false;  // bytes went into the stream since its last full flush
  uLong crc = 0;           // CRC-32 of every byte of the answer so far
  uint64_t length = 0;     // and their number
  std::array<char, kOutBytes> out{};
};

GzipResponseWriter::GzipResponseWriter(ResponseWriter& under) : impl_(std::make_unique<Impl>(under)) {}

GzipResponseWriter::~GzipResponseWriter() = default;

Headers& GzipResponseWriter::header() { return impl_->under.header(); }

void GzipResponseWriter::writeHeader(int status) {
  Impl& m = *impl_;
  if (m.under.headerWritten()) return;
  Headers& h = m.under.header();
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  // Already encoded bodies pass as they are.
  if (bodyAllowed && startsWithNoCase(h.get("Content-Type"), "application/json") && !h.has("Content-Encoding")) {
    if (deflateInit2(&m.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflate, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
      m.inited = true;
      m.compress = true;
      std::copy(std::begin(kGzipHeader), std::end(kGzipHeader), m.out.begin());
      m.zs.next_out = reinterpret_cast<Bytef*>(m.out.data() + sizeof kGzipHeader);
      m.zs.avail_out = static_cast<uInt>(m.out.size() - sizeof kGzipHeader);
      m.crc = crc32_z(0, nullptr, 0);
      h.del("Content-Length");
      h.set("Content-Encoding", "gzip");
      std::string vary(h.get("Vary"));
      if (!containsNoCase(vary, "Accept-Encoding"))
        h.set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
    }
  }
  m.under.writeHeader(status);
}

bool GzipResponseWriter::write(std::string_view data) {
  Impl& m = *impl_;
  if (!m.under.headerWritten()) writeHeader(200);
  if (!m.compress) return m.under.write(data);
  if (m.closed) return false;
  if (data.empty()) return m.ok;
  m.crc = crc32_z(m.crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  m.length += data.size();
  m.unflushed = true;
  // deflate takes uInt lengths; a huge write goes in slices.
  constexpr size_t kSlice = 1u << 30;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kSlice);
    if (!m.pump(data.data(), n, Z_NO_FLUSH)) return false;
    data.remove_prefix(n);
  }
  return m.ok;
}

bool GzipResponseWriter::writePieces(std::span<const BodyPiece> pieces) {
  Impl& m = *impl_;
  if (!m.under.headerWritten()) writeHeader(200);
  if (!m.compress) return m.under.writePieces(pieces);
  if (m.closed) return false;
  for (const BodyPiece& p : pieces)
    if (!p.bytes.empty() && p.deflated.empty()) return ResponseWriter::writePieces(pieces);
  // A full flush ends the stream's blocks on a byte boundary and keeps its
  // later blocks from referring to bytes before the pieces.
  if (m.unflushed) {
    if (!m.pump(nullptr, 0, Z_FULL_FLUSH)) return false;
    m.unflushed = false;
  }
  std::vector<BodyPiece> down;
  down.reserve(pieces.size() + 1);
  if (m.used() > 0) down.push_back({std::string_view(m.out.data(), m.used())});
  for (const BodyPiece& p : pieces) {
    const uint64_t size = p.bytes.empty() ? p.deflatedSize : p.bytes.size();
    if (size == 0) continue;
    down.push_back({p.deflated});
    m.crc = crc32_combine(m.crc, p.crc, static_cast<z_off_t>(size));
    m.length += size;
  }
  if (!m.under.writePieces(down)) m.ok = false;
  m.resetOut();
  return m.ok;
}

bool GzipResponseWriter::takesDeflated() const { return impl_->compress && !impl_->closed; }

bool GzipResponseWriter::headerWritten() const { return impl_->under.headerWritten(); }

int GzipResponseWriter::status() const { return impl_->under.status(); }

void GzipResponseWriter::close() {
  Impl& m = *impl_;
  if (!m.compress || m.closed) return;
  m.closed = true;
  m.pump(nullptr, 0, Z_FINISH);
  char trailer[8];
  putLE32(trailer, static_cast<uint32_t>(m.crc));
  putLE32(trailer + 4, static_cast<uint32_t>(m.length));  // the length modulo 2^32
  const BodyPiece tail[] = {{std::string_view(m.out.data(), m.used())}, {std::string_view(trailer, sizeof trailer)}};
  if (!m.under.writePieces(tail)) m.ok = false;
  deflateEnd(&m.zs);
  m.inited = false;
}

namespace {

// Pieces are compressed once and sent many times: worth the default level.
constexpr int kPieceLevel = Z_DEFAULT_COMPRESSION;

// A raw deflate stream of one thread, reset for each piece. Thread-compatible:
// thread_local.
struct PieceDeflater {
  PieceDeflater() { ok = deflateInit2(&zs, kPieceLevel, Z_DEFLATED, kRawDeflate, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~PieceDeflater() {
    if (ok) deflateEnd(&zs);
  }
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;
  z_stream zs{};
  bool ok = false;
};

// Stored blocks, when no deflate state can be had: still valid and joinable.
std::string storedBlocks(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 0xffff);
    const char head[5] = {0, static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
                          static_cast<char>((~n >> 8) & 0xff)};
    out.append(head, sizeof head).append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace

DeflatedPiece deflatePiece(std::string_view bytes) { return deflatePieceAfter({}, bytes); }

DeflatedPiece deflatePieceAfter(std::string_view before, std::string_view bytes) {
  DeflatedPiece piece;
  piece.crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  if (bytes.empty()) return piece;
  thread_local PieceDeflater d;
  if (!d.ok || bytes.size() > (1u << 30) || deflateReset(&d.zs) != Z_OK) {
    piece.deflated = storedBlocks(bytes);
    return piece;
  }
  z_stream& zs = d.zs;
  constexpr size_t kWindow = 32u << 10;
  const std::string_view window = before.substr(before.size() - std::min(before.size(), kWindow));
  if (!window.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(window.size())) !=
          Z_OK) {
    piece.deflated = storedBlocks(bytes);
    return piece;
  }
  std::string& out = piece.deflated;
  out.resize(deflateBound(&zs, bytes.size()) + 16);  // room for the flush marker too
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  size_t done = 0;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    zs.avail_out = static_cast<uInt>(out.size() - done);
    // A sync flush: byte-aligned, not final; a fresh stream refers to nothing
    // before but its preset window.
    if (deflate(&zs, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
      piece.deflated = storedBlocks(bytes);
      return piece;
    }
    done = out.size() - zs.avail_out;
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(done);
  out.shrink_to_fit();
  return piece;
}

DeflatedPiece joinPieces(std::span<const DeflatedPiece> pieces, std::span<const uint64_t> sizes) {
  DeflatedPiece out;
  size_t total = 0;
  for (const DeflatedPiece& p : pieces) total += p.deflated.size();
  out.deflated.reserve(total);
  out.crc = static_cast<uint32_t>(crc32_z(0, nullptr, 0));
  for (size_t i = 0; i < pieces.size() && i < sizes.size(); ++i) {
    out.deflated += pieces[i].deflated;
    out.crc = static_cast<uint32_t>(crc32_combine(out.crc, pieces[i].crc, static_cast<z_off_t>(sizes[i])));
  }
  return out;
}

bool acceptsGzip(const Request& r) {
  for (const auto& [name, value] : r.headers.all())
    if (name.size() == 15 && startsWithNoCase(name, "Accept-Encoding") && containsNoCase(value, "gzip")) return true;
  return false;
}

}  // namespace kelo::http
