// The cloud link end to end: a local backend started with -remote pointing at
// a second in-process backend (the cloud) on loopback, and at scripted fake
// peers for the answers a real cloud gives only when something is wrong.
#include "back/accounts/cloud.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "back/accounts/points.h"
#include "back/accounts/user_ai.h"
#include "back/images/gen_charge.h"
#include "back/server/server.h"
#include "back/server/wiring.h"
#include "back/testing/test_backend.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"

namespace kelo {
namespace {

using testing::FakePeer;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::LogCapture;
using testing::parsed;
using testing::TestBackend;
using testing::TestBackendOptions;

// The short timeout is a parameter so that a test can let a slow cloud time out quickly; the
// general one stays at five seconds.
TestBackendOptions remoteAt(const std::string& url, std::chrono::milliseconds shortTimeout = std::chrono::seconds(5)) {
  TestBackendOptions o;
  o.flags.remote = url;
  o.server.cloudShortTimeout = shortTimeout;
  o.server.cloudTimeout = std::chrono::seconds(5);
  return o;
}

// An address on loopback where nothing listens.
std::string closedURL() {
  // The peer lives only until this function returns, so its port is closed by the time the caller
  // uses the address.
  FakePeer gone;
  return gone.url();
}

// A request as a member's generation route would hand it on.
http::Request withToken(const std::string& token) {
  http::Request r;
  r.method = "POST";
  r.headers.set("Authorization", "Bearer " + token);
  return r;
}

// Both instances hold the same two accounts with the same tokens, as after
// the members logged in through the cloud.
struct CloudPair {
  // The blanks and the double slash make every test with a pair depend on the server cleaning the
  // address, since request paths are appended to it directly. This initializer reads cloud, so
  // cloud must stay declared before local; the order also destroys local first, while its cloud
  // still exists.
  CloudPair() : local(remoteAt("  " + cloud.url() + "//  ")) {}
  TestBackend cloud;
  TestBackend local;
};

TEST(CloudForward, PathQueryAndOnlyTwoHeadersReachTheCloudAndItsAnswerIsRelayed) {
  FakePeer cloud;
  cloud.on("GET", "/api/v1/config", [](http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "application/json");
    w.header().set("X-Cloud", "yes");
    // An unusual status shows that the code is relayed as it came and not replaced by one of the
    // local server's own.
    w.writeHeader(418);
    w.write(R"({"from":"cloud"})");
  });
  // The trailing slash must be gone before the path is appended, or the peer would see
  // "//api/v1/config" in the path check below.
  TestBackend local(remoteAt(cloud.url() + "/"));
  Headers extra;
  // Neither field is one of the two that proxyToRemote copies, so both must be missing at the
  // peer.
  extra.set("Cookie", "c=1");
  extra.set("X-Extra", "x");
  net::Response res = local.call("GET", "/api/v1/config?a=1&b=%20x", "", kMemberToken, extra);
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, R"({"from":"cloud"})");
  EXPECT_EQ(res.headers.get("X-Cloud"), "yes");

  ASSERT_EQ(cloud.requestCount(), 1u);
  FakePeer::Received got = cloud.requests()[0];
  EXPECT_EQ(got.rawPath, "/api/v1/config");
  // The query arrives byte for byte: "%20" is neither decoded to a blank nor encoded a second
  // time.
  EXPECT_EQ(got.rawQuery, "a=1&b=%20x");
  EXPECT_EQ(got.headers.get("Authorization"), std::string("Bearer ") + kMemberToken);
  EXPECT_FALSE(got.headers.has("Cookie"));
  EXPECT_FALSE(got.headers.has("X-Extra"));
}

TEST(CloudForward, BodyIsForwardedWholeBeyondTheLocalCap) {
  FakePeer cloud;
  cloud.on("PUT", "/api/v1/users/alice/points", FakePeer::json(200, "{}"));
  TestBackend local(remoteAt(cloud.url()));
  // The route's own cap is 1 MiB; forwarded, the cloud applies it.
  std::string body = R"({"add":1,"pad":")" + std::string(2 * MiB, 'p') + "\"}";
  // This is not one of the two report routes, so forwardBodyCap gives it 32 MiB and the body of a
  // little over 2 MiB passes.
  ASSERT_EQ(local.call("PUT", "/api/v1/users/alice/points", body, kMemberToken).status, 200);
  ASSERT_EQ(cloud.requestCount(), 1u);
  EXPECT_EQ(cloud.requests()[0].body, body);
  EXPECT_EQ(cloud.requests()[0].headers.get("Content-Type"), "application/json");
}

