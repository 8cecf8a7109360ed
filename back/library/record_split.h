// The records of "products.json" found in chunks side by side: the spans the
// one-pass splitter of the snapshot reader finds, from several threads.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kelo {

// The spans of the top-level list's records in `bytes` (after one byte
// order mark), found by up to `threads` threads over chunks of about
// `chunkBytes`, and true; or false, with `spans` empty, whenever the bytes
// are not a list of objects separated by commas and blanks, or hold a
// backslash outside a text, which only a walk from the start reads right:
// the caller then splits them in one pass. Whenever it answers true, the
// spans are the one-pass split's. Thread-safe; starts and joins its threads.
bool splitRecordsInChunks(std::string_view bytes, std::vector<std::string_view>& spans, size_t threads,
                          size_t chunkBytes);

}  // namespace kelo
