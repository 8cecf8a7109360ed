// Cold thumbnails of large JPEG covers: one 320-pixel thumbnail of a
// 4000×4000 JPEG through thumbnailFor (build, atomic write, trim) beside
// libvips's own vips_thumbnail_buffer on the same bytes, and 16 new covers
// asked at once beside 16 threads each running vips_thumbnail_buffer with a
// libvips pool of one thread. Each pair alternates in one run, so both see the
// same page cache and machine load; the counters give the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/gradient_image.h"
#include "common/image/image_codec.h"
#include "common/image/thumbnails.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

constexpr int kSide = 4000;
constexpr int kWidth = 320;
constexpr int kQuality = 82;
constexpr int kCovers = 16;

// A photo-like sRGB JPEG: colour gradients with mild noise, so the encoder
// keeps detail as a camera picture would.
std::string photoJPEG() {
  if (vips_init("bench_thumbnails") != 0) return "";
  VipsImage* srgb = bench::gradientImage(kSide, 6.0);
  void* buf = nullptr;
  size_t len = 0;
  vips_jpegsave_buffer(srgb, &buf, &len, "Q", 90, nullptr);
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  g_object_unref(srgb);
  return bytes;
}

struct Fixture {
  std::string dir;
  std::string bytes;
  std::vector<std::string> covers;  // kCovers copies under their own names
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::string tmpl = (fs::temp_directory_path() / "kelo-bench-thumbs-XXXXXX").string();
    f.dir = mkdtemp(tmpl.data());
    f.bytes = photoJPEG();
    for (int i = 0; i < kCovers; ++i) {
      f.covers.push_back(f.dir + "/" + std::to_string(10 + i) + "ab_cover.jpg");
      std::ofstream(f.covers.back(), std::ios::binary) << f.bytes;
    }
    return f;
  }();
  return f;
}

std::string thumbOf(const std::string& source) { return source + ".t" + std::to_string(kWidth) + ".jpg"; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reference: libvips's shrink-on-load thumbnail of the file's bytes,
// encoded as ours is. Returns the JPEG's size.
size_t vipsThumbnail(const std::string& path) {
  std::string bytes = slurp(path);
  VipsImage* t = nullptr;
  if (vips_thumbnail_buffer(bytes.data(), bytes.size(), &t, kWidth, "height", VIPS_MAX_COORD, nullptr) != 0) return 0;
  void* buf = nullptr;
  size_t len = 0;
  int rc = vips_jpegsave_buffer(t, &buf, &len, "Q", kQuality, "strip", TRUE, nullptr);
  g_object_unref(t);
  g_free(buf);
  return rc == 0 ? len : 0;
}

size_t ourThumbnail(const std::string& path) {
  fs::remove(thumbOf(path));
  Thumb t = thumbnailFor(path, kWidth);
  return t.path == path ? 0 : fs::file_size(t.path);
}

double secondsOf(auto&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ColdThumbnailVersusVips(benchmark::State& state) {
  const std::string& source = fixture().covers[0];
  double ours = 0, build = 0, theirs = 0;
  size_t oursBytes = 0, theirBytes = 0;
  for (auto _ : state) {
    ours += secondsOf([&] { oursBytes = ourThumbnail(source); });
    build +=
        secondsOf([&] { benchmark::DoNotOptimize(jpegThumbnail(source, kWidth, kQuality, ThumbOptions{}.maxPixels)); });
    theirs += secondsOf([&] { theirBytes = vipsThumbnail(source); });
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["build_only_ms"] = build / n * 1e3;
  state.counters["vips_thumbnail_ms"] = theirs / n * 1e3;
  state.counters["ours_over_vips"] = ours / theirs;
  state.counters["source_MB"] = static_cast<double>(fixture().bytes.size()) / 1e6;
  state.counters["ours_KB"] = static_cast<double>(oursBytes) / 1e3;
  state.counters["vips_KB"] = static_cast<double>(theirBytes) / 1e3;
}
BENCHMARK(BM_ColdThumbnailVersusVips)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

template <typename F>
void allAtOnce(F&& one) {
  std::vector<std::thread> threads;
  for (const std::string& c : fixture().covers) threads.emplace_back([&one, &c] { one(c); });
  for (std::thread& t : threads) t.join();
}

void BM_SixteenNewCoversVersusVipsThreads(benchmark::State& state) {
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    for (const std::string& c : fixture().covers) fs::remove(thumbOf(c));
    ours += secondsOf([] { allAtOnce([](const std::string& c) { thumbnailFor(c, kWidth); }); });
    // The reference runs each thumbnail on one thread: 16 of them fill the
    // cores without libvips's pool on top.
    int before = vips_concurrency_get();
    vips_concurrency_set(1);
    theirs += secondsOf([] { allAtOnce([](const std::string& c) { vipsThumbnail(c); }); });
    vips_concurrency_set(before);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["vips_threads_ms"] = theirs / n * 1e3;
  state.counters["ours_over_vips"] = ours / theirs;
  state.counters["hardware_threads"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_SixteenNewCoversVersusVipsThreads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
