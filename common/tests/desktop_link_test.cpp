// A program linked from common libraries alone, as the desktop is: the
// address guard, the image codec and the catalog parser answer without any
// part of the backend.
#include <gtest/gtest.h>

#include "common/catalog/tw_catalog.h"
#include "common/image/image_codec.h"
#include "common/net/addr_guard.h"

namespace kelo {
namespace {

TEST(DesktopLink, AddressGuardJudgesAddressesAndURLs) {
  EXPECT_TRUE(isBlockedProxyIP("127.0.0.1"));
  EXPECT_TRUE(isBlockedProxyIP("192.168.1.5"));
  EXPECT_FALSE(isBlockedProxyIP("93.184.216.34"));
  Result<OutsideURL> u = parseOutsideURL("https://img.example:8443/a.png");
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(u->host, "img.example");
  EXPECT_EQ(u->port, 8443);
  // Refused before any connection: nothing leaves the machine.
  Result<net::Downloaded> d = guardedDownload("http://127.0.0.1:1/x.png", GuardedClient::safe(std::chrono::seconds(1)));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), Code::kPermission);
}

TEST(DesktopLink, ImageCodecRefusesWhatIsNoImage) {
  Result<std::string> jpeg = pngToJPEG("not a png", 85, 1000);
  EXPECT_FALSE(jpeg.ok());
  EXPECT_FALSE(jpegThumbnail("/nonexistent/kelo-desktop-link.png", 64, 82, 1000).ok());
}

TEST(DesktopLink, CatalogParserAndTheCompiledCatalog) {
  Result<TwListingNames> names =
      parseTwCatalog(R"({"leafCount": 1, "rows": [[-1,0,"保健",true],[100003,-1,"順暢保養食品",false]]})");
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(names->at("100003"), "保健/順暢保養食品");
  EXPECT_FALSE(parseTwCatalog("{}").ok());
  EXPECT_TRUE(checkTwListingCatalog().ok());
  EXPECT_FALSE(twListingNames().empty());
  EXPECT_EQ(normalizedCategoryName(" 保健 > 順暢保養食品 "), "保健/順暢保養食品");
}

}  // namespace
}  // namespace kelo
