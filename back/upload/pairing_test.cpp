// Extension pairing: codes, the public claim and its brake, heartbeats and
// statuses, the pairing routes, "pairings.json" and the account cascade.
#include "back/upload/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include "back/frame/client_address.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/timeutil.h"

namespace kelo {
namespace {

using std::chrono::seconds;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::writeFile;

// Every fake clock in these tests starts here, so expected timestamps are written as kStart plus
// the seconds a test has advanced.
const SysTime kStart = fromUnixMillis(1'765'787'309'000);

// Hands out queued bytes first, then the system's; fails while failing is set.
class ScriptedRandom {
 public:
  // Bytes leave in the order they were queued, across separate draws, so a test must queue them in
  // the order the code under test draws them.
  void queue(std::initializer_list<unsigned char> bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.insert(queued_.end(), bytes);
  }
  void setFailing(bool f) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_ = f;
  }
  // Every draw gives the same bytes: every code collides with the first.
  void setConstant(bool c) {
    std::lock_guard<std::mutex> lock(mu_);
    constant_ = c;
  }
  // Failing wins over constant, and constant over the queue; neither of those two modes uses up
  // queued bytes.
  bool fill(void* buf, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failing_) return false;
    auto* p = static_cast<unsigned char*>(buf);
    if (constant_) {
      // Four bytes become 0, 0, 0, 123, which read big-endian give the code "000123"; an
      // eight-byte id becomes "000000000000007b". Any two draws of the same length are therefore
      // equal.
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i == n - 1 ? 123 : 0);
      return true;
    }
    size_t i = 0;
    for (; i < n && !queued_.empty(); ++i) {
      p[i] = queued_.front();
      queued_.pop_front();
    }
    // Only the part the queue could not cover comes from the system; with enough queued bytes the
    // remaining length is zero.
    return systemRandom(p + i, n - i);
  }

 private:
  std::mutex mu_;
  std::deque<unsigned char> queued_;
  bool failing_ = false;
  bool constant_ = false;
};

class PairingRoutes : public ::testing::Test {
 protected:
  // options() runs while backend_ is being built and already uses clock_, random_ and ext_, so
  // those three must be constructed before it.
  explicit PairingRoutes(std::string config = "") : backend_(options(std::move(config))) {}

  TestBackendOptions options(std::string config) {
    TestBackendOptions o;
    o.config = std::move(config);
    o.server.clock = &clock_;
    // The lambda holds its own shared_ptr, so the source lives as long as any copy of the
    // callback, while the test can still switch modes through random_.
    o.server.randomSource = [r = random_](void* b, size_t n) { return r->fill(b, n); };
    o.flags.extension = ext_.path();
    // The spaces around the version are deliberate input: the listing test expects a trimmed
    // "1.4.0" as latestVersion.
    writeFile(ext_.file("manifest.json"), R"({"manifest_version":3,"version":" 1.4.0 "})");
    return o;
  }

  net::Response pair(const std::string& body, const std::string& token = kMemberToken) {
    return backend_.call("POST", "/api/v1/extension/pair", body, token);
  }
  // The code and pairing id of a successful pair request.
  std::pair<std::string, std::string> pairOK(const std::string& body = R"({"shopName":"店A"})",
                                             const std::string& token = kMemberToken) {
    // This helper returns a value, so it can only use EXPECT; gtest's ASSERT macros need a void
    // function. After a failure the caller carries on, with empty strings for members the body
    // lacks.
    net::Response res = pair(body, token);
    EXPECT_EQ(res.status, 200) << res.body;
    json::Value v = parsed(res.body);
    return {v.value("code", ""), v.value("pairingId", "")};
  }
  net::Response claim(const std::string& code, Headers extra = {}) {
    // JSON is only the default, so a caller can pass other headers, such as X-Forwarded-For,
    // without repeating the content type. The claim itself is sent with an empty token, as the
    // route is public.
    if (!extra.has("Content-Type")) extra.set("Content-Type", "application/json");
    return backend_.call("POST", "/api/v1/extension/claim", json::Value{{"code", code}}.dump(), "", std::move(extra));
  }
  net::Response heartbeat(const std::string& body, const std::string& token = kMemberToken) {
    return backend_.call("POST", "/api/v1/pairing/heartbeat", body, token);
  }
  json::Value list(const std::string& token = kMemberToken, const std::string& query = "") {
    // The query is appended as it stands, so callers write the leading "?" and any
    // percent-encoding themselves.
    net::Response res = backend_.call("GET", "/api/v1/pairings" + query, "", token);
    EXPECT_EQ(res.status, 200) << res.body;
    return parsed(res.body);
  }
  // The listed pairing with this id; null when absent.
  json::Value listed(const std::string& id, const std::string& token = kAdminToken) {
    // The answer is kept in a local because operator[] returns a reference into it; looping
    // directly over list(token)["pairings"] could leave the range pointing into a destroyed
    // temporary. The default administrator token makes pairings of all users visible.
    json::Value all = list(token);
    for (const json::Value& p : all["pairings"])
      if (p["id"] == id) return p;
    return nullptr;
  }
  json::Value file() {
    // An unreadable file gives a null value, on which contains() is false. A test that checks for
    // a missing user should therefore also check for something that must be there.
    Result<std::string> bytes = readFile(backend_.dataFile("pairings.json"));
    return bytes.ok() ? parsed(*bytes) : json::Value();
  }

