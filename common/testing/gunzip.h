// A whole gzip stream back to its bytes, for tests of compressed answers.
// Header-only so that any test binary can use it without linking kelo_testing.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelo::testing {

// The bytes; nullopt unless the stream decodes, its CRC and length check and
// it ends exactly at the end of `in`.
inline std::optional<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace kelo::testing
