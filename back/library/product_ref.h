// The store's handle on one immutable record: a decoded Product, or the
// record's bytes in a file mapping shared by the records read from it, with
// the few members the store's indexes and filters read (RecordKeys); such a
// record is decoded and kept by the first reader of any other member. The
// store's decoder threads settle the others: they decode each once for the
// migrations and keep only what the lists read of it (ListedForms), so a
// record nobody reads stays as its bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "back/library/product.h"
#include "common/base/status.h"

namespace kelo {

// The members the store reads without decoding a record, with the values the
// decoder gives them ("" when absent or null). Thread-compatible value type.
struct RecordKeys {
  std::string id;
  std::string owner;
  std::string status;
  std::string folderId;
  std::string createdAt;
  std::string updatedAt;
  std::string deletedAt;
  std::string platform;  // source.platform
  std::string itemId;    // source.itemId
  bool operator==(const RecordKeys&) const = default;
};

// The keys of a decoded record. Pure.
RecordKeys keysOf(const Product& p);

// What undecoded records share: the bytes they lie in, and what runs on each
// record once decoded (the load migrations), which answers the record to keep:
// the one given when nothing changed. `finish` is set before any record is
// shared and not changed after. Thread-safe once shared.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  std::function<std::shared_ptr<const Product>(std::shared_ptr<const Product> p)> finish;
  // Runs on each record the decoder threads settle, outside every lock;
  // what it leaves in the record's listingBlock outlives a decoding that is
  // not kept. Set before the decoder threads start.
  std::function<void(const Product& p)> prepare;
};

// What the lists and the title check read of a record that no reader
// decoded, made from a decoding that is not kept. Immutable once made.
struct ListedForms {
  ListForm list;  // listFormOf's
  ListForm page;  // pageFormOf's (page_list.h)
  std::string name;
  // The listing check's verdict when `prepare` made one: a later decoding
  // of the same bytes starts with it.
  mutable RecordCache<Status> listingBlock;
};

// One record not decoded yet. It is settled once: decoded, `finish` run on
// it, and the result kept when `finish` changed it (or it did not decode),
// else dropped for its ListedForms. A reader of its members decodes it and
// keeps that record for the handle's life, so a pointer into it never
// dangles; racing decoders of one record wait for the one decoding. A record
// that does not decode reads as a record holding only its keys, and
// failure() says why. Thread-safe.
class LazyRecord {
 public:
  LazyRecord(std::shared_ptr<const RecordSource> source, std::string_view bytes, RecordKeys keys)
      : source_(std::move(source)), bytes_(bytes), keys_(std::move(keys)) {}
  LazyRecord(const LazyRecord&) = delete;
  LazyRecord& operator=(const LazyRecord&) = delete;

  const RecordKeys& keys() const { return keys_; }
  // The record as stored in the file, byte for byte.
  std::string_view bytes() const { return bytes_; }
  // Decodes on first use and keeps the record; `finish` runs on it unless
  // the record was settled before.
  const std::shared_ptr<const Product>& decoded() const;
  // Whether a decoded record is kept (decoded(), or settled as changed).
  bool isDecoded() const { return kept_.load(std::memory_order_acquire); }
  // Decodes and runs `finish` once, keeping only what the lists read when
  // `finish` left the record as it was. No-op once settled or decoded.
  void settle() const;
  // settle() for the decoder threads: `prepare` then runs on the record this
  // call settled. Readers settle without it, so none of them waits for it.
  void settleAndPrepare() const;
  // After settle(): the decoding's failure (OK when it decoded).
  Status failure() const;
  // After settle(): whether `finish` changed the record.
  bool finished() const;
  // What the lists read (settles first): the kept forms, or the kept
  // record's own.
  const ListForm& listForm() const;
  const ListForm& pageForm() const;
  const std::string& name() const;
  // The record for one use: the kept one, else decoded again and kept by
  // nobody once the caller lets go (settles first).
  std::shared_ptr<const Product> transient() const;

 private:
  // Settles the record; answers its decoding when this call settled it and
  // it decoded, else null.
  std::shared_ptr<const Product> settleOnce() const;
  // REQUIRES: mu_ held. The record from the bytes, `finish` run on it when
  // not settled yet (which settles it).
  std::shared_ptr<const Product> decodeLocked() const;

