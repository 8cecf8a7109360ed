// The category classifier's local work: the two phase prompts for 20 rows,
// a whole 20-product run against a chat function that answers at once (so
// only the desktop's own work is timed), and the size of the group listing
// with the synthetic 2,088-leaf table.
//
//   build-rel/bench/bench_desk_classify
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/synthetic_tw_catalog.h"
#include "common/json/json.h"
#include "desk/listing/category/classify.h"
#include "desk/listing/category/prompts.h"

namespace {

using kelo::Result;
using kelo::desk::catalogInput;
using kelo::desk::CatalogPhase;
using kelo::desk::ClassifyCategoryReq;
using kelo::desk::leafCatalog;
using kelo::desk::listingCatalog;

// Products made from catalog leaves feed two benchmarks: one times the prompt texts alone, the
// other a whole classification whose chat function works out its answers from those texts. That
// chat function depends on the prompt layout, so a change to the markers or the listing format
// must be matched there. The last benchmark measures the group listing by itself and needs no
// products.
constexpr size_t kProducts = 20;

// Titles built from leaves spread over the shipped table, with some noise.
std::vector<ClassifyCategoryReq> products() {
  const leafCatalog& cat = listingCatalog();
  std::vector<ClassifyCategoryReq> out;
  // With 200 leaves the step is 10 and the picks are 1, 11 and so on to 191. The step must be at
  // least 2 for the last pick to be sure to lie inside the table.
  const size_t step = cat.leaves().size() / kProducts;
  for (size_t i = 0; i < kProducts; ++i) {
    const auto& leaf = cat.leaves()[i * step + 1];
    ClassifyCategoryReq r;
    r.title = leaf.node.path.back() + " 新款 加厚 家用 大容量 " + std::to_string(i) + "入";
    r.description = "材质：塑料\n规格：30x20cm\n产地：中国";
    r.hints = {"品牌=无", "颜色=白色"};
    out.push_back(std::move(r));
  }
  return out;
}

// Prepares prompt input outside the timed loop, with both suggestions and groups filled so the
// same rows serve either phase.
std::vector<catalogInput> openRows() {
  const leafCatalog& cat = listingCatalog();
  std::vector<catalogInput> rows;
  std::vector<ClassifyCategoryReq> reqs = products();
  for (size_t i = 0; i < reqs.size(); ++i) {
    catalogInput in;
    // Row numbers start at 1.
    in.row = static_cast<int64_t>(i + 1);
    in.req = reqs[i];
    in.suggestions = kelo::desk::rankedSuggestions(cat, in.req, 6);
    // Takes the groups of the first three suggestions in their given order; a group that occurs
    // twice is kept twice.
    for (const auto& s : in.suggestions) {
      if (in.groups.size() < 3) in.groups.push_back(s.group);
    }
    rows.push_back(std::move(in));
  }
  return rows;
}

void BM_PhasePrompt20(benchmark::State& state) {
  // Arg 0 times the group prompt and Arg 1 the leaf prompt.
  const CatalogPhase phase = state.range(0) == 0 ? CatalogPhase::kGroups : CatalogPhase::kLeaves;
  const std::vector<catalogInput> rows = openRows();
  size_t bytes = 0;
  for (auto _ : state) {
    kelo::desk::PhasePromptTexts p = kelo::desk::phasePrompt(listingCatalog(), phase, rows);
    bytes = p.system.size() + p.user.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PhasePrompt20)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Answers each row from the rows it is sent: the first suggested group, then
// the first leaf listed for that group; the review abstains.
Result<std::string> instantChat(const std::string& system, const std::string& user) {
  // The last marker is the one wanted, because the rows' JSON must run from there to the end of
  // the text for the parse to succeed.
  const size_t at = user.rfind("\n商品：");
  kelo::json::Value rows = kelo::json::Value::parse(user.substr(at + std::string("\n商品：").size()));
  kelo::json::Value answer = kelo::json::Value::array();
  // The phase is recognised by its instruction text inside the system prompt; with neither
  // present, each row gets the zero answer below.
  const bool groups = system.find(kelo::desk::groupPhaseInstruction()) != std::string::npos;
  const bool leaves = system.find(kelo::desk::leafPhaseInstruction()) != std::string::npos;
  for (const auto& r : rows) {
    if (groups && r.contains("suggestions")) {
      answer.push_back({{"row", r["row"]}, {"groups", kelo::json::Value::array({r["suggestions"][0]["group"]})}});
    } else if (leaves && r.contains("groups")) {
      // The trailing space ends the number, so the header of group 1 does not match that of group
      // 12.
      const std::string head = "分组 " + r["groups"][0].dump() + " ";
      // The leaf is on the line after the group's header, and its id is the text before the first
      // space: a line starting "123 " gives 123.
      const size_t line = user.find('\n', user.find(head)) + 1;
      answer.push_back({{"row", r["row"]}, {"id", std::stoll(user.substr(line, user.find(' ', line) - line))}});
    } else {
      answer.push_back({{"row", r["row"]}, {"id", 0}, {"manual_id", 0}});
    }
  }
  return answer.dump();
}

// The chat answers are computed inside the timed run, so their parsing and searching count towards
// the result.
void BM_Run20ZeroLatency(benchmark::State& state) {
  const std::vector<ClassifyCategoryReq> reqs = products();
  size_t classified = 0;
  for (auto _ : state) {
    auto out = kelo::desk::classifyWithCatalog(listingCatalog(), reqs, instantChat);
    // Reset on each run, so the counter holds the last run's products with a positive category id,
    // not a sum.
    classified = 0;
    for (const auto& o : out) classified += o.categoryId > 0 ? 1 : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["classified"] = static_cast<double>(classified);
}
BENCHMARK(BM_Run20ZeroLatency)->Unit(benchmark::kMillisecond);

void BM_GroupListingSynthetic2088(benchmark::State& state) {
  // Static, so the table is built once even when the library calls this function again with more
  // iterations.
  static const leafCatalog cat = leafCatalog::fromRows(kelo::benchdata::syntheticRows());
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::groupListing(cat).size());
  state.counters["groups"] = static_cast<double>(cat.groups().size());
  state.counters["KiB"] = static_cast<double>(kelo::desk::groupListing(cat).size()) / 1024.0;
  state.counters["shippedKiB"] = static_cast<double>(kelo::desk::groupListing(listingCatalog()).size()) / 1024.0;
}
BENCHMARK(BM_GroupListingSynthetic2088);

}  // namespace

BENCHMARK_MAIN();
