// The Shopee run's progress and collected-items memory brought back from the
// cloud server before a collection start, so a run begun on another computer
// goes on here. Nothing of it ever fails the start.
#pragma once

#include <string>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo::desk {

// Largest cloud answer read; a longer one is left alone.
inline constexpr size_t kShopeeCloudCap = 16u << 20;

struct ShopeeCloudAccess {
  std::string baseUrl;  // "" : no cloud server, nothing is done
  std::string account;  // "" : nothing is done
  std::string token;
};

// GET <baseUrl>/api/v1/collect/state?account=<account>; a newer cloud
// "state.json" (by updatedAt text order, or no local one) replaces the local
// file, and the memory is merged into "shopee-collected.json" of stateDir.
void restoreShopeeProgress(const std::string& stateDir, const ShopeeCloudAccess& access);

// Merges the cloud memory's entries into the file at path (taken from it):
// an object entry replaces the local one unless that is an object whose
// lastSuccessfulAt is not smaller; any other entry only fills an absent key.
// Other top-level members of the file stay.
Status mergeShopeeMemory(const std::string& path, json::Value& cloudMemory);

}  // namespace kelo::desk
