// A record's JSON with its members' places (RecordJson), and the encoding of a
// record made from another by a change of a few members: the members that
// encode as they did are copied from the other's bytes, the rest written.
// The bytes are json::encode's, exactly.
#pragma once

#include "back/library/product.h"
#include "common/base/status.h"

namespace kelo {

// Encodes p into `out` (bytes and spans). With `before` and its JSON
// `basis` (spans known), a member equal to before's in every byte it encodes
// to is copied from basis. Fails only on a non-finite number. Pure.
Status encodeRecordJson(const Product& p, RecordJson& out, const Product* before = nullptr,
                        const RecordJson* basis = nullptr);

}  // namespace kelo
