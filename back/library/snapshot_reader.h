// Reading "products.json" at library size: the records of the top-level list
// are found without building the whole file as one tree and decoded one by
// one, side by side, through the same mapping as every other JSON read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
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

}  // namespace kelo
