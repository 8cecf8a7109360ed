// The product list from the records' kept list forms: the same bytes as the
// slim records encoded one by one, plain and through gzip, and a kept form
// that never outlives the record it was made from.
#include "back/library/slim_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "back/frame/api.h"
#include "bench/realistic_product.h"
#include "common/http/gzip.h"
#include "common/testing/gunzip.h"

namespace kelo {
namespace {

// The answer as the list was written before forms were kept: each record
// copied to its slim form, flagged, and the whole list encoded.
std::string encodedOneByOne(const std::vector<ProductEntry>& entries) {
  std::vector<SlimProduct> slim;
  for (const ProductEntry& e : entries) {
    slim.push_back(toSlim(*e.product));
    slim.back().hasSnapshot = e.hasSnapshot;
  }
  http::RecordingWriter w;
  writeJSON(w, 200, slim);
  return w.body();
}

ProductEntry entry(Product p, bool hasSnapshot) { return {std::make_shared<const Product>(std::move(p)), hasSnapshot}; }

// Records whose encodings test the cut at the snapshot flag: escapes, texts
// that spell the keys, cut texts, a number that does not encode, a trashed one.
std::vector<ProductEntry> awkwardRecords() {
  std::vector<ProductEntry> out;
  out.push_back(entry(Product{}, false));
  out.push_back(entry(Product{}, true));
  Product keys = bench::realisticProduct(1, "alice");
  keys.name = R"(,"specCount":9,"hasSnapshot":true <&> )"
              "\xe2\x80\xa8";
  keys.uploadError = std::string(100, 'e') + ",\"specCount\":";
  keys.description = std::string(300, '"');
  out.push_back(entry(keys, true));
  Product nan = bench::realisticProduct(2, "alice");
  nan.price = std::numeric_limits<double>::quiet_NaN();
  nan.models.reset();
  out.push_back(entry(nan, true));
  Product trashed = bench::realisticProduct(3, "bob");
  trashed.deletedAt = "2026-03-01T10:00:00+08:00";
  trashed.hasSnapshot = true;  // a stored flag never shows; the entry's does
  out.push_back(entry(trashed, false));
  return out;
}

std::vector<ProductEntry> manyRecords(size_t n) {
  std::vector<ProductEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back(entry(bench::realisticProduct(i, "alice"), i % 3 == 0));
  return out;
}

TEST(SlimList, SameBytesAsTheRecordsEncodedOneByOne) {
  struct Case {
    const char* name;
    std::vector<ProductEntry> entries;
  };
  const std::vector<Case> cases = {
      {"empty list", {}},
      {"awkward records", awkwardRecords()},
      {"more records than one write takes", manyRecords(2500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = encodedOneByOne(c.entries);
    // Twice: the second answer comes from the forms the first one kept.
    for (int round = 0; round < 2; ++round) {
      http::RecordingWriter plain;
      writeSlimList(plain, c.entries);
      EXPECT_EQ(plain.status(), 200);
      EXPECT_EQ(plain.sentHeaders().get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(plain.body().size(), want.size());
      EXPECT_TRUE(plain.body() == want) << plain.body().substr(0, 400);

      http::RecordingWriter under;
      http::GzipResponseWriter gz(under);
      writeSlimList(gz, c.entries);
      gz.close();
      EXPECT_EQ(under.sentHeaders().get("Content-Encoding"), "gzip");
      std::optional<std::string> unzipped = testing::gunzip(under.body());
      ASSERT_TRUE(unzipped.has_value());
      EXPECT_TRUE(*unzipped == want);
    }
  }
}

TEST(SlimList, AKeptFormBelongsToItsRecordOnly) {
  Product original = bench::realisticProduct(7, "alice");
  const std::string before = listFormOf(original).bytes;

  Product copy = original;  // as an edit does: copy the stored record, change it
  copy.name = "改过的标题";
  EXPECT_NE(listFormOf(copy).bytes.find("改过的标题"), std::string::npos);
  EXPECT_EQ(listFormOf(original).bytes, before);

  Product moved = std::move(copy);
  moved.name = "再改一次";
  EXPECT_NE(listFormOf(moved).bytes.find("再改一次"), std::string::npos);

  Product assigned = bench::realisticProduct(8, "alice");
  (void)listFormOf(assigned);
  assigned = original;  // its own kept form goes with the old value
  EXPECT_EQ(listFormOf(assigned).bytes, before);
}

}  // namespace
}  // namespace kelo
