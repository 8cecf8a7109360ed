// Image slots: the grammar of setProductImageURL and skuImageForSlot, and the
// watermark and size-chart routes over HTTP.
#include "back/images/image_slots.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "back/library/store.h"
#include "back/server/server.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"

namespace kelo::image_slots_test {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;
namespace fs = std::filesystem;

// Takes C strings, so a std::string has to be passed as c_str(); each item is copied before the
// temporaries of the calling expression end.
std::vector<std::string> list(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// One gallery image, one variation with two images, five models.
Product sample() {
  Product p;
  p.id = "0a1b2c3d-0000-4000-8000-000000000001";
  p.owner = "alice";
  p.status = "collected";
  p.images = list({"g0"});
  // Variation 0 has images 0 and 1, which makes "var-0-2" and "var-1-0" the nearest slots without
  // an entry.
  p.variations = std::vector<Variation>{{.name = "色", .options = list({"红", "蓝"}), .images = list({"v0", "v1"})}};
  p.models = std::vector<Model>(5);
  // Each model gets its own text, m0 to m4, so a write to or read from the wrong index shows up.
  for (int i = 0; i < 5; ++i) (*p.models)[i].image = "m" + std::to_string(i);
  return p;
}

// The whole product as JSON text: comparing it before and after a refused write catches a change
// in any encoded member, not just the images.
std::string encoded(const Product& p) { return json::marshalOrEmpty(p); }

// Runs every slot name against its own fresh sample, so growth caused by one case can't help the
// next one pass.
TEST(ImageSlots, WriteTable) {
  struct Case {
    std::string slot;
    bool accepted;
    // Null for refused slots, where the encoded product is compared instead.
    std::function<void(const Product&)> check;  // only for accepted writes
  };
  const std::vector<Case> cases = {
      {"3", true,
       [](const Product& p) {
         // Slot 3 needs 3 + 1 = 4 entries; the old entry stays at 0 and the gap at 1 and 2 is
         // filled with empty strings.
         EXPECT_EQ(*p.images, list({"g0", "", "", "U"}));
       }},
      {"007", true,
       [](const Product& p) {
         // ASSERT rather than EXPECT, because the next line reads entry 7 and must not run on a
         // shorter list.
         ASSERT_EQ(p.images->size(), 8u);
         EXPECT_EQ((*p.images)[7], "U");
       }},
      {"+2", true,
       [](const Product& p) {
         EXPECT_EQ(*p.images, list({"g0", "", "U"}));
       }},
      {"-0", true, [](const Product& p) { EXPECT_EQ(*p.images, list({"U"})); }},
      {"20", true, [](const Product& p) { EXPECT_EQ(p.images->size(), 21u); }},
      {"0", true, [](const Product& p) { EXPECT_EQ(*p.images, list({"U"})); }},
      {"cover", true, [](const Product& p) { EXPECT_EQ(*p.images, list({"U"})); }},
      {"sizechart", true, [](const Product& p) { EXPECT_EQ(p.sizeChart, "U"); }},
      {"var-0-1", true,
       [](const Product& p) {
         EXPECT_EQ((*p.variations)[0].images, list({"v0", "U"}));
       }},
      {"var-00-+0", true,
       [](const Product& p) {
         // The numbers inside a "var-V-N" name follow the same integer grammar: "00" and "+0" are
         // both 0, so this writes image 0 of variation 0.
         EXPECT_EQ((*p.variations)[0].images, list({"U", "v1"}));
       }},
      {"sku-4", true, [](const Product& p) { EXPECT_EQ((*p.models)[4].image, "U"); }},
      {"21", false, nullptr},
      {"-1", false, nullptr},
      {"99999999999999999999", false, nullptr},
      {"var-0-2", false, nullptr},
      {"var-1-0", false, nullptr},
      {"var-0", false, nullptr},
      {"var-0-1-2", false, nullptr},
      {"var--1-0", false, nullptr},
      {"sku-5", false, nullptr},
      {"sku--1", false, nullptr},
      {"sku-", false, nullptr},
      {"", false, nullptr},
      {"Cover", false, nullptr},
      {" 1", false, nullptr},
      {"1.5", false, nullptr},
      {"../1", false, nullptr},
      {"1/2", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slot \"" + c.slot + "\"");
    Product p = sample();
    // Taken before the write, since setProductImageURL changes p in place.
    const std::string before = encoded(p);
    EXPECT_EQ(setProductImageURL(p, c.slot, "U"), c.accepted);
    if (c.accepted) {
      c.check(p);
    } else {
      EXPECT_EQ(encoded(p), before);
    }
  }
}

// A gallery may be absent (no list at all) or present with no entries; both must grow on a write,
// while the variation and model lists must not.
TEST(ImageSlots, CoverAndSuiteGrowAMissingOrEmptyGallery) {
  Product p = sample();
  // Absent, as opposed to the empty list set further down.
  p.images.reset();
  EXPECT_TRUE(setProductImageURL(p, "cover", "C"));
  EXPECT_EQ(*p.images, list({"C"}));
  p.images = std::vector<std::string>{};
  // Slot 1 on an empty list gives two entries, with slot 0 left blank.
  EXPECT_TRUE(setProductImageURL(p, "1", "S"));
  EXPECT_EQ(*p.images, list({"", "S"}));
  // Variation and model lists never grow.
  p.variations.reset();
  // With both lists absent, even index 0 has no entry to overwrite, so the two writes below are
  // refused.
  p.models.reset();
  EXPECT_FALSE(setProductImageURL(p, "var-0-0", "V"));
  EXPECT_FALSE(setProductImageURL(p, "sku-0", "M"));
}

// The gallery and size chart slots hold values in this product, so their empty answers show that
// skuImageForSlot doesn't read them.
TEST(ImageSlots, ReadingOnlyAnswersVariationAndModelSlots) {
  Product p = sample();
  // Set to a non-empty value; otherwise the empty answer for "sizechart" would prove nothing.
  p.sizeChart = "sc";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"var-0-1", "v1"}, {"var-0-01", "v1"}, {"sku-2", "m2"}, {"var-0-2", ""}, {"sku-5", ""},
      {"cover", ""},     {"sizechart", ""},  {"0", ""},       {"var-0", ""},   {"sku-x", ""},
  };
  for (const auto& [slot, want] : cases) EXPECT_EQ(skuImageForSlot(p, slot), want) << slot;
}

