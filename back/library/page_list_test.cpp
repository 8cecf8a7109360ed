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

// Without since it asks for the whole list. A status other than 200 is recorded as a failure, but
// the body is still parsed.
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
  // Only a whole list has the member products; a change set has changed, at and removed instead.
  if (answer.contains("products")) {
    held = answer["products"];
    return;
  }
  std::set<std::string> gone;
  for (const json::Value& id : answer["removed"]) gone.insert(id.get<std::string>());
  // Changed records are taken out too, because an edit may have moved them; they come back below
  // at their new positions.
  for (const json::Value& p : answer["changed"]) gone.insert(p["id"].get<std::string>());
  json::Value kept = json::Value::array();
  for (const json::Value& p : held)
    if (!gone.count(p["id"].get<std::string>())) kept.push_back(p);
  json::Value out = json::Value::array();
  size_t k = 0;
  const json::Value& at = answer["at"];
  // Kept records fill the list up to at[i], so the changed record lands at exactly that index;
  // this needs at to ascend. With a, b, c held and b changed to position 0, kept is a, c: b goes
  // in first, then the rest follows as b, a, c.
  for (size_t i = 0; i < at.size(); ++i) {
    while (out.size() < at[i].get<size_t>() && k < kept.size()) out.push_back(kept[k++]);
    out.push_back(answer["changed"][i]);
  }
  while (k < kept.size()) out.push_back(kept[k++]);
  // An unchanged answer leaves total out, so the length is checked only when it is there.
  if (answer.contains("total")) {
    EXPECT_EQ(out.size(), answer["total"].get<size_t>());
  }
  held = std::move(out);
}

// Two pages, a member's and an admin's, load once and then live on change sets alone. After each
// step both must equal a fresh list, so a record that is missed, misplaced or left behind shows at
// the step that caused it.
TEST(PageList, ChangeSetsGiveTheFreshList) {
  testing::TestBackendOptions o;
  FakeClock clock(fromUnixMillis(1'800'000'000'000));
  o.server.clock = &clock;
  TestBackend b(o);
  Store& store = *b.server().store;
  std::vector<std::string> ids;
  for (const char* name : {"a1", "a2", "a3", "a4"}) {
    ids.push_back(createProduct(b, std::string(R"({"name":")") + name + R"(","images":["c.jpg","d.jpg"]})"));
    // Moves the clock between creations so that the records do not share a time, which would leave
    // their order to a tie.
    clock.advance(std::chrono::seconds(1));
  }
  // Belongs in the admin's list and not in the member's, so positions in the two lists differ from
  // the start.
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
  // The steps run in order on one store and build on each other: restore needs the trashed ids[1],
  // undo needs the edit of ids[2], and the folder's removal needs the folder still there. Moving
  // or dropping one can break those after it.
  const std::vector<Step> steps = {
      {"nothing", [] {}},
      {"trash", [&] { ok("DELETE", "/api/v1/products/" + ids[1], ""); }},
      {"restore", [&] { ok("POST", "/api/v1/trash/" + ids[1] + "/restore", ""); }},
      {"edit", [&] { ok("PUT", "/api/v1/products/" + ids[2], R"({"name":"b3"})"); }},
      {"undo", [&] { ok("POST", "/api/v1/products/" + ids[2] + "/restore", ""); }},
      {"folder move", [&] { ok("PUT", "/api/v1/products/" + ids[0], R"({"folderId":")" + folder + R"("})"); }},
      {"batch edit",
       [&] {
         // Names two products in one request, so one change set has to carry both records.
         ok("POST", "/api/v1/products/batch",
            R"({"ids":[")" + ids[0] + R"(",")" + ids[3] + R"("],"price":{"mode":"add","value":2},"folderId":""})");
       }},
      {"an edit that moves a record to the front",
       [&] {
         // Goes straight to the store to set createdAt. An early time puts the record at the
         // front, so its position changes while the other records stay as they are.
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
         // Both calls happen before the pages ask again, so the change set must name as removed an
         // id whose record is no longer in the trash either.
         ok("DELETE", "/api/v1/products/" + ids[1], "");
         ok("POST", "/api/v1/trash/empty", "");
       }},
  };
  json::Value heldMember = pageGet(b, kMemberToken), heldAdmin = pageGet(b, kAdminToken);
  // The versions are read first, because the next lines replace each whole answer by its products
  // alone.
  std::string versionMember = heldMember["version"], versionAdmin = heldAdmin["version"];
  heldMember = heldMember["products"];
  heldAdmin = heldAdmin["products"];
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    clock.advance(std::chrono::seconds(1));
    // The address tells which page is meant: it picks the token and the held list, and the new
    // version is stored through the same pointer for the next step.
    for (auto* v : {&versionMember, &versionAdmin}) {
      const std::string token = v == &versionMember ? kMemberToken : kAdminToken;
      json::Value& held = v == &versionMember ? heldMember : heldAdmin;
      json::Value answer = pageGet(b, token, *v);
      // A whole list would also make the comparison below succeed, so it is ruled out first;
      // otherwise a fallback could hide a broken change set.
      ASSERT_FALSE(answer.contains("products")) << answer.dump();
      applyAnswer(held, answer);
      *v = answer["version"];
      // Nothing changes between the two requests, so both the records and the version must agree
      // with the change set's.
      json::Value fresh = pageGet(b, token);
      EXPECT_EQ(held, fresh["products"]);
      EXPECT_EQ(*v, fresh["version"].get<std::string>());
      // Each page record holds the plain list's members it names.
      json::Value plain = parsed(b.call("GET", "/api/v1/products", "", token).body);
      // The loop below indexes both lists by the same i, so their lengths must match first.
      ASSERT_EQ(plain.size(), held.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        for (const char* key : {"id", "name", "price", "folderId", "updatedAt", "specCount", "shipping"})
          EXPECT_EQ(held[i][key], plain[i][key]) << key;
        // The page form omits hasSnapshot when it is false and cover when it is empty, hence the
        // defaults. The product created without images takes the empty cover.
        EXPECT_EQ(held[i].value("hasSnapshot", false), plain[i].value("hasSnapshot", false));
        EXPECT_EQ(held[i].value("cover", ""), plain[i]["images"].empty() ? "" : plain[i]["images"][0]);
      }
    }
  }
}

