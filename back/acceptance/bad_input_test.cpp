// Bad input over every route of the route table: broken and mistyped bodies,
// bodies past the cap, methods no route has, and tokens that are not ours. Each
// answer is a client error with a JSON error body (or the static not-found),
// never a 5xx, and the server keeps answering afterwards.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "back/server/routes.h"
#include "back/testing/test_backend.h"

namespace kelo::bad_input_test {
namespace {

using testing::kAdminToken;
using testing::TestBackend;

// A path of the pattern with every parameter replaced by a name nothing has.
std::string concretePath(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    size_t close = pattern.find('}', i);
    out += "nosuch-1";
    i = close;
  }
  return out;
}

bool readsBody(const Route& r) { return r.bodyCap > 0 && std::string(r.method) != "GET"; }

// These reach outside services once their body decodes; they get only bodies
// that can never decode, so nothing leaves loopback.
bool callsOut(const Route& r) {
  static const std::set<std::string> kOut = {"/api/v1/pdd/goods-info", "/api/v1/images/proxy",
                                             "/api/v1/products/{id}/watermark-url"};
  return kOut.count(r.pattern) > 0;
}

// These read their body leniently by design: a body that does not parse counts
// as empty, so they answer as for an empty body.
bool lenientBody(const Route& r) {
  static const std::set<std::string> kLenient = {"/api/v1/extension/pair", "/api/v1/upload/clear",
                                                 "/api/v1/upload/stop"};
  return kLenient.count(r.pattern) > 0;
}

// Whether some route takes method and path, a {name} segment matching any one.
bool routed(const std::string& method, const std::string& path) {
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= s.size()) {
      size_t end = s.find('/', start);
      if (end == std::string::npos) end = s.size();
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  std::vector<std::string> want = split(path);
  for (const Route& r : routeTable()) {
    if (method != r.method) continue;
    std::vector<std::string> have = split(r.pattern);
    if (have.size() != want.size()) continue;
    bool same = true;
    for (size_t i = 0; i < have.size() && same; ++i) same = have[i][0] == '{' || have[i] == want[i];
    if (same) return true;
  }
  return false;
}

std::string where(const Route& r, const std::string& what) {
  return std::string(r.method) + " " + r.pattern + " [" + what + "]";
}

// A client error whose body is {"error": text}.
void expectJSONClientError(const net::Response& res, const std::string& context) {
  EXPECT_GE(res.status, 400) << context << " " << res.body;
  EXPECT_LT(res.status, 500) << context << " " << res.body;
  Result<json::Value> v = json::parse(res.body);
  ASSERT_TRUE(v.ok()) << context << " not JSON: " << res.body;
  ASSERT_TRUE(v->is_object() && v->contains("error")) << context << " " << res.body;
  EXPECT_TRUE((*v)["error"].is_string()) << context << " " << res.body;
}

// No 5xx; an error answer is a JSON error body; every answer is valid JSON.
void expectNoServerError(const net::Response& res, const std::string& context) {
  EXPECT_GT(res.status, 0) << context << " no answer";
  EXPECT_LT(res.status, 500) << context << " " << res.body;
  if (res.status >= 400) {
    expectJSONClientError(res, context);
  } else if (!res.body.empty() && res.headers.get("Content-Type").find("json") != std::string_view::npos) {
    EXPECT_TRUE(json::parse(res.body).ok()) << context << " " << res.body;
  }
}

void expectStillServing(const TestBackend& b) {
  net::Response health = b.call("GET", "/api/v1/health");
  EXPECT_EQ(health.status, 200) << health.body;
  net::Response list = b.call("GET", "/api/v1/products", "", kAdminToken);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(json::parse(list.body).ok()) << list.body;
}

TEST(BadInput, BodiesThatCannotDecodeAreClientErrorsOnEveryRoute) {
  TestBackend b;
  const std::vector<std::string> broken = {
      "{",                    // cut short
      "{\"name\":",           // value missing
      "{\"name\" \"x\"}",     // colon missing
      "{'name':'x'}",         // single quotes
      "nul",                  // truncated literal
      "\x01\x02\x03",         // not text at all
      "{\"a\":\"\\uZZZZ\"}",  // bad escape
      "{\"a\":[1,2,}",        // stray comma
  };
  for (const Route& r : routeTable()) {
    if (!readsBody(r)) continue;
    std::string path = concretePath(r.pattern);
    for (const std::string& body : broken) {
      net::Response res = b.call(r.method, path, body, kAdminToken);
      if (lenientBody(r))
        expectNoServerError(res, where(r, body));
      else
        expectJSONClientError(res, where(r, body));
    }
  }
  expectStillServing(b);
}

TEST(BadInput, MistypedOutOfRangeAndInvalidUTF8BodiesNeverAnswer5xx) {
  TestBackend b;
  const std::vector<std::string> odd = {
      "[]",
      "[1,2,3]",
      "\"text\"",
      "12",
      "null",
      "true",
      // Wrong types for the members routes commonly read.
      R"({"name":{},"title":[],"price":"cheap","stock":"many","ids":"x","id":7,"username":5,"parentId":[]})",
      R"({"ids":[1,{},null],"products":{"a":1},"items":7,"folderId":true})",
      // Numbers no field can hold.
      R"({"price":1e400,"stock":99999999999999999999999,"concurrency":-99999999999999999999,"points":1e999})",
      R"({"price":-1e308,"stock":-1,"concurrency":2147483648,"points":-9223372036854775809,"w":1e-400})",
      // Bytes that are not UTF-8 inside strings and names.
      "{\"name\":\"\xff\xfe\xfd\",\"title\":\"\xc3\x28\",\"username\":\"\xed\xa0\x80\"}",
      "{\"\xff\":\"x\",\"note\":\"\xf8\x88\x80\x80\x80\"}",
  };
  for (const Route& r : routeTable()) {
    if (!readsBody(r) || callsOut(r)) continue;
    std::string path = concretePath(r.pattern);
    for (const std::string& body : odd) expectNoServerError(b.call(r.method, path, body, kAdminToken), where(r, body));
  }
  expectStillServing(b);
}

TEST(BadInput, BodiesPastTheCapAreRefused) {
  TestBackend b;
  for (const Route& r : routeTable()) {
    // The largest caps cost seconds each under the sanitizers; the cut-off is
    // the same code on every route.
    if (!readsBody(r) || r.bodyCap > 2 * MiB + 1) continue;
    // A document that closes only after the cap: reading stops before its end.
    std::string body = "{\"name\":\"" + std::string(r.bodyCap, 'a') + "\"}";
    net::Response res = b.call(r.method, concretePath(r.pattern), body, kAdminToken);
    if (lenientBody(r))
      expectNoServerError(res, where(r, "over cap"));
    else
      expectJSONClientError(res, where(r, "over cap"));
  }
  expectStillServing(b);
}

// A method no route has for a path falls to the static files: the plain
// not-found, never a JSON error and never "method not allowed".
TEST(BadInput, MethodsWithoutARouteGetTheStaticNotFound) {
  TestBackend b;
  std::map<std::string, std::set<std::string>> methods;
  for (const Route& r : routeTable()) methods[r.pattern].insert(r.method);
  const std::vector<std::string> all = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  for (const auto& [pattern, have] : methods) {
    std::string path = concretePath(pattern);
    for (const std::string& m : all) {
      if (have.count(m) || routed(m, path)) continue;
      net::Response res = b.call(m, path, "", kAdminToken);
      EXPECT_EQ(res.status, 404) << m << " " << pattern << " " << res.body;
      EXPECT_FALSE(json::parse(res.body).ok() && res.body.find("\"error\"") != std::string::npos)
          << m << " " << pattern << " " << res.body;
    }
  }
  expectStillServing(b);
}

TEST(BadInput, TokensThatAreNotOursAre401OnEveryProtectedRoute) {
  TestBackend b;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"Authorization", "Bearer "},
      {"Authorization", std::string("Basic ") + kAdminToken},
      {"Authorization", "Bearer " + std::string(kAdminToken) + "x"},
      {"Authorization", "Bearer " + std::string(kAdminToken).substr(1)},
      {"Authorization", "Bearer " + std::string(8 * 1024, 'a')},
      {"Authorization", "Bearer \xff\xfe"},
  };
  for (const Route& r : routeTable()) {
    if (r.access == Access::kPublic) continue;
    std::string path = concretePath(r.pattern);
    for (const auto& [name, value] : headers) {
      Headers h;
      h.set(name, value);
      net::Response res = b.call(r.method, path, "", "", h);
      EXPECT_EQ(res.status, 401) << where(r, value.substr(0, 40)) << " " << res.body;
      expectJSONClientError(res, where(r, value.substr(0, 40)));
    }
  }
  expectStillServing(b);
}

}  // namespace
}  // namespace kelo::bad_input_test