// This grammar differs from the one for writing: "21" is a well-formed name here though
// setProductImageURL refuses it, and "+1" is refused here though the writer takes a plus sign.
TEST(ImageSlots, WatermarkRouteSlotNames) {
  for (const char* ok : {"cover", "sizechart", "0", "007", "20", "21", "sku-3", "var-0-12"})
    EXPECT_TRUE(isWatermarkSlot(ok)) << ok;
  for (const char* bad : {"", "+1", "-1", "sku-", "sku-+1", "var-1", "var-1-", "var--1", "var-1-2-3", "../cover",
                          "cover/..", "0/../../x", "..", "a b", "COVER"})
    EXPECT_FALSE(isWatermarkSlot(bad)) << bad;
}

// ---- routes ----

std::string errorOf(const net::Response& res) {
  // A missing error member becomes a fixed text, so the comparison in the test fails with a
  // readable message.
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "<no error>";
}

std::string addSample(TestBackend& b, const std::string& owner = "alice") {
  Product p = sample();
  // The sample's fixed id is dropped because a test may add several; the id to use afterwards is
  // the one on the product that Add returns.
  p.id.clear();
  p.owner = owner;
  return b.server().store->Add(p)->id;
}

std::string body(const json::Value& v) { return v.dump(); }

// Builds {"items":[{"slot":...,key:...}]}; key is "url" for the watermark-url route and "dataUrl"
// for the watermark route.
json::Value items(std::initializer_list<std::pair<std::string, std::string>> pairs, const char* key) {
  json::Value arr = json::Value::array();
  for (const auto& [slot, value] : pairs) arr.push_back({{"slot", slot}, {key, value}});
  return {{"items", arr}};
}

std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code the iterator doesn't throw on a folder that can't be opened; the result is
  // then an empty list.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Written through a pointer into a buffer sized up front: the tests encode
// pictures of 20 MiB, slow a character at a time under the sanitizers.
std::string jpegDataURL(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string prefix = "data:image/jpeg;base64,";
  // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8. Filling
  // with '=' puts the padding in place beforehand, so the tail code only overwrites the characters
  // that carry data.
  std::string out(prefix.size() + (bytes.size() + 2) / 3 * 4, '=');
  prefix.copy(out.data(), prefix.size());
  char* o = out.data() + prefix.size();
  // Read as unsigned bytes: a negative char such as 0xff would be sign-extended and spoil the
  // neighbouring bits.
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  // Written as i + 2 < size, since size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    // Cuts the 24 bits into four 6-bit groups, highest first. s must be signed, because the loop
    // ends when it reaches -6.
    for (int s = 18; s >= 0; s -= 6) *o++ = kAlphabet[(n >> s) & 63];
  }
  // One byte left over gives two characters and keeps two '=': "x" (0x78) becomes "eA==".
  if (i + 1 == bytes.size()) {
    uint32_t n = uint32_t(in[i]) << 16;
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over hold 16 bits, which need three characters; the loop stops at shift 6 and
    // one '=' remains.
    uint32_t n = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    for (int s = 18; s >= 6; s -= 6) *o++ = kAlphabet[(n >> s) & 63];
  }
  return out;
}