  // The order of these members matters: backend_ comes last, so it is built after what options()
  // needs and destroyed before the clock it points to and the extension directory it was given.
  FakeClock clock_{kStart};
  std::shared_ptr<ScriptedRandom> random_ = std::make_shared<ScriptedRandom>();
  TempDir ext_;
  TestBackend backend_;
};

// Behind a reverse proxy on this machine, as config.json can say.
class ProxiedPairingRoutes : public PairingRoutes {
 protected:
  ProxiedPairingRoutes() : PairingRoutes(R"({"trustProxy":true})") {}
};

Headers forwardedFor(const std::string& xff) {
  Headers h;
  h.set("X-Forwarded-For", xff);
  return h;
}

// The message is compared as well as the status, because different refusals share a status: a 404
// can mean a missing account or a missing pairing.
void expectError(const net::Response& res, long status, const std::string& message) {
  EXPECT_EQ(res.status, status) << res.body;
  EXPECT_EQ(parsed(res.body).value("error", ""), message) << res.body;
}

// ---- Codes ----

TEST(PairingCode, IsSixDigitsOfTheBigEndianNumberWithLeadingZeros) {
  // The four bytes form an unsigned 32-bit number, reduced modulo 1,000,000 and padded to six
  // digits. FF FF FF FF is 4,294,967,295 and leaves 967295; 01 00 00 00 is 16,777,216 and leaves
  // 777216.
  struct Case {
    std::vector<unsigned char> bytes;
    const char* code;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x7B}, "000123"},
      {{0x00, 0x0F, 0x42, 0x40}, "000000"},  // exactly 1,000,000
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
      {{0x01, 0x00, 0x00, 0x00}, "777216"},  // the first byte is the most significant
  };
  for (const Case& c : cases) {
    RandomSource src = [&](void* buf, size_t n) {
      // The copy below writes four bytes whatever n is, so this check also pins the size of the
      // draw that the table relies on.
      EXPECT_EQ(n, 4u);
      std::copy(c.bytes.begin(), c.bytes.end(), static_cast<unsigned char*>(buf));
      return true;
    };
    Result<std::string> code = randomPairCode(src);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.code);
  }
}

