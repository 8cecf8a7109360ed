// The desktop's image worker and image server under load: one area-average
// thumbnail of a 2000×2000 PNG; a grid of 200 such sources asked at once from
// the image server, then their fresh answers one by one (p50, p99); a
// watermark POST of a 20 MB data URL; and a burst of GenerateSuite calls
// against a fake relay that answers a 2 MB PNG after 1 s (threads of the
// process, peak resident memory, time to drain).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/gradient_image.h"
#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/image/area_thumb.h"
#include "common/image/generated_files.h"
#include "common/json/json.h"
#include "common/net/client.h"
#include "common/testing/fake_peer.h"
#include "common/testing/reserved_port.h"
#include "desk/gen_local.h"
#include "desk/image_server.h"
#include "desk/malloc_arenas.h"

namespace kelo::desk {
namespace {

namespace fs = std::filesystem;

std::string pngOf(int side, double noise) {
  static std::once_flag once;
  std::call_once(once, [] { vips_init("bench_desk_images"); });
  VipsImage* img = bench::gradientImage(side, noise);
  void* buf = nullptr;
  size_t len = 0;
  vips_pngsave_buffer(img, &buf, &len, "compression", 1, nullptr);
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(img);
  return bytes;
}

std::string tempDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

// "Threads" and "VmRSS"/"VmHWM" (kB) of /proc/self/status.
long procStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return 0;
}

// Threads of this process whose name is not one of the bench's own (its
// calling threads and the fake relay's connection threads): the worker's.
constexpr const char* kCallerThread = "bench-caller";
constexpr const char* kRelayThread = "bench-relay";
struct ThreadCount {
  long worker = 0;  // all but the bench's own
  long pool = 0;    // the slot pool's
  long vips = 0;    // libvips's workers, kept once started
};
ThreadCount workerThreads() {
  ThreadCount n;
  for (const fs::directory_entry& t :
       fs::directory_iterator("/proc/self/task", fs::directory_options::skip_permission_denied)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (in.fail() || name == kCallerThread || name == kRelayThread) continue;
    ++n.worker;
    if (name == kGenPoolName) ++n.pool;
    if (name == "libvips worker") ++n.vips;
  }
  return n;
}

// Starts VmHWM afresh, so a figure is not an earlier benchmark's peak.
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string& bigPNG() {
  static const std::string png = pngOf(2000, 6.0);
  return png;
}

void BM_AreaThumbnail2000(benchmark::State& state) {
  std::string dir = tempDir("kelo-bench-area");
  std::string path = dir + "/ab_cover.png";
  (void)writeFileAtomic(path, bigPNG());
  for (auto _ : state) {
    Result<std::string> jpeg = areaThumbnail(path, 320, 82, 100'000'000);
    benchmark::DoNotOptimize(jpeg);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AreaThumbnail2000)->Unit(benchmark::kMillisecond);

net::Response get(const std::string& url) {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(300);
  Result<net::Response> r = net::Client(o).get(url);
  return r.ok() ? *r : net::Response{};
}

void BM_ThumbGrid200(benchmark::State& state) {
  constexpr int kSources = 200;
  std::string dir = tempDir("kelo-bench-grid");
  for (int i = 0; i < kSources; ++i) (void)writeFileAtomic(dir + "/ab" + std::to_string(i) + "_cover.png", bigPNG());
  kelo::testing::ReservedPort port;
  ImageServerOptions o;
  o.port = port.port();
  o.genDir = [dir] { return dir; };
  ImageServer server(o);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(port.port()) + "/generated/ab";
  while (get(base + "0_cover.png").status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double built = 0, p50 = 0, p99 = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> asks;
    for (int i = 0; i < kSources; ++i)
      asks.emplace_back([&, i] { (void)get(base + std::to_string(i) + "_cover.png?w=320"); });
    for (auto& t : asks) t.join();
    built = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> fresh;
    for (int round = 0; round < 5; ++round)
      for (int i = 0; i < kSources; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        (void)get(base + std::to_string(i) + "_cover.png?w=320");
        fresh.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    std::sort(fresh.begin(), fresh.end());
    p50 = fresh[fresh.size() / 2];
    p99 = fresh[fresh.size() * 99 / 100];
    state.PauseTiming();
    for (int i = 0; i < kSources; ++i) fs::remove(dir + "/ab" + std::to_string(i) + "_cover.png.t320.jpg");
    state.ResumeTiming();
  }
  state.counters["all_built_ms"] = built;
  state.counters["fresh_p50_ms"] = p50;
  state.counters["fresh_p99_ms"] = p99;
  server.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_ThumbGrid200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Watermark20MB(benchmark::State& state) {
  std::string dir = tempDir("kelo-bench-wm");
  kelo::testing::ReservedPort port;
  ImageServerOptions o;
  o.port = port.port();
  o.genDir = [dir] { return dir; };
  ImageServer server(o);
  server.start();
  std::string bytes(15u << 20, '\0');
  bytes[0] = '\xFF', bytes[1] = '\xD8', bytes[2] = '\xFF';
  for (size_t i = 3; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string body =
      json::Value{{"id", "ab"}, {"slot", "cover"}, {"dataUrl", "data:image/jpeg;base64," + encodeBase64(bytes)}}.dump();
  const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/watermark";
  while (get("http://127.0.0.1:" + std::to_string(port.port()) + "/x").status == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  resetPeakRSS();
  long before = procStatus("VmHWM:");
  for (auto _ : state) {
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.headers.set("Content-Type", "application/json");
    net::ClientOptions co;
    co.timeout = std::chrono::seconds(60);
    Result<net::Response> r = net::Client(co).send(req);
    if (!r.ok() || r->status != 200) state.SkipWithError("watermark failed");
  }
  state.counters["body_MB"] = double(body.size()) / (1 << 20);
  state.counters["peak_rss_MB"] = double(procStatus("VmHWM:")) / 1024;
  state.counters["peak_rise_MB"] = double(procStatus("VmHWM:") - before) / 1024;
  server.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_Watermark20MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// state.range(0) GenerateSuite calls of 21 positions, all at once.
void BM_SuiteBurst(benchmark::State& state) {
  // As the desktop process runs.
  limitMallocArenas();
  const int calls = static_cast<int>(state.range(0));
  constexpr int kPositions = 21;
  std::string dir = tempDir("kelo-bench-gen");
  (void)writeFileAtomic(dir + "/ab_img-0.png", pngOf(64, 2.0));
  const std::string answer =
      json::Value{{"data", json::Value::array({{{"b64_json", encodeBase64(pngOf(820, 40.0))}}})}}.dump();
  // The relay's threads take the name of the thread that starts its server.
  char mainName[16] = "";
  pthread_getname_np(pthread_self(), mainName, sizeof mainName);
  pthread_setname_np(pthread_self(), kRelayThread);
  kelo::testing::FakePeer relay(http::ServerOptions{.maxConnections = 4096});
  pthread_setname_np(pthread_self(), mainName);
  std::atomic<int> inFlight{0}, peakInFlight{0};
  relay.on("POST", "/images/edits", [&](http::Request& r, http::ResponseWriter& w) {
    int now = ++inFlight;
    int seen = peakInFlight.load();
    while (now > seen && !peakInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    --inFlight;
    kelo::testing::FakePeer::json(200, answer)(r, w);
  });
  json::Value slots = json::Value::array();
  std::vector<SuiteSlotRequest> reqs;
  for (int i = 0; i < kPositions; ++i) {
    slots.push_back({{"slot", std::to_string(i)}, {"prompt", "p"}, {"refs", {"/generated/ab_img-0.png"}}});
    reqs.push_back({"p", {"/generated/ab_img-0.png"}, i});
  }
  const std::string task =
      json::Value{{"task",
                   {{"id", "t1"},
                    {"productId", "ab"},
                    {"slots", slots},
                    {"relays", json::Value::array({{{"name", "r"}, {"baseUrl", relay.url()}, {"apiKey", "sk"}}})}}}}
          .dump();
  GenLocalDeps d;
  d.backend = [&](const std::string&, const std::string& path, const std::string*, std::string& out) {
    if (path.ends_with("/optimize-suite"))
      out = R"({"ok":true,"taskId":"t1"})";
    else if (path == "/api/v1/worker/task/t1")
      out = task;
    return ApiStatus{};
  };
  d.genDir = [dir] { return dir; };
  d.proxy = [] { return std::string(); };
  d.sleep = [](std::chrono::milliseconds) {};
  d.clock = [] { return std::chrono::steady_clock::now(); };
  GenLocal worker(d, GenLocal::sharedPool());
  resetPeakRSS();
  long peakThreads = 0, peakWorkerThreads = 0, peakPoolThreads = 0, peakVipsThreads = 0;
  std::atomic<int> done{0}, failed{0};
  for (auto _ : state) {
    std::atomic<bool> over{false};
    std::thread sampler([&] {
      while (!over) {
        peakThreads = std::max(peakThreads, procStatus("Threads:"));
        ThreadCount n = workerThreads();
        peakWorkerThreads = std::max(peakWorkerThreads, n.worker);
        peakPoolThreads = std::max(peakPoolThreads, n.pool);
        peakVipsThreads = std::max(peakVipsThreads, n.vips);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::vector<std::thread> callers;
    for (int c = 0; c < calls; ++c)
      callers.emplace_back([&] {
        pthread_setname_np(pthread_self(), kCallerThread);
        Result<GenAnswer> a = worker.generateSuite("ab", reqs, 20, false);
        if (a.ok() && a->status == "done" && a->errors.empty() && a->results.size() == kPositions)
          ++done;
        else
          ++failed;
      });
    for (auto& t : callers) t.join();
    over = true;
    sampler.join();
  }
  if (failed > 0) state.SkipWithError("a GenerateSuite call did not answer every position");
  state.counters["slots"] = calls * kPositions;
  state.counters["calls_done"] = done.load();
  state.counters["peak_threads"] = double(peakThreads);
  // Everything but the bench's callers and its fake relay (the sampler and
  // the main thread included).
  state.counters["peak_worker_threads"] = double(peakWorkerThreads);
  state.counters["peak_pool_threads"] = double(peakPoolThreads);
  state.counters["peak_vips_threads"] = double(peakVipsThreads);
  state.counters["relay_peak_in_flight"] = peakInFlight.load();
  state.counters["peak_rss_MB"] = double(procStatus("VmHWM:")) / 1024;
  fs::remove_all(dir);
}
BENCHMARK(BM_SuiteBurst)->Arg(100)->Arg(500)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kelo::desk
BENCHMARK_MAIN();