// The bytes body({{"dataUrl", url}}) gives for a data URL, which needs no
// escapes, without copying 20 MiB through a JSON value.
std::string dataURLBody(const std::string& url) { return R"({"dataUrl":")" + url + R"("})"; }

// Of five items only the cover and model 1 can be written. The others are skipped one by one and
// don't fail the request.
TEST(WatermarkURLRoute, WritesLocalAddressesIntoTheStoredProduct) {
  TestBackend b;
  std::string id = addSample(b);
  net::Response res = b.call("POST", "/api/v1/products/" + id + "/watermark-url",
                             body(items({{"cover", "/generated/x.wm.jpg"},
                                         {"sku-1", "/generated/m1.wm.jpg"},
                                         {"sku-9", "/generated/m9.wm.jpg"},         // no such model
                                         {"var-0-0", "https://cdn.example/a.jpg"},  // not local
                                         {"../0", "/generated/evil.jpg"}},
                                        "url")),
                             kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  EXPECT_EQ(v["ok"], true);
  // The answer lists just the slots that were written, so a caller can tell which items were
  // skipped.
  EXPECT_EQ(v["urls"], json::Value({{"cover", "/generated/x.wm.jpg"}, {"sku-1", "/generated/m1.wm.jpg"}}));
  EXPECT_EQ(v["product"]["watermarked"], true);
  EXPECT_EQ(v["product"]["images"][0], "/generated/x.wm.jpg");

  // Read again from the store, as the product in the answer alone wouldn't show that the change
  // was kept.
  std::optional<Product> stored = b.server().store->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->watermarked);
  EXPECT_EQ(*stored->images, list({"/generated/x.wm.jpg"}));
  EXPECT_EQ((*stored->models)[1].image, "/generated/m1.wm.jpg");
  // Unchanged, because the address sent for "var-0-0" was not a local one.
  EXPECT_EQ((*stored->variations)[0].images, list({"v0", "v1"}));
  EXPECT_NE(stored->updatedAt, "");
}

// Skipping the only item is not an error: the answer is 200 with an empty urls object, the image
// stays, and the product is still marked as watermarked.
TEST(WatermarkURLRoute, OnlyOutsideAddressesStillMarkTheProduct) {
  TestBackend b;
  std::string id = addSample(b);
  net::Response res = b.call("POST", "/api/v1/products/" + id + "/watermark-url",
                             body(items({{"cover", "https://cdn.example/x.jpg"}}, "url")), kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["urls"], json::Value::object());
  EXPECT_TRUE(b.server().store->Get(id)->watermarked);
  EXPECT_EQ(*b.server().store->Get(id)->images, list({"g0"}));
}

TEST(WatermarkRoutes, Refusals) {
  TestBackend b;
  std::string mine = addSample(b);
  // Owned by another account, so the member's requests for it get the same 404 and text as an
  // unknown id.
  std::string admins = addSample(b, "admin");
  std::string trashed = addSample(b);
  b.server().store->Delete(trashed);
  const std::string one = body(items({{"cover", "/generated/x.wm.jpg"}}, "url"));
  struct Case {
    std::string route, id, body;
    int status;
    std::string error;
  };
  // An empty error text marks a body that can't be decoded; for those only the start of the
  // message is compared, as the rest is the decoder's own detail.
  const std::vector<Case> cases = {
      {"watermark-url", admins, one, 404, "商品不存在"},
      {"watermark", admins, one, 404, "商品不存在"},
      {"watermark-url", trashed, one, 404, "商品不存在"},
      {"watermark-url", "nope", one, 404, "商品不存在"},
      {"watermark-url", mine, R"({"items":[]})", 400, "没有要写回的水印图"},
      {"watermark", mine, "{}", 400, "没有要写回的水印图"},
      {"watermark-url", mine, R"({"items":5})", 400, ""},
      {"watermark", mine, "{", 400, ""},
      {"watermark", mine, R"({"items":[{"slot":"cover","dataUrl":7}]})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    net::Response res = b.call("POST", "/api/v1/products/" + c.id + "/" + c.route, c.body, kMemberToken);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(errorOf(res).rfind("请求体 JSON 解析失败：", 0), 0u) << errorOf(res);
    }
  }
  // No refused request may leave the mark behind, including those whose body was valid JSON.
  EXPECT_FALSE(b.server().store->Get(mine)->watermarked);
}

