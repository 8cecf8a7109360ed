/*
 * Counts every KeyedLock into its key's entry before it waits and out again after it unlocks, so
 * an entry lives exactly as long as somebody holds or awaits its mutex.
 */
#include "common/base/keyed_mutex.h"

namespace kelo {

size_t KeyedMutex::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

int KeyedMutex::users(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->users;
}

KeyedMutex::Entry& KeyedMutex::enter(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<Entry>& e = entries_[key];
  if (!e) e = std::make_unique<Entry>();
  ++e->users;
  return *e;
}

void KeyedMutex::leave(const std::string& key, Entry& e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (--e.users == 0) entries_.erase(key);
}

KeyedLock::KeyedLock(KeyedMutex& keys, std::string key) : keys_(keys), key_(std::move(key)), entry_(keys_.enter(key_)) {
  // The entry outlives this wait: users counts this lock until leave().
  entry_.mu.lock();
}

KeyedLock::~KeyedLock() {
  // Unlocking comes first: leave() may erase the entry, and a mutex must not be destroyed while
  // locked.
  entry_.mu.unlock();
  keys_.leave(key_, entry_);
}

}  // namespace kelo
