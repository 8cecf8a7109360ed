// The AI risk check's own work: the texts of a product holding 1 MB of text,
// batching 1,000 realistic products, and whole calls against an in-memory
// backend with a chat function that answers at once or after 50 ms (so the
// pool's round trips show), with the peak of chat calls in flight, of threads
// alive and of resident memory as counters.
//
//   build-rel/bench/bench_desk_riskcheck
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/riskcheck.h"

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
    ids.push_back("p" + std::to_string(i));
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

}  // namespace

BENCHMARK_MAIN();