TEST(PairingCode, AFailingSourceGivesNoCodeAndNoID) {
  RandomSource failing = [](void*, size_t) { return false; };
  EXPECT_FALSE(randomPairCode(failing).ok());
  EXPECT_FALSE(randomID(failing).ok());
  Result<std::string> id = randomID(systemRandom);
  ASSERT_TRUE(id.ok());
  // An id is eight random bytes written as two lowercase hex digits each.
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(PairingRoutes, PairAnswersALeadingZeroCodeAndARecordedPendingPairing) {
  random_->queue({0xAB, 1, 2, 3, 4, 5, 6, 0xEF});  // the new pairing's id is drawn first
  // These four bytes are the code. If the code were drawn before the id, it would come from AB 01
  // 02 03, which is 2,868,969,987, and the answer would be 969987 instead of 000123.
  random_->queue({0, 0, 0, 0x7B});
  net::Response res = pair(R"({"backendUrl":" http://127.0.0.1:8099 ","shopName":" 店A "})");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  EXPECT_EQ(v["code"], "000123");
  EXPECT_EQ(v["backendUrl"], "http://127.0.0.1:8099");
  // The answer's lifetime in seconds must agree with the 600 s after which a claim is refused.
  EXPECT_EQ(v["expiresIn"], 600);
  std::string id = v.value("pairingId", "");
  EXPECT_EQ(id, "ab010203040506ef");

  json::Value p = listed(id, kMemberToken);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["username"], "alice");
  EXPECT_EQ(p["shopName"], "店A");
  EXPECT_EQ(p["status"], "pending");
  // A pairing that has not been claimed has no last contact to measure from, so its age is 0 and
  // claimedAt is empty, not absent.
  EXPECT_EQ(p["ageSeconds"], 0);
  EXPECT_EQ(p["claimedAt"], "");
  EXPECT_EQ(p["createdAt"], formatRFC3339(kStart));
}

TEST_F(PairingRoutes, PairReadsWhatItCanOfABrokenBody) {
  for (const char* body : {"", "not json", "[1]", R"({"shopName":5,"backendUrl":"http://b"})"}) {
    net::Response res = pair(body);
    ASSERT_EQ(res.status, 200) << body << " " << res.body;
    EXPECT_EQ(parsed(res.body)["code"].get<std::string>().size(), 6u);
  }
  // Members are read one by one: a shopName of the wrong type is ignored without losing the
  // backendUrl beside it.
  EXPECT_EQ(parsed(pair(R"({"shopName":5,"backendUrl":"http://b"})").body)["backendUrl"], "http://b");
}

TEST_F(PairingRoutes, AFailingRandomSourceAnswers500AndStoresNothing) {
  auto [code, id] = pairOK();
  random_->setFailing(true);
  // The first body asks for a new pairing, which needs an id and a code. The second names the
  // existing one, which keeps its id and needs only a fresh code. Both must fail without touching
  // what is stored.
  for (const std::string& body : {std::string(R"({"shopName":"店B"})"), R"({"pairingId":")" + id + R"("})"}) {
    net::Response res = pair(body);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_FALSE(parsed(res.body).contains("code")) << res.body;
  }
  // The earlier pending pairing was not dropped for a request that failed.
  json::Value all = list();
  ASSERT_EQ(all["pairings"].size(), 1u);
  EXPECT_EQ(all["pairings"][0]["id"], id);
  random_->setFailing(false);
  // The code made before the failures must still work, so a failed re-pairing may not withdraw the
  // earlier code.
  EXPECT_EQ(claim(code).status, 200);
}

TEST_F(PairingRoutes, ACodeThatCannotBeStoredIsNotHandedOut) {
  random_->setConstant(true);  // every draw is 000123, ids included
  auto [code, id] = pairOK();
  EXPECT_EQ(code, "000123");
  net::Response res = pair(R"({"shopName":"店B"})");
  // The second request draws the same id and code that the first one already holds. It has to end
  // in an error without overwriting or dropping anything, which the next two checks confirm.
  EXPECT_EQ(res.status, 500) << res.body;
  ASSERT_EQ(list()["pairings"].size(), 1u);
  EXPECT_EQ(claim(code).status, 200);
}

// ---- Claim ----

TEST_F(PairingRoutes, ClaimHandsOutTheTokenOnce) {
  auto [code, id] = pairOK(R"({"backendUrl":"http://10.0.0.2:8099"})");
  // Moving the clock between pairing and claiming makes claimedAt differ from createdAt, so a
  // mix-up of the two would show.
  clock_.advance(seconds(5));
  net::Response res = claim(" " + code + " ");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  EXPECT_EQ(v["token"], kMemberToken);
  EXPECT_EQ(v["backendUrl"], "http://10.0.0.2:8099");
  EXPECT_EQ(v["pairingId"], id);

  json::Value p = listed(id);
  // No heartbeat has been sent yet. A claimed pairing that was never seen counts as offline, so
  // the claim itself must record a contact and a login.
  EXPECT_EQ(p["status"], "online");
  EXPECT_EQ(p["loggedIn"], true);
  EXPECT_EQ(p["claimedAt"], formatRFC3339(kStart + seconds(5)));

  // A successful claim uses the code up, and the second try gets the same answer as a code that
  // never existed.
  expectError(claim(code), 401, "配对码无效或已过期");
}

TEST_F(PairingRoutes, ACodeLivesSixHundredSeconds) {
  auto [first, id1] = pairOK();
  // The limit is inclusive: a code still works at exactly 600 s and is refused at 601 s. The
  // second half re-pairs the same id, and its new code is timed from its own creation.
  clock_.advance(seconds(600));
  EXPECT_EQ(claim(first).status, 200);

  auto [second, id2] = pairOK(R"({"pairingId":")" + id1 + R"("})");
  clock_.advance(seconds(601));
  expectError(claim(second), 401, "配对码无效或已过期");
}

TEST_F(PairingRoutes, ClaimRefusesBadRequests) {
  auto [code, id] = pairOK();
  // The cases follow the order of the checks: content type, then JSON and member types, then an
  // empty code, then the lookup. The media type is matched without regard to case and may carry a
  // charset. "999999x" reaches the lookup, so an odd format is just a wrong code.
  struct Case {
    const char* body;
    const char* contentType;
    long status;
    const char* error;
  } cases[] = {
      {R"({"code":"x"})", "text/plain", 415, "请求需为 JSON（Content-Type: application/json）"},
      {R"({"code":"x"})", "application/x-www-form-urlencoded", 415, "请求需为 JSON（Content-Type: application/json）"},
      {"", "application/json", 400, "请求体 JSON 解析失败"},
      {"{", "application/json", 400, "请求体 JSON 解析失败"},
      {R"({"code":123456})", "application/json", 400, "请求体 JSON 解析失败"},
      {R"({"code":"  "})", "Application/JSON; charset=utf-8", 400, "缺少配对码"},
      {R"({"code":"999999x"})", "application/json", 401, "配对码无效或已过期"},
  };
  for (const Case& c : cases) {
    Headers h;
    h.set("Content-Type", c.contentType);
    expectError(backend_.call("POST", "/api/v1/extension/claim", c.body, "", h), c.status, c.error);
  }
  // None of the refusals above may use up or withdraw the real code.
  EXPECT_EQ(claim(code).status, 200);
}

TEST_F(PairingRoutes, ClaimOfADeletedOrDroppedPairingIsRefused) {
  // A second pair request drops the first, still pending, pairing.
  auto [dropped, droppedID] = pairOK(R"({"shopName":"旧"})");
  auto [kept, keptID] = pairOK(R"({"shopName":"新"})");
  json::Value all = list();
  ASSERT_EQ(all["pairings"].size(), 1u);
  EXPECT_EQ(all["pairings"][0]["id"], keptID);
  expectError(claim(dropped), 401, "配对码无效或已过期");

  // A code made for a pairing that is deleted afterwards.
  ASSERT_EQ(claim(kept).status, 200);
  auto [again, sameID] = pairOK(R"({"pairingId":")" + keptID + R"("})");
  EXPECT_EQ(sameID, keptID);
  ASSERT_EQ(backend_.call("DELETE", "/api/v1/pairings/" + keptID, "", kMemberToken).status, 200);
  // This code is well within its 600 s; it is refused only because its pairing is gone, and with
  // the same text as an unknown code.
  expectError(claim(again), 401, "配对码无效或已过期");
  EXPECT_TRUE(list()["pairings"].empty());
}

TEST_F(PairingRoutes, RepairingAClaimedPairingKeepsItAndItsClaimTime) {
  auto [code, id] = pairOK();
  ASSERT_EQ(claim(code).status, 200);
  clock_.advance(seconds(100));
  // The timeline is: first claim at 0 s, this new code at 100 s, second claim at 150 s. The id is
  // sent with spaces around it and must be trimmed before the lookup.
  auto [again, sameID] = pairOK(R"({"pairingId":" )" + id + R"( "})");
  EXPECT_EQ(sameID, id);
  // Claimed pairings survive the drop of pending ones.
  auto [other, otherID] = pairOK();
  clock_.advance(seconds(50));
  ASSERT_EQ(claim(again).status, 200);
  json::Value p = listed(id);
  // The second claim moves updatedAt to 150 s but leaves claimedAt at the first claim.
  EXPECT_EQ(p["claimedAt"], formatRFC3339(kStart));
  EXPECT_EQ(p["updatedAt"], formatRFC3339(kStart + seconds(150)));
  // The two are the claimed pairing and the one from the request without an id, which is still
  // pending.
  EXPECT_EQ(list()["pairings"].size(), 2u);

  expectError(pair(R"({"pairingId":"0000000000000000"})"), 404, "店铺绑定不存在");
  // Another user's pairing id is not the caller's.
  expectError(pair(R"({"pairingId":")" + id + R"("})", kAdminToken), 404, "店铺绑定不存在");
}

TEST_F(PairingRoutes, AnAdministratorPairsForAMember) {
  auto [code, id] = pairOK(R"({"username":" alice ","shopName":"代配"})", kAdminToken);
  json::Value mine = list(kMemberToken);
  ASSERT_EQ(mine["pairings"].size(), 1u);
  EXPECT_EQ(mine["pairings"][0]["id"], id);
  EXPECT_EQ(mine["pairings"][0]["username"], "alice");
  // The pairing belongs to the named user, not to the administrator who asked for it.
  EXPECT_TRUE(list(kAdminToken, "?username=admin")["pairings"].empty());
  net::Response res = claim(code);
  ASSERT_EQ(res.status, 200) << res.body;
  // The claim must hand out the token of the pairing's owner. Returning the caller's would give an
  // administrator token to a member's extension.
  EXPECT_EQ(parsed(res.body)["token"], kMemberToken);

  expectError(pair(R"({"username":"nobody"})", kAdminToken), 404, "账号不存在");
  // A member naming someone else pairs for themselves.
  auto [own, ownID] = pairOK(R"({"username":"admin"})", kMemberToken);
  // The username in a member's request is ignored without an error.
  EXPECT_EQ(listed(ownID)["username"], "alice");
}

// ---- Claim brake ----

TEST_F(PairingRoutes, The31stAttemptIn300SecondsIsRefusedWithASlidingWindow) {
  // The 30 wrong guesses before the good claim stay below the 50 that would burn this code, and at
  // 300 s it is still within its lifetime, so only the address brake is tested.
  auto [code, id] = pairOK();
  for (int i = 0; i < 15; ++i) expectError(claim("bad"), 401, "配对码无效或已过期");
  clock_.advance(seconds(100));
  for (int i = 0; i < 15; ++i) expectError(claim("bad"), 401, "配对码无效或已过期");
  // Whatever the code, and the refusal does not use the code up.
  expectError(claim(code), 429, "尝试次数过多，请稍后再试");
  clock_.advance(seconds(199));
  expectError(claim(code), 429, "尝试次数过多，请稍后再试");
  // 300 s after the first 15: those slots are free again; refused attempts
  // did not push the wait further.
  clock_.advance(seconds(1));
  // At 300 s the first 15 attempts leave the window and 15 slots are free. This claim takes one,
  // as successful attempts count too, and the 14 wrong ones below take the rest, so the next is
  // refused.
  ASSERT_EQ(claim(code).status, 200);
  for (int i = 0; i < 14; ++i) expectError(claim("bad"), 401, "配对码无效或已过期");
  expectError(claim("bad"), 429, "尝试次数过多，请稍后再试");
}

TEST_F(ProxiedPairingRoutes, ForwardedClientsAreCountedByTheEntryTheLocalProxyAdded) {
  auto from = forwardedFor;
  // The client writes whatever it likes in front; the proxy appends the peer.
  for (int i = 0; i < 30; ++i)
    expectError(claim("bad", from("10.0.0." + std::to_string(i) + ", 203.0.113.9")), 401, "配对码无效或已过期");
  expectError(claim("bad", from("10.9.9.9, 203.0.113.9")), 429, "尝试次数过多，请稍后再试");
  // Empty entries at the end of the header are skipped, so this still counts as 203.0.113.9.
  expectError(claim("bad", from("203.0.113.9, ")), 429, "尝试次数过多，请稍后再试");
  expectError(claim("bad", from("203.0.113.7")), 401, "配对码无效或已过期");
  expectError(claim("bad"), 401, "配对码无效或已过期");  // the loopback peer itself
}

TEST_F(PairingRoutes, WithoutTheProxySettingAForwardedHeaderBuysNoFreshCount) {
  for (int i = 0; i < 30; ++i)
    expectError(claim("bad", forwardedFor("198.51.100." + std::to_string(i))), 401, "配对码无效或已过期");
  // All the calls share the loopback peer's count here, which is why a new header value and no
  // header at all are both refused.
  expectError(claim("bad", forwardedFor("198.51.100.200")), 429, "尝试次数过多，请稍后再试");
  expectError(claim("bad"), 429, "尝试次数过多，请稍后再试");
}

// However many addresses guess, a live code sees at most 50 wrong guesses.
TEST_F(ProxiedPairingRoutes, WrongGuessesFromManyAddressesBurnTheLiveCode) {
  // Each guess below comes from a different address, so no address gets near its own limit of 30;
  // what ends the code is the count kept for the code itself.
  auto [code, id] = pairOK();
  for (size_t i = 0; i < kClaimFailuresPerCode; ++i)
    expectError(claim("bad", forwardedFor("198.51.100." + std::to_string(i))), 401, "配对码无效或已过期");
  // The right code from an unused address gets 401, not 429: the code is burnt, the address is not
  // braked.
  expectError(claim(code, forwardedFor("203.0.113.1")), 401, "配对码无效或已过期");
  // A new code has its own count.
  auto [fresh, freshID] = pairOK(R"({"pairingId":")" + id + R"("})");
  EXPECT_EQ(claim(fresh, forwardedFor("203.0.113.1")).status, 200);
}

TEST_F(PairingRoutes, RefusedContentTypesDoNotSpendAttempts) {
  auto [code, id] = pairOK();
  Headers plain;
  plain.set("Content-Type", "text/plain");
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(backend_.call("POST", "/api/v1/extension/claim", R"({"code":"1"})", "", plain).status, 415);
  // Forty refused requests are more than the 30 allowed in a window, so this would be a 429 if the
  // content type were checked after the attempt was counted.
  EXPECT_EQ(claim(code).status, 200);
}

TEST(PairingClientIP, UsesTheForwardedEntryOnlyFromLoopback) {
  // Repeated headers are read as one list and the last non-empty, trimmed entry wins: "a" and "b,
  // c ," give "c". Any 127.x peer in the table, ::1 and the IPv4-mapped loopback count as local;
  // with no usable entry the peer itself is the answer.
  struct Case {
    const char* remote;
    std::vector<const char*> xff;
    const char* want;
  } cases[] = {
      {"203.0.113.5:4000", {"9.9.9.9"}, "203.0.113.5"},
      {"127.0.0.1:5555", {}, "127.0.0.1"},
      {"127.0.0.1:5555", {"a, b"}, "b"},
      {"127.0.0.2:1", {" , "}, "127.0.0.2"},
      {"127.0.0.1:1", {"a", "b, c ,"}, "c"},
      {"[::1]:5555", {"x, y"}, "y"},
      {"[::ffff:127.0.0.1]:80", {"z"}, "z"},
      {"[2001:db8::1]:80", {"z"}, "2001:db8::1"},
      {"10.0.0.1", {"z"}, "10.0.0.1"},
      {"::1", {"v"}, "v"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remoteAddr = c.remote;
    // add, not set, so that each value becomes a header line of its own.
    for (const char* v : c.xff) r.headers.add("X-Forwarded-For", v);
    EXPECT_EQ(clientAddress(r, /*trustProxy=*/true), c.want) << c.remote;
    // Without the setting the header is never read.
    std::string peer = c.remote;
    // Strips the port to get the expected peer: the text inside brackets, or what precedes a
    // single colon. A bare "::1" has more than one colon and stays whole.
    if (peer.front() == '[')
      peer = peer.substr(1, peer.find(']') - 1);
    else if (std::count(peer.begin(), peer.end(), ':') == 1)
      peer = peer.substr(0, peer.find(':'));
    EXPECT_EQ(clientAddress(r, /*trustProxy=*/false), peer) << c.remote;
  }
}

TEST(PairingAttempts, WrongGuessesBurnLiveCodesAndBrakeEveryAddress) {
  FakeClock clock(kStart);
  PairCodeStore codes(clock, systemRandom);
  Result<std::string> older = codes.create("alice", "http://b", "p1");
  ASSERT_TRUE(older.ok());
  // These are 49 wrong guesses, one short of the limit. They go straight to claim() without
  // allowClaim(), so the count per address plays no part.
  for (size_t i = 1; i < kClaimFailuresPerCode; ++i) EXPECT_FALSE(codes.claim("wrong"));
  Result<std::string> newer = codes.create("alice", "http://b", "p2");
  ASSERT_TRUE(newer.ok());
  EXPECT_FALSE(codes.claim("wrong"));  // the older code's 50th: burnt
  // The burnt code now counts as a wrong guess itself: the second against the newer code and the
  // 51st in the window.
  EXPECT_FALSE(codes.claim(*older));
  EXPECT_TRUE(codes.claim(*newer));  // two wrong guesses since it was made

  // The global brake: whatever the address, once the window holds 100 wrong guesses.
  for (size_t i = kClaimFailuresPerCode + 2; i < kClaimFailuresGlobal; ++i) EXPECT_FALSE(codes.claim("wrong"));
  // The loop above adds 48 wrong guesses to the 51, so the window holds 99 and an address may
  // still try. The next guess is the hundredth and closes the brake for an address that has never
  // tried.
  EXPECT_TRUE(codes.allowClaim("198.51.100.1"));
  EXPECT_FALSE(codes.claim("wrong"));
  EXPECT_FALSE(codes.allowClaim("198.51.100.2"));
  clock.advance(seconds(kClaimWindowSeconds));
  EXPECT_TRUE(codes.allowClaim("198.51.100.2"));
}

TEST(PairingAttempts, AddressesWithoutARecentAttemptAreForgotten) {
  FakeClock clock(kStart);
  PairCodeStore codes(clock, systemRandom);
  for (int i = 0; i < 31; ++i) codes.allowClaim("a");  // the last one refused
  clock.advance(seconds(100));
  EXPECT_TRUE(codes.allowClaim("b"));
  EXPECT_EQ(codes.trackedAddresses(), 2u);
  clock.advance(seconds(200));  // "a" last tried 300 s ago
  // Addresses are dropped when another one tries, and exactly 300 s without an attempt is already
  // enough. "a" goes and "c" arrives, so the number stays at two.
  EXPECT_TRUE(codes.allowClaim("c"));
  EXPECT_EQ(codes.trackedAddresses(), 2u);
  clock.advance(seconds(99));
  EXPECT_TRUE(codes.allowClaim("b"));  // "b" moves behind "c"
  clock.advance(seconds(201));         // "c" last tried 300 s ago, "b" 201 s ago
  EXPECT_TRUE(codes.allowClaim("d"));
  // At 600 s "c" is dropped and "d" arrives, while "b" stays because its attempt at 399 s renewed
  // it.
  EXPECT_EQ(codes.trackedAddresses(), 2u);
  clock.advance(seconds(1000));
  EXPECT_TRUE(codes.allowClaim("e"));
  EXPECT_EQ(codes.trackedAddresses(), 1u);
}

// ---- Heartbeats and status ----

TEST_F(PairingRoutes, HeartbeatsMoveTheStatus) {
  auto [code, id] = pairOK(R"({"shopName":"店A"})");
  ASSERT_EQ(claim(code).status, 200);
  std::string hb =
      R"({"pairingId":")" + id +
      R"(","shopName":"  ","account":" acc ","shopId":"77","version":" 1.3.9 ","loggedIn":true,"debug":"d1"})";
  ASSERT_EQ(heartbeat(hb).status, 200);
  json::Value p = listed(id);
  EXPECT_EQ(p["status"], "online");
  // A blank shopName in a heartbeat means no change; it does not clear the stored name.
  EXPECT_EQ(p["shopName"], "店A");
  EXPECT_EQ(p["account"], "acc");
  EXPECT_EQ(p["shopId"], "77");
  EXPECT_EQ(p["version"], "1.3.9");
  // debug and lastSeen are kept in the record but left out of the listing, which shows ageSeconds
  // instead.
  EXPECT_FALSE(p.contains("debug"));
  EXPECT_FALSE(p.contains("lastSeen"));

  // Without loggedIn the seller counts as logged out.
  ASSERT_EQ(heartbeat(R"({"pairingId":")" + id + R"("})").status, 200);
  // A missing loggedIn resets to false, whereas a missing account keeps the stored one. The two
  // kinds of member must not be handled alike.
  EXPECT_EQ(listed(id)["status"], "logged_out");
  EXPECT_EQ(listed(id)["account"], "acc");

  clock_.advance(seconds(600));
  p = listed(id);
  EXPECT_EQ(p["status"], "logged_out");
  EXPECT_EQ(p["ageSeconds"], 600);
  clock_.advance(seconds(1));
  p = listed(id);
  // Being out of contact for more than 600 s outranks the login state, so logged_out turns into
  // offline.
  EXPECT_EQ(p["status"], "offline");
  EXPECT_EQ(p["ageSeconds"], 601);

  // The second heartbeat carried no debug, and the earlier value is still in the file.
  EXPECT_EQ(file()["alice"][0]["debug"], "d1");
}

TEST_F(PairingRoutes, HeartbeatRefusals) {
  auto [code, id] = pairOK();
  expectError(heartbeat(""), 400, "请求体 JSON 解析失败");
  expectError(heartbeat(R"({"pairingId":1})"), 400, "请求体 JSON 解析失败");
  // An id that is blank after trimming has its own message, separate from an id of the wrong type,
  // which counts as unreadable JSON.
  expectError(heartbeat(R"({"pairingId":" "})"), 400, "缺少绑定ID");
  expectError(heartbeat(R"({"pairingId":"ffffffffffffffff"})"), 404, "店铺绑定不存在或不属于当前账号");
  // No administrator override.
  expectError(heartbeat(R"({"pairingId":")" + id + R"("})", kAdminToken), 404, "店铺绑定不存在或不属于当前账号");
}

TEST(PairingStatus, FollowsClaimLastSeenAndLogin) {
  const SysTime now = kStart;
  // A negative argument gives a time in the future, as in the last case, where the age is held at
  // 0 instead of going to -30.
  auto at = [&](int secondsAgo) { return formatRFC3339(now - seconds(secondsAgo)); };
  struct Case {
    const char* name;
    Pairing p;
    const char* status;
    int64_t age;
  } cases[] = {
      {"unclaimed", {.loggedIn = true, .lastSeen = at(5)}, "pending", 0},
      {"never seen", {.loggedIn = true, .claimedAt = at(9)}, "offline", 0},
      {"unreadable", {.loggedIn = true, .claimedAt = at(9), .lastSeen = "yesterday"}, "offline", 0},
      {"600 s", {.loggedIn = true, .claimedAt = at(900), .lastSeen = at(600)}, "online", 600},
      {"601 s", {.loggedIn = true, .claimedAt = at(900), .lastSeen = at(601)}, "offline", 601},
      {"logged out", {.claimedAt = at(900), .lastSeen = at(3)}, "logged_out", 3},
      {"future", {.loggedIn = true, .claimedAt = at(9), .lastSeen = at(-30)}, "online", 0},
  };
  for (const Case& c : cases) {
    // The claim is looked at first, so an unclaimed pairing stays pending even with a recent
    // lastSeen. An empty or unreadable lastSeen then gives offline with age 0, and only a recent
    // contact lets the login decide.
    PairingState st = pairingStatus(c.p, now);
    EXPECT_EQ(st.status, c.status) << c.name;
    EXPECT_EQ(st.ageSeconds, c.age) << c.name;
  }
}

// ---- Listing, rename, delete ----

TEST_F(PairingRoutes, ListingScopesAndOrder) {
  auto [c1, mine] = pairOK();
  // This pairing must be claimed, or the third request, also for alice, would drop it as still
  // pending.
  ASSERT_EQ(claim(c1).status, 200);
  clock_.advance(seconds(1));
  auto [c2, older] = pairOK("{}", kAdminToken);
  ASSERT_EQ(claim(c2).status, 200);
  clock_.advance(seconds(1));
  auto [c3, newest] = pairOK(R"({"username":"alice"})", kAdminToken);

  json::Value all = list(kAdminToken);
  EXPECT_EQ(all["latestVersion"], "1.4.0");
  ASSERT_EQ(all["pairings"].size(), 3u);
  EXPECT_EQ(all["pairings"][0]["id"], newest);
  EXPECT_EQ(all["pairings"][1]["id"], older);
  EXPECT_EQ(all["pairings"][2]["id"], mine);
  std::vector<std::string> keys;
  for (auto it = all["pairings"][0].begin(); it != all["pairings"][0].end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // The set must match exactly, so a new member in the listing fails here until it is added on
  // purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "ageSeconds", "claimedAt", "createdAt", "id", "loggedIn", "note",
                                            "shopId", "shopName", "status", "tag", "updatedAt", "uploadConc",
                                            "username", "version"}));

  EXPECT_EQ(list(kAdminToken, "?username=%20alice%20")["pairings"].size(), 2u);
  // An unknown user gives an empty array, neither null nor a 404, so a client can always loop over
  // it.
  EXPECT_EQ(list(kAdminToken, "?username=nobody")["pairings"], json::Value::array());
  // A member's query names nobody but themselves.
  json::Value asMember = list(kMemberToken, "?username=admin");
  ASSERT_EQ(asMember["pairings"].size(), 2u);
  for (const json::Value& p : asMember["pairings"]) EXPECT_EQ(p["username"], "alice");
}

TEST_F(PairingRoutes, RenameValidatesThenChanges) {
  auto [code, id] = pairOK(R"({"shopName":"店A"})");
  auto put = [&](const std::string& target, const std::string& body, const std::string& token = kMemberToken) {
    return backend_.call("PUT", "/api/v1/pairings/" + target, body, token);
  };
  struct Case {
    std::string target, body;
    long status;
    const char* error;
  } refusals[] = {
      {id, "", 400, "参数错误"},
      {id, R"({"uploadConc":"3"})", 400, "参数错误"},
      {id, R"({"uploadConc":2.5})", 400, "参数错误"},
      {id, "{}", 400, "没有需要更新的内容"},
      {id, R"({"shopName":"  ","tag":null,"uploadConc":null})", 400, "没有需要更新的内容"},
      {id, R"({"uploadConc":6})", 400, "上传并发数需在 1~5 之间（0 恢复默认）"},
      {id, R"({"uploadConc":-1})", 400, "上传并发数需在 1~5 之间（0 恢复默认）"},
      {"nosuchid", R"({"uploadConc":6})", 400, "上传并发数需在 1~5 之间（0 恢复默认）"},
      {"nosuchid", R"({"uploadConc":1})", 404, "店铺绑定不存在"},
  };
  // The table also fixes the order of the checks: "nosuchid" with uploadConc 6 gets the range
  // error, and only with a valid 1 does it reach the lookup and get 404. Null and a blank shopName
  // count as not given.
  for (const Case& c : refusals) expectError(put(c.target, c.body), c.status, c.error);

  ASSERT_EQ(put(id, R"({"shopName":" 新名 ","tag":" 主店 ","note":"n","uploadConc":5})").status, 200);
  json::Value p = listed(id);
  EXPECT_EQ(p["shopName"], "新名");
  EXPECT_EQ(p["tag"], "主店");
  EXPECT_EQ(p["note"], "n");
  EXPECT_EQ(p["uploadConc"], 5);
  EXPECT_EQ(file()["alice"][0]["uploadConc"], 5);

  // An empty tag is a real change that clears it, unlike a blank shopName, and 0 puts uploadConc
  // back to its default. Members that are not sent keep their values.
  ASSERT_EQ(put(id, R"({"tag":"","uploadConc":0})").status, 200);
  p = listed(id);
  EXPECT_EQ(p["tag"], "");
  EXPECT_EQ(p["note"], "n");
  EXPECT_EQ(p["shopName"], "新名");
  EXPECT_EQ(p["uploadConc"], 0);
  json::Value stored = file()["alice"][0];
  // Cleared values disappear from the file, although the listing still shows them as "" and 0.
  EXPECT_FALSE(stored.contains("uploadConc"));
  EXPECT_FALSE(stored.contains("tag"));

  auto [adminCode, adminID] = pairOK("{}", kAdminToken);
  expectError(put(adminID, R"({"tag":"x"})"), 403, "无权操作该绑定");
  EXPECT_EQ(put(id, R"({"tag":"由管理员"})", kAdminToken).status, 200);
  EXPECT_EQ(listed(id)["tag"], "由管理员");
}

TEST_F(PairingRoutes, DeleteChecksTheOwner) {
  auto [c1, mine] = pairOK();
  // Both pairings are pending, yet neither drops the other, because they have different owners.
  auto [c2, theirs] = pairOK("{}", kAdminToken);
  expectError(backend_.call("DELETE", "/api/v1/pairings/" + theirs, "", kMemberToken), 403, "无权操作该绑定");
  expectError(backend_.call("DELETE", "/api/v1/pairings/nosuchid", "", kMemberToken), 404, "店铺绑定不存在");
  EXPECT_EQ(backend_.call("DELETE", "/api/v1/pairings/" + mine, "", kAdminToken).status, 200);
  // Removing a user's last pairing removes the user's key too, leaving no empty array behind.
  EXPECT_FALSE(file().contains("alice"));
  EXPECT_TRUE(file().contains("admin"));
  EXPECT_EQ(backend_.call("DELETE", "/api/v1/pairings/" + theirs, "", kAdminToken).status, 200);
  // With nobody left the file still holds an empty object.
  EXPECT_EQ(file(), json::Value::object());
}

// ---- The file and the cascade ----

TEST_F(PairingRoutes, TheFileHoldsUsersSortedAndPairingsInTheirOrder) {
  auto [c1, a1] = pairOK(R"({"shopName":"一"})");
  ASSERT_EQ(claim(c1).status, 200);
  auto [c2, a2] = pairOK(R"({"shopName":"二"})");
  auto [c3, z1] = pairOK(R"({"shopName":"管"})", kAdminToken);

  Result<std::string> bytes = readFile(backend_.dataFile("pairings.json"));
  ASSERT_TRUE(bytes.ok());
  // rfind with position 0 only tests the start of the text. It pins the two-space indent, id as
  // the first member, and "admin" before "alice" although that pairing was added last.
  EXPECT_EQ(bytes->rfind("{\n  \"admin\": [\n    {\n      \"id\": \"" + z1 + "\",\n", 0), 0u) << *bytes;
  json::Value f = parsed(*bytes);
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(f["alice"].size(), 2u);
  // The file keeps the order of adding, unlike the listing, which puts the newest first.
  EXPECT_EQ(f["alice"][0]["id"], a1);
  EXPECT_EQ(f["alice"][1]["id"], a2);
  std::vector<std::string> keys;
  for (auto it = f["alice"][1].begin(); it != f["alice"][1].end(); ++it) keys.push_back(it.key());
  // Unset optional members are left out; the rest in the record's order
  // (nlohmann sorts keys, so compare the set).
  std::sort(keys.begin(), keys.end());
  // This pairing is unclaimed, yet its empty claimedAt, lastSeen and account are written. The
  // optional tag, note, version, debug and uploadConc are the ones left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "claimedAt", "createdAt", "id", "lastSeen", "loggedIn", "shopId",
                                            "shopName", "updatedAt", "username"}));
  // The positions are taken from the raw bytes because parsing loses the member order. All three
  // finds hit the first record.
  size_t idAt = bytes->find("\"id\""), userAt = bytes->find("\"username\""), shopAt = bytes->find("\"shopName\"");
  EXPECT_LT(idAt, userAt);
  EXPECT_LT(userAt, shopAt);
}

