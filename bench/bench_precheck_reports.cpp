// One pre-check report part of about 2 MiB (20 rows of 40 long findings):
// strict decoding, the bounds, the compact encoding and the write-once store
// (target under 100 ms). The folder is on tmpfs when there is one, so the
// flush to disk is left out of the figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "back/upload/precheck_reports.h"
#include "common/json/json.h"

namespace kelo {
namespace {

// The messages alone make 20 rows × 40 issues × 2,500 bytes = 2,000,000 bytes; keys and the other
// values bring the body to about 2 MiB.
std::string bigPart() {
  json::Value rows = json::Value::array();
  const std::string message(2500, 'm');
  for (int r = 0; r < 20; ++r) {
    json::Value issues = json::Value::array();
    for (int i = 0; i < 40; ++i)
      issues.push_back({{"level", "error"}, {"field", "title"}, {"word", "禁售"}, {"message", message}});
    rows.push_back({{"id", fmt::format("product-{}", r)},
                    {"name", "女装 连衣裙 夏季 新款 " + std::to_string(r)},
                    {"status", "blocked"},
                    {"category", "女装/连衣裙"},
                    {"issues", issues},
                    {"omitted", 3}});
  }
  // The figures agree with one another: 80 pass and 20 blocked make the total of 100, and the 20
  // blocked match the 20 rows above.
  json::Value v = {{"account", "alice"},
                   {"run", "0123456789abcdef0123456789abcdef"},
                   {"snapshot", "fedcba9876543210fedcba9876543210"},
                   {"phase", "rules"},
                   {"version", "1.2.3"},
                   {"at", "2026-05-01T14:03:09+08:00"},
                   {"part", 1},
                   {"parts", 1},
                   {"total", 100},
                   {"counts", {{"pass", 80}, {"blocked", 20}, {"pending", 0}, {"repair", 0}, {"missing", 0}}},
                   {"rows", rows}};
  return v.dump();
}

void BM_PrecheckReportPart2MiB(benchmark::State& state) {
  const std::string body = bigPart();
  const std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  // Not const, because mkdtemp writes the folder's real name over the X's in place.
  std::string tmpl = (base / "kelo-bench-prereport-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  // The 1 has to match "part" in bigPart: the store below is given p.part, and the unlink removes
  // this path.
  const std::string file = dir + "/" + preReportFileName(1);
  for (auto _ : state) {
    PreReportPart p;
    // valid() runs only once decoding has succeeded, so the bounds are checked on a filled part.
    if (!json::decodeStrictBody(body, p).ok() || !p.valid()) state.SkipWithError("part refused");
    Result<std::string> bytes = json::marshal(p);
    if (!bytes.ok() || !storePreReport(dir, p.part, *bytes).ok()) state.SkipWithError("not stored");
    // The store is write-once, so this pass's file must be gone before the next stores the same
    // part; the pause keeps the removal out of the time.
    state.PauseTiming();
    ::unlink(file.c_str());
    state.ResumeTiming();
  }
  // Throughput counts the incoming body, not the re-encoded bytes that are stored.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["bodyBytes"] = static_cast<double>(body.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrecheckReportPart2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
