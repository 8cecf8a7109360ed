// Counts attempts per key in a sliding window of whole seconds: the brakes of
// the public routes that an outsider can repeat (pairing claims, logins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

namespace kelo {

// Thread-compatible: the owner serialises every call. A key keeps at most
// `limit` times, and keys without a time inside the window are forgotten, so
// memory stays bounded by the keys active in one window.
class AttemptWindow {
 public:
  AttemptWindow(size_t limit, int64_t windowSeconds) : limit_(limit), window_(windowSeconds) {}

  // True when the key has `limit` attempts later than now - window.
  bool full(const std::string& key, int64_t nowSeconds);
  // Records an attempt at now (the oldest goes when the key holds `limit`).
  void record(const std::string& key, int64_t nowSeconds);
  // Records and answers true unless the key is full; a refusal records nothing.
  bool tryRecord(const std::string& key, int64_t nowSeconds);

  size_t trackedKeys() const { return byKey_.size(); }

 private:
  struct Times {
    std::deque<int64_t> at;                  // oldest first
    std::list<std::string>::iterator order;  // its place in byLast_
  };
  // Drops forgotten keys and the key's times outside the window; the key's
  // entry, created when missing.
  Times& entry(const std::string& key, int64_t nowSeconds);

  const size_t limit_;
  const int64_t window_;
  std::unordered_map<std::string, Times> byKey_;
  // Keys by their last recorded attempt, oldest first, so pruning stops at the
  // first key still inside the window.
  std::list<std::string> byLast_;
};

}  // namespace kelo
