// Risk text folding of a product-sized mixed text (traditional Chinese, Latin,
// full-width, separators), about 3,000 characters; target under 50 µs a call.
#include <benchmark/benchmark.h>

#include <string>

#include "back/risk/riskfold.h"

namespace {

std::string mixedText() {
  const std::string piece =
      "全新臺灣現貨 iPhone 15 Pro 手機殼 ＭＡＧＳＡＦＥ磁吸·防摔保護套\t香煙 電子煙 禁售 Free Shipping！";
  std::string s;
  std::size_t chars = 0;
  // Whole pieces are added until the count reaches 3,000, so the text ends a little over it and
  // never inside a character.
  while (chars < 3000) {
    s += piece;
    // Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx): 臺 is three
    // bytes but adds one.
    for (unsigned char b : piece) chars += (b & 0xC0) != 0x80;
  }
  return s;
}

void BM_FoldRiskText(benchmark::State& state) {
  const std::string text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::foldRiskText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FoldRiskText)->Unit(benchmark::kMicrosecond);

// Uses the same text as BM_FoldRiskText, so the two times can be compared directly.
void BM_NormalizeRiskText(benchmark::State& state) {
  const std::string text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::normalizeRiskText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeRiskText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
