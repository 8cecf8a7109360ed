// Collection intake: the pure part of a collection submit, exposed so it can be
// exercised without a server.
#pragma once

#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

class Store;

// Decodes a collection-submit body as the route does and normalises it; the
// normalised request encoded as compact JSON, or the decode error. Safe from
// any thread.
Result<std::string> normalisedCollectionBody(std::string_view body);

namespace intake_seam {

// Runs after a submission found the caller's earlier copy and before it
// refreshes it, with no store lock held. Tests swap it to change the store in
// between; swap only while no submission runs.
using AfterLookupFn = void (*)(Store& store, const std::string& id);
// Installs fn (null: nothing runs); answers the one it replaces.
AfterLookupFn exchangeAfterLookup(AfterLookupFn fn);

}  // namespace intake_seam

}  // namespace kelo
