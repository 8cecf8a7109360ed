// The extension download's archive of a 5 MB folder: 3.5 MB of script and
// style text in 60 files and 1.5 MB of incompressible image bytes in 15, the
// shape of a real extension. Reports the time of one zipExtension and, once,
// the peak resident memory it adds over what was resident before it, as a
// multiple of the folder's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "back/upload/extension_package.h"
#include "bench/script_text.h"
#include "common/base/files.h"

namespace kelo {
namespace {

constexpr int kTextFiles = 60;
constexpr size_t kTextBytes = 3'500'000 / kTextFiles;
constexpr int kImageFiles = 15;
constexpr size_t kImageBytes = 1'500'000 / kImageFiles;

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

const std::string& fixtureDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-ext-XXXXXX").string();
    std::string d = mkdtemp(tmpl.data());
    std::mt19937 rng(7);
    std::filesystem::create_directories(d + "/js");
    std::filesystem::create_directories(d + "/icons");
    (void)writeFilePlain(d + "/manifest.json", R"({"manifest_version":3,"name":"kelo","version":"1.0.0"})");
    for (int i = 0; i < kTextFiles; ++i)
      (void)writeFilePlain(d + "/js/part" + std::to_string(i) + ".js", bench::scriptText(rng, kTextBytes));
    for (int i = 0; i < kImageFiles; ++i) {
      std::string img(kImageBytes, '\0');
      for (char& c : img) c = static_cast<char>(rng());
      (void)writeFilePlain(d + "/icons/img" + std::to_string(i) + ".png", img);
    }
    return d;
  }();
  return dir;
}

double folderBytes(const std::string& dir) {
  double total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += static_cast<double>(e.file_size());
  return total;
}

// Peak resident memory one call adds, in KiB. Freed memory goes back to the
// system at once, so the baseline holds no free blocks the call could reuse.
long peakExtraKiB(const std::string& dir) {
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  long before = statusKiB("VmRSS:");
  {
    Result<std::string> z = zipExtension(dir);
    benchmark::DoNotOptimize(z);
  }
  return statusKiB("VmHWM:") - before;
}

void BM_ZipExtension(benchmark::State& state) {
  const std::string& dir = fixtureDir();
  double folder = folderBytes(dir);
  long peak = peakExtraKiB(dir);
  size_t archive = 0;
  for (auto _ : state) {
    Result<std::string> z = zipExtension(dir);
    if (!z.ok()) {
      state.SkipWithError(z.status().message().c_str());
      return;
    }
    archive = z->size();
    benchmark::DoNotOptimize(z);
  }
  state.counters["folder_MB"] = folder / 1e6;
  state.counters["archive_MB"] = static_cast<double>(archive) / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(peak) * 1024 / 1e6;
  state.counters["peak_per_folder"] = static_cast<double>(peak) * 1024 / folder;
}
BENCHMARK(BM_ZipExtension)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
