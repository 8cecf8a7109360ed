// The page's ApiRequest of a large product list from a local backend: time,
// and the peak resident memory the call adds, against the body's size.
//
// DESIGN: main() forks before any thread exists; the child builds the list
// and serves it on 127.0.0.1 with our HTTP layer (chunked, as the backend
// streams it, or with a Content-Length), so the parent's memory holds only
// what the client side keeps. The parent resets its peak (clear_refs) before
// each call and reads VmHWM after it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/http/server.h"
#include "desk/app/app.h"
#include "desk/backend/report.h"
#include "desk/backend/serverapi.h"

namespace {

constexpr size_t kTargetBytes = 50u << 20;

std::string productList() {
  std::string out = "[";
  for (size_t i = 0; out.size() < kTargetBytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":"p)" + std::to_string(i) +
           R"(","title":"夏季新款 女装 连衣裙 \u00e9 <b>","status":"draft","price":199.5,"stock":12,)"
           R"("images":["/generated/p)" +
           std::to_string(i) +
           R"(_cover.png","https://img.example/a.jpg"],"folderId":"f1",)"
           R"("attributes":{"color":"red","size":["S","M","L"]},"notes":")" +
           std::string(600, 'n') + R"("})";
  }
  out += "]";
  return out;
}

long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
long currentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int gPort = 0;

void BM_ApiRequestLargeList(benchmark::State& state) {
  using namespace kelo::desk;
  App app(DataPaths{"/tmp"}, "");
  app.changeConfig([](AppConfig& c) { c.serverUrl = "http://127.0.0.1:" + std::to_string(gPort); });
  installBackendClient(app, ReporterOptions{}, BackendClientOptions{});
  const kelo::json::Value body = kelo::json::Value::object();
  const std::string path = state.range(0) ? "/api/v1/products?len=1" : "/api/v1/products";
  size_t bytes = 0;
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    resetPeak();
    long base = currentKiB();
    state.ResumeTiming();
    std::string out = app.backendClient()->apiRequest("get", path, &body);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    bytes = out.size();
    ratio = static_cast<double>(peakKiB() - base) * 1024.0 / static_cast<double>(bytes);
    if (out.rfind("{\"data\":[", 0) != 0) state.SkipWithError("not passed on");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["body_MB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_over_body"] = ratio;
}
BENCHMARK(BM_ApiRequestLargeList)->ArgName("contentLength")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string list = productList();
    kelo::http::HttpServer server([&](kelo::http::Request& r, kelo::http::ResponseWriter& w) {
      w.header().set("Content-Type", "application/json");
      if (r.target.find("len=1") != std::string::npos) w.header().set("Content-Length", std::to_string(list.size()));
      for (size_t at = 0; at < list.size(); at += 32 * 1024)
        if (!w.write(std::string_view(list).substr(at, 32 * 1024))) return;
    });
    if (!server.listen("127.0.0.1:0").ok()) _exit(1);
    int port = server.port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    close(fds[1]);
    (void)server.serve();
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &gPort, sizeof gPort) != sizeof gPort) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
