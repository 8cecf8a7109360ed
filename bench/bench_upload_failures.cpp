// The upload failure log: sanitising a 1 MiB reason full of headers and secret
// pairs (target under 20 ms), and one appended record with its flush to disk,
// which runs under the store lock.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "back/library/store.h"
#include "back/upload/upload_failures.h"

namespace kelo {
namespace {

// About 1 MiB of request dumps: header lines, query and JSON pairs, plain text.
std::string noisyReason() {
  const std::string block =
      "POST /api/v3/product/add_product?token=abc123def456&page=2&SPC_CDS=9f8e7d6c HTTP/1.1\n"
      "Cookie: SPC_EC=aGVsbG8gd29ybGQ; SPC_U=123456789; SPC_SI=bWFzay1tZQ; csrftoken=zxcvbnm\n"
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl\n"
      "set-cookie:SPC_R_T_ID=q1w2e3r4; Path=/; HttpOnly\n"
      "{\"access_token\": \"eyJ.a.b\", \"refresh_token\": 'r-123', \"api_key\": sk-live-1, \"ok\": false}\n"
      "上架失败：商品類目不存在，請重新選擇類目後再試一次。 password=hunter2, lang=zh-Hant\n";
  std::string out;
  out.reserve((1 << 20) + block.size());
  while (out.size() < (1 << 20)) out += block;
  return out;
}

void BM_UploadFailureReason1MiB(benchmark::State& state) {
  const std::string reason = noisyReason();
  for (auto _ : state) benchmark::DoNotOptimize(uploadFailureReason(reason));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reason.size()));
}
BENCHMARK(BM_UploadFailureReason1MiB)->Unit(benchmark::kMillisecond);

void BM_RecordFailedAttempt(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-upfail-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  {
    Result<std::shared_ptr<Store>> s = Store::NewStore(dir);
    if (!s.ok()) {
      state.SkipWithError(s.status().message().c_str());
      return;
    }
    Product p;
    p.id = "3f2a9c1e-0000-4000-8000-000000000001";
    p.owner = "alice";
    p.name = "韓版寬鬆休閒連帽衛衣 男女同款";
    p.attributes.categoryName = "男生衣著/帽T";
    p.attributes.categoryId = "100017";
    const std::string reason = "上架失败：HTTP 500 Cookie: SPC_EC=abc; token=xyz&page=2";
    for (auto _ : state) {
      Status st = (*s)->WithLock(
          [&](LockedStore& l) { return l.recordFailedAttempt(p, "listing", reason, systemClock().now()); });
      if (!st.ok()) state.SkipWithError(st.message().c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RecordFailedAttempt)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
