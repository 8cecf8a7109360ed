// The gate of the public routes that change something: only JSON, and no
// foreign page's Origin, whatever the route.
#include <gtest/gtest.h>

#include <string>

#include "back/server/routes.h"
#include "back/testing/test_backend.h"
#include "common/http/local_origin.h"

namespace kelo {
namespace {

using testing::parsed;
using testing::TestBackend;

bool isWrite(std::string_view method) { return method == "POST" || method == "PUT" || method == "DELETE"; }

// A web page posting a form or text/plain creates no administrator.
TEST(PublicWrites, ACrossSiteSimplePostCannotRunFirstRunSetup) {
  TestBackend b({.withAccounts = false});
  const std::string body = R"({"username":"intruder","password":"secret1"})";
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    Headers h;
    h.set("Content-Type", type);
    h.set("Origin", "https://evil.example");
    net::Response res = b.call("POST", "/api/v1/auth/setup", body, "", h);
    EXPECT_EQ(res.status, 415) << type;
    EXPECT_EQ(parsed(res.body)["error"], "请求需为 JSON（Content-Type: application/json）") << type;
  }
  Headers json;
  json.set("Origin", "https://evil.example");
  net::Response res = b.call("POST", "/api/v1/auth/setup", body, "", json);
  EXPECT_EQ(res.status, 403) << res.body;
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/auth/status").body)["needsSetup"], true);
}

// Every public write row of the table, read from the table itself.
TEST(PublicWrites, EveryPublicWriteRouteTakesOnlyJSONFromNoForeignOrigin) {
  TestBackend b;
  const std::string self = "http://127.0.0.1:" + std::to_string(b.port());
  size_t checked = 0;
  for (const Route& row : routeTable()) {
    if (row.access != Access::kPublic || !isWrite(row.method)) continue;
    ++checked;
    std::string path = row.pattern;
    SCOPED_TRACE(std::string(row.method) + " " + path);
    Headers plain;
    plain.set("Content-Type", "text/plain;charset=UTF-8");
    EXPECT_EQ(b.call(row.method, path, "{}", "", plain).status, 415);
    for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1.evil.example", "file://"}) {
      Headers h;
      h.set("Origin", origin);
      net::Response res = b.call(row.method, path, "{}", "", h);
      EXPECT_EQ(res.status, 403) << origin;
      EXPECT_EQ(parsed(res.body)["error"], "拒绝来自其他网站的请求") << origin;
    }
    // The server's own page, the desktop window, local tools and the extension pass the gate.
    for (const std::string& origin :
         {self, std::string("http://") + std::string(kDesktopPageHost), std::string("http://localhost:5173"),
          std::string("chrome-extension://abcdefghijklmnop"), std::string()}) {
      Headers h;
      if (!origin.empty()) h.set("Origin", origin);
      net::Response res = b.call(row.method, path, "{}", "", h);
      EXPECT_NE(parsed(res.body).value("error", ""), "拒绝来自其他网站的请求") << origin;
      EXPECT_NE(res.status, 415) << origin << " " << res.body;
    }
  }
  EXPECT_GE(checked, 4u);  // setup, login, the claim, the report sink
}

}  // namespace
}  // namespace kelo
