/*
 * Keeps one entry per record by moving it to the newest counter value, then drops the oldest past
 * the bound.
 */
#include "back/library/change_log.h"

namespace kelo {

void ChangeLog::note(std::string_view id, std::string_view owner) {
  ++seq_;
  auto [it, added] = byId_.try_emplace(std::string(id));
  // A second change leaves its old position, so both maps stay equal in size.
  if (!added) bySeq_.erase(it->second.seq);
  it->second.seq = seq_;
  it->second.owner = owner;
  bySeq_.emplace(seq_, it->first);
  while (bySeq_.size() > keep_) {
    auto oldest = bySeq_.begin();
    forgotten_ = oldest->first;
    byId_.erase(oldest->second);
    bySeq_.erase(oldest);
  }
}

}  // namespace kelo