// The query is appended as it stands, which lets a test send limits that are no numbers.
json::Value pagePart(TestBackend& b, const std::string& token, const std::string& query) {
  net::Response res = b.call("GET", "/api/v1/products?view=page&" + query, "", token);
  EXPECT_EQ(res.status, 200) << res.body;
  return parsed(res.body);
}

// The rest of a load in parts after `first`, appended to held; answers the
// ids asked after.
std::vector<std::string> restOfParts(TestBackend& b, const std::string& token, json::Value first, size_t limit,
                                     json::Value& held) {
  std::vector<std::string> cursors;
  json::Value part = std::move(first);
  // Each next becomes the following after, and the load ends with the first answer that has none.
  while (part.contains("next")) {
    cursors.push_back(part["next"]);
    part = pagePart(b, token, "after=" + cursors.back() + "&limit=" + std::to_string(limit));
    for (const json::Value& p : part["products"]) held.push_back(p);
  }
  return cursors;
}

// Loads the same list in parts of several sizes and compares the joined parts with the whole list,
// then tries cursors and limits that lie at or past the edges.
TEST(PageList, PartsMakeTheWholeList) {
  TestBackend b;
  // Another member's records between the member's: the member's parts skip them.
  for (int i = 0; i < 5; ++i) {
    createProduct(b, R"({"name":"p)" + std::to_string(i) + R"("})");
    createProduct(b, R"({"name":"q)" + std::to_string(i) + R"("})", kAdminToken);
  }
  // The member sees 5 records; the admin sees those and the 5 of its own, 10 in all.
  for (const auto& [token, n] : {std::pair{kMemberToken, size_t{5}}, std::pair{kAdminToken, size_t{10}}}) {
    const json::Value whole = pageGet(b, token)["products"];
    ASSERT_EQ(whole.size(), n);
    // The sizes lie below, at and above the member's 5 records, so a part may end in mid-list,
    // exactly at the end, or never fill.
    for (size_t limit : {1, 2, 3, 4, 5, 50}) {
      SCOPED_TRACE(std::to_string(n) + " by " + std::to_string(limit));
      json::Value first = pagePart(b, token, "limit=" + std::to_string(limit));
      // total counts the records in scope, not those in this part.
      EXPECT_EQ(first["total"], n);
      EXPECT_EQ(first["products"].size(), std::min(limit, n));
      json::Value held = first["products"];
      std::vector<std::string> cursors = restOfParts(b, token, first, limit, held);
      EXPECT_EQ(held, whole);
      // A load of n records takes n / limit parts, rounded up, and each part but the first needs
      // one cursor. For 5 by 2 that is 6 / 2 - 1 = 2; for 5 by 5 it is 9 / 5 - 1 = 0, so a part
      // that ends exactly at the last record must not offer a next.
      EXPECT_EQ(cursors.size(), (n + limit - 1) / limit - 1);
    }
  }
  const json::Value whole = pageGet(b, kMemberToken)["products"];
  // After the last record, or an id not listed: no records and nothing next.
  for (const std::string& after : {whole[4]["id"].get<std::string>(), std::string("gone")}) {
    json::Value part = pagePart(b, kMemberToken, "after=" + after + "&limit=2");
    EXPECT_EQ(part["products"], json::Value::array()) << after;
    EXPECT_FALSE(part.contains("next")) << after;
  }
  // No usable limit: the whole list as ever; with a version, its change set.
  for (const char* q : {"limit=0", "limit=-1", "limit=x", "limit="}) {
    // Each of these leaves the parsed limit at 0, and with no after the request then counts as one
    // for the whole list.
    json::Value answer = pagePart(b, kMemberToken, q);
    EXPECT_EQ(answer["products"], whole) << q;
    EXPECT_FALSE(answer.contains("next")) << q;
  }
  const std::string v = pageGet(b, kMemberToken)["version"];
  // since wins over limit: the answer is a change set, empty here because nothing changed after v.
  json::Value same = pagePart(b, kMemberToken, "since=" + v + "&limit=1");
  EXPECT_EQ(same["changed"], json::Value::array());
}

