// Product routes in process (no sockets): the slim list of a member's library,
// a title PUT through the store's one-lock edit, and the logistics look-up of
// 5,000 ids, over a store of typical products.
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

// Parity picks the owner: odd i is alice's, even i is bob's. BM_UpdateProductTitle relies on this
// to choose products that alice owns.
Product typical(int i) {
  Product p;
  p.owner = i % 2 ? "alice" : "bob";
  p.status = "collected";
  p.name = "夏季新款 轻薄透气 运动鞋 " + std::to_string(i);
  p.description = std::string(1500, 'd');
  p.currency = "TWD";
  p.source =
      SourceInfo{"pdd", std::to_string(100000 + i), "https://mobile.example/goods?id=" + std::to_string(i), "店"};
  p.images = std::vector<std::string>(8, "https://img.example/a/" + std::to_string(i) + ".jpg");
  Variation v{.name = "颜色", .options = std::vector<std::string>{"黑", "白", "灰"}, .images = {"https://v/1.jpg"}};
  p.variations = std::vector<Variation>{v};
  p.models = std::vector<Model>(3, Model{.name = "黑", .price = 99, .stock = 10, .sku = "s", .image = "https://m/1"});
  p.logistics = defaultLogisticsTW();
  return p;
}

// A server with `n` products, half of them alice's.
struct Fixture {
  std::string dir = tempDir();
  std::unique_ptr<Server> server;
  // In the order of adding, so ids[i] is the product made by typical(i) and the odd places are
  // alice's.
  std::vector<std::string> ids;

  explicit Fixture(int n) {
    Flags f;
    f.data = dir + "/data";
    f.frontend = dir + "/frontend";
    server = std::move(buildServer(f).value());
    // Lives until the constructor returns, so one batch spans all the adds and has ended before a
    // benchmark starts its timed loop.
    Store::Batch batch(*server->store);
    for (int i = 0; i < n; ++i) ids.push_back(server->store->Add(typical(i))->id);
  }
  ~Fixture() {
    // The store is closed while its folder still exists; the removal after it takes an error code,
    // so a failure there doesn't throw out of the destructor.
    server->store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Attaches alice to the request directly instead of sending a token, as the benchmarks call the
  // route handlers themselves. Method and path stay unset for the same reason.
  http::Request request(std::string body = "") const {
    http::Request r;
    User u;
    u.username = "alice";
    attachUser(r, u);
    r.setBody(std::move(body));
    return r;
  }
};

void BM_ListProductsSlim(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  const RouteHandler list = routeHandler(*fx.server, "GET", "/api/v1/products");
  size_t bytes = 0;
  for (auto _ : state) {
    http::Request r = fx.request();
    http::RecordingWriter w;
    list(r, w);
    bytes = w.body().size();
  }
  state.counters["answerKB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_ListProductsSlim)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_UpdateProductTitle(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  const RouteHandler update = routeHandler(*fx.server, "PUT", "/api/v1/products/{id}");
  size_t i = 0;
  for (auto _ : state) {
    // The title is the same on every pass, so once all of alice's products have had their turn,
    // later passes send a name the product already has.
    http::Request r = fx.request(R"({"name":"新标题"})");
    // Walks the odd places and wraps: with 10,000 ids it takes 1, 3, … 9999, then i = 5000 gives
    // 10001 % 10000 = 1 again. This stays on alice's products only while the number of ids is
    // even.
    r.params = {{"id", fx.ids[(2 * i++ + 1) % fx.ids.size()]}};  // alice's
    http::RecordingWriter w;
    update(r, w);
    if (w.status() != 200) state.SkipWithError("PUT failed");
  }
}
BENCHMARK(BM_UpdateProductTitle)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ProductsLogistics5000(benchmark::State& state) {
  Fixture fx(10000);
  const RouteHandler logistics = routeHandler(*fx.server, "POST", "/api/v1/products/logistics");
  // Asks for the first 5,000 of 10,000 ids, which are 2,500 of alice's and 2,500 of bob's. The
  // body is built once, but request() takes it by value, so a copy is timed on each pass.
  std::string body = R"({"ids":[)";
  for (size_t i = 0; i < 5000; ++i) body += (i ? ",\"" : "\"") + fx.ids[i] + "\"";
  body += "]}";
  for (auto _ : state) {
    http::Request r = fx.request(body);
    http::RecordingWriter w;
    logistics(r, w);
    if (w.status() != 200) state.SkipWithError("logistics failed");
  }
}
BENCHMARK(BM_ProductsLogistics5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