TEST(CloudForward, AdministratorRoutesAreCheckedAndStoredOnTheCloud) {
  CloudPair p;
  net::Response res = p.local.call("PUT", "/api/v1/users/alice/ai", R"({"model":"cloud-model"})", kAdminToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // Checking both stores shows where the write landed: the cloud has the model, and the local
  // instance has no record for alice at all.
  EXPECT_EQ(p.cloud.server().userAI->Get("alice")->model, "cloud-model");
  EXPECT_FALSE(p.local.server().userAI->Get("alice"));

  res = p.local.call("GET", "/api/v1/users/alice/ai", "", kMemberToken);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(parsed(res.body)["error"], "仅管理员可操作");

  ASSERT_EQ(p.local.call("PUT", "/api/v1/users/alice/points", R"({"add":40})", kAdminToken).status, 200);
  // The same holds for points: 40 were added on the cloud while the local ledger stays at 0.
  EXPECT_EQ(p.cloud.server().userPoints->Get("alice").points, 40);
  EXPECT_EQ(p.local.server().userPoints->Get("alice").points, 0);
}

TEST(CloudForward, RequestWithoutTokenGetsTheCloudsRefusal) {
  // GET /api/v1/config is public locally, so it is forwarded without a token.
  FakePeer cloud;
  cloud.on("GET", "/api/v1/config", FakePeer::json(401, R"({"error":"未登录或登录已失效"})"));
  TestBackend local(remoteAt(cloud.url()));
  net::Response res = local.call("GET", "/api/v1/config");
  EXPECT_EQ(res.status, 401);
  ASSERT_EQ(cloud.requestCount(), 1u);
  // The header must be absent altogether, not sent with an empty value; the proxy copies only
  // values that are not empty.
  EXPECT_FALSE(cloud.requests()[0].headers.has("Authorization"));
  EXPECT_EQ(parsed(res.body)["error"], "未登录或登录已失效");
}

TEST(CloudForward, DecodedAnswerIsRelayedWithoutItsStaleCodingFields) {
  CloudPair p;
  // The cloud compresses for the link (which asks for it); the local server
  // must neither claim gzip nor announce the compressed length.
  net::Response plain = p.local.call("GET", "/api/v1/config", "", kMemberToken);
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.headers.has("Content-Encoding"));
  json::Value v = parsed(plain.body);
  EXPECT_EQ(v["ai"]["model"], "gpt-image-2");
  // The last byte is checked because a compressed length left in the answer would be shorter than
  // the decoded body and cut off its end.
  EXPECT_EQ(plain.body.back(), '\n');

  Headers gz;
  gz.set("Accept-Encoding", "gzip");
  // Built by hand because this request has to ask for gzip. The client undoes the coding but keeps
  // the Content-Encoding field, so the test can see both that the local server compressed its
  // answer and that the text equals the plain one.
  net::Request req;
  req.url = p.local.url("/api/v1/config");
  req.headers = gz;
  net::ClientOptions o;
  o.acceptCompressed = true;
  Result<net::Response> zipped = net::Client(o).send(req);
  ASSERT_TRUE(zipped.ok());
  EXPECT_EQ(zipped->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped->body, plain.body);
}

TEST(CloudForward, DownCloudAnswers502NamingTheRemote) {
  std::string down = closedURL();
  TestBackend local(remoteAt(down));
  net::Response res = local.call("PUT", "/api/v1/config", R"({"model":"x"})", kAdminToken);
  EXPECT_EQ(res.status, 502);
  std::string error = parsed(res.body)["error"];
  // rfind with position 0 can match only at the very start, so this is a prefix test; the text
  // after the colon comes from the network client and is left open.
  EXPECT_EQ(error.rfind("无法连接远程服务器（" + down + "）：", 0), 0u) << error;
}

TEST(CloudForward, BadRemoteAddressAnswers502) {
  // The scheme is neither http nor https, so validBase refuses it before anything is sent. The
  // answer is also a 502, but with a different text from that of a cloud that is down.
  TestBackend local(remoteAt("ftp://cloud.invalid"));
  net::Response res = local.call("GET", "/api/v1/config");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(parsed(res.body)["error"].get<std::string>().rfind("转发请求失败：", 0), 0u);
}

