// Compact encoding of product-sized records: throughput into a discarding sink,
// and the largest buffer the writer holds (bounded by its chunk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "back/frame/api.h"
#include "common/http/gzip.h"
#include "common/json/json.h"

namespace {

using kelo::json::kOmitEmpty;

// The static fields() template is what ties a record to its JSON names. S is deduced, so one list
// serves a const record being encoded and a mutable one being decoded.
struct Price {
  double amount = 0;
  std::string currency;
  int64_t discountPercent = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("amount", s.amount);
    f("currency", s.currency);
    // makeProduct gives two of the three variants a discount of 0 and the third 15, so the flag
    // meets both empty and filled values.
    f("discountPercent", s.discountPercent, kOmitEmpty);
  }
};

struct Variant {
  std::string sku, name;
  int32_t stock = 0;
  Price price;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("sku", s.sku);
    f("name", s.name);
    f("stock", s.stock);
    f("price", s.price);
  }
};

struct Seller {
  std::string shopId, shopName, region;
  double rating = 0;
  int64_t followers = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("shopId", s.shopId);
    f("shopName", s.shopName);
    f("region", s.region);
    f("rating", s.rating);
    f("followers", s.followers);
  }
};

// The two optional members can be absent, which differs from holding an empty string or list.
// makeProduct fills them for some records and leaves them unset for others.
struct Product {
  std::string id, owner, platform, itemId, status, folderId;
  std::string title, originalTitle, optimizedTitle, description, shortDescription;
  std::string category, categoryPath, brand, sourceUrl, mainImage;
  std::vector<std::string> images;
  std::vector<std::string> tags;
  std::vector<Variant> variants;
  Seller seller;
  Price price;
  std::map<std::string, std::string> attributes;
  int64_t sold = 0, views = 0, likes = 0, createdAt = 0, updatedAt = 0, collectedAt = 0;
  int32_t weightGrams = 0, lengthMm = 0, widthMm = 0, heightMm = 0;
  double rating = 0, shippingFee = 0;
  bool uploaded = false, screened = false, favorite = false;
  std::optional<std::string> uploadedItemId;
  std::optional<std::vector<std::string>> issues;
  std::string note;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    // A member added to the struct takes part in encoding and decoding only once it has a line in
    // this list; the compiler does not point out one that was left out.
    f("id", s.id);
    f("owner", s.owner);
    f("platform", s.platform);
    f("itemId", s.itemId);
    f("status", s.status);
    f("folderId", s.folderId, kOmitEmpty);
    f("title", s.title);
    f("originalTitle", s.originalTitle);
    f("optimizedTitle", s.optimizedTitle, kOmitEmpty);
    f("description", s.description);
    f("shortDescription", s.shortDescription);
    f("category", s.category);
    f("categoryPath", s.categoryPath);
    f("brand", s.brand);
    f("sourceUrl", s.sourceUrl);
    f("mainImage", s.mainImage);
    f("images", s.images);
    f("tags", s.tags);
    f("variants", s.variants);
    f("seller", s.seller);
    f("price", s.price);
    f("attributes", s.attributes);
    f("sold", s.sold);
    f("views", s.views);
    f("likes", s.likes);
    f("createdAt", s.createdAt);
    f("updatedAt", s.updatedAt);
    f("collectedAt", s.collectedAt);
    f("weightGrams", s.weightGrams);
    f("lengthMm", s.lengthMm);
    f("widthMm", s.widthMm);
    f("heightMm", s.heightMm);
    f("rating", s.rating);
    f("shippingFee", s.shippingFee);
    f("uploaded", s.uploaded);
    f("screened", s.screened);
    f("favorite", s.favorite, kOmitEmpty);
    f("uploadedItemId", s.uploadedItemId, kOmitEmpty);
    f("issues", s.issues, kOmitEmpty);
    f("note", s.note, kOmitEmpty);
  }
};

