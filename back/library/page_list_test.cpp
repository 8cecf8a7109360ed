// The list's page form and its change sets: a page that applies each change
// set to the list it holds has the list a fresh request answers.
#include "back/library/page_list.h"

#include <gtest/gtest.h>

#include <functional>

#include "back/library/change_log.h"
#include "back/testing/test_backend.h"
#include "bench/realistic_product.h"

namespace kelo {
namespace {

using testing::createProduct;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

json::Value pageGet(TestBackend& b, const std::string& token, const std::string& since = "") {
  std::string path = "/api/v1/products?view=page";
  if (!since.empty()) path += "&since=" + since;
  net::Response res = b.call("GET", path, "", token);
  EXPECT_EQ(res.status, 200) << res.body;
  return parsed(res.body);
}

// What the page does with an answer: a whole list replaces what it holds; a
// change set drops the changed and removed ids and puts the changed records
// in at their positions.
void applyAnswer(json::Value& held, const json::Value& answer) {
  if (answer.contains("products")) {
    held = answer["products"];
    return;
  }
  std::set<std::string> gone;
  for (const json::Value& id : answer["removed"]) gone.insert(id.get<std::string>());
  for (const json::Value& p : answer["changed"]) gone.insert(p["id"].get<std::string>());
  json::Value kept = json::Value::array();
  for (const json::Value& p : held)
    if (!gone.count(p["id"].get<std::string>())) kept.push_back(p);
  json::Value out = json::Value::array();
  size_t k = 0;
  const json::Value& at = answer["at"];
  for (size_t i = 0; i < at.size(); ++i) {
    while (out.size() < at[i].get<size_t>() && k < kept.size()) out.push_back(kept[k++]);
    out.push_back(answer["changed"][i]);
  }
  while (k < kept.size()) out.push_back(kept[k++]);
  if (answer.contains("total")) {
    EXPECT_EQ(out.size(), answer["total"].get<size_t>());
  }
  held = std::move(out);
}

TEST(PageList, ChangeSetsGiveTheFreshList) {
  testing::TestBackendOptions o;
  FakeClock clock(fromUnixMillis(1'800'000'000'000));
  o.server.clock = &clock;
  TestBackend b(o);
  Store& store = *b.server().store;
  std::vector<std::string> ids;
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    ids.push_back(createProduct(b, std::string(R"({"name":")") + name + R"(","images":["c.jpg","d.jpg"]})"));
    clock.advance(std::chrono::seconds(1));
  }
  createProduct(b, R"({"name":"admin's"})", kAdminToken);
  const std::string folder = parsed(b.call("POST", "/api/v1/folders", R"({"name":"f"})", kMemberToken).body)["id"];

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  auto ok = [&](const char* method, const std::string& path, const std::string& body,
                const std::string& token = kMemberToken) {
    net::Response r = b.call(method, path, body, token);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}},
      {"trash", [&] { ok("DELETE", "/api/v1/products/" + ids[1], ""); }},
      {"restore", [&] { ok("POST", "/api/v1/trash/" + ids[1] + "/restore", ""); }},
      {"edit", [&] { ok("PUT", "/api/v1/products/" + ids[2], R"({"name":"b3"})"); }},
      {"undo", [&] { ok("POST", "/api/v1/products/" + ids[2] + "/restore", ""); }},
      {"folder move", [&] { ok("PUT", "/api/v1/products/" + ids[0], R"({"folderId":")" + folder + R"("})"); }},
      {"batch edit",
       [&] {
         ok("POST", "/api/v1/products/batch",
            R"({"ids":[")" + ids[0] + R"(",")" + ids[3] + R"("],"price":{"mode":"add","value":2},"folderId":""})");
       }},
      {"an edit that moves a record to the front",
       [&] {
         ASSERT_TRUE(store
                         .Edit(ids[3], EditSpec{.scope = {"", true}},
                               [](Product& p) {
                                 p.createdAt = "2000-01-01T00:00:00Z";
                                 return Status::OK();
                               })
                         .ok());
       }},
      {"another member's product", [&] { ids.push_back(createProduct(b, R"({"name":"bob's"})", kAdminToken)); }},
      {"the folder goes", [&] { ok("DELETE", "/api/v1/folders/" + folder, ""); }},
      {"the trash is emptied",
       [&] {
         ok("DELETE", "/api/v1/products/" + ids[1], "");
         ok("POST", "/api/v1/trash/empty", "");
       }},
  };
  json::Value heldMember = pageGet(b, kMemberToken), heldAdmin = pageGet(b, kAdminToken);
  std::string versionMember = heldMember["version"], versionAdmin = heldAdmin["version"];
  heldMember = heldMember["products"];
  heldAdmin = heldAdmin["products"];
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    clock.advance(std::chrono::seconds(1));
    for (auto* v : {&versionMember, &versionAdmin}) {
      const std::string token = v == &versionMember ? kMemberToken : kAdminToken;
      json::Value& held = v == &versionMember ? heldMember : heldAdmin;
      json::Value answer = pageGet(b, token, *v);
      ASSERT_FALSE(answer.contains("products")) << answer.dump();
      applyAnswer(held, answer);
      *v = answer["version"];
      json::Value fresh = pageGet(b, token);
      EXPECT_EQ(held, fresh["products"]);
      EXPECT_EQ(*v, fresh["version"].get<std::string>());
      // Each page record holds the plain list's members it names.
      json::Value plain = parsed(b.call("GET", "/api/v1/products", "", token).body);
      ASSERT_EQ(plain.size(), held.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        for (const char* key : {"id", "name", "price", "folderId", "updatedAt", "specCount", "shipping"})
          EXPECT_EQ(held[i][key], plain[i][key]) << key;
        EXPECT_EQ(held[i].value("hasSnapshot", false), plain[i].value("hasSnapshot", false));
        EXPECT_EQ(held[i].value("cover", ""), plain[i]["images"].empty() ? "" : plain[i]["images"][0]);
      }
    }
  }
}

TEST(PageList, UnchangedAnswersAnEmptyChangeSetAndForeignVersionsTheWholeList) {
  TestBackend b;
  createProduct(b, R"({"name":"a"})");
  createProduct(b, R"({"name":"b"})", kAdminToken);
  const json::Value whole = pageGet(b, kMemberToken);
  const std::string v = whole["version"];
  json::Value same = pageGet(b, kMemberToken, v);
  EXPECT_EQ(same["version"], v);
  EXPECT_EQ(same["changed"], json::Value::array());
  EXPECT_EQ(same["removed"], json::Value::array());
  // Another member's change moves the counter but sends this one nothing.
  createProduct(b, R"({"name":"c"})", kAdminToken);
  json::Value other = pageGet(b, kMemberToken, v);
  EXPECT_EQ(other["changed"], json::Value::array());
  EXPECT_NE(other["version"], v);

  const std::string adminVersion = pageGet(b, kAdminToken)["version"];
  std::string epoch = v.substr(0, v.find('.'));
  for (const std::string& bad : {adminVersion, std::string("x"), "zzzzzzzz" + v.substr(epoch.size()),
                                 epoch + ".999999" + v.substr(v.rfind('.')), epoch + ".-1" + v.substr(v.rfind('.'))}) {
    SCOPED_TRACE(bad);
    json::Value answer = pageGet(b, kMemberToken, bad);
    ASSERT_TRUE(answer.contains("products"));
    EXPECT_EQ(answer["products"].size(), 1u);
  }
}

TEST(ChangeLog, ForgetsTheOldestPastItsBound) {
  ChangeLog log(2);
  EXPECT_TRUE(log.reaches(0));
  log.note("a", "x");
  log.note("b", "x");
  log.note("a", "y");  // a again: still two entries
  EXPECT_TRUE(log.reaches(0));
  std::vector<std::string> seen;
  log.since(1, [&](const std::string& id, const ChangeLog::Entry& e) { seen.push_back(id + e.owner); });
  EXPECT_EQ(seen, (std::vector<std::string>{"bx", "ay"}));
  log.note("c", "x");  // b is forgotten
  EXPECT_FALSE(log.reaches(1));
  EXPECT_TRUE(log.reaches(2));
  EXPECT_FALSE(log.reaches(5));
}

}  // namespace
}  // namespace kelo
