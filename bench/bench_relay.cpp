// prepareGen of one slot with 4 PNG references of about 5 MB each (noise, so
// they do not compress): each is read, re-encoded as JPEG when smaller and
// packed into one multipart body. Target: under 1 s per slot; peak memory in
// the order of the body size (the maxrss counter, in KiB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "back/images/relay_client.h"

namespace {

void chunk(std::string& out, const char* type, const std::string& data) {
  uint32_t n = uint32_t(data.size());
  for (int s = 24; s >= 0; s -= 8) out += char((n >> s) & 0xFF);
  std::string td = std::string(type, 4) + data;
  out += td;
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(td.data()), uInt(td.size())));
  for (int s = 24; s >= 0; s -= 8) out += char((crc >> s) & 0xFF);
}

// An RGB PNG of random pixels: width × height × 3 bytes, stored uncompressed.
std::string noisePNG(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string raw;
  raw.reserve(size_t(height) * (1 + width * 3));
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width * 3; ++x) raw += char(rng() & 0xFF);
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()),
            1);
  z.resize(size);
  std::string ihdr;
  for (int v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr += char((v >> s) & 0xFF);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

void BM_PrepareGenFourPNGs(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "kelo-bench-relay").string();
  std::filesystem::create_directories(dir);
  std::vector<std::string> refs;
  size_t input = 0;
  for (int i = 0; i < 4; ++i) {
    std::string png = noisePNG(1300, 1300, uint32_t(i + 1));
    input += png.size();
    std::string name = "ref" + std::to_string(i) + ".png";
    std::ofstream(dir + "/" + name, std::ios::binary) << png;
    refs.push_back("/generated/" + name);
  }
  kelo::GenSettings g;
  g.relays = {kelo::RelayConfig{"r", "http://127.0.0.1:1", "k"}};
  size_t body = 0;
  for (auto _ : state) {
    kelo::Result<kelo::PreparedGen> p = kelo::prepareGen(refs, "a prompt", dir, g);
    if (!p.ok()) state.SkipWithError(p.status().message().c_str());
    body = p.ok() ? p->body.size() : 0;
    benchmark::DoNotOptimize(body);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["input_MB"] = double(input) / 1e6;
  state.counters["body_MB"] = double(body) / 1e6;
  state.counters["maxrss_MB"] = double(ru.ru_maxrss) / 1024.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrepareGenFourPNGs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
