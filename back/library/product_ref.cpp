#include "back/library/product_ref.h"

#include "common/json/json.h"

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

const std::shared_ptr<const Product>& LazyRecord::decoded() const {
  std::call_once(once_, [this] {
    auto p = std::make_shared<Product>();
    failure_ = decodeRecordBytes(bytes_, *p);
    if (!failure_.ok()) *p = keysOnly(keys_);
    product_ = std::move(p);
    if (failure_.ok() && source_->finish) {
      std::shared_ptr<const Product> kept = source_->finish(product_);
      changed_ = kept != product_;
      product_ = std::move(kept);
    }
    done_.store(true, std::memory_order_release);
  });
  return product_;
}

}  // namespace kelo
