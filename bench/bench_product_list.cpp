// The product list over loopback at a seller's scale: GET /api/v1/products of
// 10,000 and 50,000 realistic products through the whole handler chain, plain
// and gzip, beside the same bytes served by a bare handler of our own HTTP
// server in the same run; and the resident memory that 16 lists at once add.
//
// DESIGN: each fixture runs two HttpServers on 127.0.0.1, each serving from a
// thread of its own (the real chain, and a handler that writes the captured
// answer); clients open one connection per request, ask the server to close
// after the answer and drop the bytes as they arrive, so the client holds no
// answer and only the server's memory grows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "back/accounts/users.h"
#include "back/library/store.h"
#include "back/server/startup.h"
#include "bench/realistic_product.h"
#include "bench/served.h"
#include "common/http/server.h"

namespace kelo {
namespace {

constexpr const char* kToken = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::char_traits<char>::length(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  return 0;
}

// The peak resident size counts from now on (Linux: "5" to clear_refs).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One GET on a fresh connection; the answer is read and dropped. Answers the
// bytes received (header included), 0 on failure.
size_t fetch(int port, bool gzip) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET /api/v1/products HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + kToken + "\r\n" + (gzip ? "Accept-Encoding: gzip\r\n" : "") +
                      "Connection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::vector<char> buf(1 << 20);
      for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

// An HttpServer on 127.0.0.1 serving from its own thread. Thread-safe as
// HttpServer is.
using bench::Served;

// n realistic products of one seller behind the real chain, and the bytes of
// their list behind a bare handler.
struct Fixture {
  std::string dir = tempDir();
  std::unique_ptr<Server> server;
  std::unique_ptr<Served> real, bare;
  std::string answer;  // the plain list, captured once
  int size;
  double captureMs = 0;  // the first list in memory, which makes the kept bytes

  explicit Fixture(int n) : size(n) {
    Flags f;
    f.data = dir + "/data";
    f.frontend = dir + "/frontend";
    std::filesystem::create_directories(f.frontend);
    server = std::move(buildServer(f).value());
    (void)server->users->SetToken("seller", kToken, false, 0);
    {
      Store::Batch batch(*server->store);
      for (int i = 0; i < n; ++i) server->store->Add(bench::realisticProduct(static_cast<uint64_t>(i), "seller"));
    }
    real = std::make_unique<Served>(server->routes());
    auto t0 = std::chrono::steady_clock::now();
    answer = capture();
    captureMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    bare = std::make_unique<Served>([this](http::Request&, http::ResponseWriter& w) {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(200);
      w.write(answer);
    });
  }
  ~Fixture() {
    real.reset();
    bare.reset();
    server->store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The plain list's body, through the handler chain in memory.
  std::string capture() {
    http::Handler h = server->routes();
    http::Request r;
    r.method = "GET";
    r.target = r.rawPath = r.path = "/api/v1/products";
    r.remoteAddr = "127.0.0.1:1";
    r.headers.set("Host", "127.0.0.1");
    r.headers.set("Authorization", std::string("Bearer ") + kToken);
    http::RecordingWriter w;
    h(r, w);
    return w.body();
  }
};

// One fixture at a time: 50,000 realistic products hold gigabytes.
Fixture& fixture(int n) {
  static std::unique_ptr<Fixture> f;
  static int size = -1;
  if (size != n) {
    f.reset();
    f = std::make_unique<Fixture>(n);
    size = n;
  }
  return *f;
}

enum Mode { kBarePlain, kListPlain, kListGzip };

// Latencies of one request at a time, with p50 and p99 as counters.
void BM_ProductList(benchmark::State& state) {
  Fixture& fx = fixture(static_cast<int>(state.range(0)));
  const Mode mode = static_cast<Mode>(state.range(1));
  const int port = mode == kBarePlain ? fx.bare->port() : fx.real->port();
  // The first answer of each form after start makes the records' kept bytes.
  static std::set<std::pair<int, Mode>> warmed;
  if (warmed.insert({fx.size, mode}).second) {
    auto t0 = std::chrono::steady_clock::now();
    fetch(port, mode == kListGzip);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    state.counters["first_ms"] = d.count() * 1000;
  }
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bytes = fetch(port, mode == kListGzip);
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(d.count());
    ms.push_back(d.count() * 1000);
    if (bytes == 0) state.SkipWithError("no answer");
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["answerMB"] = static_cast<double>(bytes) / (1 << 20);
  if (mode == kListPlain) state.counters["firstInMemory_ms"] = fx.captureMs;
  state.SetLabel(mode == kBarePlain ? "bare server, same bytes" : mode == kListPlain ? "list" : "list, gzip");
}
BENCHMARK(BM_ProductList)
    ->ArgsProduct({{10000, 50000}, {kBarePlain, kListPlain, kListGzip}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// 16 lists at once: the resident memory they add at their peak, over the
// server's resident size before them.
void BM_ProductList16(benchmark::State& state) {
  Fixture& fx = fixture(static_cast<int>(state.range(0)));
  const bool gzip = state.range(1) != 0;
  fetch(fx.real->port(), gzip);  // warm: caches filled once are not growth
  long before = 0, peak = 0;
  for (auto _ : state) {
    before = statusKiB("VmRSS:");
    resetPeak();
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int i = 0; i < 16; ++i)
      clients.emplace_back([&] {
        if (fetch(fx.real->port(), gzip) == 0) ++failed;
      });
    for (std::thread& t : clients) t.join();
    peak = statusKiB("VmHWM:");
    if (failed > 0) state.SkipWithError("a list failed");
  }
  state.counters["rssBeforeMB"] = static_cast<double>(before) / 1024;
  state.counters["peakGrowthMB"] = static_cast<double>(peak - before) / 1024;
  state.SetLabel(gzip ? "16 lists, gzip" : "16 lists");
}
BENCHMARK(BM_ProductList16)->ArgsProduct({{50000}, {0, 1}})->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