// Follows three good slots from data URL to file, stored address and download, next to four items
// that must leave no trace.
TEST(WatermarkRoute, SavesPicturesNamedBySlotAndServesThem) {
  TestBackend b;
  std::string id = addSample(b);
  const std::string gen = b.server().generatedDir;
  // Starts with bytes above 0x7f, so the comparison of the served body also shows that they
  // survive the encoding and decoding.
  const std::string picture = "\xff\xd8\xff\xe0 watermarked";
  json::Value req = items({{"cover", jpegDataURL(picture)},
                           {"3", jpegDataURL(picture)},
                           {"var-0-1", jpegDataURL(picture)},
                           {"sku-9", jpegDataURL(picture)},          // no model 9: refused before any file is written
                           {"var-0/../../x", jpegDataURL(picture)},  // path in the slot
                           {"..", jpegDataURL(picture)},
                           {"sizechart", "https://cdn.example/s.jpg"}},  // not a data URL
                          "dataUrl");
  net::Response res = b.call("POST", "/api/v1/products/" + id + "/watermark", body(req), kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  // Both the served address and the file name are built as product id, "_", slot and ".wm.jpg".
  const std::string prefix = "/api/v1/images/generated/" + id;
  EXPECT_EQ(v["urls"], json::Value({{"cover", prefix + "_cover.wm.jpg"},
                                    {"3", prefix + "_3.wm.jpg"},
                                    {"var-0-1", prefix + "_var-0-1.wm.jpg"}}));
  // An exact listing of the folder, so a file left behind by a skipped item would fail the test.
  EXPECT_EQ(folderNames(gen),
            list({(id + "_3.wm.jpg").c_str(), (id + "_cover.wm.jpg").c_str(), (id + "_var-0-1.wm.jpg").c_str()}));

  std::optional<Product> stored = b.server().store->Get(id);
  // Slot 3 stretched the one-image gallery to four entries, leaving 1 and 2 blank.
  EXPECT_EQ(*stored->images, list({(prefix + "_cover.wm.jpg").c_str(), "", "", (prefix + "_3.wm.jpg").c_str()}));
  EXPECT_EQ((*stored->variations)[0].images[1], prefix + "_var-0-1.wm.jpg");
  EXPECT_TRUE(stored->watermarked);

  // The login token goes in the query here, a form the image routes accept.
  net::Response got = b.call("GET", "/api/v1/images/generated/" + id + "_cover.wm.jpg?token=" + kMemberToken);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, picture);
}

TEST(WatermarkRoute, WithoutAnImageFolderThePictureItselfIsWritten) {
  TestBackend b;
  std::string id = addSample(b);
  // Cleared after the routes exist; the handlers see it because ImagesContext holds a reference to
  // this string, not a copy.
  b.server().generatedDir.clear();
  const std::string dataURL = jpegDataURL("inline");
  net::Response res = b.call("POST", "/api/v1/products/" + id + "/watermark",
                             body(items({{"cover", dataURL}}, "dataUrl")), kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // With no folder to save into, the data URL itself becomes the slot's value and is reported as
  // its address.
  EXPECT_EQ(parsed(res.body)["urls"], json::Value({{"cover", dataURL}}));
  EXPECT_EQ((*b.server().store->Get(id)->images)[0], dataURL);
}

TEST(WatermarkRoute, APictureOverTwentyMiBIsSkipped) {
  TestBackend b;
  std::string id = addSample(b);
  // The cover is 20 * 1024 * 1024 + 1 bytes, one over the limit; the small picture beside it shows
  // that the rest of the request still goes through.
  json::Value req =
      items({{"cover", jpegDataURL(std::string(20u << 20, 'a') + "b")}, {"1", jpegDataURL("small")}}, "dataUrl");
  net::Response res = b.call("POST", "/api/v1/products/" + id + "/watermark", body(req), kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body)["urls"], json::Value({{"1", "/api/v1/images/generated/" + id + "_1.wm.jpg"}}));
  EXPECT_EQ(folderNames(b.server().generatedDir), list({(id + "_1.wm.jpg").c_str()}));
  // The skipped cover keeps its old image even though slot 1 was written to the same list.
  EXPECT_EQ((*b.server().store->Get(id)->images)[0], "g0");
}

