// Accounts: the cost of one password check, the bearer check against the real
// store, and the latency of an authenticated GET while 20 logins run at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "back/accounts/users.h"
#include "back/server/startup.h"
#include "common/http/server.h"
#include "common/net/client.h"

namespace kelo {
namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

void BM_CheckPassword(benchmark::State& state) {
  std::string salt = randomHex(16);
  std::string hash = hashPassword("correct horse", salt);
  for (auto _ : state) benchmark::DoNotOptimize(checkPassword("correct horse", salt, hash));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond);

void BM_ByTokenRealStore(benchmark::State& state) {
  std::string dir = tempDir();
  auto store = UserStore::Open(dir).value();
  std::vector<std::string> tokens;
  for (int i = 0; i < state.range(0); ++i) {
    tokens.push_back(randomHex(32));
    store->SetToken("user" + std::to_string(i), tokens.back(), false, 0);
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store->ByToken(tokens[(i++ * 7919) % tokens.size()]));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ByTokenRealStore)->Arg(1000);

// Iterations(1): one run of ~3 s; the figures are the counters.
void BM_AuthenticatedGetDuringLogins(benchmark::State& state) {
  std::string dir = tempDir();
  Flags f;
  f.data = dir;
  f.frontend = dir;
  auto server = buildServer(f).value();
  Result<User> admin = server->users->Create("boss", "123456", true, true);
  http::HttpServer http(server->routes());
  (void)http.listen("127.0.0.1:0");
  std::thread serving([&] { (void)http.serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(http.port());

  std::atomic<bool> stop{false};
  std::atomic<int> logins{0};
  std::vector<std::thread> loginers;
  for (int i = 0; i < 20; ++i)
    loginers.emplace_back([&] {
      net::Client c;
      net::Request r;
      r.method = "POST";
      r.url = base + "/api/v1/auth/login";
      r.body = R"({"username":"boss","password":"123456"})";
      r.headers.set("Content-Type", "application/json");
      while (!stop) {
        (void)c.send(r);
        ++logins;
      }
    });
  std::vector<double> ms;
  for (auto _ : state) {
    net::Client c;
    net::Request r;
    r.url = base + "/api/v1/auth/me";
    r.headers.set("Authorization", "Bearer " + admin->token);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      auto t0 = std::chrono::steady_clock::now();
      (void)c.send(r);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  stop = true;
  for (auto& t : loginers) t.join();
  http.shutdown();
  serving.join();
  std::sort(ms.begin(), ms.end());
  state.counters["get_p50_ms"] = ms[ms.size() / 2];
  state.counters["get_p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["gets"] = static_cast<double>(ms.size());
  state.counters["logins"] = logins.load();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuthenticatedGetDuringLogins)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