TEST(CloudLogin, CloudAcceptedLoginAdoptsTheAccountAndItsToken) {
  CloudPair p;
  // bob exists only on the cloud, so a successful local login proves that the cloud accepted him
  // and that the account was then created locally.
  ASSERT_TRUE(p.cloud.server().users->Create("bob", "secret1", false).ok());
  net::Response res = p.local.call("POST", "/api/v1/auth/login", R"({"username":"  bob ","password":"secret1"})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  std::string token = v["token"];
  // The login must hand out the cloud's token and not a newly made one, because later forwarded
  // requests carry it to the cloud.
  EXPECT_EQ(token, p.cloud.server().users->ByName("bob")->token);
  EXPECT_EQ(v["username"], "bob");
  // 30 is the limit for a plain member; the administrator in the unreachable-cloud test below gets
  // 80.
  EXPECT_EQ(v["maxConc"], 30);
  EXPECT_EQ(v["concLimit"], 0);
  ASSERT_TRUE(p.local.server().users->ByName("bob"));

  // The cloud's token passes the local check; /auth/me asks the cloud for the flag.
  net::Response me = p.local.call("GET", "/api/v1/auth/me", "", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(parsed(me.body)["isAdmin"], false);
}

TEST(CloudLogin, CloudRefusalFallsBackToTheLocalPassword) {
  CloudPair p;
  // carol exists only locally, so the cloud answers 401 and the local password has to decide.
  ASSERT_TRUE(p.local.server().users->Create("carol", "secret1", false).ok());
  LogCapture log;
  net::Response res = p.local.call("POST", "/api/v1/auth/login", R"({"username":" carol","password":"secret1"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(log.contains("【登录】成员 carol 云端登录被拒（401），回退本地校验"));
  // After the fallback the token is that of the local account, as the cloud has none for her.
  EXPECT_EQ(parsed(res.body)["token"], p.local.server().users->ByName("carol")->token);

  // A wrong password fails on both sides, and the fallback must not turn that into a login.
  res = p.local.call("POST", "/api/v1/auth/login", R"({"username":"carol","password":"wrong!"})");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(parsed(res.body)["error"], "用户名或密码错误");
}

TEST(CloudLogin, UnreachableCloudFallsBackToTheLocalPassword) {
  TestBackend local(remoteAt(closedURL()));
  // Created as an administrator, so that the answer shows whether the local flag and its higher
  // limit of 80 survive without the cloud.
  ASSERT_TRUE(local.server().users->Create("carol", "secret1", true).ok());
  LogCapture log;
  net::Response res = local.call("POST", "/api/v1/auth/login", R"({"username":"carol","password":"secret1"})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(log.matching("【登录】云端不可达（").size(), 1u);
  EXPECT_NE(log.matching("【登录】云端不可达（")[0].find("），回退本地校验"), std::string::npos);
  // The flag could not be refreshed: the local one stands.
  EXPECT_EQ(parsed(res.body)["isAdmin"], true);
  EXPECT_EQ(parsed(res.body)["maxConc"], 80);
}

TEST(CloudLogin, AnswerForAnotherNameIsNotAdopted) {
  FakePeer cloud;
  // The answer is well formed and has status 200, but it names another account and brings an
  // administrator flag and a token. Adopting it for mallory, or storing it for admin, would give
  // away rights.
  cloud.on("POST", "/api/v1/auth/login",
           FakePeer::json(200, R"({"username":"admin","isAdmin":true,"token":"cafe","maxConc":80,"concLimit":0})"));
  TestBackend local(remoteAt(cloud.url()));
  LogCapture log;
  net::Response res = local.call("POST", "/api/v1/auth/login", R"({"username":"mallory","password":"x"})");
  // The mismatch is logged like an unreachable cloud and the local check follows; mallory has no
  // local account, hence the 401.
  EXPECT_EQ(res.status, 401);
  EXPECT_FALSE(local.server().users->ByName("mallory"));
  // The local admin account must keep its own token, although the answer named it.
  EXPECT_NE(local.server().users->ByName("admin")->token, "cafe");
  EXPECT_TRUE(log.contains("【登录】云端不可达（"));
  // What was sent: the trimmed name and no bearer token.
  ASSERT_EQ(cloud.requestCount(), 1u);
  EXPECT_EQ(parsed(cloud.requests()[0].body), parsed(R"({"username":"mallory","password":"x"})"));
  EXPECT_FALSE(cloud.requests()[0].headers.has("Authorization"));
}

TEST(SyncAdmin, FollowsTheCloudAndA401ClearsTheFlag) {
  FakePeer cloud;
  TestBackend local(remoteAt(cloud.url()));
  Server& s = local.server();
  struct Case {
    const char* what;
    int status;
    const char* body;
    bool want;
    bool stored;
  } cases[] = {
      {"cloud says member", 200, R"({"isAdmin":false})", false, false},
      {"cloud says admin", 200, R"({"isAdmin":true})", true, true},
      {"cloud error keeps the local flag", 500, R"({"error":"x"})", true, true},
      {"undecodable keeps the local flag", 200, "not json", true, true},
      {"401 clears", 401, R"({"error":"未登录或登录已失效"})", false, false},
  };
  // The order of the rows matters, since they share one stored flag. The second row sets it to
  // true, the next two expect that value to survive a 500 and an undecodable 200, and the last row
  // clears it.
  for (const Case& c : cases) {
    cloud.on("GET", "/api/v1/auth/me", FakePeer::json(c.status, c.body));
    EXPECT_EQ(syncAdminFromRemote(s.remoteURL, s.options.cloudTimeout, *s.users, "admin", kAdminToken), c.want)
        << c.what;
    // The return value and the stored flag are checked separately, because a caller uses the first
    // at once while later requests read the second.
    EXPECT_EQ(s.users->ByName("admin")->isAdmin, c.stored) << c.what;
  }
  EXPECT_EQ(cloud.requests().back().headers.get("Authorization"), std::string("Bearer ") + kAdminToken);
  // Unreachable: the local flag, false for an unknown name.
  TestBackend offline(remoteAt(closedURL()));
  // A second backend is needed because the last row above cleared the flag of the first one's
  // admin.
  Server& o = offline.server();
  EXPECT_TRUE(syncAdminFromRemote(o.remoteURL, o.options.cloudTimeout, *o.users, "admin", kAdminToken));
  EXPECT_FALSE(syncAdminFromRemote(o.remoteURL, o.options.cloudTimeout, *o.users, "nobody", "t"));
}

TEST(RemoteCall, MessagesOfRefusals) {
  FakePeer cloud;
  TestBackend local(remoteAt(cloud.url()));
  struct Case {
    const char* what;
    int status;
    std::string contentType, body;
    std::string message;
  } cases[] = {
      {"error member, trimmed", 500, "application/json", R"({"error":"  坏了  "})", "坏了"},
      {"long text", 500, "text/plain", std::string(400, 'z'), std::string(300, 'z')},
      {"empty body", 500, "text/plain", "", "云服务器返回错误"},
      {"empty error member", 403, "application/json", R"({"error":""})", R"({"error":""})"},
  };
  // Each row ends at a different step of the search for a text: the trimmed error member, the body
  // cut from 400 to 300 bytes, and the fixed text for an empty body. In the last row the error
  // member is empty, so the whole body becomes the message.
  for (const Case& c : cases) {
    cloud.on("GET", "/x", FakePeer::text(c.status, c.contentType, c.body));
    RemoteReply rep = remoteCallRaw(local.server().remoteURL, std::chrono::seconds(5), "GET", "/x", "", std::nullopt);
    EXPECT_EQ(rep.status, c.status) << c.what;
    EXPECT_EQ(rep.message, c.message) << c.what;
    // The same text must stand in both places, as some callers read only the Status.
    EXPECT_EQ(rep.error.message(), c.message) << c.what;
  }
}

TEST(GenCharge, CheckAgainstTheCloudLedger) {
  CloudPair p;
  http::Request r = withToken(kMemberToken);
  // A count of 0 is checked as one image: the message speaks of 1 image for 10 points.
  Status st = checkBalanceForGen(p.local.server().contexts().images, r, "alice", false, 0);
  EXPECT_EQ(st.message(), "积分不足：当前 0 积分，本次生成 1 张需 10 积分");
  ASSERT_TRUE(p.cloud.server().userPoints->Adjust("alice", 10, 0).ok());
  // With 10 points on the cloud, one image (10) passes and two (20) do not. The local ledger is
  // still at 0, so passing shows that the cloud's was asked.
  EXPECT_TRUE(checkBalanceForGen(p.local.server().contexts().images, r, "alice", false, 1).ok());
  EXPECT_FALSE(checkBalanceForGen(p.local.server().contexts().images, r, "alice", false, 2).ok());
}

TEST(GenCharge, CheckPassesWhenTheCloudCannotAnswer) {
  FakePeer cloud;
  cloud.on("POST", "/api/v1/gen/points/check", [](http::Request&, http::ResponseWriter& w) {
    // The peer sleeps 1500 ms against a short timeout of 200 ms, so the check gives up long before
    // the answer is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.write("{}");
  });
  TestBackend local(remoteAt(cloud.url(), std::chrono::milliseconds(200)));
  LogCapture log;
  // The check lets the generation go ahead when the cloud does not answer in time; the deduction
  // in the next test is the step that fails then.
  EXPECT_TRUE(checkBalanceForGen(local.server().contexts().images, withToken(kMemberToken), "alice", false, 3).ok());
  EXPECT_TRUE(log.contains("【生图】云积分预检不可达，放行本次生图（3 张）："));
  EXPECT_EQ(parsed(cloud.requests()[0].body), parsed(R"({"count":3})"));
}

TEST(GenCharge, DeductChargesOnTheCloudOnceAndFailsWhenItIsDown) {
  CloudPair p;
  ASSERT_TRUE(p.cloud.server().userPoints->Adjust("alice", 30, 0).ok());
  http::Request r = withToken(kMemberToken);
  ASSERT_TRUE(deductForGen(p.local.server().contexts().images, r, "alice", "task-1", false, 2).ok());
  // The repeated call carries the same task id and must succeed without a second charge: 30 - 2 *
  // 10 = 10, where charging twice would need 40.
  ASSERT_TRUE(deductForGen(p.local.server().contexts().images, r, "alice", "task-1", false, 2).ok());
  EXPECT_EQ(p.cloud.server().userPoints->Get("alice").points, 10);
  EXPECT_TRUE(deductForGen(p.local.server().contexts().images, r, "alice", "task-2", true, 2)
                  .ok());  // the administrator is not charged
  EXPECT_EQ(p.cloud.server().userPoints->Get("alice").points, 10);

  TestBackend offline(remoteAt(closedURL()));
  // Unlike the check, a deduction that cannot reach the cloud is an error, so no images are handed
  // out uncharged.
  EXPECT_FALSE(deductForGen(offline.server().contexts().images, r, "alice", "task-3", false, 1).ok());
  FakePeer refusing;
  refusing.on("POST", "/api/v1/gen/points/deduct", FakePeer::json(503, R"({"error":"积分保存失败，请重试"})"));
  TestBackend refused(remoteAt(refusing.url()));
  // The cloud's own error text must come through unchanged, without the prefix used for an
  // unreachable cloud.
  EXPECT_EQ(deductForGen(refused.server().contexts().images, r, "alice", "task-3", false, 1).message(),
            "积分保存失败，请重试");
}

TEST(GenCharge, WithoutCloudTheLocalLedgerIsUsed) {
  // No remote address is set, so both steps use this backend's ledger: two images cost 20 of the
  // 25 points and leave 5.
  TestBackend b;
  ASSERT_TRUE(b.server().userPoints->Adjust("alice", 25, 0).ok());
  http::Request r = withToken(kMemberToken);
  EXPECT_TRUE(checkBalanceForGen(b.server().contexts().images, r, "alice", false, 2).ok());
  ASSERT_TRUE(deductForGen(b.server().contexts().images, r, "alice", "t", false, 2).ok());
  EXPECT_EQ(b.server().userPoints->Get("alice").points, 5);
}

TEST(CloudRoutes, PointsCheckAndDeduct) {
  TestBackend cloud;
  ASSERT_TRUE(cloud.server().userPoints->Adjust("alice", 15, 0).ok());
  struct Case {
    const char* path;
    const char* body;
    const char* token;
    int status;
    const char* answer;
  } cases[] = {
      {"/api/v1/gen/points/check", R"({"count":0})", kMemberToken, 200, R"({"ok":true})"},
      {"/api/v1/gen/points/check", R"({"count":2})", kMemberToken, 402,
       R"({"error":"积分不足：当前 15 积分，本次生成 2 张需 20 积分"})"},
      {"/api/v1/gen/points/check", R"({"count":"2"})", kMemberToken, 400, R"({"error":"参数错误"})"},
      {"/api/v1/gen/points/deduct", R"({"taskId":"t","count":1})", kAdminToken, 200, R"({"ok":true})"},
      {"/api/v1/gen/points/deduct", R"({"taskId":"t","count":1})", kMemberToken, 200, R"({"ok":true})"},
      {"/api/v1/gen/points/deduct", "[", kMemberToken, 400, R"({"error":"参数错误"})"},
  };
  // The rows run in order on one ledger that starts at 15. Checks do not change it, the
  // administrator's deduction is free, and the member's single image brings it to 5, the value
  // tested after the loop. A count given as a string and broken JSON both answer 400.
  for (const Case& c : cases) {
    net::Response res = cloud.call("POST", c.path, c.body, c.token);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(parsed(res.body), parsed(c.answer)) << c.path << " " << c.body;
  }
  EXPECT_EQ(cloud.server().userPoints->Get("alice").points, 5);
  // The administrator's deduction leaves no trace in the image count either, not only in the
  // points.
  EXPECT_EQ(cloud.server().userPoints->Get("admin").totalImages, 0);
}

TEST(CloudRoutes, WorkerAIConfigAnswersTheCallersRelaysWithKeys) {
  TestBackend cloud;
  {
    // cfgMu guards cfg against the server's own threads. The enclosing block releases it before
    // the requests below, whose answers depend on the same settings.
    std::lock_guard<std::mutex> lock(cloud.server().cfgMu);
    cloud.server().cfg.relays = std::vector<RelayConfig>{{"srv", "https://srv", "sk-srv"}};
  }
  ASSERT_TRUE(cloud.server().userAI->Set("alice", UserAIConfig{.relays = {{"own", "https://own", "sk-own"}}}).ok());
  json::Value alice = parsed(cloud.call("GET", "/api/v1/worker/ai-config", "", kMemberToken).body);
  // alice has a relay of her own and gets only that one, key included; the server's relay is not
  // added. Her record has no model, so the next check sees the default.
  EXPECT_EQ(alice["relays"], parsed(R"([{"name":"own","baseUrl":"https://own","apiKey":"sk-own"}])"));
  EXPECT_EQ(alice["model"], "gpt-image-2");
  json::Value admin = parsed(cloud.call("GET", "/api/v1/worker/ai-config", "", kAdminToken).body);
  EXPECT_EQ(admin["relays"][0]["apiKey"], "sk-srv");

  {
    std::lock_guard<std::mutex> lock(cloud.server().cfgMu);
    cloud.server().cfg.relays = std::vector<RelayConfig>{};
    // The single base address is cleared along with the list, so that no relay is configured in
    // either form.
    cloud.server().cfg.baseUrl.clear();
  }
  // Having no relays is answered as JSON null, not as an empty array.
  EXPECT_EQ(parsed(cloud.call("GET", "/api/v1/worker/ai-config", "", kAdminToken).body)["relays"], nullptr);
}

TEST(EnsureLocalRelays, CopiesTheCloudSettingsWithoutLoggingKeys) {
  CloudPair p;
  ASSERT_TRUE(p.cloud.server()
                  .userAI->Set("alice", UserAIConfig{.relays = {{"own", "https://own", "sk-secret-1"}}, .model = "m1"})
                  .ok());
  LogCapture log;
  http::Request r = withToken(kMemberToken);
  ensureLocalRelays(p.local.server().contexts().images, r, "alice", false);
  std::optional<UserAIConfig> got = p.local.server().userAI->Get("alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->relays.at(0).apiKey, "sk-secret-1");
  EXPECT_EQ(got->model, "m1");
  // alice's record on the cloud sets no size, so this value is a default that was filled in before
  // the copy was stored.
  EXPECT_EQ(got->size, "1024x1024");
  EXPECT_TRUE(log.contains("【生图】已从云端同步成员 alice 的中转站配置（1 个）"));

  // Unchanged: nothing written, nothing logged.
  size_t lines = log.lines().size();
  ensureLocalRelays(p.local.server().contexts().images, r, "alice", false);
  EXPECT_EQ(log.lines().size(), lines);
  // The administrator's settings are never copied.
  ensureLocalRelays(p.local.server().contexts().images, withToken(kAdminToken), "admin", true);
  // The call passes true for the administrator, and the missing local record shows that nothing
  // was stored for that account.
  EXPECT_FALSE(p.local.server().userAI->Get("admin"));
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find("sk-secret"), std::string::npos) << l;
}

TEST(EnsureLocalRelays, KeylessOrFailedAnswersKeepTheLocalCopy) {
  FakePeer cloud;
  TestBackend local(remoteAt(cloud.url()));
  // Differs from what the rows answer in name, address and key, so any overwrite shows up in the
  // comparison.
  const UserAIConfig mine{.relays = {{"mine", "https://mine", "sk-mine"}}};
  ASSERT_TRUE(local.server().userAI->Set("alice", mine).ok());
  http::Request r = withToken(kMemberToken);
  LogCapture log;
  struct Case {
    const char* what;
    int status;
    const char* body;
    bool logsFailure;
  } cases[] = {
      {"keys all empty", 200, R"({"relays":[{"name":"a","baseUrl":"https://a","apiKey":"  "}],"model":"m"})", false},
      {"no relays", 200, R"({"relays":null,"model":"m"})", false},
      {"refused", 403, R"({"error":"nope"})", true},
      {"cut answer quoting a key", 200, R"({"relays":[{"apiKey":"sk-leak)", true},
  };
  for (const Case& c : cases) {
    cloud.on("GET", "/api/v1/worker/ai-config", FakePeer::json(c.status, c.body));
    // The capture keeps the lines of earlier rows, so each row compares the count before and after
    // instead of looking at the total.
    size_t before = log.matching("拉取成员 alice 中转站配置失败（沿用本地缓存）").size();
    ensureLocalRelays(local.server().contexts().images, r, "alice", false);
    // Whatever the cloud answers here, the stored settings must stay as they were. A relay whose
    // key is only blanks counts as having none, so it does not replace a working one.
    EXPECT_TRUE(sameAIConfig(*local.server().userAI->Get("alice"), mine)) << c.what;
    size_t after = log.matching("拉取成员 alice 中转站配置失败（沿用本地缓存）").size();
    EXPECT_EQ(after - before, c.logsFailure ? 1u : 0u) << c.what;
  }
  // The cut answer contains a key and fails to decode; the failure line must not quote that part
  // of the body.
  for (const std::string& l : log.lines()) EXPECT_EQ(l.find("sk-leak"), std::string::npos) << l;
}

TEST(CloudBalance, MemberAsksTheCloudWithItsOwnToken) {
  CloudPair p;
  ASSERT_TRUE(p.cloud.server().userPoints->Adjust("alice", 70, 0).ok());
  net::Response res = p.local.call("GET", "/api/v1/ai/balance", "", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // The 70 points exist only in the cloud's ledger, so the number proves whose balance was
  // answered.
  EXPECT_EQ(parsed(res.body)["points"], 70);
  EXPECT_EQ(parsed(res.body)["isLedger"], true);

  FakePeer refusing;
  refusing.on("GET", "/api/v1/ai/balance", FakePeer::json(403, R"({"error":"不给看"})"));
  TestBackend viaFake(remoteAt(refusing.url()));
  res = viaFake.call("GET", "/api/v1/ai/balance", "", kMemberToken);
  // A refusal keeps the cloud's status and text and is not turned into a 502.
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(parsed(res.body)["error"], "不给看");

  refusing.on("GET", "/api/v1/ai/balance", FakePeer::text(200, "application/json", "{broken"));
  res = viaFake.call("GET", "/api/v1/ai/balance", "", kMemberToken);
  // The cloud was reached and answered 200, so that status stays, and the failed decoding is told
  // through an error member in the body.
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(parsed(res.body).contains("error"));

  TestBackend offline(remoteAt(closedURL()));
  res = offline.call("GET", "/api/v1/ai/balance", "", kMemberToken);
  // An unreachable cloud has no status to pass on, so the route answers 502 with the text that
  // remoteCallRaw made.
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(parsed(res.body)["error"].get<std::string>().rfind("无法连接云服务器：", 0), 0u);
}

}  // namespace
}  // namespace kelo
