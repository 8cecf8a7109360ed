// Disk usage over a generated folder of 100,000 files, and the orphan sweep
// over a library of 10,000 products with 30 generated images each, with the
// time the store lock is held by the sweep's two look-ups.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "back/images/disk_usage.h"
#include "back/library/store.h"
#include "common/base/files.h"

namespace kelo {
namespace {

constexpr int kFiles = 100'000;
constexpr int kProducts = 10'000;
constexpr int kRefsPerProduct = 30;

// A fresh temporary folder, removed at exit (after the fixtures that use it).
std::string tempDir(const char* tag) {
  static std::vector<std::string> made;
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("kelo-bench-") + tag + "-XXXXXX")).string();
  std::string dir = mkdtemp(tmpl.data());
  if (made.empty())
    std::atexit([] {
      for (const std::string& d : made) std::filesystem::remove_all(d);
    });
  made.push_back(dir);
  return dir;
}

// 100 folders of 1,000 small files each, built once per process.
const std::string& usageFixture() {
  static const std::string dir = [] {
    std::string d = tempDir("usage");
    for (int i = 0; i < kFiles; ++i) {
      std::string sub = joinPath(d, "g" + std::to_string(i / 1000));
      if (i % 1000 == 0) (void)makeDirs(sub);
      (void)writeFilePlain(joinPath(sub, std::to_string(i) + "_cover.jpg"), "0123456789");
    }
    return d;
  }();
  return dir;
}

void BM_DirSize100kFiles(benchmark::State& state) {
  const std::string& dir = usageFixture();
  uint64_t total = 0;
  for (auto _ : state) {
    total = dirSize(dir);
    benchmark::DoNotOptimize(total);
  }
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_DirSize100kFiles)->Unit(benchmark::kMillisecond);

struct SweepFixture {
  std::string dataDir;
  std::string genDir;
  std::shared_ptr<Store> store;
};

const SweepFixture& sweepFixture() {
  static const SweepFixture f = [] {
    SweepFixture s;
    s.dataDir = tempDir("sweep");
    s.genDir = joinPath(s.dataDir, "generated");
    (void)makeDirs(s.genDir);
    s.store = *Store::NewStore(s.dataDir);
    Store::Batch batch = s.store->batch();
    for (int i = 0; i < kProducts; ++i) {
      Product p;
      p.id = "p" + std::to_string(i);
      p.owner = "alice";
      p.images = std::vector<std::string>();
      for (int k = 0; k < kRefsPerProduct; ++k)
        p.images->push_back("/api/v1/images/generated/" + p.id + "_s" + std::to_string(k) + ".jpg?w=320");
      s.store->Add(std::move(p));
    }
    // Referenced files and files of existing products: the sweep keeps them all,
    // so every iteration does the same work.
    for (int i = 0; i < 20'000; ++i)
      (void)writeFilePlain(
          joinPath(s.genDir, "p" + std::to_string(i % kProducts) + "_s" + std::to_string(i / kProducts) + ".jpg"), "x");
    return s;
  }();
  return f;
}

// How long another store user waits while a sweep runs: a probe thread
// times back-to-back store calls, each of which needs the store lock.
void BM_CleanOrphansLockHeld(benchmark::State& state) {
  const SweepFixture& f = sweepFixture();
  double worst = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double probeWorst = 0;
    std::thread probe([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f.store->Count());
        probeWorst = std::max(probeWorst,
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    Result<OrphanSweep> r = cleanOrphans(*f.store, f.genDir);
    benchmark::DoNotOptimize(r);
    done = true;
    probe.join();
    worst = std::max(worst, probeWorst);
  }
  state.counters["worstLockWaitMs"] = worst;
}
BENCHMARK(BM_CleanOrphansLockHeld)->Unit(benchmark::kMillisecond);

void BM_CleanOrphansWhole(benchmark::State& state) {
  const SweepFixture& f = sweepFixture();
  for (auto _ : state) {
    Result<OrphanSweep> r = cleanOrphans(*f.store, f.genDir);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CleanOrphansWhole)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
