// Where the records in an upload queue status ("ready", "uploading",
// "uploaded", "failed") sit in the store's list, by owner, so the queue routes
// read a member's queue without walking every product of the library.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "back/library/product_ref.h"

namespace kelo {

// "ready", "uploading", "uploaded" or "failed".
bool inUploadQueue(std::string_view status);

// Positions in the store's list (trashed records included: the index follows
// the status and owner only). Not thread-safe: the store calls it under its
// lock at each point where a stored record changes.
class QueueIndex {
 public:
  // The record at `pos` was `before` (null: newly appended) and is now `after`.
  // Reads the records' keys only.
  void replaced(size_t pos, const ProductRef* before, const ProductRef& after);
  // The whole list anew, after records were removed or loaded.
  void rebuild(const std::vector<ProductRef>& list);
  // The owner's positions in list order; empty when there are none.
  const std::set<size_t>& positions(const std::string& owner) const;

 private:
  std::unordered_map<std::string, std::set<size_t>> byOwner_;
};

}  // namespace kelo
