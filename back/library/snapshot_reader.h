// Reading "products.json" at library size: the records of the top-level list
// are found without building the whole file as one tree and decoded one by
// one, side by side, through the same mapping as every other JSON read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "back/library/product_ref.h"
#include "common/base/status.h"

namespace kelo {

// The list from `bytes`, with exactly the outcome of json::unmarshal(bytes,
// out): the same records, or the same failure (code and text) with `out`
// empty. `threads` bounds the decoding threads (0: one per processor the
// process may run on). Thread-safe; starts and joins its own threads.
Status decodeProductsSnapshot(std::string_view bytes, std::vector<Product>& out, size_t threads = 0);

// "products.json" at `path` as the store opens it: a missing file is an empty
// list; one that does not decode is backed up to ".bak" (logged) and reads as
// an empty list; any other read failure is answered, so the store does not
// start over a file it could not read. The file's bytes are released before
// this returns. Thread-safe.
Result<std::vector<Product>> readProductsSnapshot(const std::string& path, size_t threads = 0);

// "products.json" read for a lazy open: the file is mapped, split into its
// records, and only their keys are read (on up to `threads` threads); each
// record stays undecoded, holding the shared mapping (`source`, null when no
// record is undecoded), unless its keys could not be read from its bytes
// alone, when it is decoded now. What this pass can tell is bad (the list
// does not split, a record decoded now does not decode) has the outcome of
// readProductsSnapshot: the whole-file path, ".bak" and an empty list. A
// record that fails later, when decoded, is the caller's to handle.
// Thread-safe.
struct LazySnapshot {
  std::vector<ProductRef> records;
  std::shared_ptr<RecordSource> source;
  // The whole file as mapped (valid while `source` lives), for its ".bak".
  std::string_view bytes;
};
Result<LazySnapshot> readProductsLazy(const std::string& path, size_t threads = 0);

// The one-pass split of the top-level list into the byte spans of its
// records (what splitRecordsInChunks must agree with); false when the bytes
// are not a list of objects separated by commas and blanks. Pure.
bool splitRecordSpans(std::string_view bytes, std::vector<std::string_view>& spans);

// The processors this process may run on (its affinity), at least one.
size_t processorCount();

// Hands the whole pages inside `span` of the mapping back to the page cache;
// reading them again faults them in from the file. REQUIRES: span lies in a
// source readProductsLazy answered, which is still alive.
void releaseMappedPages(std::string_view span);

}  // namespace kelo
