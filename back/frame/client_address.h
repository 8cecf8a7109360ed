// The address a request's brakes count it under.
#pragma once

#include <string>

#include "common/http/http.h"

namespace kelo {

// The host of the peer. Only with trustProxy (the backend sits behind a
// reverse proxy on this machine) and a loopback peer, the rightmost non-empty
// "X-Forwarded-For" entry, which that proxy added; the entries left of it are
// whatever the client wrote. Without the setting every local client, the
// desktop's own page included, is the loopback peer: a header must not buy a
// fresh count. Pure; thread-safe.
std::string clientAddress(const http::Request& r, bool trustProxy);

}  // namespace kelo
