// Collects the log lines written while it lives, for tests that check what was
// logged. Thread-safe: lines may arrive from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/log.h"

namespace kelo::testing {

class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain the text.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // True when some line contains the text.
  bool contains(std::string_view text) const { return !matching(text).empty(); }
  // True when some line is exactly the text.
  bool has(std::string_view line) const {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }
  // Every line, each ended by a line feed (for failure messages).
  std::string all() const {
    std::string out;
    for (const std::string& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kelo::testing
