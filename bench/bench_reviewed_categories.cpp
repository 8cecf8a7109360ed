// Reviewed categories: 5000 accepted suggestions in one batch, each checked and
// written under its own hold of the store lock, in a store of 20,000 products.
// The item loop is timed without the closing write; the whole route over HTTP
// on 127.0.0.1 (body decode, items and the closing write) is timed besides, and
// the closing write alone (persist) so the two can be told apart.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "back/library/reviewed_categories.h"
#include "back/library/store.h"
#include "back/server/startup.h"
#include "bench/bag_product.h"
#include "common/catalog/tw_catalog.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/net/client.h"

namespace kelo {
namespace {

constexpr const char* kToken = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";
constexpr int kItems = 5000;
constexpr int kProducts = 20000;

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

struct Leaf {
  int64_t id = 0;
  std::vector<std::string> path;
};

Leaf leaf(size_t nth) {
  auto it = twListingNames().begin();
  std::advance(it, nth);
  Leaf l{std::stoll(it->first), {}};
  const std::string& name = it->second;
  size_t start = 0;
  for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1)
    l.path.push_back(name.substr(start, slash - start));
  l.path.push_back(name.substr(start));
  return l;
}

std::vector<std::string> fill(Store& store) {
  std::vector<std::string> ids;
  // One write at the end, so no delayed write runs into the timed part.
  Store::Batch batch = store.batch();
  for (int i = 0; i < kProducts; ++i) {
    Product p = bench::bagProduct();
    p.id.clear();
    p.owner = "alice";
    p.name += " " + std::to_string(i);
    std::string id = store.Add(std::move(p))->id;
    if (i % (kProducts / kItems) == 0) ids.push_back(std::move(id));
  }
  return ids;
}

// Every product moves to the other of two leaves, with a fresh key.
std::vector<ReviewedCategory> round(Store& store, const std::vector<std::string>& ids, int n) {
  const Leaf l = leaf(n % 2);
  std::vector<ReviewedCategory> items;
  items.reserve(ids.size());
  for (const std::string& id : ids) {
    ProductRef p = store.WithLock([&](LockedStore& s) { return s.find(id); });
    items.push_back(ReviewedCategory{true, id, l.id, l.path, categoryReviewKey(*p)});
  }
  return items;
}

void BM_SaveReviewedItems(benchmark::State& state) {
  std::string dir = tempDir();
  auto store = Store::NewStore(dir).value();
  const std::vector<std::string> ids = fill(*store);
  int n = 0, accepted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ReviewedCategory> items = round(*store, ids, n++);
    state.ResumeTiming();
    store->BeginBatch();
    for (const ReviewedCategory& item : items) accepted += saveReviewedCategory(*store, "alice", false, item).ok;
    state.PauseTiming();
    (void)store->endBatch();
    state.ResumeTiming();
  }
  state.counters["items"] = kItems;
  state.counters["accepted"] = benchmark::Counter(accepted, benchmark::Counter::kAvgIterations);
  store->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SaveReviewedItems)->Iterations(10)->Unit(benchmark::kMillisecond);

struct ItemsBody {
  const std::vector<ReviewedCategory>* items;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("items", *s.items);
  }
};

std::string bodyOf(const std::vector<ReviewedCategory>& items) { return json::marshalOrEmpty(ItemsBody{&items}); }

void BM_ReviewedCategoriesRoute(benchmark::State& state) {
  std::string dir = tempDir();
  Flags f;
  f.data = dir + "/data";
  f.frontend = dir + "/frontend";
  std::filesystem::create_directories(f.frontend);
  auto server = buildServer(f).value();
  server->users->SetToken("alice", kToken, false, 0);
  const std::vector<std::string> ids = fill(*server->store);
  http::HttpServer http(server->routes());
  (void)http.listen("127.0.0.1:0");
  std::thread serving([&] { (void)http.serve(); });

  net::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(http.port()) + "/api/v1/products/reviewed-categories";
  r.headers.set("Authorization", std::string("Bearer ") + kToken);
  int n = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.body = bodyOf(round(*server->store, ids, n++));
    state.ResumeTiming();
    Result<net::Response> res = net::Client().send(r);
    failed += !res.ok() || res->status != 200 || res->body.find("\"ok\":false") != std::string::npos;
  }
  state.counters["failed"] = failed;
  state.counters["body_MiB"] = static_cast<double>(r.body.size()) / (1024 * 1024);
  http.shutdown();
  serving.join();
  server->store->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ReviewedCategoriesRoute)->Iterations(10)->Unit(benchmark::kMillisecond);

// The closing write alone: "products.json" of the same 20,000 products.
void BM_ClosingWrite(benchmark::State& state) {
  std::string dir = tempDir();
  auto store = Store::NewStore(dir).value();
  (void)fill(*store);
  for (auto _ : state) benchmark::DoNotOptimize(store->persist());
  store->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ClosingWrite)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
