#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/router.h"

namespace kelo::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct RouteCase {
  const char* method;
  const char* path;
  int id;  // -1: no match
  Params params;
};

Router sampleRouter() {
  Router r;
  r.add("GET", "/products/batch", 1);
  r.add("GET", "/products/{id}", 2);
  r.add("POST", "/products/{id}/restore", 3);
  r.add("POST", "/trash/{id}/restore", 4);
  r.add("GET", "/a", 5);
  r.add("GET", "/a/", 6);
  r.add("*", "/any/{x}", 7);
  r.add("GET", "/any/special", 8);
  r.add("GET", "/u/{user}/files/{file}", 9);
  r.add("GET", "/", 10);
  r.add("GET", "/x/{p}/y", 11);
  r.add("GET", "/x/lit/z", 12);
  r.add("*", "/mix/lit", 13);
  r.add("GET", "/mix/{p}", 14);
  return r;
}

TEST(Router, MatchesTable) {
  const Router router = sampleRouter();
  const std::vector<RouteCase> cases = {
      // A literal beats a parameter in the same place, both ways round.
      {"GET", "/products/batch", 1, {}},
      {"GET", "/products/42", 2, {{"id", "42"}}},
      {"POST", "/products/7/restore", 3, {{"id", "7"}}},
      {"POST", "/trash/7/restore", 4, {{"id", "7"}}},
      // Captured segments are percent-decoded; an encoded "/" stays inside one segment.
      {"GET", "/products/%E5%95%86", 2, {{"id", "\xE5\x95\x86"}}},
      {"GET", "/u/bob/files/a%2Fb", 9, {{"user", "bob"}, {"file", "a/b"}}},
      {"GET", "/products/100%", 2, {{"id", "100%"}}},
      // Method mismatch.
      {"GET", "/products/7/restore", -1, {}},
      {"DELETE", "/products/7", -1, {}},
      // Exact paths: no trailing slash added or removed.
      {"GET", "/a", 5, {}},
      {"GET", "/a/", 6, {}},
      {"GET", "/a//", -1, {}},
      {"GET", "/products/batch/", -1, {}},
      {"GET", "/", 10, {}},
      // A parameter never matches an empty segment.
      {"GET", "/products/", -1, {}},
      {"GET", "/any/", -1, {}},
      {"POST", "//restore", -1, {}},
      // "*" routes serve any method, below the routes of the exact method.
      {"PUT", "/any/q", 7, {{"x", "q"}}},
      {"GET", "/any/special", 8, {}},
      {"POST", "/any/special", 7, {{"x", "special"}}},
      {"GET", "/mix/lit", 14, {{"p", "lit"}}},
      {"POST", "/mix/lit", 13, {}},
      // A dead end below a literal falls back to the parameter beside it.
      {"GET", "/x/lit/y", 11, {{"p", "lit"}}},
      {"GET", "/x/lit/z", 12, {}},
      {"GET", "/x/other/z", -1, {}},
      // Not a path.
      {"GET", "", -1, {}},
      {"GET", "products/1", -1, {}},
      {"GET", "*", -1, {}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = router.match(c.method, c.path);
    if (c.id < 0) {
      EXPECT_FALSE(m.has_value()) << "matched route " << m->id;
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->params, c.params);
  }
}

TEST(Router, ParameterNamesBelongToTheirRoute) {
  // Two routes share the parameter node at depth 1 under different names.
  Router r;
  r.add("GET", "/items/{id}", 1);
  r.add("GET", "/items/{name}/tags/{tag}", 2);
  auto a = r.match("GET", "/items/5");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->params, (Params{{"id", "5"}}));
  auto b = r.match("GET", "/items/box/tags/red");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->params, (Params{{"name", "box"}, {"tag", "red"}}));
}

TEST(Router, EdgeCasesOfBuilding) {
  Router empty;
  EXPECT_FALSE(empty.match("GET", "/"));

  Router r;
  r.add("GET", "/p/{id}", 1);
  r.add("GET", "/p/{id}", 2);  // the later one replaces
  auto m = r.match("GET", "/p/1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 2);

  // Growing the trie while adding must not lose earlier nodes.
  Router many;
  for (int i = 0; i < 200; ++i) many.add("GET", "/n" + std::to_string(i) + "/{v}/end", i);
  for (int i = 0; i < 200; i += 37) {
    auto hit = many.match("GET", "/n" + std::to_string(i) + "/x/end");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, i);
  }
}

}  // namespace
}  // namespace kelo::http
