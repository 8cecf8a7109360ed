// The image proxy's name check sends the backend's failure report.
#include "back/images/proxy_guard.h"

#include <gtest/gtest.h>

#include <map>

#include "back/images/gen_services.h"
#include "common/net/addr_guard.h"
#include "common/testing/fake_peer.h"

namespace kelo {
namespace {

using testing::FakePeer;

// Pretended answers for the names of the test; nothing is dialled.
class GuardedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GuardSeams s;
    // Stands in for name resolution: one public address, one private, and one that the guard lets
    // pass as a proxy tool's. A name outside the map fails its lookup.
    s.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
      static const std::map<std::string, std::vector<std::string>> kNames = {
          {"img.example", {"93.184.216.34"}}, {"lan.example", {"192.168.1.5"}}, {"tool.example", {"198.18.0.7"}}};
      auto it = kNames.find(host);
      if (it == kNames.end()) return Status(Code::kNetwork, "no such host");
      return it->second;
    };
    setGuardSeams(s);
  }
  // Default seams are put back so that later tests don't see these answers.
  void TearDown() override { setGuardSeams({}); }
};

TEST_F(GuardedClientTest, InternalNameSendsOneReportAndProxyToolPasses) {
  FakePeer cloud;
  cloud.on("POST", "/api/v1/debug-report", FakePeer::json(200, "{}"));
  setReportRemote(cloud.url());
  EXPECT_TRUE(resolvedInternal("lan.example"));
  EXPECT_FALSE(resolvedInternal("tool.example"));
  EXPECT_FALSE(resolvedInternal("img.example"));
  EXPECT_FALSE(resolvedInternal("unknown.example"));
  EXPECT_TRUE(resolvedInternal(""));
  // Reports run on tasks of their own, so the requests are counted only after this wait; without
  // it the count could be read too early.
  waitForReports();
  setReportRemote("");
  std::vector<FakePeer::Received> got = cloud.requests();
  // Five checks, one request: the empty host is refused too, but sends no report.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"account\":\"抓图代理\""), std::string::npos) << got[0].body;
  EXPECT_NE(got[0].body.find("抓图 403：域名 lan.example 解析到内网 [192.168.1.5]"), std::string::npos) << got[0].body;
}

}  // namespace
}  // namespace kelo