// Depends on nothing but i, so the documents are the same in every run and throughput figures can
// be compared. The numbers woven into the texts keep the records from being identical. favorite
// and note keep their empty defaults.
Product makeProduct(int i) {
  const std::string n = std::to_string(i);
  Product p;
  p.id = "p-" + n + "-7f3a9c2e";
  p.owner = "seller01";
  p.platform = "shopee";
  // The LL suffix forces 64-bit arithmetic, as the sum does not fit a signed 32-bit integer. The
  // ids stay ten digits long, from 2300000000 to 2300009999.
  p.itemId = std::to_string(2300000000LL + i);
  p.status = "collected";
  p.folderId = "f-12";
  p.title = "2024新款夏季女装韩版宽松显瘦雪纺连衣裙中长款气质碎花裙子 " + n;
  p.originalTitle = "Women's Summer Chiffon Floral Dress Loose Korean Style Midi Dress #" + n;
  p.optimizedTitle = "夏季雪纺碎花连衣裙 女 宽松显瘦 中长款";
  // Mixes multi-byte Chinese text, ASCII, markup characters and line breaks, which JSON requires
  // to be escaped, so the string path is exercised on more than plain runs.
  p.description =
      "【产品信息】面料：雪纺；颜色：蓝色、粉色、白色；尺码：S/M/L/XL。\n"
      "【温馨提示】由于拍摄光线及显示器不同，图片与实物可能存在轻微色差，请以实物为准。"
      "Fabric: chiffon. Colors: blue, pink, white. Sizes: S/M/L/XL. Machine wash cold, hang dry. "
      "<b>Free shipping</b> for orders over $20 & returns within 7 days.";
  p.shortDescription = "雪纺碎花 宽松显瘦 夏季新款";
  p.category = "女装";
  p.categoryPath = "女装 > 连衣裙 > 雪纺连衣裙";
  p.brand = "无品牌";
  p.sourceUrl = "https://shopee.tw/product/123456789/" + p.itemId + "?sp_atk=0f1e2d3c-4b5a-6978";
  for (int k = 0; k < 8; ++k)
    p.images.push_back("https://cf.shopee.tw/file/tw-11134207-7r98o-lq" + std::to_string(k) + "x9z" + n +
                       "abcdef0123456789_tn.jpg");
  // Copies the first gallery link, so it has to come after the loop that fills images.
  p.mainImage = p.images[0];
  p.tags = {"连衣裙", "夏季", "雪纺", "new"};
  // For k = 0, 1, 2 this gives stocks of 3, 13 and 23 and prices of 299, 309.5 and 320.
  for (int k = 0; k < 3; ++k)
    p.variants.push_back(Variant{"SKU-" + n + "-" + std::to_string(k),
                                 k == 0 ? "蓝色 M" : (k == 1 ? "粉色 L" : "白色 XL"), 10 * k + 3,
                                 Price{299.0 + k * 10.5, "TWD", k == 2 ? 15 : 0}});
  p.seller = Seller{"s-" + n, "小美的衣橱 Official Store", "TW", 4.87, 12345 + i};
  p.price = Price{318.5, "TWD", 20};
  p.attributes = {{"材质", "雪纺"}, {"风格", "韩版"}, {"袖长", "短袖"}, {"season", "summer"}};
  p.sold = 1520 + i;
  p.views = 88000 + i;
  p.likes = 431;
  p.createdAt = 1718000000000LL + i;
  p.updatedAt = 1718000500000LL + i;
  p.collectedAt = 1718000000123LL + i;
  p.weightGrams = 250;
  p.lengthMm = 300;
  p.widthMm = 200;
  p.heightMm = 30;
  p.rating = 4.9;
  p.shippingFee = 60;
  // The three conditions are independent, so records differ in shape: record 0 meets all of them,
  // record 12 is uploaded and has an item id but no issues, and record 7 meets none.
  p.uploaded = i % 3 == 0;
  p.screened = true;
  if (i % 4 == 0) p.uploadedItemId = "u-" + n;
  if (i % 5 == 0) p.issues = std::vector<std::string>{"标题含敏感词：正品"};
  return p;
}

// Built on first use and shared, read-only, by the benchmarks. They call it before their timed
// loops, so making the 10,000 records is not part of any figure.
const std::vector<Product>& products() {
  static const std::vector<Product> kProducts = [] {
    std::vector<Product> v;
    v.reserve(10000);
    for (int i = 0; i < 10000; ++i) v.push_back(makeProduct(i));
    return v;
  }();
  return kProducts;
}

