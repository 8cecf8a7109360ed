// The keyword library at scale: importing a generated 100,000-row sheet
// (time, and the peak memory of a process that does only that), merging
// 1,000 built-in rows into a 100,000-row library, and LoadKeywordLibrary of
// that library (about 10 MB) through the bound method.
//
//   build-rel/bench/bench_desk_keywords
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/file_write.h"
#include "common/json/json.h"
#include "desk/app/app.h"
#include "desk/listing/keyword_library.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/tests/fake_shell.h"
#include "desk/tests/xlsx_fixture.h"

namespace {

using kelo::desk::DataPaths;
using kelo::desk::KeywordLib;

constexpr int kRows = 100000;
// Set first thing in main, since the import benchmark passes it to execl as the program to start.
// execl does no PATH search, so argv[0] has to hold a usable path to the binary.
const char* gSelf = nullptr;

std::string scratch() {
  // The static makes every call return the same folder, created on first use; mkdtemp replaces the
  // X characters inside t itself, so t must be a mutable string.
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-kw-XXXXXX").string();
    return std::string(::mkdtemp(t.data()) ? t : "/tmp");
  }();
  return dir;
}

// The same i gives the same word, which is how two library() calls with overlapping offsets come
// to share words. Adding 100000 keeps the number at six digits for the indexes used here.
std::string word(int i) { return "熱搜詞彙" + std::to_string(100000 + i); }

std::vector<KeywordLib> library(int n, int offset = 0) {
  std::vector<KeywordLib> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Falls by 5 per row, so rows come out in descending order: row 0 gets 600000 and row 99999
    // gets 600000 - 499995 = 100005. The offset shifts index and word together, so a shared word
    // also has the same index.
    const int64_t idx = 600000 - (i + offset) * 5;
    rows.push_back({"居家生活", std::to_string(1000 + i % 9000), idx, std::to_string(idx), word(i + offset)});
  }
  return rows;
}

const std::string& sheetPath() {
  static const std::string path = [] {
    // A title row and a header row precede the data, so the sheet holds kRows + 2 rows.
    std::vector<std::vector<std::string>> rows = {{"Shopee 熱搜詞報表"}, {"熱搜詞", "搜索指數", "商品數", "類目"}};
    for (const KeywordLib& k : library(kRows)) rows.push_back({k.word, k.searchVal, k.itemCount, k.cat});
    std::string p = scratch() + "/hot100k.xlsx";
    kelo::Status st = kelo::desk::testing::writeSheetXlsx(p, rows);
    if (!st.ok()) std::fprintf(stderr, "fixture: %s\n", st.message().c_str());
    return p;
  }();
  return path;
}

// One import into a fresh data folder; true on success.
bool importOnce(const std::string& sheet, const std::string& dataDir) {
  // Clears what the previous iteration left, so each import starts without an earlier library;
  // this deletion is inside the measured time.
  std::filesystem::remove_all(dataDir);
  kelo::desk::testing::FakeShell shell;
  shell.answerFile(sheet);
  kelo::Result<std::string> got = kelo::desk::importKeywordLibrary(DataPaths{dataDir}, &shell);
  if (!got.ok()) std::fprintf(stderr, "import: %s\n", got.status().message().c_str());
  return got.ok();
}

void BM_Import100kRows(benchmark::State& state) {
  const std::string sheet = sheetPath();
  for (auto _ : state) {
    if (!importOnce(sheet, scratch() + "/import")) state.SkipWithError("import failed");
  }
  // The peak of a process that does nothing but the import.
  pid_t pid = ::fork();
  // The child runs this binary again in its --import-once mode. _exit is reached only if execl
  // fails, and its 127 makes the status check below leave the counter out.
  if (pid == 0) {
    ::execl(gSelf, gSelf, "--import-once", sheet.c_str(), (scratch() + "/import-child").c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  // wait4 fills this for that one child; Linux reports ru_maxrss in KiB, hence the division by
  // 1024.
  struct rusage ru {};
  if (pid > 0 && ::wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    state.counters["child_peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Import100kRows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MergeBuiltin1000Into100k(benchmark::State& state) {
  const std::vector<KeywordLib> rows = library(kRows);
  // Half of the built-in words are in the library already, some ranked higher.
  std::vector<KeywordLib> builtin = library(1000, kRows - 500);
  for (size_t i = 0; i < builtin.size(); i += 3) builtin[i].searchIdx += 10;
  for (auto _ : state) {
    state.PauseTiming();
    // The merge consumes its input by move, so each iteration needs a fresh copy, made while the
    // timer is paused.
    std::vector<KeywordLib> copy = rows;
    state.ResumeTiming();
    bool changed = kelo::desk::builtinMergeChanges(copy, builtin);
    benchmark::DoNotOptimize(kelo::desk::mergeBuiltinRows(std::move(copy), builtin, changed));
  }
}
BENCHMARK(BM_MergeBuiltin1000Into100k)->Unit(benchmark::kMillisecond);

void BM_LoadKeywordLibrary100kThroughTheMethod(benchmark::State& state) {
  const std::string dir = scratch() + "/load";
  std::filesystem::create_directories(dir);
  // The built-in rows are in the file already, so no load rewrites it.
  std::vector<KeywordLib> rows = library(kRows);
  for (const KeywordLib& b : kelo::desk::builtinKeywords()) rows.push_back(b);
  const std::string bytes = kelo::json::marshal(rows).value();
  if (!kelo::writeFileAtomic(dir + "/keyword_library.json", bytes).ok()) state.SkipWithError("write failed");
  kelo::desk::App app(DataPaths{dir}, "");
  // Runs each posted function at once on the calling thread, so no event loop is needed.
  kelo::desk::Bridge bridge([](std::function<void()> f) { f(); });
  if (!kelo::desk::bindMethods(app, bridge).ok()) state.SkipWithError("bind failed");
  const kelo::json::Value args = kelo::json::Value::array();
  for (auto _ : state) benchmark::DoNotOptimize(bridge.callNow("LoadKeywordLibrary", args));
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LoadKeywordLibrary100kThroughTheMethod)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0];
  // Handled before the benchmark library sees the arguments, and returns before the cleanup below,
  // so the child leaves the parent's scratch folder in place.
  if (argc == 4 && std::strcmp(argv[1], "--import-once") == 0) return importOnce(argv[2], argv[3]) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(scratch());
  return 0;
}
