// Risk text folding: never fails, yields valid UTF-8, and its offsets map every
// folded byte back into the input in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "back/risk/riskfold.h"
#include "common/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kelo::FoldedText f = kelo::foldRiskText(in);
  if (f.offsets.size() != f.text.size() + 1) std::abort();
  for (size_t i = 1; i < f.offsets.size(); ++i)
    if (f.offsets[i] < f.offsets[i - 1]) std::abort();
  if (f.offsets.back() > size) std::abort();
  if (!kelo::validUTF8(f.text)) std::abort();
  if (kelo::normalizeRiskText(in) != f.text) std::abort();
  return 0;
}
