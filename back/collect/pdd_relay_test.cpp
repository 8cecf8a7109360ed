// The Pinduoduo goods-detail relay against a fake site on loopback: what the
// site is sent, how its reply is handed back, and what is refused before
// anything leaves the backend.
#include "back/collect/pdd_relay.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "back/testing/test_backend.h"
#include "common/testing/fake_peer.h"

namespace kelo {
namespace {

using testing::FakePeer;
using testing::kMemberToken;
using testing::LogCapture;
using testing::parsed;
using testing::TestBackend;
using testing::TestBackendOptions;

// Fixed so that client_time in the sent body can be compared exactly.
constexpr int64_t kNow = 1777644189123;
const std::string kRender = "/proxy/api/api/oak/integration/render";

// A backend whose Pinduoduo site is the fake, with a clock that stands still.
struct Relay {
  explicit Relay(const std::string& site) : clock(fromUnixMillis(kNow)) {
    TestBackendOptions o;
    o.server.clock = &clock;
    o.server.pddBaseURL = site;
    backend = std::make_unique<TestBackend>(o);
  }
  // Posts as a logged-in member by default; an empty token tests the route's login requirement.
  net::Response post(const std::string& body, const std::string& token = kMemberToken) {
    return backend->call("POST", "/api/v1/pdd/goods-info", body, token);
  }
  // Declared before backend, so it is built first and destroyed last: the backend's options hold
  // its address.
  FakeClock clock;
  std::unique_ptr<TestBackend> backend;
};

TEST(UrlQueryEscape, EscapesOnlyAmpersandAndEquals) {
  EXPECT_EQ(urlQueryEscape("a=b&c"), "a%3Db%26c");
  EXPECT_EQ(urlQueryEscape("%26=&"), "%26%3D%26");  // "&" first, so "%" is never doubled
  // The blank passes here; in a pdduid it is checkPddRequest that refuses it.
  EXPECT_EQ(urlQueryEscape("中 ?+/"), "中 ?+/");
}

TEST(PddRelay, SendsTheRenderRequestAndAnswersTheParsedReply) {
  FakePeer site;
  site.on("POST", kRender, FakePeer::json(200, R"({"z":1,"a":{"price":2.5,"n":[3]}})"));
  Relay relay(site.url());
  // The blanks around 123 are there to be trimmed, and the pdduid holds both characters that get
  // escaped. referPageSn is left out, so no Referer may follow.
  net::Response r = relay.post(R"({"goodsId":" 123 ","pdduid":"a=b&c","accesstoken":"tok","pageFrom":2})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The site sent "z" before "a", but the answer has its keys sorted. Numbers have become doubles
  // by now, yet whole ones are still written without a fraction, so 1 stays "1". The last "\n"
  // comes from writeJSON.
  EXPECT_EQ(r.body, "{\"data\":{\"a\":{\"n\":[3],\"price\":2.5},\"z\":1},\"ok\":true}\n");

  ASSERT_EQ(site.requestCount(), 1u);
  FakePeer::Received got = site.requests()[0];
  EXPECT_EQ(got.rawPath, kRender);
  EXPECT_EQ(got.rawQuery, "pdduid=a%3Db%26c&is_back=1");
  EXPECT_EQ(got.headers.get("AccessToken"), "tok");
  EXPECT_EQ(got.headers.get("User-Agent"), kPddUserAgent);
  EXPECT_EQ(got.headers.get("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_EQ(got.headers.get("Accept"), "application/json, text/plain, */*");
  EXPECT_FALSE(got.headers.has("Referer"));
  EXPECT_FALSE(got.headers.has("Cookie"));
  // The hostname lacks the fake site's port because hostNameOf cuts it off. refer_page_sn is
  // written even when empty, so the body has the same members for every request.
  EXPECT_EQ(got.body, R"({"client_time":1777644189123,"extend_map":{},"goods_id":"123","hostname":"127.0.0.1",)"
                      R"("page_from":2,"page_version":7,"refer_page_sn":""})");
}

// referPageSn only decides whether a Referer is sent; the header itself carries the goods id. Here
// "10014" appears in the body while the Referer ends in "goods_id=9".
TEST(PddRelay, SendsARefererOnlyWithAReferPageAndAnEmptyTokenStill) {
  FakePeer site;
  site.on("POST", kRender, FakePeer::json(200, "{}"));
  Relay relay(site.url());
  ASSERT_EQ(relay.post(R"({"goodsId":"9","referPageSn":"10014"})").status, 200);
  FakePeer::Received got = site.requests()[0];
  EXPECT_EQ(got.headers.get("Referer"), site.url() + "/goods.html?goods_id=9");
  // The header's presence is checked apart from its value, since the handler sets AccessToken
  // without asking whether the token is empty.
  EXPECT_TRUE(got.headers.has("AccessToken"));
  EXPECT_EQ(got.headers.get("AccessToken"), "");
  EXPECT_EQ(got.rawQuery, "pdduid=&is_back=1");
  EXPECT_NE(got.body.find(R"("refer_page_sn":"10014")"), std::string::npos) << got.body;
}

// The handler looks only at whether the reply parses. The site's 403 goes to the log, and the
// caller gets 200 with "ok" true, so it must read data to learn of the site's error.
TEST(PddRelay, HandsBackJsonWhateverTheSiteStatus) {
  FakePeer site;
  site.on("POST", kRender, FakePeer::json(403, R"({"error_code":54001})"));
  Relay relay(site.url());
  net::Response r = relay.post(R"({"goodsId":"1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parsed(r.body), json::Value::parse(R"({"data":{"error_code":54001},"ok":true})"));
}

TEST(PddRelay, RefusesRepliesThatAreNotWholeJson) {
  FakePeer site;
  // 6 + 600 = 606 bytes: the len expected in the log, and more than the 500 bytes shown, so the
  // cut is tested too.
  std::string html = "<html>" + std::string(600, 'h');
  site.on("POST", kRender, FakePeer::text(200, "text/html", html));
  Relay relay(site.url());
  LogCapture log;
  net::Response r = relay.post(R"({"goodsId":"1"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r.body)["error"], "拼多多返回非 JSON：" + html.substr(0, 500));
  EXPECT_TRUE(log.contains("【PDD反代诊断】非JSON响应 goods_id=\"1\" len=606 前缀=\"<html>hhh")) << log.lines().size();

  // Valid JSON cut at 8 MiB is no longer JSON.
  std::string huge = "[\"" + std::string(kPddReplyCap, 'a') + "\"]";
  // huge is the cap plus 4 bytes, two on each side of the text. Reading stops at the cap, inside
  // the string, so the closing quote and bracket are lost and the reply is refused.
  site.on("POST", kRender, FakePeer::json(200, huge));
  r = relay.post(R"({"goodsId":"1"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parsed(r.body)["error"], "拼多多返回非 JSON：" + huge.substr(0, 500));
}

TEST(PddRelay, RefusesBadInputBeforeAnythingIsSent) {
  FakePeer site;
  site.on("POST", kRender, FakePeer::json(200, "{}"));
  Relay relay(site.url());
  LogCapture log;
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string errorPrefix;
  };
  // The cases follow the handler's order: decoding (400), a goods id that is empty after trimming
  // (400), then checkPddRequest (500). Each body passes the steps before the one it tests; the 500
  // cases therefore all carry a goods id.
  const Case cases[] = {
      {"not json", "{", 400, "请求体 JSON 解析失败："},
      {"wrong type", R"({"goodsId":1})", 400, "请求体 JSON 解析失败："},
      {"blank goods id", R"({"goodsId":"   "})", 400, "缺少商品 ID（goodsId）"},
      {"no goods id", R"({"pdduid":"1"})", 400, "缺少商品 ID（goodsId）"},
      {"line break in token", R"({"goodsId":"1","accesstoken":"t\r\nX-Evil: 1"})", 500, "构建请求失败："},
      {"control in pdduid", R"({"goodsId":"1","pdduid":"1\u0000"})", 500, "构建请求失败："},
      {"blank in pdduid", R"({"goodsId":"1","pdduid":"1 HTTP/1.1"})", 500, "构建请求失败："},
      {"hash in pdduid", R"({"goodsId":"1","pdduid":"1#x"})", 500, "构建请求失败："},
      {"control in goods id", R"({"goodsId":"1\nReferer: x"})", 500, "构建请求失败："},
  };
  for (const Case& c : cases) {
    net::Response r = relay.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    std::string error = parsed(r.body)["error"];
    EXPECT_TRUE(error.starts_with(c.errorPrefix)) << c.what << ": " << error;
    // A 500 appends checkPddRequest's message to the prefix, so an error no longer than the prefix
    // would have lost its cause. The missing goods id is left out of this check because its whole
    // message is the prefix.
    if (c.status == 500) {
      EXPECT_GT(error.size(), c.errorPrefix.size()) << c.what << ": the cause is named";
    }
  }
  // The fake would have answered 200, so a count of zero shows that the refusals came before
  // sending.
  EXPECT_EQ(site.requestCount(), 0u);
  // The entry line is logged before checkPddRequest runs, so even a refused goods id reaches the
  // log. In this raw literal "\n" is a backslash and an "n", the escaped form.
  EXPECT_TRUE(log.contains(R"(goods_id="1\nReferer: x" pdduid_len=0)"));  // escaped, never a second line
  // The same body with a member token would get through; only the missing login makes this 401.
  EXPECT_EQ(relay.post(R"({"goodsId":"1"})", "").status, 401);
}

TEST(PddRelay, AnUnreachableSiteAnswers502AndTheTokenIsNeverLogged) {
  std::string closed;
  {
    // The peer lives just long enough to yield a loopback address. Leaving the block destroys it,
    // so the request below finds nobody listening there.
    FakePeer gone;
    closed = gone.url();
  }
  Relay relay(closed);
  LogCapture log;
  net::Response r = relay.post(R"({"goodsId":"77","pdduid":"12345","accesstoken":"SECRET-TOKEN"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(parsed(r.body)["error"].get<std::string>().starts_with("请求拼多多商品接口失败：")) << r.body;
  // The log gives lengths in place of the texts: "12345" has 5 bytes and "SECRET-TOKEN" has 12.
  EXPECT_TRUE(log.contains("【PDD反代诊断】入口 goods_id=\"77\" pdduid_len=5 token_len=12"));
  EXPECT_TRUE(log.contains("【PDD反代诊断】请求失败 goods_id=\"77\" err="));
  EXPECT_FALSE(log.contains("SECRET-TOKEN"));
}

TEST(PddRelay, HostNameComesFromTheBaseAddress) {
  EXPECT_EQ(hostNameOf("https://mobile.yangkeduo.com"), "mobile.yangkeduo.com");
  EXPECT_EQ(hostNameOf("http://127.0.0.1:8080/x"), "127.0.0.1");
  // The colons inside the brackets must survive while the one before the port ends the host.
  EXPECT_EQ(hostNameOf("http://[::1]:80"), "::1");
  // Pins the site used when the options name no other.
  EXPECT_EQ(ServerOptions{}.pddBaseURL, "https://mobile.yangkeduo.com");
}

}  // namespace
}  // namespace kelo
