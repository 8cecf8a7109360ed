// A mutex per key (a file path, a URL), made on first use and dropped when its
// last holder or waiter leaves, so the map only ever holds keys in use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelo {

// Thread-safe; internal mutex. The map's mutex is held only to find or drop an
// entry, never while a key's own mutex is waited for.
class KeyedMutex {
 public:
  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Keys held or waited for right now.
  size_t size() const;
  // Holders and waiters of key right now.
  int users(const std::string& key) const;

 private:
  friend class KeyedLock;
  struct Entry {
    std::mutex mu;
    int users = 0;  // GUARDED_BY(KeyedMutex::mu_): holders and waiters
  };
  Entry& enter(const std::string& key);
  void leave(const std::string& key, Entry& e);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;  // GUARDED_BY(mu_)
};

// Holds one key of a KeyedMutex for its lifetime. Thread-compatible.
class KeyedLock {
 public:
  KeyedLock(KeyedMutex& keys, std::string key);
  ~KeyedLock();
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

 private:
  KeyedMutex& keys_;
  const std::string key_;
  KeyedMutex::Entry& entry_;
};

}  // namespace kelo
