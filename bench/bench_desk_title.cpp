// AI titles' local work: the clean-up of a 120-character answer with the
// shipped vocabulary and with a synthetic one of 1,072 pairs, and a batch of
// 20 titles against a chat function that answers at once, so only the prompt
// build and the answer's reading and cleaning are timed.
//
//   build-rel/bench/bench_desk_title
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/listing/title.h"

namespace {

using kelo::Result;
using kelo::desk::OptimizeTitleReq;
using kelo::desk::TitleWordLists;

// A model's answer of 120 characters: words with spaces, a forbidden word, a
// mainland term, a repeat and a trailing code.
std::string answer120() {
  std::string s = "“品牌 加厚垃圾袋 手提式 超超超大容量 廚房 浴室 辦公室 家用 塑料袋 收納 耐重 不易破 防漏 環保 ";
  while (kelo::countCodePoints(s) < 113) s += "居家 ";
  s = kelo::firstCodePoints(s, 113);
  return s + " ZB0N”";
}

const TitleWordLists& shipped() {
  static const TitleWordLists lists = [] {
    Result<std::shared_ptr<const kelo::desk::TitleRules>> rules = kelo::desk::loadTitleRules();
    return rules.ok() ? (*rules)->lists : TitleWordLists{};
  }();
  return lists;
}

// 1,072 pairs of 2 to 5 ideographs that rarely occur in the answer, as a full
// vocabulary would: each pass over the title finds nothing or little.
const TitleWordLists& synthetic() {
  static const TitleWordLists lists = [] {
    std::string vocab;
    for (int i = 0; i < 1072; ++i) {
      std::string from, to;
      const int len = 2 + i % 4;
      for (int k = 0; k < len; ++k) {
        char32_t c = 0x4E00 + static_cast<char32_t>((i * 131 + k * 17) % 20000);
        auto put = [](std::string& out, char32_t cp) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        };
        put(from, c);
        put(to, c + 1);
      }
      vocab += from + " | " + to + "\n";
    }
    Result<std::shared_ptr<const kelo::desk::TitleRules>> rules = kelo::desk::loadTitleRules();
    return kelo::desk::buildTitleWordLists(vocab, rules.ok() ? (*rules)->forbiddenWords : "");
  }();
  return lists;
}

void BM_PostProcessShipped(benchmark::State& state) {
  const std::string a = answer120();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::postProcessTitle(a, shipped()));
  state.counters["pairs"] = static_cast<double>(shipped().vocab.size());
}
BENCHMARK(BM_PostProcessShipped)->Unit(benchmark::kMicrosecond);

void BM_PostProcessSynthetic1072(benchmark::State& state) {
  const std::string a = answer120();
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::postProcessTitle(a, synthetic()));
  state.counters["pairs"] = static_cast<double>(synthetic().vocab.size());
}
BENCHMARK(BM_PostProcessSynthetic1072)->Unit(benchmark::kMicrosecond);

// A batch of 20: one prompt, one JSON answer holding every number.
void BM_Batch20ZeroLatency(benchmark::State& state) {
  std::vector<OptimizeTitleReq> reqs;
  kelo::json::Value items = kelo::json::Value::array();
  for (int i = 0; i < 20; ++i) {
    OptimizeTitleReq r;
    r.mode = "rocket-keyword-rich";
    r.title = "加厚垃圾袋家用手提式 大号 厨房 办公室 黑色 " + std::to_string(i) + "卷装";
    r.keywords = "垃圾袋 樂色袋 收納";
    reqs.push_back(std::move(r));
    items.push_back(
        {{"序號", i + 1}, {"優化標題", "品牌 加厚垃圾袋 手提式 大容量 廚房 浴室 辦公室 家用 " + std::to_string(i)}});
  }
  const std::string reply = "```json\n" + items.dump() + "\n```";
  kelo::desk::ChatFunction chat = [&](const std::string&, const std::string&) -> Result<std::string> { return reply; };
  for (auto _ : state) benchmark::DoNotOptimize(kelo::desk::optimizeTitleBatch(reqs, chat));
}
BENCHMARK(BM_Batch20ZeroLatency)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
