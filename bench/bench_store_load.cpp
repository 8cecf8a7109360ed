// Opening the product store at library size: N realistic products (~21 KB
// each in "products.json"), against the time to read the file's bytes in the
// same run. Each figure comes from a fresh child process, as a server start
// would see it: nothing the parent allocated is resident there or reused.
// Counters: read_ms (readFile of "products.json", the reference), open_ms
// (Store::NewStore), x_read (open_ms / read_ms; the goal is at most 5),
// file_MB, rss_MB (resident after the open), hwm_MB (the child's peak) and
// x_rss_goal (rss_MB / (1.5 * file_MB + 200); the goal is at most 1).
// Run with LD_PRELOAD=<allocator>.so to compare allocators.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "back/library/store.h"
#include "back/server/load_migrations.h"
#include "back/upload/upload_failures.h"
#include "bench/realistic_product.h"
#include "common/base/files.h"
#include "common/json/json.h"

namespace kelo {
namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return 0;
}

// A data folder holding N realistic products, written once per process and
// streamed record by record, as bench/kelo-make-library writes it.
const std::string& fixture(int64_t n) {
  static std::map<int64_t, std::string> dirs;
  auto it = dirs.find(n);
  if (it != dirs.end()) return it->second;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-load-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data()) ? tmpl : "";
  // Written by a child, so what the writing allocated is never part of the
  // measuring children's memory.
  pid_t pid = ::fork();
  if (pid == 0) {
    Status st = replaceFileStreamed(joinPath(dir, "products.json"), [&](const ChunkSink& sink) {
      if (Status s = sink("["); !s.ok()) return s;
      for (int64_t i = 0; i < n; ++i) {
        Result<std::string> bytes = json::marshal(bench::realisticProduct(static_cast<uint64_t>(i)));
        if (!bytes.ok()) return bytes.status();
        if (Status s = sink((i == 0 ? "" : ",") + *bytes); !s.ok()) return s;
      }
      return sink("]");
    });
    if (!st.ok()) std::fprintf(stderr, "fixture: %s\n", st.message().c_str());
    ::_exit(st.ok() ? 0 : 1);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  std::atexit([] {
    for (auto& [count, d] : dirs) std::filesystem::remove_all(d);
  });
  return dirs.emplace(n, dir).first->second;
}

struct ChildFigures {
  double seconds = 0;
  long rssKiB = 0;
  long hwmKiB = 0;
  bool ok = false;
};

// Runs `work` in a fresh child and answers its time and memory afterwards.
template <class F>
ChildFigures inChild(F&& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    bool ok = work();
    ChildFigures f{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), statusKiB("VmRSS:"),
                   statusKiB("VmHWM:"), ok};
    (void)!::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildFigures f;
  if (pid < 0 || ::read(fds[0], &f, sizeof f) != sizeof f) f = {};
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return f;
}

void BM_OpenRealisticStore(benchmark::State& state) {
  const std::string& dir = fixture(state.range(0));
  const std::string path = joinPath(dir, "products.json");
  const double fileMB = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  ChildFigures read, open;
  for (auto _ : state) {
    read = inChild([&] { return readFile(path).ok(); });
    open = inChild([&] {
      // Kept open until the child exits, so its memory is measured. What
      // start-up runs at the open runs here too.
      StoreOptions o;
      o.migrations = defaultLoadMigrations();
      o.archiveFailedQueue = importFailedQueue;
      static Result<std::shared_ptr<Store>> s = Store::NewStore(dir, o);
      return s.ok() && (*s)->Count() == static_cast<size_t>(state.range(0));
    });
    if (!read.ok || !open.ok) state.SkipWithError("the child failed");
    state.SetIterationTime(open.seconds);
  }
  const double rssMB = static_cast<double>(open.rssKiB) / 1e3;
  state.counters["read_ms"] = read.seconds * 1e3;
  state.counters["open_ms"] = open.seconds * 1e3;
  state.counters["x_read"] = open.seconds / read.seconds;
  state.counters["file_MB"] = fileMB;
  state.counters["rss_MB"] = rssMB;
  state.counters["hwm_MB"] = static_cast<double>(open.hwmKiB) / 1e3;
  state.counters["x_rss_goal"] = rssMB / (1.5 * fileMB + 200);
}
BENCHMARK(BM_OpenRealisticStore)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The former read for comparison: the whole file as one document, then the
// records from it. Only up to 10,000: at 50,000 its peak is near 8 GB.
void BM_WholeDocumentDecode(benchmark::State& state) {
  const std::string path = joinPath(fixture(state.range(0)), "products.json");
  ChildFigures read, whole;
  for (auto _ : state) {
    read = inChild([&] { return readFile(path).ok(); });
    whole = inChild([&] {
      static std::vector<Product> records;
      Result<std::string> bytes = readFile(path);
      return bytes.ok() && json::unmarshal(*bytes, records).ok();
    });
    if (!read.ok || !whole.ok) state.SkipWithError("the child failed");
    state.SetIterationTime(whole.seconds);
  }
  state.counters["read_ms"] = read.seconds * 1e3;
  state.counters["decode_ms"] = whole.seconds * 1e3;
  state.counters["x_read"] = whole.seconds / read.seconds;
  state.counters["rss_MB"] = static_cast<double>(whole.rssKiB) / 1e3;
  state.counters["hwm_MB"] = static_cast<double>(whole.hwmKiB) / 1e3;
}
BENCHMARK(BM_WholeDocumentDecode)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
