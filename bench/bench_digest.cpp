// Content digest of a product-sized value: 200 models, 2 tiers of 20 options,
// 9 images. Target: well under 200 µs per digest.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "back/library/digest.h"
#include "back/library/product.h"

namespace {

// Every value comes from constants and loop counters, so each run digests the same content and
// timings stay comparable.
kelo::Product bigProduct() {
  kelo::Product p;
  p.id = "3f2a6c1e-8b4d-4e7a-9c21-5d0b7e9f1a23";
  p.owner = "seller01";
  p.name = "夏季新款韓版寬鬆純棉短袖T恤 男女同款 多色可選 <熱賣>";
  p.description = std::string(2000, 'd');
  // The member needs a value, even an empty list, before the loop can push through `->`;
  // variations and models below are set up the same way.
  p.images = std::vector<std::string>{};
  for (int i = 0; i < 9; ++i) p.images->push_back("https://img.example.com/item/" + std::to_string(i) + ".jpg");
  p.variations = std::vector<kelo::Variation>{};
  for (int t = 0; t < 2; ++t) {
    kelo::Variation v{.name = t == 0 ? "顏色" : "尺寸", .options = std::vector<std::string>{}};
    for (int o = 0; o < 20; ++o) {
      v.options->push_back((t == 0 ? "顏色" : "尺寸") + std::to_string(o));
      // One image goes in per option, so both lists keep the same length and index.
      v.images.push_back("https://img.example.com/var/" + std::to_string(t) + "-" + std::to_string(o) + ".jpg");
    }
    p.variations->push_back(std::move(v));
  }
  p.models = std::vector<kelo::Model>{};
  // Quotient and remainder by 20 give each model a distinct option pair: m = 137 yields 6 and 17,
  // in both its name and tierIndex. With 200 models the first index stops at 9, so only half of
  // the first tier's options are used.
  for (int m = 0; m < 200; ++m)
    p.models->push_back(kelo::Model{.name = "顏色" + std::to_string(m / 20) + ",尺寸" + std::to_string(m % 20),
                                    .price = 199.9 + m,
                                    .stock = 100 + m,
                                    .sku = "SKU-" + std::to_string(m),
                                    .image = "https://img.example.com/sku/" + std::to_string(m) + ".jpg",
                                    .tierIndex = std::vector<int64_t>{m / 20, m % 20}});
  p.attributes.categoryPath = std::vector<std::string>{"男裝", "上衣", "T恤"};
  p.attributes.attrs = std::map<std::string, std::string>{{"材質", "棉"}, {"風格", "韓版"}};
  return p;
}

void BM_DigestProduct(benchmark::State& state) {
  // Built before the loop, so only the digest is timed.
  const kelo::Product p = bigProduct();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::riskDigest(p));
}
BENCHMARK(BM_DigestProduct)->Unit(benchmark::kMicrosecond);

// The shape of an AI content key: a list of mixed items around the product's lists.
void BM_DigestMixedList(benchmark::State& state) {
  const kelo::Product p = bigProduct();
  std::vector<kelo::ModelEvidence> evidence;
  // The image and tier index of each of the 200 models are gathered here, outside the timed loop.
  for (const kelo::Model& m : *p.models) evidence.push_back(kelo::ModelEvidence{m.image, m.tierIndex});
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kelo::riskDigestOfList(p.id, p.owner, p.name, p.images, p.attributes.categoryPath, p.variations, evidence));
}
BENCHMARK(BM_DigestMixedList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
