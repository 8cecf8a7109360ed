// The generation task file at its largest: 50 owners × 700 tasks (500 pending
// and 200 finished each, the most pruning keeps). Encoding under the store
// lock (target < 100 ms) and the whole persist with its write.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "back/images/gen_tasks.h"

namespace kelo {
namespace {

constexpr int kOwners = 50;
constexpr int kFinished = 200;
constexpr int kPending = 500;

GenTask typical(const std::string& owner, int i) {
  GenTask t;
  t.owner = owner;
  // Starting at 100000000000 keeps the last group twelve digits long: i = 0 gives 100000000000 and
  // i = 699 gives 100000000699, so the ids of one owner are distinct and equally long.
  t.productId = "5f0c1f2e-8a3b-4c6d-9e7f-" + std::to_string(100000000000 + i);
  for (const char* slot : {"cover", "0", "1"})
    t.slots.push_back({slot,
                       "白底商品主图，保留商品外观与顏色，去除文字與水印，柔和棚拍光線，高清細節，"
                       "構圖居中，背景乾淨，適合電商平台展示。",
                       {"https://cf.shopee.tw/file/tw-11134207-7r98o-" + std::to_string(i) + "_tn",
                        "/generated/ref_" + std::to_string(i) + ".jpg"}});
  t.model = "gpt-image-2";
  t.size = "1024x1024";
  t.quality = "auto";
  t.ratio = "1:1";
  t.relays = std::vector<RelayConfig>{{"主线路", "https://relay-a.example/v1", "sk-" + std::string(48, 'k')},
                                      {"备用", "https://relay-b.example/v1", "sk-" + std::string(48, 'q')}};
  t.concurrency = 30;
  return t;
}

// Filled on the first call and then shared by both benchmarks. They call it before their loops, so
// enqueuing 50 × 700 = 35,000 tasks stays out of the timings. The static keeps the store alive
// until the program ends, which is what makes the returned reference valid.
GenTaskStore& bigStore() {
  static std::shared_ptr<GenTaskStore> store = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-gentasks-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    GenTaskStoreOptions o;
    o.flushDelay = std::chrono::hours(1);  // only the benchmark writes
    std::shared_ptr<GenTaskStore> s = *GenTaskStore::NewGenTaskStore(dir, o);
    for (int u = 0; u < kOwners; ++u) {
      std::string owner = "member" + std::to_string(u);
      // Complete needs the id that Enqueue returned, so finished tasks pass through the pending
      // state first. The results cover the three slots typical() creates: "cover" and "0" get
      // files, "1" gets an error, so the encoding carries both kinds of outcome.
      for (int i = 0; i < kFinished; ++i) {
        std::string id = s->Enqueue(typical(owner, i));
        s->Complete(owner, id,
                    {{"cover", "/api/v1/images/generated/" + id + "_cover.png"},
                     {"0", "/api/v1/images/generated/" + id + "_0.png"}},
                    {{"1", "中转站返回 502：upstream timeout"}});
      }
      // Numbering goes on from 200 to 699, so an owner's pending tasks share no product id with
      // the finished ones.
      for (int i = 0; i < kPending; ++i) s->Enqueue(typical(owner, kFinished + i));
    }
    (void)s->encode();  // the store sizes its next encoding by the last one
    return s;
  }();
  return *store;
}

void BM_EncodeGenTasks(benchmark::State& state) {
  GenTaskStore& s = bigStore();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = s.encode();
    // A failed encoding is reported as a file_MB of 0.
    bytes = out.ok() ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["tasks"] = kOwners * (kFinished + kPending);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_EncodeGenTasks)->Unit(benchmark::kMillisecond);

void BM_PersistGenTasks(benchmark::State& state) {
  GenTaskStore& s = bigStore();
  for (auto _ : state) benchmark::DoNotOptimize(s.persist());
}
BENCHMARK(BM_PersistGenTasks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
