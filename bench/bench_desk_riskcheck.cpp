// The AI risk check's own work: the texts of a product holding 1 MB of text,
// batching 1,000 realistic products, and whole calls against an in-memory
// backend with a chat function that answers at once or after 50 ms (so the
// pool's round trips show), with the peak of chat calls in flight, of threads
// alive and of resident memory as counters.
//
//   build-rel/bench/bench_desk_riskcheck
//
// Against the real backend (the last benchmark; skipped without the address):
//   build-rel/bench/kelo-make-library --products 50000 --out /tmp/risk-lib
//   build-rel/kelo-erp -data /tmp/risk-lib -addr 127.0.0.1 -port 18099 &
//   KELO_BENCH_BACKEND=http://127.0.0.1:18099 build-rel/bench/bench_desk_riskcheck
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/app/app.h"
#include "desk/backend/login.h"
#include "desk/backend/serverapi.h"
#include "desk/listing/riskcheck.h"

namespace {

using namespace kelo::desk;

// A review view like those of sellers' libraries: a title, eight context
// sentences, two variations, 40 SKUs and collected texts (about 6 KB).
RiskProduct realisticView(size_t n) {
  RiskProduct p;
  p.id = "p" + std::to_string(n);
  p.name = "大容量旅行包 男女手提行李袋 短途出差健身包 款" + std::to_string(n);
  for (int i = 0; i < 8; ++i)
    p.reviewContext.push_back("材质采用优质牛津布与涤纶内衬，拉链顺滑不卡顿。第" + std::to_string(i));
  p.attributes.brand = "无";
  p.attributes.categoryName = "旅行相关用品/行李袋";
  p.attributes.attrs = std::map<std::string, std::string>{{"材质", "牛津布"}, {"产地", "中国"}};
  std::vector<std::string> colours = {"奶茶", "咖啡", "巧克力", "黑色", "灰色"}, sizes;
  for (int i = 0; i < 8; ++i) sizes.push_back(std::to_string(20 + i) + "寸");
  p.variations = std::vector<RiskVariation>{{"颜色", colours}, {"尺寸", sizes}};
  std::vector<RiskModel> models;
  for (const std::string& c : colours)
    for (const std::string& s : sizes) models.push_back({c + "," + s, "SKU-" + c + s});
  p.models = models;
  p.collectedRisk = RiskCollected{std::vector<RiskSourceField>{{"title", "原标题 旅行包 " + std::to_string(n)}}, {}};
  return p;
}

void BM_RiskTextAndPartsOf1MB(benchmark::State& state) {
  RiskProduct p = realisticView(1);
  p.reviewContext.clear();
  while (p.reviewContext.size() * 300 < (1u << 20))
    p.reviewContext.push_back(std::string(100 - 2, 'x') + "多隔层分区收纳，衣物鞋子分开放，整洁有序。" +
                              std::to_string(p.reviewContext.size()));
  size_t parts = 0;
  for (auto _ : state) {
    std::string text = riskProductText(p);
    std::vector<std::string> segs = longRiskParts(p);
    parts = segs.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["segments"] = static_cast<double>(parts);
}
BENCHMARK(BM_RiskTextAndPartsOf1MB)->Unit(benchmark::kMillisecond);

void BM_RiskBatchingOf1000(benchmark::State& state) {
  std::vector<RiskProduct> views;
  for (size_t i = 0; i < 1000; ++i) views.push_back(realisticView(i));
  size_t batches = 0;
  for (auto _ : state) {
    std::vector<size_t> chars;
    chars.reserve(views.size());
    for (const RiskProduct& p : views) chars.push_back(kelo::countCodePoints(riskProductText(p)));
    batches = riskBatches(chars).size();
  }
  state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_RiskBatchingOf1000)->Unit(benchmark::kMillisecond);

size_t threadsAlive() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// products ids against views held in memory; the chat waits latencyMs.
void BM_RiskCheckCall(benchmark::State& state) {
  const size_t products = static_cast<size_t>(state.range(0));
  const auto latency = std::chrono::milliseconds(state.range(1));
  std::map<std::string, std::string> views;
  std::vector<std::string> ids;
  for (size_t i = 0; i < products; ++i) {
    kelo::json::Value v = kelo::json::Value::parse(kelo::json::marshalOrEmpty(realisticView(i)));
    v["riskToken"] = std::string(64, 'a');
    ids.push_back(realisticView(i).id);
    views[ids.back()] = v.dump();
  }
  BackendCall backend = [&](const std::string& method, const std::string& path, const std::string*, std::string& out) {
    if (method == "POST") {
      out = R"({"ok":true,"state":"pass","reason":""})";
      return ApiStatus{};
    }
    std::string id = path.substr(std::string("/api/v1/products/").size());
    out = views.at(id.substr(0, id.find('?')));
    return ApiStatus{};
  };
  std::atomic<int> inFlight{0}, peak{0};
  std::atomic<size_t> peakThreads{0};
  ChatFunction chat = [&](const std::string&, const std::string& user) -> kelo::Result<std::string> {
    int now = inFlight.fetch_add(1) + 1;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    for (size_t t = threadsAlive(), p = peakThreads.load(); t > p && !peakThreads.compare_exchange_weak(p, t);) {
    }
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    std::string answer = "[";
    for (size_t at = user.find("ID="); at != std::string::npos; at = user.find("\nID=", at + 1)) {
      const size_t from = user[at] == '\n' ? at + 4 : at + 3;
      if (answer.size() > 1) answer += ",";
      answer += R"({"id":")" + user.substr(from, user.find('\n', from) - from) +
                R"(","violated":false,"uncertain":false,"reason":"普通商品"})";
    }
    inFlight.fetch_sub(1);
    return answer + "]";
  };
  for (auto _ : state) benchmark::DoNotOptimize(riskCheckProducts(ids, chat, backend, nullptr));
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peakChatInFlight"] = peak.load();
  state.counters["peakThreads"] = static_cast<double>(peakThreads.load());
  state.counters["maxRSS_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_RiskCheckCall)
    ->Args({400, 50})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The ids kelo-make-library gives its products 0, 1, 2, ...
std::string libraryID(uint64_t n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n >> 32),
                static_cast<unsigned long long>(n & 0xffffffffffffull));
  return id;
}