TEST(PairingStore, ReopensWhatItWroteAndStartsEmptyFromADamagedFile) {
  TempDir d;
  std::string dir = d.file("data");
  {
    auto s = PairingStore::NewPairingStore(dir);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Add({.id = "a", .username = "u", .createdAt = "2026-01-01T00:00:00Z"}).ok());
    ASSERT_TRUE((*s)->Add({.id = "b", .username = "u", .uploadConc = 4, .createdAt = "2026-01-02T00:00:00Z"}).ok());
  }
  {
    auto s = PairingStore::NewPairingStore(dir);
    ASSERT_TRUE(s.ok());
    // The second argument chooses between one user's pairings and everybody's: false filters by
    // "u" here, true below lists all with an empty name.
    std::vector<Pairing> got = (*s)->List("u", false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "b");  // newest first
    EXPECT_EQ(got[0].uploadConc, 4);
    EXPECT_EQ((*s)->OwnerOf("a"), "u");
  }
  // Truncated JSON, a null root, and users with null or empty lists must each open without an
  // error and hold no pairings.
  for (const char* text : {"{\"u\": [", "null", "{\"u\": null, \"v\": []}"}) {
    writeFile(dir + "/pairings.json", text);
    auto s = PairingStore::NewPairingStore(dir);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE((*s)->List("", true).empty()) << text;
  }
  // Checked once after the loop, so it does not tell which of the three texts left the backup.
  EXPECT_TRUE(std::filesystem::exists(dir + "/pairings.json.bak"));
}

TEST_F(PairingRoutes, DeletingAUserRemovesTheirPairingsAndWithdrawsTheirCodes) {
  auto [code, id] = pairOK();
  ASSERT_EQ(claim(code).status, 200);
  // The first code was used up by the claim, so a second one is needed to have a live code when
  // the account is deleted.
  auto [live, sameID] = pairOK(R"({"pairingId":")" + id + R"("})");
  auto [adminCode, adminID] = pairOK("{}", kAdminToken);
  ASSERT_TRUE(file().contains("alice"));

  ASSERT_EQ(backend_.call("DELETE", "/api/v1/users/alice", "", kAdminToken).status, 200);
  json::Value f = file();
  EXPECT_FALSE(f.contains("alice"));
  EXPECT_TRUE(f.contains("admin"));
  // The refusal names the missing account, unlike the claim for a deleted pairing, which gets the
  // general text for an invalid code.
  expectError(claim(live), 401, "账号不存在");
  EXPECT_EQ(list(kAdminToken)["pairings"].size(), 1u);
}

}  // namespace
}  // namespace kelo
