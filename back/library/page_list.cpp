/*
 * Turns stored products into short page records and writes them as JSON: the whole list, one part
 * of it, or what changed since a version. writePageList reads the store first and then streams the
 * answer through Body, which buffers text and sends it in pieces. Each answer carries a version
 * built from the store's epoch, its change counter and a hash of the scope. counterOf takes such a
 * version apart again and refuses one from another epoch or scope, which leads back to the whole
 * list.
 */
#include "back/library/page_list.h"

#include <charconv>
#include <span>
#include <unordered_set>

#include "back/library/deflated_runs.h"
#include "common/json/json_codec.h"

namespace kelo {
namespace {

// Records encoded before a write: large writes, a bounded buffer.
constexpr size_t kRecordsPerWrite = 1024;

// Which scope a version belongs to, so that one user's version never answers
// a change set to another.
std::string scopeKey(const Scope& scope) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
  // The admin flag goes in before the owner, so an admin and a member with the same owner text do
  // not hash the same input.
  mix(scope.isAdmin ? 1 : 0);
  for (unsigned char c : scope.owner) mix(c);
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// For epoch e1 and counter 42 this gives e1.42. followed by 16 hex digits.
std::string versionOf(const Store& store, const Scope& scope, uint64_t seq) {
  std::string v = store.changeEpoch();
  v += '.';
  v += std::to_string(seq);
  v += '.';
  v += scopeKey(scope);
  return v;
}

// The counter of a version of this store and scope; none for any other text.
std::optional<uint64_t> counterOf(std::string_view v, const Store& store, const Scope& scope) {
  const std::string& epoch = store.changeEpoch();
  std::string key(1, '.');
  key += scopeKey(scope);
  // The size test leaves at least one character for the counter and keeps the lengths below from
  // wrapping. With epoch e1 and a key of 17 characters, dot included, a version with counter 42
  // has 22 characters, and the digits are the 2 from position 3.
  if (v.size() <= epoch.size() + 1 + key.size() || !v.starts_with(epoch) || v[epoch.size()] != '.' || !v.ends_with(key))
    return std::nullopt;
  std::string_view digits = v.substr(epoch.size() + 1, v.size() - epoch.size() - 1 - key.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // An overflowing number sets ec, and 4x stops before the end; both count as no version.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Writes the JSON text in pieces as it grows.
class Body {
 public:
  // Sends the status at once, so the store has to be read before a Body is made.
  explicit Body(http::ResponseWriter& w) : w_(w) {
    w_.header().set("Content-Type", "application/json; charset=utf-8");
    w_.writeHeader(200);
  }
  std::string& text() { return text_; }
  void record(const ProductEntry& e, bool first) {
    // The kept text has no hasSnapshot, so the entry's own flag is passed beside it.
    appendListed(text_, e.product.pageForm(), e.hasSnapshot, first);
    if (++records_ % kRecordsPerWrite == 0) flush();
  }
  // A list's records; through gzip, as runs compressed ahead.
  void records(std::span<const ProductEntry> entries) {
    if (!w_.takesDeflated()) {
      for (size_t i = 0; i < entries.size(); ++i) record(entries[i], i == 0);
      return;
    }
    // The opening text must go out before the runs, which are written straight to w_ and bypass
    // text_.
    flush();
    if (ok_) ok_ = writeDeflatedRuns(w_, entries, &ProductRef::pageForm, true);
  }
  void flush() {
    // After a failed write ok_ stays false and later text is dropped, so the buffer does not pile
    // up for a client that is gone.
    if (ok_ && !text_.empty()) ok_ = w_.write(text_);
    text_.clear();
  }

 private:
  http::ResponseWriter& w_;
  std::string text_;
  size_t records_ = 0;
  bool ok_ = true;  // false once the client is gone
};

void appendString(std::string& out, std::string_view s) {
  json::Writer jw(out);
  jw.string(s);
}

}  // namespace

PageProduct toPageProduct(const Product& p, bool hasSnapshot) {
  // The list form's rules for the description's start and the counts.
  SlimProduct s = toSlim(p);
  PageProduct out;
  out.id = std::move(s.id);
  out.owner = std::move(s.owner);
  out.source = {std::move(s.source.platform), std::move(s.source.itemId), std::move(s.source.shopName)};
  out.name = std::move(s.name);
  out.description = std::move(s.description);
  out.price = s.price;
  out.currency = std::move(s.currency);
  out.status = std::move(s.status);
  if (s.images && !s.images->empty()) {
    out.cover = s.images->front();
    out.imageCount = static_cast<int64_t>(s.images->size());
  }
  out.video = std::move(s.video);
  out.optimizedCover = std::move(s.optimized.cover);
  out.watermarked = s.watermarked;
  out.shipping = s.shipping;
  out.folderId = std::move(s.folderId);
  out.uploadedItemId = std::move(s.uploadedItemId);
  out.createdAt = std::move(s.createdAt);
  out.updatedAt = std::move(s.updatedAt);
  out.hasSnapshot = hasSnapshot;
  out.specCount = s.specCount;
  out.minPrice = s.minPrice;
  out.skuImageCount = s.skuImageCount;
  return out;
}

ListForm makePageForm(const Product& p) { return encodeListForm(toPageProduct(p, false)); }

const ListForm& pageFormOf(const Product& p) {
  return p.pageForm.get([&] { return makePageForm(p); });
}

PageListAsk pageListAskOf(const http::Request& r) {
  PageListAsk a;
  a.since = r.query("since");
  a.after = r.query("after");
  const std::string limit = r.query("limit");
  size_t n = 0;
  auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  // Empty text, x and -1 set ec, and 5x stops short of the end; the limit then stays 0, which
  // means none.
  if (ec == std::errc() && end == limit.data() + limit.size()) a.limit = n;
  return a;
}

void writePageList(http::ResponseWriter& w, Store& store, const Scope& scope, const PageListAsk& ask) {
  if (ask.since.empty() && (ask.limit > 0 || !ask.after.empty())) {
    // Only the first part counts the whole list: later ones read their own
    // records alone.
    Store::ScopedPart part = store.ListScopedPart(scope, ask.after, ask.limit, ask.after.empty());
    Body body(w);
    std::string& t = body.text();
    t += "{\"version\":";
    appendString(t, versionOf(store, scope, part.seq));
    if (ask.after.empty()) {
      t += ",\"total\":";
      t += std::to_string(part.total);
    }
    t += ",\"products\":[";
    body.records(part.entries);
    t.push_back(']');
    // The emptiness test guards back(), which needs an entry.
    if (part.more && !part.entries.empty()) {
      t += ",\"next\":";
      appendString(t, part.entries.back().product.id());
    }
    t += "}\n";
    body.flush();
    return;
  }
  // A missing or unusable version becomes nullopt, and the branch for !c.known then sends the
  // whole list.
  const std::optional<uint64_t> from = ask.since.empty() ? std::nullopt : counterOf(ask.since, store, scope);
  Store::ScopedChanges c = store.ListScopedSince(scope, from);
  Body body(w);
  std::string& t = body.text();
  t += "{\"version\":";
  appendString(t, versionOf(store, scope, c.seq));
  if (!c.known) {
    t += ",\"products\":[";
    body.records(c.entries);
    t += "]}\n";
    body.flush();
    return;
  }
  // The views point into c, which must outlive them. Other members' ids are filtered out here, so
  // they reach neither changed nor removed.
  std::unordered_set<std::string_view> changed;
  for (const auto& [id, owner] : c.changed)
    if (scope.isAdmin || owner == scope.owner) changed.insert(id);
  std::vector<size_t> at;
  if (!changed.empty()) {
    t += ",\"total\":";
    t += std::to_string(c.entries.size());
  }
  t += ",\"changed\":[";
  // Walking the list in order makes the positions ascend, and the loop ends once each changed id
  // is found. For a list a, b, c with c and d changed, it records c at 2 and runs to the end
  // because d is not listed; d then goes to removed.
  for (size_t i = 0; i < c.entries.size() && at.size() < changed.size(); ++i) {
    if (!changed.count(c.entries[i].product.id())) continue;
    body.record(c.entries[i], at.empty());
    at.push_back(i);
  }
  t += "],\"at\":[";
  for (size_t k = 0; k < at.size(); ++k) {
    if (k) t.push_back(',');
    t += std::to_string(at[k]);
  }
  t += "],\"removed\":[";
  // What changed in scope and is not listed left the list.
  std::unordered_set<std::string_view> listed;
  for (size_t i : at) listed.insert(c.entries[i].product.id());
  bool first = true;
  for (const auto& [id, owner] : c.changed) {
    if (!changed.count(id) || listed.count(id)) continue;
    if (!first) t.push_back(',');
    first = false;
    appendString(t, id);
  }
  t += "]}\n";
  body.flush();
}

}  // namespace kelo
