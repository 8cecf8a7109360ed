// Which stored records changed, and when, in a counter that only grows: the
// list's page form answers a refresh with the records changed since the
// counter the page holds instead of the whole list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelo {

// One entry per record id (its last change); the oldest are forgotten past a
// bound, and a question reaching back before them is told so.
// Not thread-safe: the store's lock guards it.
class ChangeLog {
 public:
  struct Entry {
    uint64_t seq = 0;
    std::string owner;  // the owner of the record at its last change
  };

  explicit ChangeLog(size_t keep = 65536) : keep_(keep) {}

  // Counts one change of the record `id` owned by `owner`.
  void note(std::string_view id, std::string_view owner);
  // The counter after the last change (0: none yet).
  uint64_t seq() const { return seq_; }
  // True when every change after `since` is still known.
  bool reaches(uint64_t since) const { return since >= forgotten_ && since <= seq_; }
  // Calls f(id, entry) for each record changed after `since`, oldest change
  // first. REQUIRES: reaches(since).
  template <class F>
  void since(uint64_t since, F&& f) const {
    for (auto it = bySeq_.upper_bound(since); it != bySeq_.end(); ++it) f(it->second, byId_.at(it->second));
  }

 private:
  size_t keep_;
  uint64_t seq_ = 0;
  uint64_t forgotten_ = 0;  // the newest change no longer known
  std::unordered_map<std::string, Entry> byId_;
  std::map<uint64_t, std::string> bySeq_;
};

}  // namespace kelo
