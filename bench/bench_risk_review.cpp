// Review keys and risk findings: productRiskIssues of a large product with a
// collected-source record and a human verdict, and 20 AI verdicts posted at
// once to a real server on 127.0.0.1, each computing its keys under the store
// lock (the figure is the slowest request).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "back/library/store.h"
#include "back/risk/risk_review.h"
#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "back/server/startup.h"
#include "back/upload/upload_validate.h"
#include "bench/bag_product.h"
#include "bench/realistic_product.h"
#include "common/http/server.h"
#include "common/net/client.h"

namespace kelo {
namespace {

constexpr const char* kToken = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

// The bag product grown to 100 description sentences and 30 attributes, with a
// collected record of the same size (its source texts, and with `beforeEdit`
// the listing texts once more) and a human verdict for its content.
Product largeProduct(const std::string& owner, bool beforeEdit = true) {
  Product p = bench::bagProduct();
  p.owner = owner;
  p.source.platform = "pdd";
  p.description.clear();
  for (int i = 0; i < 100; ++i)
    p.description += "<p>第" + std::to_string(i) + "句：大容量旅行包，防水耐磨，配料无，赠送收纳袋。</p>";
  for (int i = 0; i < 24; ++i) (*p.attributes.attrs)["属性" + std::to_string(i)] = "值" + std::to_string(i);
  p.collectedRisk = SourceReview{beforeEdit ? reviewFields(p, false) : std::vector<RiskField>{}, reviewFields(p, true)};
  CloudRisk v;
  v.key = aiContentKey(reviewFields(p, false), p);
  v.state = "human";
  v.word = "旅行包";
  v.reason = "核对";
  v.evidence = "刊登 · 标题「旅行包」";
  v.revision = 1;
  p.cloudRisk = std::make_shared<const CloudRisk>(v);
  return p;
}

void BM_ProductRiskIssuesLarge(benchmark::State& state) {
  (void)initRiskWords();
  const Product p = largeProduct("alice", state.range(0) != 0);
  size_t n = 0;
  for (auto _ : state) {
    std::vector<UploadIssue> issues = productRiskIssues(p);
    n = issues.size();
    benchmark::DoNotOptimize(issues);
  }
  state.counters["findings"] = static_cast<double>(n);
  state.counters["fields"] = static_cast<double>(reviewFields(p, false).size() + p.collectedRisk->fields.size() +
                                                 p.collectedRisk->beforeEdit.size());
}
// Arg: 1 with the before-edit texts, 0 without.
BENCHMARK(BM_ProductRiskIssuesLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The shared realistic product (10–20 images, a 1,000–2,000 character
// description, 20–60 SKUs, collected and before-edit texts); Arg is its seed.
void BM_ProductRiskIssuesRealistic(benchmark::State& state) {
  (void)initRiskWords();
  const Product p = bench::realisticProduct(static_cast<uint64_t>(state.range(0)));
  size_t n = 0;
  for (auto _ : state) {
    std::vector<UploadIssue> issues = productRiskIssues(p);
    n = issues.size();
    benchmark::DoNotOptimize(issues);
  }
  state.counters["findings"] = static_cast<double>(n);
  state.counters["skus"] = static_cast<double>(p.models->size());
}
BENCHMARK(BM_ProductRiskIssuesRealistic)->Arg(1)->Arg(7)->Arg(42)->Unit(benchmark::kMicrosecond);

// The whole listing validation of the same product, risk findings included.
void BM_ValidateRealistic(benchmark::State& state) {
  (void)initRiskWords();
  const Product p = bench::realisticProduct(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(validateProduct(p));
}
BENCHMARK(BM_ValidateRealistic)->Arg(1)->Arg(7)->Arg(42)->Unit(benchmark::kMicrosecond);

// Each iteration: 20 threads post "pass" at once, one per large product, with
// fresh tokens taken beforehand. Reports the slowest request over all rounds.
void BM_ParallelVerdicts(benchmark::State& state) {
  constexpr int kPosts = 20;
  std::string dir = tempDir();
  Flags f;
  f.data = dir + "/data";
  f.frontend = dir + "/frontend";
  std::filesystem::create_directories(f.frontend);
  auto server = buildServer(f).value();
  server->users->SetToken("alice", kToken, false, 0);
  std::vector<std::string> ids;
  for (int i = 0; i < kPosts; ++i) ids.push_back(server->store->Add(largeProduct("alice"))->id);

  http::HttpServer http(server->routes());
  (void)http.listen("127.0.0.1:0");
  std::thread serving([&] { (void)http.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port()) + "/api/v1/products/";

  double worstMs = 0;
  int refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> bodies;
    for (const std::string& id : ids)
      bodies.push_back(R"({"token":")" + riskToken(*server->store->Get(id)) + R"(","state":"pass"})");
    std::atomic<int> ready{0};
    std::vector<double> ms(kPosts);
    std::vector<int> status(kPosts);
    state.ResumeTiming();
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosts; ++i)
      posters.emplace_back([&, i] {
        net::Request r;
        r.method = "POST";
        r.url = base + ids[i] + "/risk-ai";
        r.body = bodies[i];
        r.headers.set("Authorization", std::string("Bearer ") + kToken);
        net::Client c;
        ++ready;
        while (ready < kPosts) std::this_thread::yield();
        auto t0 = std::chrono::steady_clock::now();
        Result<net::Response> res = c.send(r);
        ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        status[i] = res.ok() ? res->status : 0;
      });
    for (std::thread& t : posters) t.join();
    worstMs = std::max(worstMs, *std::max_element(ms.begin(), ms.end()));
    refused += static_cast<int>(std::count_if(status.begin(), status.end(), [](int s) { return s != 200; }));
  }
  http.shutdown();
  serving.join();
  server->store->Close();
  state.counters["worst_request_ms"] = worstMs;
  state.counters["refused"] = refused;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ParallelVerdicts)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
