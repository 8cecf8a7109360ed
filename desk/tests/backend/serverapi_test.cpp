// The backend client and the login methods, against the real kelo-erp of this
// build and against fake backends that answer what a table says.
#include "desk/backend/serverapi.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/http/gzip.h"
#include "desk/tests/client_test_support.h"

namespace kelo::desk {

namespace {

using kelo::testing::FakePeer;
using testing::DeskClient;
using Args = json::Value;

Args args(std::initializer_list<json::Value> items) { return json::Value(items); }
// Builds the three arguments of ApiRequest in their order. The body defaults to an empty object,
// which is why a GET in these tests arrives with the body "{}".
Args apiArgs(const std::string& method, const std::string& path, json::Value body = json::Value::object()) {
  json::Value a = json::Value::array();
  a.push_back(method);
  a.push_back(path);
  a.push_back(std::move(body));
  return a;
}

// Writes the login straight into the configuration without asking a backend, so a test can start
// from a user or token that no backend ever issued.
void logIn(App& app, const std::string& user, const std::string& token, bool admin) {
  app.changeConfig([&](AppConfig& c) {
    c.username = user;
    c.token = token;
    c.isAdmin = admin;
  });
}

// True if any one of the three fields is still set, so an EXPECT_FALSE on it proves that a logout
// cleared token, name and administrator flag together.
bool loggedIn(App& app) {
  AppConfig c = app.configSnapshot();
  return !c.token.empty() || !c.username.empty() || c.isAdmin;
}

// The relay keys the settings page sends pass through ApiRequest: its answers,
// the log, the reports and the desktop's files never hold them.
TEST(BackendClient, RelayKeysPassThroughWithoutATrace) {
  testing::RealBackend backend;
  DeskClient c("http://127.0.0.1:1");
  // Setup stores the real address and the administrator's token, which the calls below depend on;
  // if it is refused, nothing after it means anything.
  ASSERT_FALSE(c.call("Setup", args({"admin", "secret1", backend.url()})).contains("rejected"));
  const std::string key = "sk-relay-3c9d0e";
  json::Value relays =
      json::Value::array({{{"name", "主站"}, {"baseUrl", "https://relay.example/v1"}, {"apiKey", key}}});
  std::vector<std::string> answers;
  answers.push_back(
      c.call("ApiRequest", apiArgs("put", "/api/v1/config", {{"model", "m"}, {"relays", relays}})).dump());
  answers.push_back(c.call("ApiRequest", apiArgs("put", "/api/v1/users/admin/ai", {{"relays", relays}})).dump());
  json::Value cfg = c.call("ApiRequest", apiArgs("get", "/api/v1/config"));
  // Proves that the key did arrive and was stored. Without this the searches below would also pass
  // if the key had been lost on the way.
  ASSERT_EQ(cfg["data"]["ai"]["relays"][0]["hasKey"], true) << cfg.dump();
  answers.push_back(cfg.dump());
  answers.push_back(c.call("ApiRequest", apiArgs("get", "/api/v1/users/admin/ai")).dump());
  // A refused write echoes nothing either.
  answers.push_back(c.call("ApiRequest", apiArgs("put", "/api/v1/config", {{"relays", "x" + key}})).dump());
  for (const std::string& a : answers) EXPECT_EQ(a.find(key), std::string::npos) << a;
  EXPECT_EQ(c.log.all().find(key), std::string::npos) << c.log.all();
  for (const std::string& r : c.reports()) EXPECT_EQ(r.find(key), std::string::npos) << r;
  // Walks the client's whole folder, subfolders included, after the requests are done, so a key
  // written to any file there is found. Entries that are not regular files have no text to search.
  for (const auto& e : std::filesystem::recursive_directory_iterator(c.dir.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(testing::fileText(e.path().string()).find(key), std::string::npos) << e.path();
  }
}

TEST(BackendClient, SetupLoginSessionAndLogoutAgainstTheRealBackend) {
  testing::RealBackend backend;
  DeskClient c("http://127.0.0.1:1");  // Setup names the real address

  // Asked before Setup, while the address still points at a port where nothing answers: the page
  // gets status 0 and a message naming the address, not an exception.
  json::Value status = c.call("ApiRequest", apiArgs("get", "/api/v1/auth/status"));
  EXPECT_EQ(status,
            json::Value::parse(
                R"({"status":0,"data":{"error":"无法连接服务器（http://127.0.0.1:1）：请检查网络或服务器地址"}})"));

  json::Value setup = c.call("Setup", args({"admin", "secret1", backend.url()}));
  ASSERT_FALSE(setup.contains("rejected")) << setup.dump();
  EXPECT_EQ(setup["username"], "admin");
  EXPECT_EQ(setup["isAdmin"], true);
  EXPECT_EQ(setup["maxConc"], 0);  // setup answers without it
  std::string token = setup["token"].get<std::string>();
  EXPECT_FALSE(token.empty());
  // The answer to the page and the stored configuration are checked apart, because later requests
  // take address and token from the configuration.
  AppConfig cfg = c.app.configSnapshot();
  EXPECT_EQ(cfg.serverUrl, backend.url());
  EXPECT_EQ(cfg.token, token);
  EXPECT_EQ(cfg.username, "admin");
  EXPECT_TRUE(cfg.isAdmin);

  EXPECT_EQ(c.call("Session"),
            (json::Value{{"serverUrl", backend.url()}, {"username", "admin"}, {"isAdmin", true}, {"token", token}}));
  json::Value me = c.call("ApiRequest", apiArgs("get", "/api/v1/auth/me"));
  EXPECT_EQ(me["status"], 200);
  EXPECT_EQ(me["data"]["username"], "admin");
  // The same request that failed at the start now succeeds, since Setup replaced the stored
  // address.
  EXPECT_EQ(c.call("ApiRequest", apiArgs("get", "/api/v1/auth/status")),
            json::Value::parse(R"({"status":200,"data":{"needsSetup":false}})"));

  EXPECT_TRUE(c.call("Logout").is_null());
  // Logging out clears the login but not the server address: the logins below reach the backend
  // without naming it again.
  EXPECT_FALSE(loggedIn(c.app));
  EXPECT_EQ(c.call("Session")["token"], "");

  // A refused login keeps the stored address and stores no login.
  EXPECT_EQ(c.call("Login", args({"admin", "wrong-password", ""})), (json::Value{{"rejected", "用户名或密码错误"}}));
  EXPECT_FALSE(loggedIn(c.app));

  json::Value login = c.call("Login", args({"admin", "secret1", ""}));
  // Must end the test on a refusal, as the token is read from this answer further down.
  ASSERT_FALSE(login.contains("rejected")) << login.dump();
  EXPECT_EQ(login["username"], "admin");
  EXPECT_EQ(login["maxConc"], 80);  // the administrator's
  EXPECT_EQ(c.app.configSnapshot().serverUrl, backend.url());
  EXPECT_EQ(c.app.configSnapshot().token, login["token"].get<std::string>());

  // The login survives a restart: the next start reads it back from its folder.
  App restarted(c.app.paths(), "");
  // A second App on the same paths shares nothing with the first in memory, so these values can
  // have come only from the files.
  AppConfig again = restarted.configSnapshot();
  EXPECT_EQ(again.token, login["token"].get<std::string>());
  EXPECT_EQ(again.username, "admin");
  EXPECT_TRUE(again.isAdmin);
  EXPECT_EQ(again.serverUrl, backend.url());
}

TEST(BackendClient, ARealUnauthorisedAnswerLogsOutExceptFromTheDiagnosticsReport) {
  testing::RealBackend backend;
  DeskClient c(backend.url());
  logIn(c.app, "ghost", "not-a-token", false);

  // Goes first, while the made-up login is still stored. The request after it clears the login, so
  // in the other order this check would show nothing.
  json::Value report = c.call("ApiRequest", apiArgs("post", kDiagnosticsReportPath));
  EXPECT_EQ(report["status"], 401) << report.dump();
  EXPECT_TRUE(loggedIn(c.app));

  // The method is given in capitals here and in small letters elsewhere; both are accepted.
  json::Value me = c.call("ApiRequest", apiArgs("GET", "/api/v1/auth/me"));
  EXPECT_EQ(me["status"], 401);
  EXPECT_FALSE(loggedIn(c.app));
}

// What the page is answered for what the backend answers.
TEST(BackendClient, AnswersReachThePageAsStatusAndData) {
  // Longer than the excerpt kept of an error body, so the expected text in the 502 row ends at
  // kErrBodyExcerpt.
  const std::string html = "<html>" + std::string(2048, 'x') + "</html>";
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    int pageStatus;
    json::Value data;
  };
  // Success is flattened for the page: 201 and 204 arrive as 200, and an empty body as null. An
  // error keeps its status and always carries a text: the body's error field, or the raw body if
  // that field is blank, or 请求失败 if there is no body. After a complete first value trailing text
  // is ignored, and the stray byte ff becomes the replacement character ef bf bd.
  const std::vector<Case> cases = {
      {"object", 200, "application/json", R"({"a":[1,2],"b":"<&>"})", 200,
       json::Value::parse(R"({"a":[1,2],"b":"<&>"})")},
      {"created", 201, "application/json", R"({"id":"p1"})", 200, json::Value{{"id", "p1"}}},
      {"no content", 204, "application/json", "", 200, nullptr},
      {"empty 200", 200, "application/json", "", 200, nullptr},
      {"list", 200, "application/json", "[1, 2]\n", 200, json::Value::parse("[1,2]")},
      {"blank error text", 400, "application/json", R"({"error":"  "})", 400,
       json::Value{{"error", R"({"error":"  "})"}}},
      {"error text", 409, "application/json", R"({"error":"同一记录的内容已改变"})", 409,
       json::Value{{"error", "同一记录的内容已改变"}}},
      {"empty error", 500, "application/json", "", 500, json::Value{{"error", "请求失败"}}},
      {"html 502", 502, "text/html", html, 502, json::Value{{"error", html.substr(0, kErrBodyExcerpt)}}},
      {"text after the value", 200, "application/json", R"({"a":1} trailing)", 200, json::Value{{"a", 1}}},
      {"invalid utf-8", 200, "application/json", "{\"a\":\"x\xff\"}", 200, json::Value{{"a", "x\xef\xbf\xbd"}}},
  };
  for (const Case& k : cases) {
    FakePeer backend;
    backend.on("*", "/api/v1/thing", FakePeer::text(k.status, k.contentType, k.body));
    DeskClient c(backend.url());
    json::Value got = c.call("ApiRequest", apiArgs("get", "/api/v1/thing"));
    EXPECT_EQ(got, (json::Value{{"status", k.pageStatus}, {"data", k.data}})) << k.name;
  }
}

TEST(BackendClient, AValidListIsPassedOnByteForByte) {
  // Kept as it came: no re-encoding, so key order, spacing and escapes stay.
  const std::string body = R"([{"z":1,"a":"\u00e9"}, {"id":"p2"}])";
  FakePeer backend;
  backend.on("GET", "/api/v1/products", FakePeer::json(200, body));
  DeskClient c(backend.url());
  MethodResult r = c.bridge.callNow("ApiRequest", apiArgs("get", "/api/v1/products"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"data\":" + body + ",\"status\":200}");
}

TEST(BackendClient, AnswersAreAskedForCompressedAndPassedOnDecoded) {
  std::string body = "[";
  for (int i = 0; i < 2000; ++i)
    body += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","name":"杯子"})";
  body += "]";
  FakePeer backend;
  backend.on("GET", "/api/v1/products", [&](http::Request& r, http::ResponseWriter& w) {
    // A client that does not ask for gzip still gets a correct plain answer, so the body check
    // alone would pass; the check of Accept-Encoding at the end is what proves that compression
    // was asked for.
    if (!http::acceptsGzip(r)) return FakePeer::json(200, body)(r, w);
    http::GzipResponseWriter gz(w);
    gz.header().set("Content-Type", "application/json");
    gz.writeHeader(200);
    gz.write(body);
    // Closing writes the end of the gzip stream; without it the client would receive a truncated
    // one.
    gz.close();
  });
  DeskClient c(backend.url());
  MethodResult r = c.bridge.callNow("ApiRequest", apiArgs("get", "/api/v1/products"));
  ASSERT_TRUE(r.ok());
  // A plain comparison instead of EXPECT_EQ, so a mismatch does not print two texts of 2000
  // entries each.
  EXPECT_TRUE(*r == "{\"data\":" + body + ",\"status\":200}");
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_NE(backend.requests()[0].headers.get("Accept-Encoding").find("gzip"), std::string_view::npos);
}

TEST(BackendClient, EveryPageRequestCarriesJsonAndTheBearerToken) {
  FakePeer backend;
  backend.on("*", "/api/v1/*", FakePeer::json(200, "{}"));
  DeskClient c(backend.url());
  logIn(c.app, "alice", "tok123", false);
  c.call("ApiRequest", apiArgs("get", "/api/v1/auth/status"));
  // The query has to stay a query on the way: it is checked below as rawQuery, apart from the
  // path, and the non-ASCII title has to arrive unescaped.
  c.call("ApiRequest", apiArgs("put", "/api/v1/products/p1?username=a", json::Value{{"title", "新"}}));
  std::vector<FakePeer::Received> got = backend.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].body, "{}");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(got[0].headers.get("Authorization"), "Bearer tok123");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].rawQuery, "username=a");
  EXPECT_EQ(got[1].body, R"({"title":"新"})");
}

TEST(BackendClient, AnUnauthorisedAnswerClearsTheLoginUnlessItIsExactlyTheDiagnosticsReport) {
  struct Case {
    std::string path;
    bool keepsLogin;
  };
  // The exception holds for the exact path. A query or a closing slash is enough to lose it, and
  // then the 401 logs the user out.
  for (const Case& k : {Case{kDiagnosticsReportPath, true}, Case{std::string(kDiagnosticsReportPath) + "?x=1", false},
                        Case{"/api/v1/diagnostics/report/", false}, Case{"/api/v1/products", false}}) {
    FakePeer backend;
    // The same 401 for each path, so a difference in the outcome can come only from the path.
    backend.on("*", "/*", FakePeer::json(401, R"({"error":"请先登录"})"));
    DeskClient c(backend.url());
    logIn(c.app, "alice", "tok", true);
    json::Value got = c.call("ApiRequest", apiArgs("post", k.path));
    EXPECT_EQ(got, json::Value::parse(R"({"status":401,"data":{"error":"请先登录"}})")) << k.path;
    EXPECT_EQ(loggedIn(c.app), k.keepsLogin) << k.path;
    // Losing the login must not lose the address, or the user could not log in again without
    // typing it.
    EXPECT_EQ(c.app.configSnapshot().serverUrl, backend.url()) << k.path;
  }
}

TEST(BackendClient, ARefusedLoginWhileLoggedInClearsThePreviousLogin) {
  FakePeer backend;
  backend.on("POST", "/api/v1/auth/login", FakePeer::json(401, R"({"error":"用户名或密码错误"})"));
  DeskClient c(backend.url());
  logIn(c.app, "alice", "tok", false);
  // The 401 here is about bob's password, yet it ends alice's session: a login is treated like any
  // other request that is answered 401.
  EXPECT_EQ(c.call("Login", args({"bob", "pw", ""})), (json::Value{{"rejected", "用户名或密码错误"}}));
  EXPECT_FALSE(loggedIn(c.app));
  std::vector<FakePeer::Received> got = backend.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"username":"bob","password":"pw"})");
  // The login request still carries the earlier user's token, since the login is cleared after the
  // answer and not before the request.
  EXPECT_EQ(got[0].headers.get("Authorization"), "Bearer tok");
}

