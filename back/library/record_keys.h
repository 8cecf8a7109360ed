// The keys of a stored record read from its bytes without decoding the
// record: the same values json::decode gives those members.
#pragma once

#include <string_view>

#include "back/library/product_ref.h"

namespace kelo {

// Fills `out` from the record `bytes` (one object) and answers true, or false
// when it cannot vouch for the decoder's values: a key member that is neither
// a text nor null, "source" neither an object nor null, or bytes that do not
// scan as an object. Members are picked as the decoder picks them (the last
// of an exact key, else the first by bytes of those equal ignoring ASCII
// case). Text that parses reads the same here; text that does not parse may
// give any keys, and then fails when the record is decoded. Thread-safe.
bool scanRecordKeys(std::string_view bytes, RecordKeys& out);

}  // namespace kelo
