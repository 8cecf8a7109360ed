// Collection intake: the pure part of a collection submit, exposed so it can be
// exercised without a server.
#pragma once

#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

// Decodes a collection-submit body as the route does and normalises it; the
// normalised request encoded as compact JSON, or the decode error. Safe from
// any thread.
Result<std::string> normalisedCollectionBody(std::string_view body);

}  // namespace kelo
