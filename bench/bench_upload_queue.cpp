// The upload queue in process (no sockets): the queue answer of a member with
// 5,000 queued products in a store of 50,000, one claim (an upper bound of its
// store-lock hold), an enqueue of 1,000 ids, and a claim plus
// report round trip through the handlers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "back/accounts/auth.h"
#include "back/library/store.h"
#include "back/server/server.h"
#include "back/server/startup.h"
#include "back/server/wiring.h"
#include "back/upload/upload_queue.h"
#include "back/upload/upload_routes.h"
#include "common/catalog/tw_catalog.h"

namespace kelo {
namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

// A product that passes the listing checks.
Product listable(int i, std::string owner, std::string status) {
  Product p;
  p.owner = std::move(owner);
  p.status = std::move(status);
  p.name = "汽车洗车海绵 " + std::to_string(i);
  p.description = "柔软海绵，清洁车身。" + std::string(1200, 'd');
  p.currency = "TWD";
  p.price = 100;
  p.stock = 5;
  p.images = std::vector<std::string>(8, "https://img.example/a/" + std::to_string(i) + ".jpg");
  p.attributes.categoryId = "102569";
  p.attributes.categoryName = twListingNames().at("102569");
  Variation v{.name = "颜色", .options = std::vector<std::string>{"黑", "白", "灰"}};
  p.variations = std::vector<Variation>{v};
  p.models = std::vector<Model>(3, Model{.name = "黑", .price = 99, .stock = 10, .sku = "s"});
  return p;
}

// `n` products; every tenth is alice's and "ready", the others bob's or
// alice's unqueued ones.
struct Fixture {
  std::string dir = tempDir();
  std::unique_ptr<Server> server;
  std::vector<std::string> ready;

  explicit Fixture(int n) {
    Flags f;
    f.data = dir + "/data";
    f.frontend = dir + "/frontend";
    server = std::move(buildServer(f).value());
    Store::Batch batch(*server->store);
    for (int i = 0; i < n; ++i) {
      bool queued = i % 10 == 0;
      std::string id =
          server->store->Add(listable(i, queued || i % 2 ? "alice" : "bob", queued ? "ready" : "collected"))->id;
      if (queued) ready.push_back(id);
    }
  }
  ~Fixture() {
    server->store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  http::Request request(std::string body = "") const {
    http::Request r;
    User u;
    u.username = "alice";
    attachUser(r, u);
    r.setBody(std::move(body));
    return r;
  }
  // The queue route's handler of this server, by method and pattern.
  RouteHandler handler(std::string_view method, std::string_view pattern) const {
    for (Route& row : uploadQueueRoutes(&server->contexts().upload))
      if (row.method == method && row.pattern == pattern) return row.handler;
    return {};
  }
  void setStatus(const std::string& id, const char* status) {
    server->store->WithLock([&](LockedStore& l) {
      Product p = *l.find(id);
      p.status = status;
      l.put(std::move(p));
    });
  }
};

// Arg 1: the web page's short form (view=page), 0: the extension's whole products.
void BM_UploadQueueAnswer(benchmark::State& state) {
  Fixture fx(50000);
  size_t bytes = 0;
  const RouteHandler queue = fx.handler("GET", "/api/v1/upload/queue");
  for (auto _ : state) {
    http::Request r = fx.request();
    if (state.range(0) == 1) r.rawQuery = "view=page";
    http::RecordingWriter w;
    queue(r, w);
    bytes = w.body().size();
  }
  state.counters["queued"] = static_cast<double>(fx.ready.size());
  state.counters["answerMB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_UploadQueueAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One whole claimIfReady. Its listing check runs outside the store lock, so
// this is an upper bound of the hold, which is two look-ups and the write.
void BM_ClaimLockHold(benchmark::State& state) {
  Fixture fx(50000);
  std::vector<double> micros;
  size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& id = fx.ready[next++ % fx.ready.size()];
    fx.setStatus(id, "ready");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    UploadClaim c = claimIfReady(*fx.server->store, id, "alice", false);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(c);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ClaimLockHold)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_Enqueue1000(benchmark::State& state) {
  Fixture fx(10000);  // 1,000 of alice's products are queued
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& id : fx.ready) fx.setStatus(id, "edited");
    state.ResumeTiming();
    Result<int64_t> n = enqueueChecked(*fx.server->store, fx.ready, "alice", false);
    if (!n.ok() || *n != 1000) state.SkipWithError("enqueue refused");
  }
}
BENCHMARK(BM_Enqueue1000)->Unit(benchmark::kMillisecond);

// The extension's pair of calls for one listing; the claim's batch end writes
// "products.json" whole, as does the report's.
void BM_ClaimReportRoundTrip(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  const RouteHandler claimRoute = fx.handler("POST", "/api/v1/upload/claim");
  const RouteHandler reportRoute = fx.handler("POST", "/api/v1/upload/report");
  size_t next = 0;
  for (auto _ : state) {
    const std::string& id = fx.ready[next++ % fx.ready.size()];
    state.PauseTiming();
    fx.setStatus(id, "ready");
    state.ResumeTiming();
    http::Request claim = fx.request("{\"ids\":[\"" + id + "\"]}");
    http::RecordingWriter cw;
    claimRoute(claim, cw);
    http::Request report =
        fx.request("{\"results\":[{\"id\":\"" + id + "\",\"status\":\"uploaded\",\"itemId\":\"1\"}]}");
    http::RecordingWriter rw;
    reportRoute(report, rw);
    if (cw.status() != 200 || rw.status() != 200) state.SkipWithError("round trip refused");
  }
}
BENCHMARK(BM_ClaimReportRoundTrip)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
