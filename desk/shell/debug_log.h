// The program's own log file: "debug.log" in the data folder becomes the
// process's standard error, where every log line (and GTK's own warnings)
// goes. Not thread-safe: called once at start, before any thread runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/base/status.h"

namespace kelo::desk {

// A log larger than this is emptied at start so it never grows without bound;
// a log of exactly this size is kept.
inline constexpr off_t kDebugLogMaxBytes = 20 * 1024 * 1024;

// Empties the file when it is larger than kDebugLogMaxBytes, opens it for
// appending (created 0600) and puts it on standard error. On failure standard
// error stays as it was.
Status redirectLogTo(const std::string& path);

}  // namespace kelo::desk
