// The process's resident memory from /proc/self/status, and its peak reset
// (clear_refs 5), for benchmarks that ask whether memory grows with a size.
#pragma once

#include <fstream>
#include <string>

namespace kelo::bench {

// A "VmRSS" or "VmHWM" figure in KiB; 0 when absent.
inline long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// From here VmHWM counts from what is resident now.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kelo::bench
