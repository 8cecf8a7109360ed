// The pieces of image generation that the server core calls at start and in
// its routes. The rest of image generation lives with its own files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

// The disk-cache file of an outside image: folder + "/" + hex SHA-256 of the
// address + ".img". Pure.
std::string imgCachePath(std::string_view cacheDir, std::string_view imageURL);

// The cloud address that failure reports go to; empty: reports are dropped.
// Set once by start-up, before serving.
void setReportRemote(std::string remoteURL, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Posts {"account","msg","ts"} to the report address + "/api/v1/debug-report"
// from a small background pool; the answer and any failure are ignored. Never
// waits: with 256 reports already waiting (or after drainReports) the report
// is dropped and logged.
void reportGenFailure(std::string account, std::string message);

// Waits until every report queued so far has been posted (tests).
void waitForReports();

// Posts every queued report, then ends the pool's threads; later reports are
// dropped. The stop task calls it once, after the stores are written.
void drainReports();

// Largest total of cached originals before the oldest are deleted.
inline constexpr uint64_t kImgCacheLimit = 50ull << 30;

// When the ".img" files directly in the folder total more than limit, deletes
// the oldest by modification time until the total is at most limit (a file that
// cannot be removed is skipped) and logs the 【缓存清理】 line. An unreadable
// folder does nothing. Returns how many files were deleted.
int trimImgCache(const std::string& cacheDir, uint64_t limit = kImgCacheLimit);

}  // namespace kelo
