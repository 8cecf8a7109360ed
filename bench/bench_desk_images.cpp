// The desktop's image worker and image server under load: one area-average
// thumbnail of a 2000×2000 PNG; a grid of 200 such sources asked at once from
// the image server, then their fresh answers one by one (p50, p99), and the
// image host's own time for a fresh answer without a socket; a watermark
// POST of a 20 MB data URL; and a burst of GenerateSuite calls against a
// fake relay that answers a 2 MB PNG after 1 s (threads of the process, peak
// resident memory, time to drain). The relay runs in a child forked before
// any thread (main below).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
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
#include "common/http/serve_file.h"
#include "common/http/server.h"
#include "common/image/area_thumb.h"
#include "common/image/generated_files.h"
#include "common/json/json.h"
#include "common/net/client.h"
#include "common/testing/reserved_port.h"
#include "desk/images/gen_local.h"
#include "desk/images/image_server.h"
#include "desk/images/malloc_arenas.h"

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

// Threads of this process but the bench's calling threads: the worker's.
constexpr const char* kCallerThread = "bench-caller";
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
    if (in.fail() || name == kCallerThread) continue;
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

double percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * p / 100];
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One kept-alive connection, as a page's images reuse theirs: GET and read
// the answer whole (Content-Length framing, as the image server answers).
class KeptAlive {
 public:
  explicit KeptAlive(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  ~KeptAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answer's status; 0 when the connection failed.
  int get(const std::string& target) {
    if (fd_ < 0) return 0;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    std::string in;
    size_t end;
    char buf[64 * 1024];
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t at = in.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
    size_t have = in.size() - end - 4;
    while (have < length) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, length - have), 0);
      if (n <= 0) return 0;
      have += static_cast<size_t>(n);
    }
    return std::atoi(in.c_str() + 9);
  }

 private:
  int fd_ = -1;
  std::string host_;
};

// The grid's sources asked at once, then each fresh thumbnail five times: on a
// new connection per request (as before), and on one kept-alive connection as
// a page's images go. Beside each, the floor: the same server answering the
// same bytes from memory, so what the machine's load adds to a round trip
// shows apart from the image host's own time (handler_*).
void BM_ThumbGrid200(benchmark::State& state) {
  constexpr int kSources = 200;
  std::string dir = tempDir("kelo-bench-grid");
  for (int i = 0; i < kSources; ++i) (void)writeFileAtomic(dir + "/ab" + std::to_string(i) + "_cover.png", bigPNG());
  kelo::testing::ReservedPort port;
  ImageServerOptions o;
  o.port = port.port();
  o.genDir = [dir] { return dir; };
  const http::Handler host = newImageMux(o);
  std::mutex handlerMu;
  std::vector<double> handler;
  Result<std::string> sample = areaThumbnail(dir + "/ab0_cover.png", 320, 82, 100'000'000);
  const std::string floorBytes = sample.ok() ? *sample : std::string();
  http::HttpServer server([&](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/floor") {
      serveBytes(w, "image/jpeg", floorBytes);
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    host(r, w);
    if (r.query("w").empty()) return;
    std::lock_guard<std::mutex> lock(handlerMu);
    handler.push_back(msSince(t0));
  });
  (void)server.listen("127.0.0.1:" + std::to_string(port.port()));
  std::thread serving([&] { (void)server.serve(); });
  const std::string root = "http://127.0.0.1:" + std::to_string(port.port());
  const std::string base = root + "/generated/ab";
  while (get(base + "0_cover.png").status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double built = 0;
  std::vector<double> fresh, floor, kept, keptFloor;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> asks;
    for (int i = 0; i < kSources; ++i)
      asks.emplace_back([&, i] { (void)get(base + std::to_string(i) + "_cover.png?w=320"); });
    for (auto& t : asks) t.join();
    built = msSince(start);
    {
      std::lock_guard<std::mutex> lock(handlerMu);
      handler.clear();
    }
    KeptAlive conn(port.port());
    auto timed = [](std::vector<double>& into, auto&& ask) {
      auto t0 = std::chrono::steady_clock::now();
      bool ok = ask();
      into.push_back(msSince(t0));
      return ok;
    };
    for (int round = 0; round < 5; ++round)
      for (int i = 0; i < kSources; ++i) {
        const std::string thumb = "/generated/ab" + std::to_string(i) + "_cover.png?w=320";
        bool ok = timed(fresh, [&] { return get(root + thumb).status == 200; });
        ok &= timed(floor, [&] { return get(root + "/floor").status == 200; });
        ok &= timed(kept, [&] { return conn.get(thumb) == 200; });
        ok &= timed(keptFloor, [&] { return conn.get("/floor") == 200; });
        if (!ok) state.SkipWithError("a fresh answer failed");
      }
    state.PauseTiming();
    for (int i = 0; i < kSources; ++i) fs::remove(dir + "/ab" + std::to_string(i) + "_cover.png.t320.jpg");
    state.ResumeTiming();
  }
  state.counters["all_built_ms"] = built;
  state.counters["fresh_p50_ms"] = percentile(fresh, 50);
  state.counters["fresh_p99_ms"] = percentile(fresh, 99);
  state.counters["floor_p99_ms"] = percentile(floor, 99);
  state.counters["kept_p50_ms"] = percentile(kept, 50);
  state.counters["kept_p99_ms"] = percentile(kept, 99);
  state.counters["kept_floor_p99_ms"] = percentile(keptFloor, 99);
  std::lock_guard<std::mutex> lock(handlerMu);
  state.counters["handler_p50_ms"] = percentile(handler, 50);
  state.counters["handler_p99_ms"] = percentile(handler, 99);
  server.shutdown();
  serving.join();
  fs::remove_all(dir);
}
BENCHMARK(BM_ThumbGrid200)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The image host's own share of a fresh answer: the handler called in-process
// on built thumbnails, no socket in between.
void BM_FreshThumbInProcess(benchmark::State& state) {
  constexpr int kSources = 20;
  std::string dir = tempDir("kelo-bench-fresh");
  (void)writeFileAtomic(dir + "/ab0_cover.png", bigPNG());
  Result<std::string> built = areaThumbnail(dir + "/ab0_cover.png", 320, 82, 100'000'000);
  const std::string thumb = built.ok() ? *built : std::string();
  // Each thumbnail written after its source, so all are fresh.
  for (int i = 0; i < kSources; ++i) {
    const std::string source = dir + "/ab" + std::to_string(i) + "_cover.png";
    (void)writeFileAtomic(source, bigPNG());
    (void)writeFileAtomic(source + ".t320.jpg", thumb);
  }
  ImageServerOptions o;
  o.port = 9;
  o.genDir = [dir] { return dir; };
  const http::Handler host = newImageMux(o);
  std::vector<double> took;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      http::Request r;
      r.method = "GET";
      r.path = "/generated/ab" + std::to_string(i % kSources) + "_cover.png";
      r.rawQuery = "w=320";
      r.headers.set("Host", "127.0.0.1:9");
      http::RecordingWriter w;
      auto t0 = std::chrono::steady_clock::now();
      host(r, w);
      took.push_back(msSince(t0) * 1000);
      if (w.status() != 200 || w.body() != thumb) {
        state.SkipWithError("not the built thumbnail");
        break;
      }
    }
  }
  state.counters["p50_us"] = percentile(took, 50);
  state.counters["p99_us"] = percentile(took, 99);
  fs::remove_all(dir);
}
BENCHMARK(BM_FreshThumbInProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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

// The burst's fake relay: a child forked in main() before any thread, so the
// relay's connection threads, the requests it reads and the answers it writes
// are not counted in this process's threads and memory.
struct ChildRelay {
  int port = 0;
  pid_t pid = -1;
};
ChildRelay gRelay;

// "/images/edits": the 2 MB PNG after 1 s; GET "/peak": the most requests
// answered at once since the last GET "/peak".
[[noreturn]] void runRelay(int portOut, int parentGone) {
  const std::string answer =
      json::Value{{"data", json::Value::array({{{"b64_json", encodeBase64(pngOf(820, 40.0))}}})}}.dump();
  std::atomic<int> inFlight{0}, peak{0};
  http::HttpServer relay(
      [&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/peak") {
          serveBytes(w, "text/plain", std::to_string(peak.exchange(0)));
          return;
        }
        (void)r.body();
        int now = ++inFlight;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        --inFlight;
        serveBytes(w, "application/json", answer);
      },
      http::ServerOptions{.maxConnections = 4096});
  if (!relay.listen("127.0.0.1:0").ok()) std::_Exit(1);
  std::thread serving([&] { (void)relay.serve(); });
  int port = relay.port();
  if (::write(portOut, &port, sizeof port) != sizeof port) std::_Exit(1);
  char c;
  while (::read(parentGone, &c, 1) > 0) {
  }
  std::_Exit(0);
}