class DiscardSink : public kelo::json::Sink {
 public:
  // Keeps the sizes and drops the bytes, so the cost of storing output stays out of the
  // measurement. DoNotOptimize makes the data count as used, which stops the compiler from
  // discarding the encoding.
  void write(std::string_view bytes) override {
    total += bytes.size();
    largest = std::max(largest, bytes.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  size_t total = 0;
  size_t largest = 0;
};

void BM_MarshalProducts(benchmark::State& state) {
  const auto& ps = products();
  size_t bytes = 0;
  for (auto _ : state) {
    DiscardSink sink;
    {
      // The writer lives in an inner block so that it is destroyed before sink.total is read;
      // output it hands over at its end is then counted. Its status has to be checked inside the
      // block, while it still exists.
      kelo::json::Writer w(sink);
      kelo::json::encode(w, ps);
      if (!w.status().ok()) state.SkipWithError(w.status().message().c_str());
    }
    bytes += sink.total;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // bytes sums over the iterations, so it is divided by their number and then by the 10,000
  // records. The cast comes first and keeps the divisions in floating point.
  state.counters["bytes_per_record"] = static_cast<double>(bytes) / state.iterations() / ps.size();
}
BENCHMARK(BM_MarshalProducts)->Unit(benchmark::kMillisecond);

// The writer holds at most one chunk, whatever the size of the value.
void BM_MarshalProductsBoundedMemory(benchmark::State& state) {
  const auto& ps = products();
  const size_t chunk = static_cast<size_t>(state.range(0));
  size_t bytes = 0, largest = 0;
  for (auto _ : state) {
    DiscardSink sink;
    {
      kelo::json::Writer w(sink, /*indent=*/false, chunk);
      kelo::json::encode(w, ps);
    }
    bytes += sink.total;
    // Keeps the largest single write across the iterations. Set beside the chunk counter, 4096 or
    // 32768, it shows whether the bound holds, while document_bytes shows how much larger the
    // whole text is.
    largest = std::max(largest, sink.largest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["chunk"] = static_cast<double>(chunk);
  state.counters["max_chunk_bytes"] = static_cast<double>(largest);
  state.counters["document_bytes"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_MarshalProductsBoundedMemory)->Arg(4 << 10)->Arg(32 << 10)->Unit(benchmark::kMillisecond);

// A client at the other end of writeJSON: counts what it is sent.
class DiscardWriter : public kelo::http::ResponseWriter {
 public:
  kelo::Headers& header() override { return h; }
  void writeHeader(int s) override {
    // The first status wins and later calls change nothing. write() relies on this: its
    // writeHeader(200) supplies a status for a body sent without one but leaves an earlier status
    // alone.
    if (!status_) status_ = s;
  }
  bool write(std::string_view d) override {
    writeHeader(200);
    total += d.size();
    largest = std::max(largest, d.size());
    benchmark::DoNotOptimize(d.data());
    // Reports success each time, so the encoder sees a client that stays connected and runs to the
    // end.
    return true;
  }
  // A status of 0 doubles as the mark that no header has been written.
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  kelo::Headers h;
  int status_ = 0;
  size_t total = 0, largest = 0;
};

// writeJSON as a route answers: arg 0 plain, arg 1 through gzip.
void BM_WriteJSONProducts(benchmark::State& state) {
  const auto& ps = products();
  const bool gzip = state.range(0) == 1;
  size_t encoded = 0, sent = 0, largest = 0;
  for (auto _ : state) {
    DiscardWriter out;
    if (gzip) {
      // gzip holds data back until its stream ends, so close() has to come before out.total is
      // read. out is declared outside this block and outlives the wrapper that writes into it.
      kelo::http::GzipResponseWriter gz(out);
      kelo::writeJSON(gz, 200, ps);
      gz.close();
    } else {
      kelo::writeJSON(out, 200, ps);
    }
    sent += out.total;
    largest = std::max(largest, out.largest);
  }
  // One plain encoding after the loop, untimed, finds the size of the JSON before compression,
  // since with gzip the bytes that reach out say nothing about it.
  DiscardSink measure;
  {
    kelo::json::Writer w(measure);
    kelo::json::encode(w, ps);
  }
  // Counts the JSON text plus one byte for each response. Both args thus report throughput in
  // uncompressed bytes and can be compared directly; the size after compression appears in
  // sent_bytes.
  encoded = (measure.total + 1) * state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(encoded));
  state.counters["sent_bytes"] = static_cast<double>(sent) / state.iterations();
  state.counters["max_write_bytes"] = static_cast<double>(largest);
}
BENCHMARK(BM_WriteJSONProducts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// For comparison: the whole text in one string.
void BM_MarshalProductsToString(benchmark::State& state) {
  const auto& ps = products();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = kelo::json::marshal(ps);
    // The string is created and freed inside the loop, so its allocation and growth are part of
    // this figure, unlike in the sink benchmarks.
    bytes += r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalProductsToString)->Unit(benchmark::kMillisecond);

// Reading the same document back: parse into a Value, then map onto records.
void BM_UnmarshalProducts(benchmark::State& state) {
  // Encoded once before the loop, so the timings cover reading alone.
  const std::string doc = *kelo::json::marshal(products());
  for (auto _ : state) {
    // A fresh vector for each pass, so the records are built from nothing and their allocation and
    // release are timed as well.
    std::vector<Product> back;
    auto s = kelo::json::unmarshal(doc, back);
    // The count is compared too, so a decode that reports success but returns fewer than 10,000
    // records does not pass as a fast one.
    if (!s.ok() || back.size() != products().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(doc.size()) * state.iterations());
}
BENCHMARK(BM_UnmarshalProducts)->Unit(benchmark::kMillisecond);

// The mapping alone, from an already parsed Value.
void BM_DecodeProductsFromValue(benchmark::State& state) {
  // Parsed once and held const, so the passes map from the same unchanged Value. The gap between
  // this benchmark and the one above is roughly the cost of parsing.
  const auto value = kelo::json::parse(*kelo::json::marshal(products()));
  for (auto _ : state) {
    std::vector<Product> back;
    auto s = kelo::json::decode(*value, back);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    benchmark::DoNotOptimize(back.data());
  }
  // kIsRate divides the total by the measured time: 50 iterations over 10,000 records in 2 seconds
  // would show as 250,000 records per second.
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(products().size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeProductsFromValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
