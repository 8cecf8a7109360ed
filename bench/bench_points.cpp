// The points ledger: one charge of a finished task on a ledger that already
// holds 100,000 charged task ids (kept: the newest per member). A charge is one
// synced journal line, with the file rewritten once the journal outgrows it;
// the reference is one small append with fsync in the same folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "back/accounts/points.h"
#include "common/base/files.h"

namespace kelo {
namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

// A ledger file written directly: charging 100,000 tasks one by one would
// rewrite the growing file 100,000 times.
void writeLedger(const std::string& dir, int64_t tasks) {
  std::string out = "{\n  \"member\": {\n    \"chargedTasks\": {\n";
  for (int64_t i = 0; i < tasks; ++i) {
    out += "      \"" + newUUID() + "\": true";
    out += i + 1 < tasks ? ",\n" : "\n";
  }
  out += "    },\n    \"points\": 1000000000,\n    \"pointsPerImage\": 10,\n    \"totalSpent\": 0,\n";
  out += "    \"totalImages\": " + std::to_string(tasks) + "\n  }\n}";
  (void)writeFileAtomic(joinPath(dir, "user_points.json"), out);
}

void BM_DeductOnce(benchmark::State& state) {
  std::string dir = tempDir();
  writeLedger(dir, state.range(0));
  auto store = UserPointsStore::NewUserPointsStore(dir).value();
  for (auto _ : state) {
    Status st = store->DeductOnce("member", newUUID(), 1);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  store.reset();
  state.counters["fileBytes"] = static_cast<double>(std::filesystem::file_size(joinPath(dir, "user_points.json")));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DeductOnce)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SmallAppendWithFsync(benchmark::State& state) {
  std::string dir = tempDir();
  const std::string line(160, 'x');
  for (auto _ : state) {
    Status st = appendFile(joinPath(dir, "append"), line);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SmallAppendWithFsync)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
