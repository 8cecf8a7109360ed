// Local proxy detection with all fifteen probed ports closed (budget: 4.5 s),
// then the answer from the one-minute cache. The ports are loopback ports
// bound once and released, so nothing found on this machine is tested.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/reserved_port.h"
#include "desk/backend/proxy.h"

namespace {

int closedPort() { return kelo::testing::closedLoopbackPort(); }

kelo::desk::DetectOptions closedOptions(const std::string& home) {
  kelo::desk::DetectOptions o;
  o.home = home;  // an empty folder: no Clash files
  o.ports.clear();
  for (size_t i = 0; i < std::size(kelo::desk::kWellKnownProxyPorts); ++i) o.ports.push_back(closedPort());
  o.checkUrl = "http://connectivity.test/generate_204";
  return o;
}

std::string emptyHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

void BM_DetectAllPortsClosed(benchmark::State& state) {
  std::string home = emptyHome();
  kelo::desk::DetectOptions o = closedOptions(home);
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::autoDetectProxy(o));
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_DetectAllPortsClosed)->Unit(benchmark::kMillisecond);

void BM_ResolveProxyServerCached(benchmark::State& state) {
  std::string home = emptyHome();
  kelo::desk::ProxyResolver::Options o;
  o.system.env = [](const char*) { return std::string(); };
  o.system.gsettings = "";
  o.detect = closedOptions(home);
  kelo::desk::ProxyResolver resolver(o);
  resolver.server("");  // the one detection
  for (auto _ : state) benchmark::DoNotOptimize(resolver.server(""));
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ResolveProxyServerCached)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
