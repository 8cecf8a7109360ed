// The image proxy's name check: the address guard's resolvedInternal with the
// backend's failure report attached. Thread-safe: reports run on tasks of
// their own (gen_services.h).
#pragma once

#include <string>

namespace kelo {

// Empty host → true; a failed lookup → false; an answer that is blocked and not
// a proxy-tool address → one failure report (account "抓图代理") and true.
bool resolvedInternal(const std::string& host);

}  // namespace kelo
