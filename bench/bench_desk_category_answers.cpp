// Reading a classifier answer of 20 rows: a whole fenced array, and one with
// a spoilt element that only the tolerant split can read.
#include <benchmark/benchmark.h>

#include <string>

#include "desk/listing/category/answers.h"

namespace {

// Both benchmarks share one body: it builds the answer text once, outside the timed loop, and
// times only the parsing. They differ in a single id, and the rows counter shows how many rows the
// last parse returned.
constexpr int kRows = 20;

std::string answer(bool spoilt) {
  std::string out = "```json\n[\n";
  for (int r = 1; r <= kRows; ++r) {
    if (r > 1) out += ",\n";
    // When spoilt, row 7 gets the bare word unknown, which is not JSON, so the array as a whole is
    // invalid. Other ids are numbers: row 1 gives 100037.
    std::string id = spoilt && r == 7 ? "unknown" : std::to_string(100000 + r * 37);
    // The first group is a number and the second a quoted string: row 20 gives [21, "9"].
    out += R"(  {"row": )" + std::to_string(r) + R"(, "object": "不锈钢吸盘挂钩 浴室收纳", "groups": [)" +
           std::to_string(r % 40 + 1) + ", \"" + std::to_string(r % 7 + 3) + R"("], "id": )" + id +
           R"(, "terms": ["吸盘挂钩", "浴室收纳架", "毛巾架"], "manual_id": 0})";
  }
  out += "\n]\n```";
  return out;
}

void parseAnswer(benchmark::State& state, bool spoilt) {
  const std::string text = answer(spoilt);
  size_t rows = 0;
  for (auto _ : state) {
    auto parsed = kelo::desk::parseCatalogAnswers(text);
    rows = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_ParseCatalogAnswersWhole(benchmark::State& state) { parseAnswer(state, false); }
void BM_ParseCatalogAnswersThroughFragments(benchmark::State& state) { parseAnswer(state, true); }

BENCHMARK(BM_ParseCatalogAnswersWhole)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCatalogAnswersThroughFragments)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
