// FetchImageData: local generated files, the backend's images and outside
// addresses through the backend's image proxy, all with the login's token.
#include "desk/images/image_fetch.h"

#include <gtest/gtest.h>

#include "common/base/files.h"
#include "common/testing/fake_peer.h"
#include "common/testing/test_images.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;

// Runs one table of references through fetchImageData, with two scratch folders and a fake backend
// behind it, and compares each data URL or error text. Local names are read from disk, while the
// https and /api/v1 references go to the fake peer, which records them. Those records are checked
// after the loop, so their order follows the rows.
TEST(FetchImageData, EveryKindOfReference) {
  testing::ScratchDir dir;
  FakePeer backend;
  const std::string png = kelo::testing::encodeImage(4, 4, 3, kelo::testing::solid({1, 2, 3, 255}));
  const std::string jpeg = kelo::testing::encodeImage(4, 4, 3, kelo::testing::solid({1, 2, 3, 255}), true);
  ASSERT_TRUE(makeDirs(dir.file("gen")).ok());
  ASSERT_TRUE(makeDirs(dir.file("sd/generated")).ok());
  ASSERT_TRUE(writeFileAtomic(dir.file("gen/ab_cover.png"), png).ok());
  // Exists in this folder alone, so its row passes only if the lookup goes past gen.
  ASSERT_TRUE(writeFileAtomic(dir.file("sd/generated/ab_sizechart.jpg"), jpeg).ok());
  backend.on("GET", "/api/v1/images/proxy", FakePeer::text(200, "image/webp; charset=binary", "WEBP"));
  // The reply's type names no image, yet the cd_cover.png row expects image/png, so this header
  // can't simply be copied into the data URL.
  backend.on("GET", "/api/v1/images/generated/*", FakePeer::text(200, "application/octet-stream", png));
  ImageFetchPlaces places{AppSession{backend.url() + "/", "m1", false, "tok-1"}, dir.file("gen"), dir.file("sd")};

  struct Case {
    std::string ref;
    std::string want;  // the data URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA", true},
      {"/generated/ab_cover.png", kelo::testing::dataURLOf("image/png", png), true},
      {"/generated/ab_sizechart.jpg", kelo::testing::dataURLOf("image/jpeg", jpeg), true},
      {"https://cdn.example/a b.jpg?x=1", "data:image/webp;base64," + encodeBase64("WEBP"), true},
      {"/api/v1/images/generated/cd_cover.png", kelo::testing::dataURLOf("image/png", png), true},
      {"", "空图片地址", false},
      {"ftp://x/a.png", "不支持的图片地址", false},
      {"/generated/../secret.png", "不支持的图片地址", false},
      {"/generated/a\\b.png", "不支持的图片地址", false},
      {"/api/v1/images/generated/../../users", "不支持的图片地址", false},
      {"/other/a.png", "不支持的图片地址", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = fetchImageData(c.ref, places);
    ASSERT_EQ(got.ok(), c.ok) << c.ref << " " << (got.ok() ? "" : got.status().message());
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want) << c.ref;
  }
  std::vector<FakePeer::Received> seen = backend.requests();
  // Only the https row and the accepted backend row send a request; refused references must fail
  // before any traffic.
  ASSERT_EQ(seen.size(), 2u);
  // Dots are escaped too, and the space becomes %20, not a plus sign.
  EXPECT_EQ(seen[0].rawQuery, "url=https%3A%2F%2Fcdn%2Eexample%2Fa%20b%2Ejpg%3Fx%3D1");
  for (const auto& r : seen) EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].path, "/api/v1/images/generated/cd_cover.png");

  backend.on("GET", "/api/v1/images/proxy", FakePeer::json(502, R"({"error":"上游失败"})"));
  Result<std::string> failed = fetchImageData("http://cdn.example/a.jpg", places);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "HTTP 502：上游失败");
}

}  // namespace
}  // namespace kelo::desk
