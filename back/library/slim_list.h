// The product list answer from the records' kept list forms: the bytes of the
// JSON list of their SlimProducts, each record encoded once in its life and
// its undo-snapshot flag put in per answer, written as gathered pieces (and as
// pieces compressed ahead for gzip answers) so that lists at once share the
// records' bytes instead of each holding a copy.
#pragma once

#include <vector>

#include "back/library/store.h"
#include "common/http/http.h"

namespace kelo {

// Status 200, the JSON Content-Type and the bytes writeJSON would send for the
// SlimProducts of `entries` in their order (hasSnapshot from each entry).
// Thread-safe as the records are immutable; the writer is the caller's.
void writeSlimList(http::ResponseWriter& w, const std::vector<ProductEntry>& entries);

}  // namespace kelo
