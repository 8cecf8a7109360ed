#include "back/library/product_ref.h"

#include "back/library/page_list.h"
#include "common/json/json.h"
#include "common/json/scan_decode.h"

namespace kelo {
namespace {

// Records are elements of the snapshot file's list: nesting counts from there.
constexpr size_t kElementDepth = 1;

// What a record that does not decode reads as until the store takes it out:
// its keys, nothing else.
Product keysOnly(const RecordKeys& k) {
  Product p;
  p.id = k.id;
  p.owner = k.owner;
  p.status = k.status;
  p.folderId = k.folderId;
  p.createdAt = k.createdAt;
  p.updatedAt = k.updatedAt;
  p.deletedAt = k.deletedAt;
  p.source.platform = k.platform;
  p.source.itemId = k.itemId;
  return p;
}

}  // namespace

RecordKeys keysOf(const Product& p) {
  return {p.id,        p.owner,     p.status,          p.folderId,     p.createdAt,
          p.updatedAt, p.deletedAt, p.source.platform, p.source.itemId};
}

Status decodeRecordBytes(std::string_view bytes, Product& out) {
  try {
    // Records the store wrote read straight from their bytes; any other
    // text goes the whole way, which also says what is wrong with it.
    if (json::decodeScanned(bytes, out)) {
      out.hasSnapshot = false;
      return Status::OK();
    }
    out = Product();
    Result<json::Value> v = json::parse(bytes, json::ParseMode::kDocument, kElementDepth);
    if (!v.ok()) return v.status();
    if (Status st = json::decode(*v, out); !st.ok()) return st;
  } catch (...) {
    // Out of memory in a record: it reads as one that does not decode.
    return Status(Code::kInternal, "内存不足");
  }
  out.hasSnapshot = false;
  return Status::OK();
}

std::shared_ptr<const Product> LazyRecord::decodeLocked() const {
  auto p = std::make_shared<Product>();
  Status st = decodeRecordBytes(bytes_, *p);
  if (!st.ok()) *p = keysOnly(keys_);
  if (forms_) p->listingBlock.keepFrom(forms_->listingBlock);
  std::shared_ptr<const Product> out = std::move(p);
  if (settled_.load(std::memory_order_relaxed)) {
    // Decoded before: only running out of memory fails now.
    if (!st.ok()) failure_ = st;
    return out;
  }
  failure_ = st;
  if (st.ok() && source_->finish) {
    std::shared_ptr<const Product> kept = source_->finish(out);
    changed_ = kept != out;
    out = std::move(kept);
  }
  return out;
}

const std::shared_ptr<const Product>& LazyRecord::decoded() const {
  if (kept_.load(std::memory_order_acquire)) return product_;
  std::lock_guard<std::mutex> lock(mu_);
  if (!kept_.load(std::memory_order_relaxed)) {
    product_ = decodeLocked();
    kept_.store(true, std::memory_order_release);
    settled_.store(true, std::memory_order_release);
  }
  return product_;
}

std::shared_ptr<const Product> LazyRecord::settleOnce() const {
  if (settled_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (settled_.load(std::memory_order_relaxed)) return nullptr;
  std::shared_ptr<const Product> p = decodeLocked();
  if (changed_ || !failure_.ok()) {
    product_ = p;
    kept_.store(true, std::memory_order_release);
  } else {
    forms_ = std::make_unique<const ListedForms>(ListedForms{makeListForm(*p), makePageForm(*p), p->name, {}});
  }
  settled_.store(true, std::memory_order_release);
  return failure_.ok() ? p : nullptr;
}

void LazyRecord::settle() const { (void)settleOnce(); }

void LazyRecord::settleAndPrepare() const {
  // Outside the lock: a reader decoding the record meanwhile does without.
  std::shared_ptr<const Product> p = settleOnce();
  if (!p || !source_->prepare) return;
  source_->prepare(*p);
  if (forms_) forms_->listingBlock.keepFrom(p->listingBlock);
}

Status LazyRecord::failure() const {
  settle();
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

bool LazyRecord::finished() const {
  settle();
  return changed_;
}

const ListForm& LazyRecord::listForm() const {
  settle();
  return forms_ ? forms_->list : listFormOf(*product_);
}

const ListForm& LazyRecord::pageForm() const {
  settle();
  return forms_ ? forms_->page : pageFormOf(*product_);
}

const std::string& LazyRecord::name() const {
  settle();
  return forms_ ? forms_->name : product_->name;
}

std::shared_ptr<const Product> LazyRecord::transient() const {
  settle();
  if (kept_.load(std::memory_order_acquire)) return product_;
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.load(std::memory_order_relaxed)) return product_;
  return decodeLocked();
}

const ListForm& ProductRef::listForm() const { return lazy_ ? lazy_->listForm() : listFormOf(*direct_); }

const ListForm& ProductRef::pageForm() const { return lazy_ ? lazy_->pageForm() : pageFormOf(*direct_); }

}  // namespace kelo