// state.range(0) GenerateSuite calls of 21 positions, all at once.
void BM_SuiteBurst(benchmark::State& state) {
  // As the desktop process runs.
  limitMallocArenas();
  const int calls = static_cast<int>(state.range(0));
  constexpr int kPositions = 21;
  std::string dir = tempDir("kelo-bench-gen");
  (void)writeFileAtomic(dir + "/ab_img-0.png", pngOf(64, 2.0));
  const std::string relayURL = "http://127.0.0.1:" + std::to_string(gRelay.port);
  (void)get(relayURL + "/peak");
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
                    {"relays", json::Value::array({{{"name", "r"}, {"baseUrl", relayURL}, {"apiKey", "sk"}}})}}}}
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
  // Everything but the bench's callers (the sampler and the main thread
  // included).
  state.counters["peak_worker_threads"] = double(peakWorkerThreads);
  state.counters["peak_pool_threads"] = double(peakPoolThreads);
  state.counters["peak_vips_threads"] = double(peakVipsThreads);
  state.counters["relay_peak_in_flight"] = std::atof(get(relayURL + "/peak").body.c_str());
  state.counters["peak_rss_MB"] = double(procStatus("VmHWM:")) / 1024;
  fs::remove_all(dir);
}
BENCHMARK(BM_SuiteBurst)->Arg(100)->Arg(500)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kelo::desk

// Forked first: a child forked after libvips has run here stalls on its
// first libvips call, since it inherits the thread pool's state but none of
// its threads.
int main(int argc, char** argv) {
  int port[2], alive[2];
  if (::pipe(port) != 0 || ::pipe(alive) != 0) return 1;
  kelo::desk::gRelay.pid = ::fork();
  if (kelo::desk::gRelay.pid < 0) return 1;
  if (kelo::desk::gRelay.pid == 0) {
    ::close(port[0]);
    ::close(alive[1]);
    kelo::desk::runRelay(port[1], alive[0]);
  }
  ::close(port[1]);
  ::close(alive[0]);
  if (::read(port[0], &kelo::desk::gRelay.port, sizeof(int)) != sizeof(int)) return 1;
  ::close(port[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The child ends when it reads the end of this pipe.
  ::close(alive[1]);
  ::waitpid(kelo::desk::gRelay.pid, nullptr, 0);
  return 0;
}
