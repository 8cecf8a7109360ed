// The bearer check of every protected request, with 1,000 accounts behind an
// index by token (the accounts store's own figure comes with that store).
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "back/server/middleware.h"
#include "back/server/routes.h"
#include "common/base/text.h"

namespace kelo {
namespace {

class IndexedAccounts : public AccountDirectory {
 public:
  explicit IndexedAccounts(int n) {
    for (int i = 0; i < n; ++i) {
      User u;
      u.username = "user" + std::to_string(i);
      // The byte repeats after 251 accounts, so accounts 0 and 251 share the hex part; the
      // appended number keeps their tokens distinct.
      u.token = hexLower(std::string(32, static_cast<char>(i % 251))) + std::to_string(i);
      u.createdAt = "2026-12-15T08:00:00+08:00";
      // Must come before the emplace below, which moves u away.
      tokens_.push_back(u.token);
      byToken_.emplace(u.token, std::move(u));
    }
  }
  std::optional<User> ByToken(std::string_view token) const override {
    auto it = byToken_.find(std::string(token));
    if (it == byToken_.end()) return std::nullopt;
    return it->second;
  }
  size_t Count() const override { return byToken_.size(); }
  const std::string& token(size_t i) const { return tokens_[i % tokens_.size()]; }

 private:
  std::unordered_map<std::string, User> byToken_;
  std::vector<std::string> tokens_;
};

// The wrapped handler is empty, so the time is that of the check plus building the request and the
// writer.
void BM_BearerCheck(benchmark::State& state) {
  auto accounts = std::make_shared<IndexedAccounts>(static_cast<int>(state.range(0)));
  auto pub = std::make_shared<const PublicPaths>(routeTable());
  http::Handler h = withAuth([](http::Request&, http::ResponseWriter&) {}, accounts, pub);
  size_t i = 0;
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = "/api/v1/products";
    // 7919 shares no factor with 1,000, so the picks jump about (0, 919, 838, ...) and reach each
    // account once before repeating.
    r.headers.set("Authorization", "Bearer " + accounts->token(i++ * 7919));
    http::RecordingWriter w;
    h(r, w);
    benchmark::DoNotOptimize(r.context);
  }
}
BENCHMARK(BM_BearerCheck)->Arg(1000);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
