// The collection clients' per-account files beside the product store: the
// collect log ("collect-logs/<name>.log", appended lines) and the collect state
// ("collect-states/<name>/state.json" and "memory.json", opaque JSON kept for
// a run that resumes elsewhere). Files 0644, folders 0755.
//
// Thread-safe: one process-wide lock serialises every log append, another every
// state read and write, so lines never interleave and a read never sees half a
// write of this process.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

// An account's file name. A name already made of 1 to 64 of [A-Za-z0-9_-] is
// kept; any other gets its safe form (trimmed, "unknown" when empty, each run
// of other bytes one "_", at most 64 bytes) + "-" + the first 16 hexadecimal
// digits of the SHA-256 of the trimmed name, so two Chinese names never share
// a file.
std::string collectAccountFileName(std::string_view account);

// One log line: local "YYYY-MM-DD HH:MM:SS", " | ", level, " | ", msg, "\n".
std::string formatCollectLogLine(int64_t unixMs, std::string_view level, std::string_view msg);

// Appends text to the log file. A file over 20 MiB is first cut to its last
// 1 MiB (read by seeking to it, replaced atomically); a failed cut is ignored,
// since the append still keeps the lines. A failed append is the answer.
Status appendCollectLog(const std::string& path, std::string_view text);

// Replaces one state file: a unique temporary file in the same folder, flushed
// and renamed over it; the file ends with mode 0644.
Status writeCollectStateFile(const std::string& path, std::string_view bytes);

// The process-wide locks: the first serialises every log append, the second
// every state read and write, of all accounts. Never held together.
std::mutex& collectLogMutex();
std::mutex& collectStateMutex();

// "collect-states/<name>" of the account under dataDir.
std::string collectStateDir(const std::string& dataDir, const std::string& account);

// Removes "collect-states/<name>" of the account; a missing folder is fine.
void removeCollectState(const std::string& dataDir, const std::string& account);

}  // namespace kelo