  const std::shared_ptr<const RecordSource> source_;
  const std::string_view bytes_;
  const RecordKeys keys_;
  mutable std::mutex mu_;  // held for a decoding; leaf lock
  mutable std::atomic<bool> settled_{false};
  mutable std::atomic<bool> kept_{false};
  // Written once under mu_ before kept_ is set, read after it.
  mutable std::shared_ptr<const Product> product_;
  // Written once under mu_ before settled_ is set (when no record was kept
  // then), read after it.
  mutable std::unique_ptr<const ListedForms> forms_;
  mutable bool changed_ = false;  // written under mu_ before settled_ is set
  mutable Status failure_;        // GUARDED_BY(mu_)
};

// The record from its bytes as the snapshot file's reader decodes it (the
// element one level inside the list), without `finish`. Thread-safe.
Status decodeRecordBytes(std::string_view bytes, Product& out);

// Used like std::shared_ptr<const Product>: *, ->, get(), bool, null and
// comparison by the record it stands for; the key accessors read a lazy
// record's keys without decoding it. Thread-compatible value type; the record
// it holds is immutable and thread-safe.
class ProductRef {
 public:
  ProductRef() = default;
  ProductRef(std::nullptr_t) {}                                            // NOLINT: as shared_ptr
  ProductRef(std::shared_ptr<const Product> p) : direct_(std::move(p)) {}  // NOLINT: as shared_ptr
  template <class T>
  requires std::is_convertible_v<T*, const Product*> ProductRef(std::shared_ptr<T> p)
      : direct_(std::move(p)) {}  // NOLINT: make_shared<Product> sites
  explicit ProductRef(std::shared_ptr<const LazyRecord> r) : lazy_(std::move(r)) {}

  // Decodes a lazy record and keeps it.
  const Product* get() const { return lazy_ ? lazy_->decoded().get() : direct_.get(); }
  const Product& operator*() const { return *get(); }
  const Product* operator->() const { return get(); }
  explicit operator bool() const { return lazy_ || direct_; }
  // The record itself, shared (decodes a lazy one).
  std::shared_ptr<const Product> shared() const { return lazy_ ? lazy_->decoded() : direct_; }

  // The same record: lazy or decoded, never decoding two lazy ones to tell.
  friend bool operator==(const ProductRef& a, const ProductRef& b) {
    if (a.lazy_ && b.lazy_) return a.lazy_ == b.lazy_;
    if (!a || !b) return !a && !b;
    return a.get() == b.get();
  }
  friend bool operator==(const ProductRef& a, std::nullptr_t) { return !a; }

  const std::string& id() const { return lazy_ ? lazy_->keys().id : direct_->id; }
  const std::string& owner() const { return lazy_ ? lazy_->keys().owner : direct_->owner; }
  const std::string& status() const { return lazy_ ? lazy_->keys().status : direct_->status; }
  const std::string& folderId() const { return lazy_ ? lazy_->keys().folderId : direct_->folderId; }
  const std::string& createdAt() const { return lazy_ ? lazy_->keys().createdAt : direct_->createdAt; }
  const std::string& updatedAt() const { return lazy_ ? lazy_->keys().updatedAt : direct_->updatedAt; }
  const std::string& deletedAt() const { return lazy_ ? lazy_->keys().deletedAt : direct_->deletedAt; }
  const std::string& platform() const { return lazy_ ? lazy_->keys().platform : direct_->source.platform; }
  const std::string& itemId() const { return lazy_ ? lazy_->keys().itemId : direct_->source.itemId; }
  // What the lists read, without keeping a decoded lazy record.
  const std::string& name() const { return lazy_ ? lazy_->name() : direct_->name; }
  const ListForm& listForm() const;
  const ListForm& pageForm() const;
  // For a reader of every record: a lazy record not decoded yet is decoded
  // for this use only (LazyRecord::transient).
  std::shared_ptr<const Product> transient() const { return lazy_ ? lazy_->transient() : direct_; }

  // The undecoded record, or null (a decoded one, or none).
  const std::shared_ptr<const LazyRecord>& lazy() const { return lazy_; }
  // The record's bytes while no decoded record is kept (so `finish` changed
  // nothing): writing them is writing its encoding. Empty otherwise.
  std::string_view undecodedBytes() const { return lazy_ && !lazy_->isDecoded() ? lazy_->bytes() : std::string_view(); }

 private:
  std::shared_ptr<const Product> direct_;
  std::shared_ptr<const LazyRecord> lazy_;
};

}  // namespace kelo
