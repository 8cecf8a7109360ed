// Batch edits in process (no sockets): one request over 5,000 typical products
// with title rules, a price and a stock change, including the one write of each
// store file at the batch's end; and the title rules per title, with the
// built-in junk words and with a user list compiled once per request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "back/accounts/auth.h"
#include "back/library/store.h"
#include "back/library/title_clean.h"
#include "back/server/startup.h"
#include "bench/bench_routes.h"

namespace kelo {
namespace {

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(t.data()) ? t : "/tmp";
}

// Samples with HTML tags, brackets, promotional words and trailing codes, so the cleaning rules
// find something to remove.
const char* const kTitles[] = {
    "【現貨】台灣出貨 夏季新款 輕薄透氣 運動鞋 (男女同款) 2024 AB12",
    "<b>免運</b> 大容量旅行包 [熱賣] 手提行李袋 短途出差健身包 奶茶色 X200",
    "買一送一 高CP值 保溫杯 500ml 不鏽鋼 真空 隔熱 辦公室 禮物 free shipping",
    "台灣製造 嚴選 純棉 短袖T恤 寬鬆 百搭 情侶裝 64GB ZX9K2",
};

// The owner must be the user that BM_BatchEdit attaches to its requests. The index varies the
// title, the price (99 to 198), the source and the image address.
Product typical(int i) {
  Product p;
  p.owner = "alice";
  p.status = "collected";
  p.name = kTitles[i % 4];
  p.description = std::string(1500, 'd');
  p.currency = "TWD";
  p.price = 99 + i % 100;
  p.source = SourceInfo{"shopee", std::to_string(100000 + i), "https://shop.example/i/" + std::to_string(i), "店"};
  p.images = std::vector<std::string>(8, "https://img.example/a/" + std::to_string(i) + ".jpg");
  p.variations = std::vector<Variation>{{"颜色", std::vector<std::string>{"黑", "白", "灰"}, {}}};
  p.models = std::vector<Model>(3, Model{.name = "黑", .price = 99, .stock = 10, .sku = "s"});
  p.logistics = defaultLogisticsTW();
  return p;
}

// Sets up a server on its own directory with n products and prepares one request body naming them
// all, so this work stays outside the timed loop.
struct Fixture {
  std::string dir = tempDir();
  std::unique_ptr<Server> server;
  std::string body;

  explicit Fixture(int n) {
    Flags f;
    f.data = dir + "/data";
    f.frontend = dir + "/frontend";
    server = std::move(buildServer(f).value());
    std::string ids;
    {
      // Groups the additions into one batch. The inner braces end it before the constructor goes
      // on, and so before the benchmark takes its first write counts.
      Store::Batch batch(*server->store);
      for (int i = 0; i < n; ++i) ids += (ids.empty() ? "\"" : ",\"") + server->store->Add(typical(i))->id + "\"";
    }
    body = R"({"ids":[)" + ids +
           R"(],"title":{"cleanJunk":true,"cleanCN":true,"cleanSpace":true,)"
           R"("cleanTailCode":true},"price":{"mode":"multiply","value":1.005},"stock":{"min":1,"max":50}})";
  }
  ~Fixture() {
    server->store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The store is not reset between iterations: the first one edits fresh products, and later ones
// send the same request for products already edited.
void BM_BatchEdit(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  const RouteHandler batchEdit = routeHandler(*fx.server, "POST", "/api/v1/products/batch");
  // Taken after the fixture is built, so its own writes are left out of the per-request figures.
  const StoreWrites before = fx.server->store->writes();
  for (auto _ : state) {
    http::Request r;
    User u;
    u.username = "alice";
    // The handler is called directly and the request carries no token, so the user is attached by
    // hand.
    attachUser(r, u);
    r.setBody(fx.body);
    http::RecordingWriter w;
    batchEdit(r, w);
    if (w.status() != 200) state.SkipWithError("batch edit failed");
  }
  const StoreWrites after = fx.server->store->writes();
  const double n = static_cast<double>(state.iterations());
  state.counters["productsWrites/op"] = static_cast<double>(after.products - before.products) / n;
  state.counters["historyWrites/op"] = static_cast<double>(after.history - before.history) / n;
}
// Fixes the count at three instead of letting the library choose, as each iteration covers 5,000
// products.
BENCHMARK(BM_BatchEdit)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Turns on every cleaning rule named here and adds a prefix, so both title benchmarks do the same
// work apart from the junk words.
TitlePatch allFlags() {
  TitlePatch p;
  p.cleanHTML = p.cleanBracket = p.cleanParen = p.cleanCN = p.cleanJunk = p.cleanSpace = p.cleanSymbol =
      p.cleanTailCode = true;
  p.prefix = "新款 ";
  return p;
}

void BM_CleanTitleBuiltIn(benchmark::State& state) {
  // Built outside the loop, so the figure is the cost of applying the rules, averaged over the
  // four sample titles.
  const TitleCleaner cleaner(allFlags());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cleaner.apply(kTitles[i++ % 4]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CleanTitleBuiltIn)->Unit(benchmark::kMicrosecond);

// One request: the user's 200-word list compiled once, then 5,000 titles.
void BM_CleanTitleUserList(benchmark::State& state) {
  TitlePatch p = allFlags();
  for (int i = 0; i < 200; ++i) p.junkWords += "詞" + std::to_string(i) + "\r\n";
  // The generated words do not occur in the samples; these two both stand in the second title, so
  // the list also has real matches.
  p.junkWords += "熱賣\n免運\n";
  for (auto _ : state) {
    // Built inside the loop, so each iteration pays for compiling the list once and spreads that
    // over its 5,000 titles.
    const TitleCleaner cleaner(p);
    for (int i = 0; i < 5000; ++i) benchmark::DoNotOptimize(cleaner.apply(kTitles[i % 4]));
  }
  // Counts titles, not requests, so the rate can be set beside that of the built-in list.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 5000);
}
BENCHMARK(BM_CleanTitleUserList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