// A load in parts of two with a change after the first part, then the change
// set since the first part: the fresh list, unless the change touched an id
// asked after (the page then starts over, so that is what must show).
TEST(PageList, PartsWithAChangeBetweenThemGiveTheFreshList) {
  struct Step {
    const char* name;
    std::function<void(TestBackend&, const std::vector<std::string>&)> change;
  };
  auto ok = [](TestBackend& b, const char* method, const std::string& path, const std::string& body) {
    net::Response r = b.call(method, path, body, kMemberToken);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
  };
  // The changes pick products by place in the list before the change. With parts of two, l[0] and
  // l[1] are in the first part, and l[1] is the first id asked after.
  const std::vector<Step> steps = {
      {"nothing", [](TestBackend&, const std::vector<std::string>&) {}},
      {"a product added",
       [](TestBackend& b, const std::vector<std::string>&) { createProduct(b, R"({"name":"new"})"); }},
      {"the first part's first trashed",
       [&](TestBackend& b, const std::vector<std::string>& l) { ok(b, "DELETE", "/api/v1/products/" + l[0], ""); }},
      {"the first part's last trashed",
       [&](TestBackend& b, const std::vector<std::string>& l) { ok(b, "DELETE", "/api/v1/products/" + l[1], ""); }},
      {"a later one trashed",
       [&](TestBackend& b, const std::vector<std::string>& l) { ok(b, "DELETE", "/api/v1/products/" + l[3], ""); }},
      {"the first part's first edited",
       [&](TestBackend& b, const std::vector<std::string>& l) {
         ok(b, "PUT", "/api/v1/products/" + l[0], R"({"name":"e"})");
       }},
      {"a later one edited",
       [&](TestBackend& b, const std::vector<std::string>& l) {
         ok(b, "PUT", "/api/v1/products/" + l[4], R"({"name":"e"})");
       }},
      {"a later one moved to the front",
       [](TestBackend& b, const std::vector<std::string>& l) {
         ASSERT_TRUE(b.server()
                         .store
                         ->Edit(l[4], EditSpec{.scope = {"", true}},
                                [](Product& p) {
                                  p.createdAt = "2000-01-01T00:00:00Z";
                                  return Status::OK();
                                })
                         .ok());
       }},
  };
  // Counts the steps in which the page would have to start over.
  size_t touched = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    testing::TestBackendOptions o;
    FakeClock clock(fromUnixMillis(1'800'000'000'000));
    o.server.clock = &clock;
    // Each step gets its own backend with six products, so unlike the steps of the first test
    // these do not build on each other.
    TestBackend b(o);
    for (int i = 0; i < 6; ++i) {
      createProduct(b, R"({"name":"p)" + std::to_string(i) + R"("})");
      clock.advance(std::chrono::seconds(1));
    }
    std::vector<std::string> listed;
    const json::Value before = pageGet(b, kMemberToken);
    for (const json::Value& p : before["products"]) listed.push_back(p["id"]);
    json::Value first = pagePart(b, kMemberToken, "limit=2");
    json::Value held = first["products"];
    // The change must fall between the first part and the rest, so that held mixes records from
    // before and after it.
    s.change(b, listed);
    clock.advance(std::chrono::seconds(1));
    std::vector<std::string> cursors = restOfParts(b, kMemberToken, first, 2, held);
    // Asks since the first part's version. A later part's version would already count the change,
    // and what it did to the records of the first part would be lost.
    json::Value changes = pageGet(b, kMemberToken, first["version"]);
    ASSERT_FALSE(changes.contains("products"));
    std::set<std::string> inSet;
    for (const json::Value& p : changes["changed"]) inSet.insert(p["id"]);
    for (const json::Value& id : changes["removed"]) inSet.insert(id);
    bool hit = false;
    for (const std::string& c : cursors) hit = hit || inSet.count(c) > 0;
    // When l[1] is trashed, asking after it answers no records, so the load stops with two held
    // and the change set cannot supply the rest. That case is counted, not compared.
    if (hit) {
      ++touched;
      continue;
    }
    applyAnswer(held, changes);
    EXPECT_EQ(held, pageGet(b, kMemberToken)["products"]);
  }
  // Both roads were taken.
  EXPECT_GT(touched, 0u);
  // With 8 steps touched must be below 7, so at least two go through the comparison: the step that
  // changes nothing is not enough.
  EXPECT_LT(touched, steps.size() - 1);
}

