// Collection intake in process (no sockets) over a store of 50,000 products:
// a new item and a refresh of an earlier copy, both from a Shopee page so the
// Pinduoduo screening stays out of the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "back/accounts/auth.h"
#include "back/library/store.h"
#include "back/server/startup.h"
#include "bench/bench_routes.h"

namespace kelo {
namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

Product typical(int i) {
  Product p;
  // Odd numbers belong to alice and even ones to bob, so alice, who submits in both benchmarks,
  // owns half of the store.
  p.owner = i % 2 ? "alice" : "bob";
  p.status = "collected";
  p.name = "夏季新款 轻薄透气 运动鞋 " + std::to_string(i);
  p.description = std::string(1500, 'd');
  p.currency = "TWD";
  p.source = SourceInfo{"shopee", std::to_string(100000 + i), "https://shop.example/i/" + std::to_string(i), "店"};
  p.images = std::vector<std::string>(8, "https://img.example/a/" + std::to_string(i) + ".jpg");
  p.variations = std::vector<Variation>{{.name = "颜色", .options = std::vector<std::string>{"黑", "白", "灰"}}};
  p.models = std::vector<Model>(3, Model{.name = "黑", .price = 99, .stock = 10, .sku = "s"});
  p.logistics = defaultLogisticsTW();
  return p;
}

// The item id is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
std::string body(const std::string& itemId) {
  return R"({"source":{"platform":"Shopee","itemId":")" + itemId +
         R"(","link":"https://shop.example/x","shopName":"店"},"name":"运动鞋 新款","description":")" +
         std::string(1500, 'd') +
         R"(","price":199,"stock":5,"images":["https://img.example/1.jpg","https://img.example/2.jpg"],)"
         R"("variations":[{"name":"颜色","options":["黑","白"]}],)"
         R"("models":[{"name":"黑","price":199,"stock":5},{"name":"白","price":199,"stock":5}],)"
         R"("categoryId":"100001","categoryName":"鞋","categoryPath":["男鞋","运动鞋"]})";
}

struct Fixture {
  std::string dir = tempDir();
  std::unique_ptr<Server> server;
  RouteHandler submitRoute;

  explicit Fixture(int n) {
    Flags f;
    f.data = dir + "/data";
    f.frontend = dir + "/frontend";
    server = std::move(buildServer(f).value());
    submitRoute = routeHandler(*server, "POST", "/api/v1/collection/submit");
    // The batch lives until the constructor returns, so the n additions happen inside it and it
    // has ended before the first submit.
    Store::Batch batch(*server->store);
    for (int i = 0; i < n; ++i) server->store->Add(typical(i));
  }
  // The store is closed while its directory still exists; the server itself is freed after this
  // body, with the members.
  ~Fixture() {
    server->store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Calls the route's handler directly, so the user is attached here by hand. The body is taken by
  // value and moved on; a caller that passes a const string, as the refresh does, pays for one
  // copy in the timing.
  int submit(std::string b) {
    http::Request r;
    User u;
    u.username = "alice";
    attachUser(r, u);
    r.setBody(std::move(b));
    http::RecordingWriter w;
    submitRoute(r, w);
    return w.status();
  }
};

void BM_SubmitNewItem(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  // Ids run "new-0", "new-1" and so on, while the stored ones are plain numbers, so no submission
  // meets an existing item. The counter can restart with each call because the fixture, and with
  // it the store, is rebuilt too.
  int i = 0;
  for (auto _ : state)
    if (fx.submit(body("new-" + std::to_string(i++))) != 200) state.SkipWithError("submit failed");
}
BENCHMARK(BM_SubmitNewItem)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SubmitRefresh(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  // Follows from typical(): i = 49,999 gives 100000 + 49999 = 149999, and an odd i belongs to
  // alice. A different Arg moves the last id, so the two have to change together.
  const std::string b = body("149999");  // alice's, the last one stored
  for (auto _ : state)
    if (fx.submit(b) != 200) state.SkipWithError("submit failed");
}
BENCHMARK(BM_SubmitRefresh)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo
BENCHMARK_MAIN();
