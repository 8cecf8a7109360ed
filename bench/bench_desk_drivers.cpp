// The driver layer's reads and the runtime package: PddStatus and ShopeeStatus
// while a DevTools endpoint answers (a 5 MB "state.json" beside it), the
// Shopee cloud restore of a 100,000-entry memory, a Shopee start with 8,000
// pending tasks, how long a status waits behind another's probe of an
// endpoint that never answers, parsing a 5 MB state file, and a 30 MB package
// streamed from a loopback server, hashed and unpacked. Where memory is the
// question the body comes from a python3 file server of its own, so the
// figure ("peakGrowKiB": VmHWM above the VmRSS at the call, the peak reset
// before it) holds only what the desktop's code itself adds.
//
//   build-rel/bench/bench_desk_drivers
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "bench/proc_memory.h"
#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/http/server.h"
#include "common/testing/reserved_port.h"
#include "common/zip/folder_zip.h"
#include "desk/app/app.h"
#include "desk/backend/serverapi.h"
#include "desk/backend/util.h"
#include "desk/drivers/driver_package.h"
#include "desk/drivers/pdd_driver.h"
#include "desk/drivers/shopee_restore.h"
#include "desk/shell/process.h"

namespace {

using kelo::desk::App;
using kelo::desk::DataPaths;
using kelo::desk::DriverLayer;
using kelo::desk::DriverOptions;

std::string scratch(const char* name) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string("kelo-bench-") + name + "-XXXXXX")).string();
  return ::mkdtemp(t.data()) ? t : "/tmp";
}

// A loopback server answering every request with the body.
struct Endpoint {
  explicit Endpoint(std::string body)
      : server([b = std::move(body)](kelo::http::Request&, kelo::http::ResponseWriter& w) {
          w.header().set("Content-Type", "application/octet-stream");
          w.writeHeader(200);
          w.write(b);
        }) {
    if (!server.listen("127.0.0.1:0").ok()) std::abort();
    thread = std::thread([this] { (void)server.serve(); });
  }
  ~Endpoint() {
    server.shutdown();
    thread.join();
  }
  kelo::http::HttpServer server;
  std::thread thread;
};