TEST(BackendClient, PathsThatCouldNameAnotherHostAreRefusedBeforeAnythingIsSent) {
  FakePeer backend;
  backend.on("*", "/*", FakePeer::json(200, "{}"));
  DeskClient c(backend.url());
  logIn(c.app, "alice", "tok", false);
  for (const char* path : {"", "api/v1/products", "@127.0.0.1:1/x", "//127.0.0.1:1/x", ".evil/x"}) {
    json::Value got = c.call("ApiRequest", apiArgs("get", path));
    EXPECT_EQ(got["status"], 0) << path;
    EXPECT_NE(got["data"]["error"].get<std::string>().find("请求路径无效"), std::string::npos) << path;
  }
  // The refusal happens before sending, so the bearer token has not left the program.
  EXPECT_EQ(backend.requestCount(), 0u);
  EXPECT_TRUE(loggedIn(c.app));
}

TEST(BackendClient, AnUnreachableBackendIsStatusZeroWithTheServerAddressAndOneReport) {
  // Held for the whole test, so no other program can take the port and answer in between.
  kelo::testing::ReservedPort closed;  // bound, never listening: connections are refused
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port());
  DeskClient c(url);
  for (int i = 0; i < 3; ++i) {
    json::Value got = c.call("ApiRequest", apiArgs("get", "/api/v1/products"));
    EXPECT_EQ(got, (json::Value{{"status", 0},
                                {"data", {{"error", "无法连接服务器（" + url + "）：请检查网络或服务器地址"}}}}));
  }
  // Each of the three failures is logged, but they come in quick succession and the limiter lets
  // one report through.
  EXPECT_EQ(c.log.matching("【apiDo】请求失败 GET " + url + "/api/v1/products err=").size(), 3u);
  std::vector<std::string> reports = c.reports();
  ASSERT_EQ(reports.size(), 1u);
  // Just the start is compared, because the reason at the end comes from the system's connection
  // error.
  EXPECT_EQ(reports[0].rfind("[470] 【连接诊断】GET /api/v1/products 失败：", 0), 0u) << reports[0];
}

