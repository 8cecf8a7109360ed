// Which proxy the desktop uses, in two strengths: the fast answer (the user's
// setting, else the system's) for downloads and the backend's -proxy flag,
// and the thorough one for image generation, which also detects a local
// proxy program and keeps that result, an empty one too, for a minute.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "desk/backend/proxydetect.h"

namespace kelo::desk {

// A detection probes up to fifteen ports and tests candidates for up to 3 s
// each; image generation asks for every picture.
inline constexpr std::chrono::seconds kProxyDetectionTtl{60};

// Trimmed; "" stays ""; without "://" it gets "http://" in front.
std::string normalizeProxy(std::string_view text);

// Thread-safe: the options are constant after construction; the detection
// cache is guarded by cacheMu_, held across one detection so that concurrent
// callers wait for it instead of probing side by side.
class ProxyResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    SystemProxySource system;
    DetectOptions detect;
    // Time source of the cache.
    Clock now = std::chrono::steady_clock::now;
    // One detection; tests count calls or answer for it.
    std::function<std::string(const DetectOptions&)> detector = autoDetectProxy;
  };

  ProxyResolver() : ProxyResolver(Options{}) {}
  explicit ProxyResolver(Options options);

  // configured: the user's setting. Normalised, else the system's normalised;
  // possibly "".
  std::string fast(const std::string& configured) const;
  // fast(configured), else a detection less than kProxyDetectionTtl old, else
  // a new one.
  std::string server(const std::string& configured);

 private:
  const Options options_;

  std::mutex cacheMu_;
  bool detected_ = false;                             // guarded by cacheMu_
  std::string lastDetected_;                          // guarded by cacheMu_
  std::chrono::steady_clock::time_point detectedAt_;  // guarded by cacheMu_
};

// The process's resolver: its detection cache is shared by every caller.
ProxyResolver& processProxyResolver();

}  // namespace kelo::desk
