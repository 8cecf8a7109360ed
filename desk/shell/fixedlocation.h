// The program always runs from one fixed place, "app/KELOVentu助手.exe" in
// the data folder: a copy started from elsewhere puts itself there, starts
// that one and ends. Not thread-safe: runs once at start, on the main thread.
#pragma once

#include <functional>
#include <string>

#include "common/base/status.h"
#include "desk/shell/paths.h"
#include "desk/shell/singleinstance.h"

namespace kelo::desk {

enum class FixedLocation {
  kRunHere,         // go on starting from where we are
  kMoved,           // the fixed copy was written and started: end with 0
  kAlreadyRunning,  // the fixed copy runs (box shown, nothing copied): end with 0
  kCopyFailed,      // the fixed copy could not be written (box shown): end with 0
};

struct FixedLocationDeps {
  // The running executable; "" when it cannot be known.
  std::function<std::string()> ownPath;
  // Starts the fixed copy without arguments.
  std::function<Status(const std::string& exe)> start;
  // Takes the single-instance lock (with the retries this start allows).
  std::function<InstanceLock()> lock;
  // Shows the box of a second start.
  std::function<void()> notifyAlreadyRunning;
};

// Since renaming over a running program succeeds here, the lock is tried
// before anything is copied: a running fixed copy holds it.
FixedLocation ensureFixedLocation(const DataPaths& paths, const FixedLocationDeps& deps);

// The path of the running executable from /proc/self/exe; "" when unknown.
std::string ownExecutablePath();

// True when both paths resolve and their canonical absolute forms are equal
// (letter case counts); false when either does not resolve.
bool sameFilePath(const std::string& a, const std::string& b);

// Replaces dst with the bytes of src, streamed through a temporary file
// beside dst with mode 0700, flushed and renamed over it: dst is the old
// program or the whole new one, never a cut or a non-executable one.
Status copyFile(const std::string& src, const std::string& dst);

}  // namespace kelo::desk
