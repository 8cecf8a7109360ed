/*
 * Checks how a picture request is prepared from references, sent to a relay and turned into a data
 * URL or an error text. The RelayForm tests look at the prepared form and at reads from the
 * generated folder; the RelayCall tests send requests to FakePeer servers on this machine. Where a
 * host must look public, a lookup seam supplies its address and a retarget seam leads the dial to
 * a local peer.
 */
#include "back/images/relay_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/log_capture.h"
#include "back/testing/test_backend.h"
#include "common/net/addr_guard.h"
#include "common/testing/fake_peer.h"

namespace kelo::relay_client_test {
namespace {

using testing::FakePeer;
using testing::TempDir;

// Starts with the bytes of a JPEG header; the rest is readable filler and no real picture.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-bytes";

// File names of the image parts in body order.
std::vector<std::string> fileNames(const std::string &body) {
  std::vector<std::string> out;
  const std::string marker = "name=\"image[]\"; filename=\"";
  // at is moved past the marker before the next search, so each round advances; a name runs up to
  // its closing quote.
  for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at)) {
    at += marker.size();
    out.push_back(body.substr(at, body.find('"', at) - at));
  }
  return out;
}

// The preparation tests need a configured relay but never post to it, so a base that nobody serves
// is enough for them.
GenSettings oneRelay(const std::string &base, const std::string &key = "sk-test-secret") {
  GenSettings g;
  g.relays = {RelayConfig{"r", base, key}};
  return g;
}

// The second of three references has no file, and the parts are ref1.jpg and ref3.jpg: a number is
// the reference's place in the input, not a running count. Both local prefixes read from the same
// folder.
TEST(RelayForm, AFailedReferenceLeavesAGapInTheNumbers) {
  TempDir dir;
  testing::writeFile(dir.file("a_1.jpg"), kJpeg);
  testing::writeFile(dir.file("c_3.jpg"), kJpeg);
  Result<PreparedGen> p =
      prepareGen({"/generated/a_1.jpg", "/generated/missing.jpg", "/api/v1/images/generated/c_3.jpg"}, "p", dir.path(),
                 oneRelay("http://127.0.0.1:1"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(fileNames(p->body), (std::vector<std::string>{"ref1.jpg", "ref3.jpg"}));
  EXPECT_NE(p->body.find(kJpeg), std::string::npos);
  EXPECT_TRUE(p->contentType.starts_with("multipart/form-data; boundary="));
}

// The first call has a readable reference but no relay, the second a relay but no readable
// reference; each gets its own error text.
TEST(RelayForm, RefusesWithoutRelaysOrReferences) {
  TempDir dir;
  testing::writeFile(dir.file("a_1.jpg"), kJpeg);
  Result<PreparedGen> noRelay = prepareGen({"/generated/a_1.jpg"}, "p", dir.path(), GenSettings{});
  EXPECT_EQ(noRelay.status().message(), kGenNotOpen);
  Result<PreparedGen> noRef = prepareGen({"/generated/none.jpg"}, "p", dir.path(), oneRelay("http://127.0.0.1:1"));
  EXPECT_EQ(noRef.status().message(), kGenRefsFailed);
}

// The folder in use is gen, and secret.jpg lies beside it, so "/generated/../secret.jpg" would
// name an existing file if it were simply joined to the folder.
TEST(RelayForm, LocalReferencesStayInTheGeneratedFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("gen"));
  testing::writeFile(dir.file("secret.jpg"), kJpeg);
  GuardedClient client = GuardedClient::safe(std::chrono::seconds(2));
  // Covers a parent step, an empty name, the folder itself, a backslash, an encoded slash and a
  // parent step at the end.
  for (const std::string url : {"/generated/../secret.jpg", "/generated/", "/generated/.", "/generated/\\",
                                "/api/v1/images/generated/..%2f..", "/generated/a/.."}) {
    Result<net::Downloaded> d = downloadRef(url, dir.file("gen"), client);
    EXPECT_FALSE(d.ok()) << url;
  }
  Result<net::Downloaded> d = downloadRef("/generated/..", dir.file("gen"), client);
  EXPECT_EQ(d.status().message(), "本地生成图路径非法：/generated/..");
}

class RelayCall : public ::testing::Test {
 protected:
  // Some seams capture a peer that is local to the test body, so they must not stay set once that
  // body has ended.
  void TearDown() override {
    setRelayClientOptions({});
    setGuardSeams({});
  }
  // The boundary is fixed, so a second call builds the same body and tests can compare it with
  // what a peer received.
  PreparedGen prepared(const std::string &proxy = "") {
    PreparedGen p;
    p.contentType = "multipart/form-data; boundary=B";
    p.body = buildRelayForm("B", GenSettings{}, "prompt", {{"ref1.jpg", kJpeg}});
    p.proxy = proxy;
    return p;
  }
  FakePeer relay_;
};

TEST_F(RelayCall, ReplyStatusesBecomeDataURLsOrSellerTexts) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;
  };
  // In the 201 row the second entry holds a picture, yet the result is "no image": the empty first
  // entry decides.
  const Case cases[] = {
      {200, R"({"data":[{"b64_json":"QUJD"}]})", true, "data:image/png;base64,QUJD"},
      {201, R"({"data":[{"b64_json":"","url":""},{"b64_json":"WFla"}]})", false, kGenNoImage},
      {200, R"({"data":[]})", false, kGenNoImage},
      {200, "not json", false, kGenNoImage},
      {429, R"({"error":{"message":"Insufficient balance"}})", false, "生图额度已用完，请联系管理员充值。"},
      {403, R"({"error":{"message":"Request rejected by safety system"}})", false,
       "图片内容疑似涉及品牌/IP "
       "侵权，暂无法生成。建议更换商品，或修改商品标题/描述后再试。"},
      // Without error.message the body itself is the message.
      {429, "quota exhausted", false, "生图额度已用完，请联系管理员充值。"},
      {500, "{}", false, "生图服务暂时出问题了，请稍后再试。"},
  };
  for (const Case &c : cases) {
    relay_.on("POST", "/v1/images/edits", FakePeer::json(c.status, c.body));
    // The base ends in a slash and a space, and the key has spaces around it. The route and the
    // "Bearer sk-1" header below match only if both are trimmed.
    Result<std::string> r = postGenerate(prepared(), "alice", RelayConfig{"r", relay_.url() + "/v1/ ", " sk-1 "});
    SCOPED_TRACE(c.body);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.status().message(), c.want);
  }
  std::vector<FakePeer::Received> got = relay_.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].headers.get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "multipart/form-data; boundary=B");
  EXPECT_EQ(got[0].body, prepared().body);
}

