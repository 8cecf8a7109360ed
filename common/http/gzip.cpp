#include "common/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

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
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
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

  ResponseWriter& under;
  z_stream zs{};
  bool inited = false;    // deflate state exists
  bool compress = false;  // decided at the first header write
  bool closed = false;
  bool ok = true;  // every write below succeeded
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
    if (deflateInit2(&m.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
      m.inited = true;
      m.compress = true;
      m.zs.next_out = reinterpret_cast<Bytef*>(m.out.data());
      m.zs.avail_out = static_cast<uInt>(m.out.size());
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
  // deflate takes uInt lengths; a huge write goes in slices.
  constexpr size_t kSlice = 1u << 30;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kSlice);
    if (!m.pump(data.data(), n, Z_NO_FLUSH)) return false;
    data.remove_prefix(n);
  }
  return m.ok;
}

bool GzipResponseWriter::headerWritten() const { return impl_->under.headerWritten(); }

int GzipResponseWriter::status() const { return impl_->under.status(); }

void GzipResponseWriter::close() {
  Impl& m = *impl_;
  if (!m.compress || m.closed) return;
  m.closed = true;
  m.pump(nullptr, 0, Z_FINISH);
  size_t tail = m.out.size() - m.zs.avail_out;
  if (tail > 0 && !m.under.write(std::string_view(m.out.data(), tail))) m.ok = false;
  deflateEnd(&m.zs);
  m.inited = false;
}

bool acceptsGzip(const Request& r) {
  for (const auto& [name, value] : r.headers.all())
    if (name.size() == 15 && startsWithNoCase(name, "Accept-Encoding") && containsNoCase(value, "gzip")) return true;
  return false;
}

}  // namespace kelo::http
