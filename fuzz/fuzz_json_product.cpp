// The lenient JSON reader and the mapping into a Product: any bytes either
// decode or fail with a status, a decoded product survives a round trip, and
// bytes decoded straight from the text read as the reader reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "back/library/product.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/json/scan_decode.h"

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

  if (Product fast; json::decodeScanned(in, fast)) {
    Product slow;
    auto v = json::parse(in);
    if (!v.ok() || !json::decode(*v, slow).ok() || json::marshalOrEmpty(fast) != json::marshalOrEmpty(slow))
      std::abort();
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
