// The extension update with a 16 MiB package from the loopback fake cloud of
// the desk tests (a FakePeer answering "/extension-version.json" and the
// package route): checkPluginUpdate (published digest, download, SHA-256,
// version read), manifestVersionFromZip alone, extractPluginZip alone into a
// fresh folder, and updatePlugin whole. The package is shaped like a real
// extension grown large: 6 MB of script text in 60 files and incompressible
// image bytes filling it up to just under the 16 MiB cap. Peak memory is
// what one call adds over what was resident before it, beside that of the
// package alone through the HTTP client and through a reserved buffer.
//
//   build-bench/bench/bench_desk_plugin_update
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <random>
#include <string>

#include "bench/proc_memory.h"
#include "bench/scratch_folder.h"
#include "bench/script_text.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/http/serve_file.h"
#include "common/net/client.h"
#include "common/testing/fake_peer.h"
#include "common/zip/folder_zip.h"
#include "desk/updates/plugin_update.h"

namespace {

namespace fs = std::filesystem;
using kelo::desk::PluginCloud;

constexpr int kScripts = 60;
constexpr size_t kScriptBytes = 100'000;
constexpr size_t kImageBytes = 256u << 10;
constexpr size_t kHeadroom = 64u << 10;  // under the cap, for the entries' records

// The benchmark's folder, removed at exit.
const std::string& root() {
  static const kelo::bench::ScratchFolder dir("kelo-bench-plugin");
  return dir.path();
}

std::string noise(std::mt19937& rng, size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void writeManifest(const std::string& dir, const char* version) {
  fs::create_directories(dir);
  (void)kelo::writeFilePlain(dir + "/manifest.json",
                             std::string(R"({"manifest_version":3,"name":"kelo","version":")") + version + R"("})");
}

// The package's bytes.
const std::string& package() {
  static const std::string zip = [] {
    const std::string d = kelo::joinPath(root(), "source/kelo-erp-extension");
    std::mt19937 rng(7);
    fs::create_directories(d + "/js");
    fs::create_directories(d + "/icons");
    writeManifest(d, "1.8.104");
    for (int i = 0; i < kScripts; ++i)
      (void)kelo::writeFilePlain(d + "/js/part" + std::to_string(i) + ".js",
                                 kelo::bench::scriptText(rng, kScriptBytes));
    kelo::FolderZipOptions o;
    o.entryRoot = "kelo-erp-extension/";
    auto text = kelo::zipFolder(d, o);
    if (!text.ok()) std::abort();
    // Incompressible bytes take as much room in the archive as on disk.
    size_t room = kelo::desk::kExtensionPackageCap - text->size() - kHeadroom;
    for (int i = 0; room > 0; ++i) {
      const size_t n = std::min(room, kImageBytes);
      (void)kelo::writeFilePlain(d + "/icons/img" + std::to_string(i) + ".png", noise(rng, n));
      room -= n;
    }
    auto z = kelo::zipFolder(kelo::joinPath(root(), "source"), {});
    if (!z.ok() || z->size() > kelo::desk::kExtensionPackageCap) std::abort();
    return *z;
  }();
  return zip;
}

kelo::testing::FakePeer& fake() {
  // Shut down at exit, joining its connections.
  static kelo::testing::FakePeer peer;
  static const bool routed = [] {
    kelo::testing::FakePeer* p = &peer;
    const std::string& zip = package();
    p->on("GET", kelo::desk::kExtensionManifestPath,
          kelo::testing::FakePeer::json(200, R"({"version":"1.8.104","sha256":")" + kelo::sha256Hex(zip) + R"("})"));
    std::string etag = "\"";
    etag += kelo::sha256Hex(zip);
    etag += '"';
    p->on("GET", kelo::desk::kExtensionPackagePath, [&zip, etag](kelo::http::Request&, kelo::http::ResponseWriter& w) {
      w.header().set("ETag", etag);
      kelo::serveBytes(w, "application/zip", zip);
    });
    return true;
  }();
  (void)routed;
  return peer;
}

PluginCloud cloud() {
  PluginCloud c;
  c.baseUrl = fake().url();
  c.nowNanos = [] { return int64_t{1}; };
  return c;
}

// The data folder's copy at the older version.
std::string olderCopy() {
  const std::string dir = kelo::joinPath(root(), "extension");
  std::error_code ec;
  fs::remove_all(dir, ec);
  writeManifest(dir, "1.8.103");
  return dir;
}

// Peak memory fn adds, in MiB; freed memory goes back to the system first,
// so the baseline holds no free blocks the call could reuse.
template <class Fn>
double peakOverStartMiB(Fn&& fn) {
  malloc_trim(0);
  const long before = kelo::bench::statusKiB("VmRSS");
  kelo::bench::resetPeak();
  fn();
  return static_cast<double>(kelo::bench::statusKiB("VmHWM") - before) / 1024.0;
}

void sizeCounters(benchmark::State& state) {
  state.counters["package_MiB"] = static_cast<double>(package().size()) / (1 << 20);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kelo::joinPath(root(), "source"))) files += e.is_regular_file();
  state.counters["files"] = static_cast<double>(files);
}

// The package streamed from the fake into a buffer reserved at its size, or
// (reserve false) into none at all: the fake's own share of a call's peak.
double streamedMiB(bool reserve) {
  return peakOverStartMiB([reserve] {
    kelo::net::Request r;
    r.url = fake().url() + kelo::desk::kExtensionPackagePath;
    std::string body;
    if (reserve) body.reserve(package().size());
    (void)kelo::net::Client().stream(
        r, [](const kelo::net::Response&) { return true; },
        [&](std::string_view chunk) {
          if (reserve) body.append(chunk);
          return true;
        });
    benchmark::DoNotOptimize(body);
  });
}

void BM_PluginCheck(benchmark::State& state) {
  const PluginCloud c = cloud();
  const std::string dir = olderCopy();
  // The fake's first answer first, so the check's figure is the client's.
  state.counters["fake_share_MiB"] = streamedMiB(false);
  const double peak = peakOverStartMiB([&] { benchmark::DoNotOptimize(kelo::desk::checkPluginUpdate(dir, c)); });
  // Of that, the HTTP client's kept body, whose buffer grows by doubling;
  // beside it, the same bytes kept in a buffer reserved up front.
  state.counters["get_alone_MiB"] = peakOverStartMiB([] {
    benchmark::DoNotOptimize(
        kelo::net::Client().get(fake().url() + kelo::desk::kExtensionPackagePath, kelo::desk::kExtensionPackageCap));
  });
  state.counters["reserved_body_MiB"] = streamedMiB(true);
  for (auto _ : state) {
    kelo::desk::PluginCheck r = kelo::desk::checkPluginUpdate(dir, c);
    if (!r.ok || !r.hasUpdate) return state.SkipWithError(("check failed: " + r.err).c_str());
  }
  sizeCounters(state);
  state.counters["peak_over_start_MiB"] = peak;
}
BENCHMARK(BM_PluginCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PluginVersionRead(benchmark::State& state) {
  const std::string& zip = package();
  for (auto _ : state) {
    auto v = kelo::desk::manifestVersionFromZip(zip);
    if (!v.ok() || *v != "1.8.104") return state.SkipWithError("no version");
  }
  sizeCounters(state);
}
BENCHMARK(BM_PluginVersionRead)->Unit(benchmark::kMicrosecond);

void BM_PluginUnpack(benchmark::State& state) {
  const std::string& zip = package();
  const std::string dir = kelo::joinPath(root(), "unpacked");
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
    if (!kelo::desk::extractPluginZip(zip, dir).ok()) return state.SkipWithError("unpack failed");
  }
  sizeCounters(state);
}
BENCHMARK(BM_PluginUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PluginUpdateWhole(benchmark::State& state) {
  const PluginCloud c = cloud();
  const double peak = peakOverStartMiB([&] { benchmark::DoNotOptimize(kelo::desk::updatePlugin(olderCopy(), "", c)); });
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = olderCopy();
    state.ResumeTiming();
    kelo::desk::PluginUpdate r = kelo::desk::updatePlugin(dir, "", c);
    if (!r.ok || !r.updated) return state.SkipWithError(("update failed: " + r.err).c_str());
  }
  sizeCounters(state);
  state.counters["peak_over_start_MiB"] = peak;
}
BENCHMARK(BM_PluginUpdateWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