TEST(UploadImageRoute, StoresASizeChartUnderARandomNameAndServesIt) {
  TestBackend b;
  struct Case {
    std::string header;
    std::string ext;
  };
  // Both JPEG spellings give "jpg"; a type with no extension of its own, such as GIF, is stored as
  // "png".
  for (const Case& c : std::vector<Case>{{"data:image/jpeg;base64,", "jpg"},
                                         {"data:image/jpg;base64,", "jpg"},
                                         {"data:image/webp;base64,", "webp"},
                                         {"data:image/gif;base64,", "png"},
                                         {"data:image/png;base64,", "png"}}) {
    SCOPED_TRACE(c.header);
    // Drops the helper's JPEG header from the encoded text and puts the case's header in front of
    // the same payload.
    std::string dataURL = c.header + jpegDataURL("chart").substr(std::string("data:image/jpeg;base64,").size());
    // The blanks and the newline around the data URL must be trimmed before its header is checked.
    net::Response res =
        b.call("POST", "/api/v1/images/upload", body({{"dataUrl", " \n" + dataURL + " "}}), kMemberToken);
    ASSERT_EQ(res.status, 200) << res.body;
    std::string url = parsed(res.body)["url"].get<std::string>();
    const std::string prefix = "/api/v1/images/generated/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    std::string name = url.substr(prefix.size());
    // The name is a 36-character UUID, the 11 characters of "_sizechart." and the extension: 50 in
    // all for "jpg", 51 for "webp".
    EXPECT_EQ(name.size(), 36 + std::string("_sizechart.").size() + c.ext.size()) << name;
    EXPECT_EQ(name.substr(36), "_sizechart." + c.ext);
    net::Response got = b.call("GET", url + "?token=" + kMemberToken);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "chart");
  }
}

TEST(UploadImageRoute, Refusals) {
  TestBackend b;
  // The large cases use dataURLBody as a shortcut; this makes sure it gives the same bytes as the
  // JSON encoder.
  ASSERT_EQ(dataURLBody(jpegDataURL("xy")), body({{"dataUrl", jpegDataURL("xy")}}));
  // Exactly 20 MiB, the largest size accepted; the case before it in the table is one byte larger.
  const std::string kTwenty = jpegDataURL(std::string(20u << 20, 'x'));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A payload that is empty after the comma decodes without error to zero bytes, so it is refused
  // by the size check and not as a decoding failure.
  const std::vector<Case> cases = {
      {"{", 400, "请求体解析失败："},
      {body({{"dataUrl", "data:text/plain;base64,eA=="}}), 400, "请上传图片（仅支持图片文件）"},
      {body({{"dataUrl", "data:image/"}}), 400, "图片数据格式错误"},
      {body({{"dataUrl", "data:image/png;base64"}}), 400, "图片数据格式错误"},
      {body({{"dataUrl", "data:image/png;base64,@@@@"}}), 400, "图片解码失败："},
      {body({{"dataUrl", "data:image/png;base64,"}}), 400, "图片大小超出限制（≤20MB）"},
      {dataURLBody(jpegDataURL(std::string((20u << 20) + 1, 'x'))), 400, "图片大小超出限制（≤20MB）"},
      {dataURLBody(kTwenty), 200, ""},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters, as the largest bodies run to about 28 million.
    SCOPED_TRACE(c.body.substr(0, 60));
    // Past TestBackend's 30 s: a 20 MiB picture takes tens of seconds to
    // decode under the sanitizers while other tests run side by side.
    net::Request r;
    r.method = "POST";
    r.url = b.url("/api/v1/images/upload");
    r.body = c.body;
    r.headers.set("Authorization", std::string("Bearer ") + kMemberToken);
    r.headers.set("Content-Type", "application/json");
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    Result<net::Response> sent = net::Client(o).send(r);
    EXPECT_TRUE(sent.ok()) << sent.status().message();
    // A failed send leaves an empty response, so the checks below report a mismatch instead of
    // reading a result that isn't there.
    net::Response res = sent.ok() ? *sent : net::Response{};
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res).rfind(c.error, 0), 0u) << errorOf(res);
    }
  }
  // Only the accepted 20 MiB picture left a file; the refused uploads wrote nothing.
  EXPECT_EQ(folderNames(b.server().generatedDir).size(), 1u);

  // The route writes only into a configured image folder.
  b.server().generatedDir.clear();
  net::Response res = b.call("POST", "/api/v1/images/upload", body({{"dataUrl", jpegDataURL("x")}}), kAdminToken);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(errorOf(res), "图床目录未配置");
}

}  // namespace
}  // namespace kelo::image_slots_test
