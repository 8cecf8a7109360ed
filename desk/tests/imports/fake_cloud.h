// The cloud server's PDD library as the desktop tests need it, on a FakePeer
// at 127.0.0.1: "/pdd/api/pull" (lite=1, or itemIds with at most 200 ids) and
// "/pdd/api/goods/delete", each checking the bearer token, with switches for
// failing answers. Records are held in the order the cloud stores them
// (oldest first). Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/testing/fake_peer.h"

namespace kelo::desk::testing {

class FakeCloud {
 public:
  FakeCloud() {
    peer.on("GET", "/pdd/api/pull", [this](http::Request& r, http::ResponseWriter& w) { pull(r, w); });
    peer.on("POST", "/pdd/api/goods/delete", [this](http::Request& r, http::ResponseWriter& w) { remove(r, w); });
  }

  std::string url() const { return peer.url(); }

  void setToken(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  void addRecord(json::Value record) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
  }
  // The next n pull calls answer 500 before anything else is looked at.
  void failNextPulls(int n) { failPulls_ = n; }
  // Item-id lists of the full-record calls, in arrival order.
  std::vector<std::vector<std::string>> itemIdCalls() const {
    std::lock_guard lock(mu_);
    return itemIdCalls_;
  }

 private:
  static void answer(http::ResponseWriter& w, int status, const json::Value& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body.dump());
  }

  bool authorised(const http::Request& r) {
    std::lock_guard lock(mu_);
    return r.headers.get("Authorization") == "Bearer " + token_;
  }

  void pull(http::Request& r, http::ResponseWriter& w) {
    if (failPulls_.fetch_sub(1) > 0) return answer(w, 500, {{"code", 1}, {"error", "busy"}});
    if (!authorised(r)) return answer(w, 200, {{"code", 401}, {"error", "未登录"}});
    std::lock_guard lock(mu_);
    if (r.query("lite") == "1") return answer(w, 200, {{"code", 0}, {"data", records_}});
    std::vector<std::string> ids = split(r.query("itemIds"), ',');
    itemIdCalls_.push_back(ids);
    if (ids.size() > 200) return answer(w, 200, {{"code", 2}, {"error", "too many ids"}});
    std::set<std::string> want(ids.begin(), ids.end());
    json::Value data = json::Value::array();
    for (const json::Value& rec : records_) {
      const json::Value& id = rec["source"]["itemId"];
      if (id.is_string() && want.count(id.get<std::string>())) data.push_back(rec);
    }
    answer(w, 200, {{"code", 0}, {"data", data}});
  }

  void remove(http::Request& r, http::ResponseWriter& w) {
    if (!authorised(r)) return answer(w, 200, {{"code", 401}, {"error", "未登录"}});
    Result<json::Value> body = json::parse(r.body());
    if (!body.ok() || !(*body)["itemIds"].is_array()) return answer(w, 200, {{"code", 3}, {"error", "bad body"}});
    answer(w, 200, {{"code", 0}, {"deleted", (*body)["itemIds"].size()}});
  }

  static std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
      out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
  }

  mutable std::mutex mu_;
  std::string token_;                                  // guarded by mu_
  std::vector<json::Value> records_;                   // guarded by mu_
  std::vector<std::vector<std::string>> itemIdCalls_;  // guarded by mu_
  std::atomic<int> failPulls_{0};

 public:
  // Last, so it stops serving before the state its handlers use goes.
  kelo::testing::FakePeer peer;
};

}  // namespace kelo::desk::testing
