/*
 * Keeps a sorted set of list positions for each owner in step with record changes: a changed
 * record's old position comes out before the new one goes in, and a rebuild clears the map and
 * replays the list as appends.
 */
#include "back/library/queue_index.h"

#include "back/library/product_status.h"

namespace kelo {

bool inUploadQueue(std::string_view status) {
  return status == kStatusReady || status == kStatusUploading || status == kStatusUploaded || status == kStatusFailed;
}

void QueueIndex::replaced(size_t pos, const ProductRef* before, const ProductRef& after) {
  if (before && *before && inUploadQueue(before->status())) {
    auto it = byOwner_.find(before->owner());
    if (it != byOwner_.end()) {
      it->second.erase(pos);
      // Dropping an emptied set keeps owners without queued records out of the map.
      if (it->second.empty()) byOwner_.erase(it);
    }
  }
  if (inUploadQueue(after.status())) byOwner_[after.owner()].insert(pos);
}

void QueueIndex::rebuild(const std::vector<ProductRef>& list) {
  byOwner_.clear();
  for (size_t i = 0; i < list.size(); ++i) replaced(i, nullptr, list[i]);
}

const std::set<size_t>& QueueIndex::positions(const std::string& owner) const {
  static const std::set<size_t> kNone;
  auto it = byOwner_.find(owner);
  return it == byOwner_.end() ? kNone : it->second;
}

}  // namespace kelo
