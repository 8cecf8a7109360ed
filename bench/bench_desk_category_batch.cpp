// Batch classification of 20 stored products with the shipped catalog: an
// in-memory library of 50,000 products and a chat function that answers at
// once, so the desktop's own reading, classifying and saving show; the last
// run's statistics line is the label.
//
//   build-rel/bench/bench_desk_category_batch
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desk/listing/category/batch.h"

namespace {

using namespace kelo::desk;

// Fills a map with product JSON, picks 20 ids from it and times classifyProductSelection over
// them. Both outside parties are lambdas: the backend serves reads from the map and accepts every
// saved item without storing it, and the chat returns an empty array. Since nothing is written
// back, each iteration starts from the same library.
void BM_ClassifyProductsBatchOf20(benchmark::State& state) {
  const leafCatalog& cat = listingCatalog();
  std::map<std::string, std::string> library;
  std::vector<std::string> ids;
  for (size_t i = 0; i < 50000; ++i) {
    const catalogLeaf& leaf = cat.leaves()[i % cat.leaves().size()];
    const std::string id = "p" + std::to_string(i);
    kelo::json::Value p = {{"id", id},
                           {"name", leaf.node.path.back() + " 新款 加厚 家用 " + std::to_string(i)},
                           {"description", "材质：塑料\n规格：30x20cm"},
                           {"categoryReviewKey", std::string(64, 'k')},
                           {"attributes", {{"categoryId", ""}, {"categoryName", ""}, {"brand", "无"}}}};
    library[id] = p.dump();
    // Picks indexes 7, 2507 and so on up to 47507, which makes 20 ids spread over the library.
    if (i % 2500 == 7) ids.push_back(id);
  }
  BackendCall backend = [&](const std::string& method, const std::string& path, const std::string* body,
                            std::string& out) {
    // A POST is taken as a save: each id in its items comes back with ok true, in the order sent.
    if (method == "POST") {
      kelo::json::Value b = kelo::json::Value::parse(*body), results = kelo::json::Value::array();
      for (const auto& it : b["items"]) results.push_back({{"id", it["id"]}, {"ok", true}});
      out = kelo::json::Value{{"results", results}}.dump();
      return ApiStatus{};
    }
    // Any other method is a read of one product. The id is what follows the prefix, up to a query
    // if there is one; an id outside the library makes at() throw.
    std::string id = path.substr(std::string("/api/v1/products/").size());
    out = library.at(id.substr(0, id.find('?')));
    return ApiStatus{};
  };
  ChatFunction chat = [](const std::string&, const std::string&) -> kelo::Result<std::string> {
    return std::string("[]");
  };
  std::string stats;
  for (auto _ : state) {
    std::vector<ClassifyProductBatchItem> items =
        classifyProductSelection(cat, ids, CategoryBatchOptions{true, ""}, chat, backend);
    // The statistics are read from the first item, so the selection must not be empty.
    stats = items.front().batchStats;
  }
  state.SetLabel(stats);
}
BENCHMARK(BM_ClassifyProductsBatchOf20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
