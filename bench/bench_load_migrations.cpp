// The load-time repairs at library size: 10,000 products with about ten image
// slots each (gallery, generated suite, watermarked entries), a generated
// folder holding plain files for a share of them; and the peak memory of one
// 64 MiB watermark body through the route.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "back/library/store.h"
#include "back/server/load_migrations.h"
#include "back/server/server.h"
#include "back/server/startup.h"
#include "common/base/files.h"

namespace kelo {
namespace {

constexpr int kProducts = 10'000;

std::string tempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

std::vector<Product> library(const std::string& gen) {
  std::vector<Product> out;
  out.reserve(kProducts);
  for (int i = 0; i < kProducts; ++i) {
    Product p;
    p.id = newUUID();
    p.owner = "alice";
    p.name = "韓版寬鬆休閒連帽衛衣 #" + std::to_string(i) + (i % 10 == 0 ? "【上传失败：类目错误】" : "");
    p.status = i % 2 ? "partial" : "optimized";
    p.images = std::vector<std::string>();
    p.optimized.suite = std::vector<std::string>();
    for (int k = 0; k < 9; ++k) {
      p.images->push_back("https://cf.shopee.tw/file/" + std::string(32, 'a' + k));
      p.optimized.suite->push_back(k % 3 == 0 ? "/generated/" + p.id + "_" + std::to_string(k) + ".wm.jpg" : "");
    }
    p.optimized.cover = "/generated/" + p.id + "_cover.wm.jpg";
    p.logistics = std::vector<LogisticsChannel>();
    for (const char* n : {"蝦皮宅配", "蝦皮店到店", "7-11 取貨", "全家取貨", "萊爾富取貨", "OK 超商取貨", "中華郵政"})
      p.logistics->push_back({.name = n, .enabled = true});
    if (i % 4 == 0) std::ofstream(joinPath(gen, p.id + "_0.png")) << "x";
    out.push_back(std::move(p));
  }
  return out;
}

void BM_LoadMigrations10k(benchmark::State& state) {
  std::string gen = tempFolder();
  const std::vector<Product> loaded = library(gen);
  const std::vector<LoadMigration> migrations = productRepairMigrations();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Product> work = loaded;
    state.ResumeTiming();
    for (const LoadMigration& m : migrations) {
      LoadMigration::Check check = m.begin(gen);
      for (Product& p : work)
        if (std::optional<Product> next = check(p)) p = std::move(*next);
    }
    benchmark::DoNotOptimize(work);
  }
  state.SetItemsProcessed(state.iterations() * kProducts);
  std::filesystem::remove_all(gen);
}
BENCHMARK(BM_LoadMigrations10k)->Unit(benchmark::kMillisecond);

// Opening a store whose file needs every repair: load, five migrations, and
// the one write after them.
void BM_OpenStoreWithRepairs10k(benchmark::State& state) {
  std::string gen = tempFolder();
  std::string bytes = json::marshalOrEmpty(library(gen));
  for (auto _ : state) {
    state.PauseTiming();
    std::string data = tempFolder();
    std::ofstream(joinPath(data, "products.json")) << bytes;
    StoreOptions o;
    o.generatedDir = gen;
    o.migrations = productRepairMigrations();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Store::NewStore(data, o));
    state.PauseTiming();
    std::filesystem::remove_all(data);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(gen);
}
BENCHMARK(BM_OpenStoreWithRepairs10k)->Unit(benchmark::kMillisecond)->Iterations(3);

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One 64 MiB body of three pictures through the watermark route in process.
// The peak is the process's high-water mark, so this runs once and reports
// how far the call raised it, against the body's size.
void BM_WatermarkBody64MiB(benchmark::State& state) {
  std::string data = tempFolder();
  Flags f;
  f.data = data;
  f.frontend = joinPath(data, "frontend");
  Result<std::unique_ptr<Server>> built = buildServer(f, {});
  std::unique_ptr<Server> s = std::move(*built);
  Product p;
  p.owner = "admin";
  p.images = std::vector<std::string>{"a"};
  std::string id = s->store->Add(p)->id;
  s->users->SetToken("admin", std::string(64, 'a'), true, 0);

  std::string body = R"({"items":[)";
  const size_t perPicture = (64u << 20) / 3 - 64;
  for (int k = 0; k < 3; ++k) {
    if (k) body += ",";
    body += R"({"slot":")" + std::to_string(k) + R"(","dataUrl":"data:image/jpeg;base64,)";
    body.append(perPicture / 4 * 4, 'A');
    body += "\"}";
  }
  body += "]}";
  http::Handler h = s->routes();
  int status = 0;
  long before = peakRSSKiB();
  for (auto _ : state) {
    http::Request r;
    r.method = "POST";
    r.target = r.rawPath = r.path = "/api/v1/products/" + id + "/watermark";
    r.headers.set("Authorization", "Bearer " + std::string(64, 'a'));
    r.setBody(body);
    http::RecordingWriter w;
    h(r, w);
    status = w.status();
  }
  long grown = peakRSSKiB() - before;
  state.counters["status"] = status;
  state.counters["body_MiB"] = double(body.size()) / (1 << 20);
  state.counters["peak_growth_MiB"] = double(grown) / 1024;
  state.counters["peak_over_body"] = double(grown) * 1024 / double(body.size());
  s.reset();
  std::filesystem::remove_all(data);
}
BENCHMARK(BM_WatermarkBody64MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
