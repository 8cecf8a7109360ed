// The seller's cloud PDD library: listing it, marking what is already in the
// local store, pulling chosen records into the store with their images saved
// locally, and deleting records. The library lives on the cloud server
// (cloudBaseUrl); every call carries the desktop's bearer token.
//
// Progress: two process-wide records (the pull, the list refresh), each under
// its own mutex held only to copy it. Two pulls at once share the pull record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"
#include "desk/imports/import_rows.h"

namespace kelo::desk {

class App;

struct PullProgress {
  std::string status = "idle";  // idle, running, done, error
  int64_t current = 0;
  int64_t total = 0;
  std::string message;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("status", s.status);
    f("current", s.current);
    f("total", s.total);
    f("message", s.message);
  }
};

PullProgress pullProgress();     // GetPullProgress
PullProgress refreshProgress();  // GetRefreshProgress: bytes received of those announced (-1: unknown)

inline constexpr size_t kCloudListCap = 512u << 20;
inline constexpr size_t kCloudDeleteCap = 1u << 20;
inline constexpr size_t kPullChunk = 200;
inline constexpr int kPullWorkers = 5;

// [{name, source: {itemId}}] as JSON text, newest first.
Result<std::string> listPddCloudProducts(App& app);
// {pulled, total[, errors]}.
Result<json::Value> pullPddProducts(App& app, const std::vector<std::string>& itemIds, const std::string& folderId,
                                    const ImageFetch& fetch);
Result<json::Value> pullPddProducts(App& app, const std::vector<std::string>& itemIds, const std::string& folderId);
// Item ids of the stored "pdd" products, trimmed, once each, in store order.
Result<std::vector<std::string>> pulledPddItemIds(App& app);
// {deleted}.
Result<json::Value> deletePddCloudProducts(App& app, const std::vector<std::string>& itemIds);

// The record made ready for the store: normalised, its category, brand and
// attributes kept only in sourceAttributes, currency "TWD".
void prepareMobileListing(json::Value& record);

}  // namespace kelo::desk