TEST(BackendClient, AnAnswerThatIsNotJsonIsLoggedWithItsTokenMasked) {
  FakePeer backend;
  const std::string secret = "s3cr3t-token-value";
  // The text breaks off after the token, so it can't be parsed as JSON; the token has to be found
  // and masked in the raw text.
  backend.on("POST", "/api/v1/auth/login", FakePeer::json(200, R"({"username":"a","token":")" + secret + R"(", oops)"));
  DeskClient c(backend.url());
  json::Value got = c.call("Login", args({"a", "pw", ""}));
  ASSERT_TRUE(got.contains("rejected")) << got.dump();
  EXPECT_FALSE(loggedIn(c.app));
  std::vector<std::string> lines = c.log.matching("【apiDo】JSON解析失败 POST " + backend.url() + "/api/v1/auth/login");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
  EXPECT_EQ(got["rejected"].get<std::string>().find(secret), std::string::npos) << got.dump();
  EXPECT_NE(lines[0].find("status=200 bodyLen="), std::string::npos) << lines[0];
  // The excerpt is logged in quotes with its own quotes escaped, and what stands before the token
  // stays readable.
  EXPECT_NE(lines[0].find("截断=false 前缀=\"{\\\"username\\\":\\\"a\\\""), std::string::npos) << lines[0];
}

