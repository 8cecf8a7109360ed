// The lenient JSON reader and the mapping into a Product: any bytes either
// decode or fail with a status, and a decoded product survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "back/library/product.h"
#include "common/base/text.h"
#include "common/json/json.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (json::ParseMode mode :
       {json::ParseMode::kDocument, json::ParseMode::kFirstValue, json::ParseMode::kStrictBody}) {
    auto v = json::parse(in, mode);
    if (!v.ok()) continue;
    // Whatever was read writes back as valid UTF-8 that reads again.
    auto text = json::marshal(*v);
    if (!text.ok() || !validUTF8(*text) || !json::parse(*text).ok()) std::abort();
  }

  Product p;
  if (!json::decodeBody(in, p).ok()) return 0;
  auto once = json::marshal(p);
  if (!once.ok()) std::abort();
  Product back;
  if (!json::unmarshal(*once, back).ok()) std::abort();
  auto twice = json::marshal(back);
  if (!twice.ok() || *twice != *once) std::abort();
  return 0;
}