// A key of spaces counts as empty, and the call ends before the relay sees a request.
TEST_F(RelayCall, AnEmptyKeySendsNothing) {
  Result<std::string> r = postGenerate(prepared(), "alice", RelayConfig{"r", relay_.url(), "  "});
  EXPECT_EQ(r.status().message(), kGenNotOpen);
  EXPECT_EQ(relay_.requestCount(), 0u);
}

TEST_F(RelayCall, AnUrlAnswerIsFetchedThroughTheGuard) {
  FakePeer origin;
  origin.on("GET", "/out.png", FakePeer::text(200, "image/png", "ABC"));
  GuardSeams seams;
  seams.lookup = [](const std::string &host) -> Result<std::vector<std::string>> {
    if (host == "img.example") return std::vector<std::string>{"93.184.216.34"};
    if (host == "lan.example") return std::vector<std::string>{"10.0.0.5"};
    return Status(Code::kNetwork, "no such host");
  };
  // The guard judges the address that lookup gave; this changes only where the connection goes, so
  // origin can play a public host.
  seams.retarget = [&](std::string &ip, int &port) {
    ip = "127.0.0.1";
    port = origin.port();
  };
  setGuardSeams(seams);
  relay_.on("POST", "/images/edits", FakePeer::json(200, R"({"data":[{"url":"http://img.example/out.png"}]})"));
  Result<std::string> r = postGenerate(prepared(), "alice", RelayConfig{"r", relay_.url(), "sk"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "data:image/png;base64,QUJD");

  relay_.on("POST", "/images/edits", FakePeer::json(200, R"({"data":[{"url":"http://lan.example/out.png"}]})"));
  r = postGenerate(prepared(), "alice", RelayConfig{"r", relay_.url(), "sk"});
  EXPECT_EQ(r.status().message(), kGenFailedRetry);
  // Still one, from the first half: the name with the private address was refused before origin
  // was contacted.
  EXPECT_EQ(origin.requestCount(), 1u);
}

TEST_F(RelayCall, RemoteReferencesGoThroughTheGuard) {
  FakePeer origin;
  origin.on("GET", "/r.jpg", FakePeer::text(200, "image/jpeg", kJpeg));
  GuardSeams seams;
  seams.lookup = [](const std::string &host) -> Result<std::vector<std::string>> {
    if (host == "img.example") return std::vector<std::string>{"93.184.216.34"};
    return std::vector<std::string>{"192.168.1.5"};
  };
  seams.retarget = [&](std::string &ip, int &port) {
    ip = "127.0.0.1";
    port = origin.port();
  };
  setGuardSeams(seams);
  // The refused first reference leaves its gap, so the only part is ref2.jpg. The folder is empty
  // because neither reference is local.
  Result<PreparedGen> p =
      prepareGen({"http://lan.example/r.jpg", "http://img.example/r.jpg"}, "p", "", oneRelay(relay_.url()));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(fileNames(p->body), std::vector<std::string>{"ref2.jpg"});
  EXPECT_EQ(origin.requestCount(), 1u);
}

// A port nothing listens on: a peer started and stopped.
int closedPort() {
  auto p = std::make_unique<FakePeer>();
  int port = p->port();
  p.reset();
  return port;
}

// The direct dial meets a closed port, so the same body and key go out again through the proxy.
// The picture in the result is one that only the proxy returns.
TEST_F(RelayCall, ADirectNetworkFailureIsSentAgainThroughTheProxy) {
  FakePeer proxy;
  proxy.on("*", "*", FakePeer::json(200, R"({"data":[{"b64_json":"UFJY"}]})"));
  int dead = closedPort();
  RelayClientOptions o;
  o.directRetarget = [dead](std::string &ip, int &port) {
    ip = "127.0.0.1";
    port = dead;
  };
  setRelayClientOptions(o);
  // Never reached: the direct dial is retargeted, the proxied call goes to the
  // proxy.
  Result<std::string> r =
      postGenerate(prepared(proxy.url()), "alice", RelayConfig{"r", "http://192.0.2.10:8080/v1", "sk"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "data:image/png;base64,UFJY");
  ASSERT_EQ(proxy.requestCount(), 1u);
  EXPECT_EQ(proxy.requests()[0].body, prepared().body);
  EXPECT_EQ(proxy.requests()[0].headers.get("Authorization"), "Bearer sk");

  // Without a proxy the connection failure is final.
  r = postGenerate(prepared(), "alice", RelayConfig{"r", "http://192.0.2.10:8080/v1", "sk"});
  EXPECT_EQ(r.status().message(), kGenConnectFailed);
}

// A 500 is an answer from the relay and not a network failure, so the configured proxy stays
// unused.
TEST_F(RelayCall, ADirectHttpFailureIsNotRetriedThroughTheProxy) {
  FakePeer proxy;
  proxy.on("*", "*", FakePeer::json(200, R"({"data":[{"b64_json":"UFJY"}]})"));
  relay_.on("POST", "/images/edits", FakePeer::json(500, "{}"));
  Result<std::string> r = postGenerate(prepared(proxy.url()), "alice", RelayConfig{"r", relay_.url(), "sk"});
  EXPECT_EQ(r.status().message(), "生图服务暂时出问题了，请稍后再试。");
  EXPECT_EQ(relay_.requestCount(), 1u);
  EXPECT_EQ(proxy.requestCount(), 0u);
}

TEST_F(RelayCall, TheKeyNeverReachesALogLine) {
  testing::LogCapture logs;
  relay_.on("POST", "/images/edits", FakePeer::json(401, R"({"error":{"message":"bad key"}})"));
  (void)postGenerate(prepared(), "alice", RelayConfig{"r", relay_.url(), "sk-very-secret"});
  (void)postGenerate(prepared(), "alice",
                     RelayConfig{"r", "http://127.0.0.1:" + std::to_string(closedPort()), "sk-very-secret"});
  // These two show that both failures were logged and captured; without them the key's absence
  // would prove nothing.
  EXPECT_TRUE(logs.contains("【生图失败】中转站"));
  EXPECT_TRUE(logs.contains("【生图失败】连接中转站"));
  EXPECT_FALSE(logs.contains("sk-very-secret"));
}

}  // namespace
}  // namespace kelo::relay_client_test