// 5,000 ids of a real backend holding a library of kelo-make-library (its
// address in KELO_BENCH_BACKEND; skipped without it), a chat that answers at
// once: the read rate, the threads alive at the peak and the peak memory.
void BM_RiskCheckRealBackend(benchmark::State& state) {
  const char* url = std::getenv("KELO_BENCH_BACKEND");
  if (url == nullptr || *url == 0) {
    state.SkipWithError("set KELO_BENCH_BACKEND to a backend serving a kelo-make-library folder");
    return;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("kelo-bench-risk-" + std::to_string(getpid()));
  App app(DataPaths{dir}, "");
  installBackendClient(app);
  // Setup on a fresh library, else the login it made before.
  if (!logIn(app, kSetupPath, "admin", "secret-bench", url).ok() &&
      !logIn(app, kLoginPath, "admin", "secret-bench", url).ok()) {
    state.SkipWithError("cannot log in as admin");
    return;
  }
  std::vector<std::string> ids;
  for (uint64_t n = 0; n < static_cast<uint64_t>(state.range(0)); ++n) ids.push_back(libraryID(n * 10));
  std::atomic<size_t> peakThreads{0};
  ChatFunction chat = [&](const std::string&, const std::string& user) -> kelo::Result<std::string> {
    for (size_t t = threadsAlive(), p = peakThreads.load(); t > p && !peakThreads.compare_exchange_weak(p, t);) {
    }
    std::string answer = "[";
    for (size_t at = user.find("ID="); at != std::string::npos; at = user.find("\nID=", at + 1)) {
      const size_t from = user[at] == '\n' ? at + 4 : at + 3;
      if (answer.size() > 1) answer += ",";
      answer += R"({"id":")" + user.substr(from, user.find('\n', from) - from) +
                R"(","violated":false,"uncertain":false,"reason":"普通商品"})";
    }
    return answer + "]";
  };
  double readSeconds = 0;
  size_t synced = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RiskProgress progress = [&](std::string_view phase, size_t done, size_t total) {
      if (phase == "read" && done == total)
        readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<RiskAIVerdict> got = riskCheckProducts(ids, chat, backendCallOf(*app.backendClient()), progress);
    synced = 0;
    for (const RiskAIVerdict& v : got) synced += v.synced ? 1 : 0;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["readsPerSecond"] = readSeconds > 0 ? static_cast<double>(ids.size()) / readSeconds : 0;
  state.counters["readSeconds"] = readSeconds;
  state.counters["synced"] = static_cast<double>(synced);
  state.counters["peakThreads"] = static_cast<double>(peakThreads.load());
  state.counters["maxRSS_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RiskCheckRealBackend)->Arg(5000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
