// The collection-submit normalisation: any body decodes or fails cleanly, and
// normalising a normalised request changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "back/collect/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto once = kelo::normalisedCollectionBody(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!once.ok()) return 0;
  auto twice = kelo::normalisedCollectionBody(*once);
  if (!twice.ok() || *twice != *once) std::abort();
  return 0;
}