TEST(BackendClient, AnAnswerCutAtTheCapIsADecodeFailureNeverACutSuccess) {
  // Cut at 8 bytes, the first is no JSON at all, but the second leaves
  // "[1,2,3] ", which reads as a first value: neither may pass.
  for (const std::string body : {"[1,2,3,4,5,6,7,8,9]", "[1,2,3] , [4,5,6,7,8]"}) {
    FakePeer backend;
    backend.on("GET", "/api/v1/products", FakePeer::json(200, body));
    BackendClientOptions o;
    // Both bodies are longer than 8 bytes, so both are cut. The rule that text after a first value
    // is ignored holds for whole answers; once an answer is cut, it must fail even if the
    // remainder parses.
    o.bodyCap = 8;
    DeskClient c(backend.url(), {}, o);
    json::Value got = c.call("ApiRequest", apiArgs("get", "/api/v1/products"));
    EXPECT_EQ(got["status"], 0) << body << " " << got.dump();
    // The log line records that the cap was the cause, which tells this failure from a backend
    // that sent bad JSON.
    EXPECT_EQ(c.log.matching("截断=true").size(), 1u) << body;
  }
}

TEST(BackendClient, LoginWithAServerAddressStoresItEvenWhenTheLoginFails) {
  FakePeer backend;
  backend.on("POST", "/api/v1/auth/login", FakePeer::json(500, R"({"error":"坏了"})"));
  DeskClient c("http://127.0.0.1:1");
  EXPECT_EQ(c.call("Login", args({"a", "pw", backend.url()})), (json::Value{{"rejected", "坏了"}}));
  // The address is kept apart from the outcome of the login, so after a 500 the user can try again
  // without entering it a second time.
  EXPECT_EQ(c.app.configSnapshot().serverUrl, backend.url());
}

TEST(BackendClient, FirstErrorMessageOfABody) {
  struct Case {
    std::string body, want;
  };
  // The error field counts if it is a text that is not blank; a number or blanks make the whole
  // body the message. Blanks around a body are trimmed, a body with nothing left gives 请求失败, and a
  // long one is cut: 400 characters become 300.
  for (const Case& k : std::vector<Case>{{R"({"error":"余额不足"})", "余额不足"},
                                         {R"({"error":"  "})", R"({"error":"  "})"},
                                         {R"({"error":5})", R"({"error":5})"},
                                         {"  \n", "请求失败"},
                                         {"", "请求失败"},
                                         {"  bad gateway \n", "bad gateway"},
                                         {std::string(400, 'y'), std::string(300, 'y')}})
    EXPECT_EQ(firstErrMsgFromBody(k.body), k.want) << k.body;
}

}  // namespace
}  // namespace kelo::desk