TEST(PageList, UnchangedAnswersAnEmptyChangeSetAndForeignVersionsTheWholeList) {
  TestBackend b;
  createProduct(b, R"({"name":"a"})");
  createProduct(b, R"({"name":"b"})", kAdminToken);
  const json::Value whole = pageGet(b, kMemberToken);
  const std::string v = whole["version"];
  json::Value same = pageGet(b, kMemberToken, v);
  // No change came between the two requests, so the counter and with it the whole version text
  // stay the same.
  EXPECT_EQ(same["version"], v);
  EXPECT_EQ(same["changed"], json::Value::array());
  EXPECT_EQ(same["removed"], json::Value::array());
  // Another member's change moves the counter but sends this one nothing.
  createProduct(b, R"({"name":"c"})", kAdminToken);
  json::Value other = pageGet(b, kMemberToken, v);
  EXPECT_EQ(other["changed"], json::Value::array());
  EXPECT_NE(other["version"], v);

  const std::string adminVersion = pageGet(b, kAdminToken)["version"];
  // The epoch ends at the first dot and the scope's key starts at the last, which is how the loop
  // below swaps one piece of v and keeps the others.
  std::string epoch = v.substr(0, v.find('.'));
  // In turn: another scope's key, text too short to be a version, a foreign epoch, a counter ahead
  // of the store's, and a signed counter that does not parse as unsigned.
  for (const std::string& bad : {adminVersion, std::string("x"), "zzzzzzzz" + v.substr(epoch.size()),
                                 epoch + ".999999" + v.substr(v.rfind('.')), epoch + ".-1" + v.substr(v.rfind('.'))}) {
    SCOPED_TRACE(bad);
    json::Value answer = pageGet(b, kMemberToken, bad);
    ASSERT_TRUE(answer.contains("products"));
    // The fallback still answers in the member's own scope: one record, without the admin's two.
    EXPECT_EQ(answer["products"].size(), 1u);
  }
}

// Notes are counted from 1, and the log holds two ids. reaches(n) tells whether the changes after
// n can still be listed in full.
TEST(ChangeLog, ForgetsTheOldestPastItsBound) {
  ChangeLog log(2);
  EXPECT_TRUE(log.reaches(0));
  log.note("a", "x");
  log.note("b", "x");
  // This is change 3 and replaces a's entry from change 1, so b at 2 and a at 3 remain and nothing
  // has been forgotten.
  log.note("a", "y");  // a again: still two entries
  EXPECT_TRUE(log.reaches(0));
  std::vector<std::string> seen;
  log.since(1, [&](const std::string& id, const ChangeLog::Entry& e) { seen.push_back(id + e.owner); });
  // Oldest change first, and a comes with its latest owner y.
  EXPECT_EQ(seen, (std::vector<std::string>{"bx", "ay"}));
  log.note("c", "x");  // b is forgotten
  // c is change 4 and pushes out b's change 2. From 1 the list would lack b, while from 2 the
  // entries 3 and 4 are complete.
  EXPECT_FALSE(log.reaches(1));
  EXPECT_TRUE(log.reaches(2));
  // The counter stands at 4, so 5 is a point the log has not come to.
  EXPECT_FALSE(log.reaches(5));
}

}  // namespace
}  // namespace kelo