// python3's file server over dir on a free loopback port (a GET's query is
// ignored, so "/a/b?x=1" is the file a/b).
struct FileServer {
  explicit FileServer(const std::string& dir) : port(kelo::testing::closedLoopbackPort()) {
    kelo::desk::ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, std::to_string(port)};
    auto p = kelo::desk::Process::start(std::move(o));
    if (!p.ok()) std::abort();
    process = *p;
    for (int i = 0; i < 200 && !kelo::desk::portOpen(url().substr(7)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::shared_ptr<kelo::desk::Process> process;
};

// Runs fn with the peak reset; the peak's growth above the resident memory
// at the call, in KiB.
template <class F>
long peakGrowth(F&& fn) {
  ::malloc_trim(0);
  kelo::bench::resetPeak();
  const long rss = kelo::bench::statusKiB("VmRSS");
  fn();
  return kelo::bench::statusKiB("VmHWM") - rss;
}

// A state file of about 5 MB: logs and items as a driver writes them.
std::string bigState() {
  kelo::json::Value logs = kelo::json::Value::array(), items = kelo::json::Value::array();
  for (int i = 0; i < 20000; ++i) {
    logs.push_back(
        {{"at", "2025-05-01 10:00:00"}, {"level", "info"}, {"message", "采集第 " + std::to_string(i) + " 个商品完成"}});
    items.push_back({{"id", std::to_string(100000000 + i)},
                     {"title", "夏季新款连衣裙女装显瘦气质长裙 " + std::to_string(i)},
                     {"url", "https://mobile.yangkeduo.com/goods.html?goods_id=" + std::to_string(100000000 + i)}});
  }
  return kelo::json::Value{{"status", "running"}, {"successCount", 20000}, {"logs", logs}, {"items", items}}.dump();
}

void BM_StateFileParse(benchmark::State& state) {
  const std::string dir = scratch("state");
  const std::string path = dir + "/state.json";
  const std::string text = bigState();
  (void)kelo::replaceFile(path, text);
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::readStateFile(path));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateFileParse)->Unit(benchmark::kMillisecond);

// PddStatus or ShopeeStatus, the 5 MB state file (or a small one) in that
// driver's folder.
void BM_StatusWhileChromeAnswers(benchmark::State& state, bool shopee, bool big) {
  const std::string dir = scratch("status");
  Endpoint devtools(R"({"Browser":"bench"})");
  App app(DataPaths{dir + "/data"}, "");
  DriverOptions o;
  o.port = devtools.server.port();
  o.profileDir = dir + "/profile";
  o.chromeNames = {"bench-no-such-browser"};
  DriverLayer layer(app, o);
  const std::string stateDir = shopee ? layer.shopeeStateDir() : layer.pddStateDir();
  (void)kelo::makeDirs(stateDir);
  (void)kelo::replaceFile(stateDir + "/state.json",
                          big ? bigState() : R"({"status":"running","successCount":12,"logs":[]})");
  for (auto _ : state) benchmark::DoNotOptimize(shopee ? layer.ShopeeStatus() : layer.PddStatus());
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_StatusWhileChromeAnswers, pdd, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatusWhileChromeAnswers, shopee, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatusWhileChromeAnswers, pdd_small_state, false, false)->Unit(benchmark::kMillisecond);

// A listener that never answers: the first status holds the record across
// its 2 s probe; the second is timed from its call to its answer.
void BM_StatusBehindAHangingProbe(benchmark::State& state) {
  const std::string dir = scratch("hang");
  kelo::testing::SilentListener listener;
  App app(DataPaths{dir + "/data"}, "");
  DriverOptions o;
  o.port = listener.port();
  o.profileDir = dir + "/profile";
  o.chromeNames = {"bench-no-such-browser"};
  DriverLayer layer(app, o);
  double secondMs = 0;
  for (auto _ : state) {
    std::thread first([&] { layer.PddStatus(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    layer.PddStatus();
    secondMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    first.join();
  }
  // Called 50 ms after the first: its wait for the record, then its own probe.
  state.counters["second_ms"] = secondMs;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusBehindAHangingProbe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A collected-items memory of n entries (about 150 bytes each).
kelo::json::Value memoryOf(int n, const char* at) {
  kelo::json::Value entries = kelo::json::Value::object();
  for (int i = 0; i < n; ++i)
    entries["shopee:" + std::to_string(1000000000 + i)] = {
        {"lastSuccessfulAt", at},
        {"title", "夏季新款连衣裙女装显瘦气质长裙 " + std::to_string(i)},
        {"folderId", "f-20250501"}};
  return kelo::json::Value{{"entries", std::move(entries)}, {"version", 2}};
}

// The cloud restore of a 100,000-entry memory (about 15 MB) into a local one
// of 100,000, half of the keys shared: the GET from a loopback server, the
// parse, the merge and the write (time, and the peak memory before and after).
void BM_ShopeeMemoryRestore(benchmark::State& state) {
  const std::string dir = scratch("shopee-memory");
  kelo::json::Value cloudMemory = memoryOf(100000, "2025-05-02T10:00:00+08:00");
  std::string body =
      kelo::json::Value{{"state", kelo::json::Value::object()}, {"memory", std::move(cloudMemory)}}.dump();
  const double mb = static_cast<double>(body.size()) / 1e6;
  (void)kelo::makeDirs(dir + "/www/api/v1/collect");
  (void)kelo::replaceFile(dir + "/www/api/v1/collect/state", body);
  body = std::string();
  FileServer cloud(dir + "/www");
  kelo::json::Value localMemory = memoryOf(150000, "2025-05-01T10:00:00+08:00");
  localMemory["entries"].erase(localMemory["entries"].begin(), std::next(localMemory["entries"].begin(), 50000));
  const std::string local = localMemory.dump();
  localMemory = kelo::json::Value();
  const std::string stateDir = dir + "/shopee";
  (void)kelo::makeDirs(stateDir);
  const kelo::desk::ShopeeCloudAccess access{cloud.url(), "seller", "token"};
  long grow = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)kelo::replaceFile(stateDir + "/shopee-collected.json", local);
    state.ResumeTiming();
    grow = std::max(grow, peakGrowth([&] { kelo::desk::restoreShopeeProgress(stateDir, access); }));
  }
  kelo::Result<std::string> merged = kelo::readFile(stateDir + "/shopee-collected.json");
  state.counters["cloudMB"] = mb;
  state.counters["localMB"] = static_cast<double>(local.size()) / 1e6;
  state.counters["mergedMB"] = merged.ok() ? static_cast<double>(merged->size()) / 1e6 : 0;
  state.counters["peakGrowKiB"] = static_cast<double>(grow);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ShopeeMemoryRestore)->Unit(benchmark::kMillisecond)->Iterations(3);

// StartShopeeCollect with 8,000 pending tasks (about 4 MB) from a loopback
// backend, up to the driver's start ("tasks.json" written, the computer's
// node given a package whose driver ends at once).
void BM_ShopeeStartWithManyTasks(benchmark::State& state) {
  const std::string dir = scratch("shopee-start");
  kelo::json::Value tasks = kelo::json::Value::array();
  for (int i = 0; i < 8000; ++i)
    tasks.push_back(
        {{"id", "task-" + std::to_string(i)},
         {"platform", "shopee"},
         {"sourceId", "5." + std::to_string(100000000 + i)},
         {"shopId", "5"},
         {"url", "https://shopee.tw/夏季新款连衣裙女装显瘦气质长裙-i.5." + std::to_string(100000000 + i) +
                     "?sp_atk=0c2b9f6e-8d41-4b7a-a1f3-2e5d6c7b8a90&xptdk=bench&trace=" + std::string(200, 't')},
         {"auto", false},
         {"status", 0},
         {"createTime", 1746064800000 + i},
         {"updateTime", 1746064800000 + i}});
  std::string body = kelo::json::Value{{"tasks", std::move(tasks)}}.dump();
  const double mb = static_cast<double>(body.size()) / 1e6;
  Endpoint backend(std::move(body));
  Endpoint devtools(R"({"Browser":"bench"})");
  App app(DataPaths{dir + "/data"}, "");
  app.changeConfig([&](kelo::desk::AppConfig& c) {
    c.serverUrl = "http://127.0.0.1:" + std::to_string(backend.server.port());
    c.username = "seller";
    c.token = "token";
  });
  kelo::desk::installBackendClient(app, {}, {});
  (void)kelo::makeDirs(app.paths().under("pddsupport"));
  (void)kelo::replaceFile(app.paths().under("pddsupport/pdd_driver.js"), "// driver\n");
  (void)kelo::replaceFile(app.paths().under("pddsupport/shopee_driver.js"), "const SHOPEE_DRIVER_VERSION = 47;\n");
  DriverOptions o;
  o.port = devtools.server.port();
  o.profileDir = dir + "/profile";
  o.chromeNames = {"bench-no-such-browser"};
  DriverLayer layer(app, o);
  long grow = 0;
  for (auto _ : state) {
    kelo::json::Value out;
    grow = std::max(grow, peakGrowth([&] { out = layer.StartShopeeCollect(kelo::json::Value::object()); }));
    if (out.value("ok", false) != true) state.SkipWithError(out.dump().c_str());
  }
  layer.stopShopee();
  state.counters["tasksMB"] = mb;
  // The loopback backend answering in this process holds its own copy.
  state.counters["peakGrowKiB"] = static_cast<double>(grow);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ShopeeStartWithManyTasks)->Unit(benchmark::kMillisecond);

// About 30 MB of incompressible files, zipped as the build zips drivers/.
std::string bigPackage(const std::string& dir) {
  std::mt19937_64 rng(7);
  std::string block(1u << 20, '\0');
  (void)kelo::makeDirs(dir + "/node_modules/big");
  for (int i = 0; i < 30; ++i) {
    for (size_t j = 0; j < block.size(); j += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + j, &v, 8);
    }
    (void)kelo::replaceFile(dir + "/node_modules/big/part" + std::to_string(i) + ".bin", block);
  }
  (void)kelo::replaceFile(dir + "/pdd_driver.js", "// driver\n");
  return kelo::zipFolder(dir, {}).value();
}

void BM_PackageStreamHashUnpack(benchmark::State& state) {
  const std::string dir = scratch("pkg");
  std::string zip = bigPackage(dir + "/src");
  const std::string digest = kelo::sha256Hex(zip);
  const double mb = static_cast<double>(zip.size()) / 1e6;
  (void)kelo::makeDirs(dir + "/www");
  (void)kelo::replaceFile(dir + "/www/pddsupport.zip", zip);
  zip = std::string();
  FileServer cloud(dir + "/www");
  long grow = 0;
  for (auto _ : state) {
    kelo::desk::DriverPackageOptions o;
    o.dir = dir + "/pddsupport";
    std::filesystem::remove_all(o.dir);
    o.cloudBaseUrl = cloud.url();
    o.expectedSha256 = digest;
    o.client = [] {
      kelo::net::ClientOptions co;
      co.timeout = std::chrono::minutes(5);
      return kelo::net::Client(co);
    };
    kelo::Status st;
    grow = std::max(grow, peakGrowth([&] { st = kelo::desk::ensureDriverRuntime(kelo::desk::DriverKind::kPdd, o); }));
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.counters["MB"] = mb;
  state.counters["peakGrowKiB"] = static_cast<double>(grow);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PackageStreamHashUnpack)->Unit(benchmark::kMillisecond)->Iterations(3);

// The unpack alone: the 30 MB archive into the temporary sibling folder,
// renamed into place.
void BM_PackageUnpack(benchmark::State& state) {
  const std::string dir = scratch("unpack");
  (void)kelo::replaceFile(dir + "/pddsupport.zip", bigPackage(dir + "/src"));
  long grow = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir + "/pddsupport");
    kelo::Status st;
    grow = std::max(
        grow, peakGrowth([&] { st = kelo::desk::unpackDriverPackage(dir + "/pddsupport.zip", dir + "/pddsupport"); }));
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.counters["peakGrowKiB"] = static_cast<double>(grow);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PackageUnpack)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
