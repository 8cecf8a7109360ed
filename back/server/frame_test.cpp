// The request chain seen from a client: recovery, gzip, CORS, the bearer
// check, the route table and the static files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "back/frame/api.h"
#include "back/server/middleware.h"
#include "back/server/routes.h"
#include "back/testing/test_backend.h"
#include "common/base/log.h"
#include "common/testing/gunzip.h"
#include "common/testing/raw_http.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;
using testing::writeFile;

// Pins the exact wire form. A fresh backend has no failed write, so lastWriteError is omitted and
// the body is 11 bytes of JSON plus the line feed, which gives the length of 12.
TEST(Frame, HealthAnswersOkWithALineFeedAndALength) {
  TestBackend b;
  net::Response r = b.call("GET", "/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(r.headers.get("Content-Length"), "12");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
}

// Compression depends on where the body comes from, not on its type: data.json is JSON too, yet as
// a static file it goes out as stored.
TEST(Frame, JSONIsCompressedWhenTheClientAcceptsGzipAndFilesNeverAre) {
  TestBackend b;
  writeFile(b.frontendFile("app.js"), "console.log('hi');\n");
  writeFile(b.frontendFile("data.json"), "{\"a\":1}");

  Headers gz;
  gz.set("Accept-Encoding", "gzip, deflate");
  net::Response r = b.call("GET", "/api/v1/health", "", "", gz);
  EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
  EXPECT_NE(r.headers.get("Vary").find("Accept-Encoding"), std::string::npos);
  // The plain body's length of 12 would be wrong for the gzip bytes, so no length may be declared
  // here.
  EXPECT_FALSE(r.headers.has("Content-Length"));
  EXPECT_EQ(testing::gunzip(r.body).value_or("<bad gzip>"), "{\"ok\":true}\n");

  Headers br;
  // gzip is offered here as well, so the missing Content-Encoding below shows that files are
  // exempt, not that the client failed to ask.
  br.set("Accept-Encoding", "br, gzip");
  for (const char* path : {"/app.js", "/data.json"}) {
    net::Response f = b.call("GET", path, "", "", br);
    EXPECT_EQ(f.status, 200) << path;
    EXPECT_FALSE(f.headers.has("Content-Encoding")) << path;
  }
  EXPECT_EQ(b.call("GET", "/app.js", "", "", br).body, "console.log('hi');\n");
}

// The path has no route, so the status alone tells how far a request came: 401 means the bearer
// check stopped it, 404 means it passed. The scheme word is case-sensitive ("bearer" is refused),
// while blanks around the token and a bare token without the scheme are accepted.
TEST(Frame, ProtectedPathsNeedTheBearerTokenOfAKnownAccount) {
  TestBackend b;
  struct Case {
    const char* authorization;
    int status;
  } cases[] = {
      {nullptr, 401},
      {"Bearer ", 401},
      {"bearer "
       "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1",
       401},
      {"Bearer nosuchtoken", 401},
      {"Bearer  b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1 ", 404},
      {"b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1", 404},
  };
  for (const Case& c : cases) {
    Headers h;
    // Null sends no header at all, which is a different case from "Bearer " with nothing after it.
    if (c.authorization) h.set("Authorization", c.authorization);
    net::Response r = b.call("GET", "/api/v1/no-such-route", "", "", h);
    EXPECT_EQ(r.status, c.status) << (c.authorization ? c.authorization : "(none)");
    if (c.status == 401) {
      // Every refusal has the same body, so a client cannot tell a missing token from an unknown
      // one.
      EXPECT_EQ(r.body, "{\"error\":\"未登录或登录已失效\"}\n");
    } else {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

// A 404 without a token shows that health is public even for a method it has no row for. Config is
// public for GET alone, so DELETE needs a token before it can reach its 404.
TEST(Frame, PublicPathsAndMethodsWithoutARouteFallToTheStaticFiles) {
  TestBackend b;
  EXPECT_EQ(b.call("POST", "/api/v1/health", "{}").status, 404);
  EXPECT_EQ(b.call("DELETE", "/api/v1/config", "", kAdminToken).status, 404);
  EXPECT_EQ(b.call("DELETE", "/api/v1/config").status, 401);  // config is public for GET only
  EXPECT_EQ(b.call("GET", "/api/v1/health/").status, 401);    // paths match exactly
}

// As the query token is tried on different requests, any status other than 401 means it was
// accepted: the 404 and the 400 arise only after the check.
TEST(Frame, TheTokenQueryParameterCountsOnlyForImageGets) {
  TestBackend b;
  std::string q = std::string("?token=") + kMemberToken;
  EXPECT_EQ(b.call("GET", "/api/v1/images/generated/ab12_cover.png" + q).status, 404);  // authorised; no such file
  EXPECT_EQ(b.call("GET", "/api/v1/images/proxy" + q).status, 400);  // authorised; "缺少 url 参数"
  // Each of the three refusals changes one condition: the method, the area of the path, and a path
  // that merely begins like the proxy's.
  EXPECT_EQ(b.call("POST", "/api/v1/images/generated/x.png" + q).status, 401);
  EXPECT_EQ(b.call("GET", "/api/v1/products" + q).status, 401);
  EXPECT_EQ(b.call("GET", "/api/v1/images/proxyx" + q).status, 401);
  // A header token, even a wrong one, is not replaced by the query.
  EXPECT_EQ(b.call("GET", "/api/v1/images/proxy" + q, "", "wrong").status, 401);
}

// No token is sent although products is protected, so the 204 shows that OPTIONS is answered ahead
// of the bearer check. The server's own host and port qualify on the products path under either
// scheme; localhost on another port qualifies only on the image paths.
TEST(Frame, OptionsAnswers204BeforeAuthWithCORSOnlyForQualifyingOrigins) {
  TestBackend b;
  std::string host = "127.0.0.1:" + std::to_string(b.port());
  struct Case {
    std::string path, origin;
    bool cors;
  } cases[] = {
      {"/api/v1/products", "", false},
      {"/api/v1/products", "http://" + host, true},
      {"/api/v1/products", "https://" + host, true},
      {"/api/v1/products", "http://localhost:3000", false},
      {"/api/v1/images/proxy", "http://localhost:3000", true},
      {"/api/v1/images/generated/a.png", "http://kelo-desktop.localhost", true},
      {"/api/v1/images/generated/a.png", "http://evil.example", false},
  };
  for (const Case& c : cases) {
    Headers h;
    if (!c.origin.empty()) h.set("Origin", c.origin);
    net::Response r = b.call("OPTIONS", c.path, "", "", h);
    EXPECT_EQ(r.status, 204) << c.path << " " << c.origin;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.has("Access-Control-Allow-Origin"), c.cors) << c.path << " " << c.origin;
    if (c.cors) {
      // The origin is echoed back rather than answered with a wildcard, which is why the reply
      // must also vary by Origin.
      EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
      EXPECT_EQ(r.headers.get("Vary"), "Origin");
    }
  }
  // Another origin is still served, without the headers.
  Headers other;
  // The server does not refuse such a request; it is the browser that withholds the answer from
  // the page when the allow header is missing.
  other.set("Origin", "http://evil.example");
  net::Response r = b.call("GET", "/api/v1/health", "", "", other);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
}

TEST(Frame, PagesAreNeverCachedAndOtherFilesMayBe) {
  TestBackend b;
  writeFile(b.frontendFile("index.html"), "<html></html>");
  writeFile(b.frontendFile("app.js"), "1");
  for (const char* path : {"/", "/index.html"}) {
    net::Response r = b.call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<html></html>");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate") << path;
    EXPECT_EQ(r.headers.get("Pragma"), "no-cache");
    EXPECT_EQ(r.headers.get("Expires"), "0");
  }
  net::Response js = b.call("GET", "/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_FALSE(js.headers.has("Cache-Control"));
}

TEST(Frame, StaticFilesRefuseParentSegments) {
  TestBackend b;
  writeFile(b.dataFile("config.json"), "{\"openaiKey\":\"secret\"}");
  // In the last target the first parent segment only undoes "/a" and the second one climbs above
  // the root. The encoded spellings, in both letter cases, require the check to see the decoded
  // path.
  for (const char* target : {"/../data/config.json", "/%2e%2e/data/config.json", "/a/%2E%2E/%2e%2e/data/config.json"}) {
    // A raw client sends the target exactly as written; an ordinary one may resolve the parent
    // segments before sending.
    testing::RawHttpClient c(b.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    testing::RawReply r = c.read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

TEST(Frame, AFolderServesItsIndexAndIsRedirectedToItsSlash) {
  TestBackend b;
  std::filesystem::create_directories(b.frontendFile("docs"));
  writeFile(b.frontendFile("docs/index.html"), "docs");
  EXPECT_EQ(b.call("GET", "/docs/").body, "docs");
  net::Request req;
  req.url = b.url("/docs");
  net::ClientOptions o;
  // With redirects followed, the client would go on to "/docs/" and the 301 could not be seen.
  o.followRedirects = false;
  Result<net::Response> r = net::Client(o).send(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers.get("Location"), "/docs/");
}

// The recovery wrapper, in process: one 500 and one log line, and the chain goes on.
TEST(Frame, AFailingHandlerGivesOne500AndOneLogLine) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink holds references to lines and mu, so it has to be removed before this test returns.
  setLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  // Recovery is the outer wrapper, so the exception travels through the gzip layer first. The
  // request accepts gzip, yet the error body is expected in plain form.
  http::Handler h = withRecover(withGzip([](http::Request& r, http::ResponseWriter&) {
    if (r.path == "/api/v1/boom") throw std::runtime_error("kaput");
  }));
  http::Request r;
  r.method = "POST";
  r.path = r.rawPath = "/api/v1/boom";
  r.headers.set("Accept-Encoding", "gzip");
  http::RecordingWriter w;
  h(r, w);
  // Reset ahead of the first ASSERT, which returns on failure and would otherwise leave the sink
  // pointing at destroyed locals.
  setLogSink(nullptr);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"服务器内部错误，请重试\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 is a starts-with test. The pattern holds a backslash and an "n", not a
  // line feed: the message is logged with its breaks escaped, so it stays one entry, and what
  // follows is not compared.
  EXPECT_EQ(lines[0].rfind("【panic】POST /api/v1/boom panic：kaput\\n", 0), 0u) << lines[0];

  // The same handler object is used again to show that an earlier exception leaves the chain
  // working.
  http::Request ok;
  ok.method = "GET";
  ok.path = ok.rawPath = "/api/v1/fine";
  http::RecordingWriter w2;
  h(ok, w2);
  // The inner handler writes nothing for this path, and status 0 shows that neither wrapper adds
  // an answer of its own.
  EXPECT_EQ(w2.status(), 0);
}

// Letter case, port and user part do not matter, and names under ".localhost" count, but localhost
// must be the last label. This is a different rule from the Host check below, which takes "[::1]"
// and refuses "app.localhost".
TEST(Frame, LocalOrigins) {
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost", true},
      {"http://LOCALHOST:8080", true},
      {"https://127.0.0.1:9000", true},
      {"http://app.localhost", true},
      {"http://kelo-desktop.localhost", true},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.2", false},
      {"null", false},
      {"", false},
      {"http://[::1]:80", false},
      {"http://user@localhost", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalOrigin(c.origin), c.local) << c.origin;
}

// The answer to one request with the given Host header; a missing one when null.
testing::RawReply withHost(const TestBackend& b, const char* path, const char* host) {
  testing::RawHttpClient c(b.port());
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n";
  // An empty string still sends a Host line, with no value, while null leaves the line out; both
  // cases are used below.
  if (host) req += std::string("Host: ") + host + "\r\n";
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(c.send(req + "\r\n"));
  return c.read();
}

TEST(Frame, OnLoopbackOnlyLoopbackAndDesktopHostsAreAnswered) {
  testing::TestBackendOptions o;
  o.flags.addr = "127.0.0.1";
  TestBackend b(o);
  // Kept in a named string because the first case stores its c_str() and reads it throughout the
  // loops.
  const std::string own = "127.0.0.1:" + std::to_string(b.port());
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {own.c_str(), true},
      {"127.0.0.1", true},
      {"LocalHost:8099", true},
      {"[::1]:8099", true},
      {"kelo-desktop.localhost", true},
      {"kelo-desktop.localhost:80", true},
      {"rebound.example", false},
      {"rebound.example:8099", false},
      {"localhost.rebound.example", false},
      {"127.0.0.1.rebound.example", false},
      {"app.localhost", false},
      {"", false},
      {nullptr, false},
  };
  // The three paths cover a public route, the static files and a protected route, so the host
  // check has to stand before all of them.
  for (const Case& c : cases)
    for (const char* path : {"/api/v1/health", "/", "/api/v1/products"}) {
      testing::RawReply r = withHost(b, path, c.host);
      ASSERT_TRUE(r.ok) << r.error;
      const char* shown = c.host ? c.host : "(none)";
      if (c.allowed) {
        // Only 403 is ruled out, because an allowed host still gets 401 on products without a
        // token.
        EXPECT_NE(r.status, 403) << shown << " " << path;
        continue;
      }
      EXPECT_EQ(r.status, 403) << shown << " " << path;
      EXPECT_EQ(r.body, "{\"error\":\"不允许的主机名\"}\n") << shown << " " << path;
    }
}

TEST(Frame, OffLoopbackTheConfiguredHostsOrAnyAreAnswered) {
  {
    // The inner block stops this backend before the configured one is started.
    TestBackend any;  // listens on every address by the default config
    for (const char* host : {"erp.example.com", "10.0.0.5:8080", "anything"})
      EXPECT_EQ(withHost(any, "/api/v1/health", host).status, 200) << host;
  }
  testing::TempDir d;
  std::filesystem::create_directories(d.file("data"));
  // Written before the backend is constructed, so that the settings are there when it starts.
  writeFile(d.file("data/config.json"), R"({"addr":"0.0.0.0","allowedHosts":["ERP.example.com","10.0.0.5:8080"]})");
  testing::TestBackendOptions o;
  o.flags.data = d.file("data");
  TestBackend b(o);
  for (const char* host : {"erp.example.com", "erp.example.com:8099", "10.0.0.5", "10.0.0.5:1"})
    EXPECT_EQ(withHost(b, "/api/v1/health", host).status, 200) << host;
  // Once a list is configured, loopback names have no exemption and must be listed like others.
  for (const char* host : {"127.0.0.1", "localhost", "other.example.com"})
    EXPECT_EQ(withHost(b, "/api/v1/health", host).status, 403) << host;
}

// Public paths are matched exactly, so a public pattern with a placeholder in braces would not
// match the real paths it stands for.
TEST(RouteTable, PublicRoutesAreLiteralAndPublicPathsFollowTheTable) {
  for (const Route& r : routeTable())
    if (r.access == Access::kPublic) {
      EXPECT_EQ(std::string(r.pattern).find('{'), std::string::npos) << r.pattern;
    }
  PublicPaths p(routeTable());
  EXPECT_TRUE(p.isPublic("GET", "/api/v1/health"));
  // No POST row exists for health; counting it as public is what turns such a request into a 404
  // instead of a 401.
  EXPECT_TRUE(p.isPublic("POST", "/api/v1/health"));
  EXPECT_TRUE(p.isPublic("GET", "/api/v1/config"));
  EXPECT_FALSE(p.isPublic("PUT", "/api/v1/config"));
  EXPECT_FALSE(p.isPublic("GET", "/api/v1/collect/log"));
  EXPECT_FALSE(p.isPublic("GET", "/api/v1/products"));
}

}  // namespace
}  // namespace kelo
