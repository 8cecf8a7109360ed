/*
 * Keeps each key's attempt times in byKey_ and the keys, ordered by last attempt, in byLast_. Both
 * full and record go through entry, which drops expired keys from the front of the list and then
 * the asked key's expired times. The two containers must change together, and times must not run
 * backwards, or the list loses its order.
 */
#include "back/frame/attempt_window.h"

namespace kelo {

AttemptWindow::Times& AttemptWindow::entry(const std::string& key, int64_t nowSeconds) {
  const int64_t cutoff = nowSeconds - window_;
  while (!byLast_.empty()) {
    auto it = byKey_.find(byLast_.front());
    // A time exactly at the cutoff has expired: with window 60 and now 100, 40 goes and 41 stays.
    if (it != byKey_.end() && !it->second.at.empty() && it->second.at.back() > cutoff) break;
    if (it != byKey_.end()) byKey_.erase(it);
    byLast_.pop_front();
  }
  auto it = byKey_.find(key);
  if (it == byKey_.end()) {
    byLast_.push_back(key);
    it = byKey_.emplace(key, Times{{}, std::prev(byLast_.end())}).first;
  }
  std::deque<int64_t>& at = it->second.at;
  while (!at.empty() && at.front() <= cutoff) at.pop_front();
  return it->second;
}

bool AttemptWindow::full(const std::string& key, int64_t nowSeconds) {
  Times& t = entry(key, nowSeconds);
  bool isFull = t.at.size() >= limit_;
  // A key looked at but never recorded is not kept.
  if (t.at.empty()) {
    // The list goes first, because t lives in the map entry erased next.
    byLast_.erase(t.order);
    byKey_.erase(key);
  }
  return isFull;
}

void AttemptWindow::record(const std::string& key, int64_t nowSeconds) {
  Times& t = entry(key, nowSeconds);
  if (t.at.size() >= limit_) t.at.pop_front();
  t.at.push_back(nowSeconds);
  // splice moves the node itself, so t.order stays valid.
  byLast_.splice(byLast_.end(), byLast_, t.order);
}

bool AttemptWindow::tryRecord(const std::string& key, int64_t nowSeconds) {
  if (full(key, nowSeconds)) return false;
  record(key, nowSeconds);
  return true;
}

}  // namespace kelo
