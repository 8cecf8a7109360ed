// Thumbnails of generated images: a 320-pixel thumbnail of a 4000×4000 PNG
// built cold (target < 300 ms), the same thumbnail served once built (target
// < 5 ms), and the cold build side by side with ImageMagick's
// `convert -thumbnail 320x` on the same file in the same run. Two sources:
// argument 0 a photo-like PNG (gradients with noise, ~38 MB), argument 1 a
// smooth one (gradients only); decoding the PNG dominates either way.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "back/images/gen_images.h"
#include "bench/gradient_image.h"

namespace kelo {
namespace {

constexpr int kSide = 4000;
constexpr int kWidth = 320;

std::string makeSource(bool noisy) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-thumb-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string file = dir + "/ab12_cover.png";
  if (vips_init("bench_gen_images") == 0) {
    VipsImage* srgb = bench::gradientImage(kSide, noisy ? 6.0 : 0.0);
    vips_pngsave(srgb, file.c_str(), nullptr);
    g_object_unref(srgb);
  }
  return file;
}

// 0: photo-like (colour gradients with mild noise), 1: smooth.
const std::string& sourcePNG(int64_t kind) {
  static const std::string noisy = makeSource(true);
  static const std::string smooth = makeSource(false);
  return kind == 0 ? noisy : smooth;
}

std::string thumbPath(int64_t kind) { return sourcePNG(kind) + ".t" + std::to_string(kWidth) + ".jpg"; }

size_t buildOnce(int64_t kind) {
  http::Request r;
  r.method = "GET";
  http::RecordingWriter w;
  serveGeneratedThumb(r, w, sourcePNG(kind), kWidth);
  return w.body().size();
}

void BM_ThumbnailCold(benchmark::State& state) {
  const int64_t kind = state.range(0);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(thumbPath(kind));
    state.ResumeTiming();
    bytes = buildOnce(kind);
  }
  state.counters["source_MB"] = static_cast<double>(std::filesystem::file_size(sourcePNG(kind))) / 1e6;
  state.counters["thumb_KB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_ThumbnailCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_ThumbnailCached(benchmark::State& state) {
  buildOnce(0);
  for (auto _ : state) benchmark::DoNotOptimize(buildOnce(0));
}
BENCHMARK(BM_ThumbnailCached)->Unit(benchmark::kMicrosecond);

double secondsOf(auto&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Alternates the two so both see the same cache and machine state.
void BM_ThumbnailVersusImageMagick(benchmark::State& state) {
  const int64_t kind = state.range(0);
  const std::string out = sourcePNG(kind) + ".magick.jpg";
  const std::string cmd = "convert '" + sourcePNG(kind) + "' -thumbnail " + std::to_string(kWidth) + "x '" + out + "'";
  double ours = 0, theirs = 0;
  int failures = 0;
  for (auto _ : state) {
    std::filesystem::remove(thumbPath(kind));
    ours += secondsOf([&] { buildOnce(kind); });
    theirs += secondsOf([&] { failures += std::system(cmd.c_str()) != 0; });
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["imagemagick_ms"] = theirs / n * 1e3;
  state.counters["imagemagick_over_ours"] = theirs / ours;
  state.counters["imagemagick_failures"] = failures;
}
BENCHMARK(BM_ThumbnailVersusImageMagick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
