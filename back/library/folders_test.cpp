// The folder tree over HTTP: names and siblings, ownership across accounts,
// moves that would loop, and deletion lifting children and unfiling products.
#include "back/library/folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "back/library/store.h"
#include "back/testing/test_backend.h"

namespace kelo::folders_test {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TestBackend;

// The tests compare these replies in full, so a text changed in folder_routes.cpp has to change
// here as well. Telling them apart shows which check refused a request, not just that one did.
constexpr const char* kAddRefused = "文件夹名称不能为空、同级已存在，或父文件夹不存在";
constexpr const char* kMoveRefused = "移动失败：目标文件夹不存在，或不能移动到自身/其子文件夹内";
constexpr const char* kForeignTarget = "目标文件夹不存在或不属于同一账号";
constexpr const char* kNoFolder = "文件夹不存在";

// A reply without an error key yields a marker that matches none of the expected texts, so a
// request accepted by mistake shows up as a plain mismatch.
std::string errorOf(const net::Response& res) {
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : "<no error>";
}

// Built through the JSON library so that names with quotes, tabs or other special characters
// arrive escaped. parentId is sent even when empty, which the routes take as the top level.
std::string body(const std::string& name, const std::string& parentId = "") {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["parentId"] = parentId;
  return v.dump();
}

// Creates a folder and answers its id ("" on failure).
std::string mkdir(TestBackend& b, const std::string& name, const std::string& parentId = "",
                  const std::string& token = kMemberToken) {
  net::Response res = b.call("POST", "/api/v1/folders", body(name, parentId), token);
  // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. The
  // test goes on with an empty id after a failure.
  EXPECT_EQ(res.status, 200) << name << ": " << res.body;
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("id") ? v["id"].get<std::string>() : "";
}

net::Response rename(TestBackend& b, const std::string& id, const std::string& name,
                     const std::string& token = kMemberToken) {
  // The body also carries an empty parentId. The rename handler doesn't read it, so a nested
  // folder stays where it is.
  return b.call("PUT", "/api/v1/folders/" + id, body(name), token);
}

net::Response move(TestBackend& b, const std::string& id, const std::string& parentId,
                   const std::string& token = kMemberToken) {
  // The raw literals give {"parentId":" and "}, with the id placed between them unescaped. That
  // suits generated ids and plain words, not text containing quotes.
  return b.call("PUT", "/api/v1/folders/" + id + "/move", R"({"parentId":")" + parentId + R"("})", token);
}

// The listed folder with that id; null when absent.
json::Value listed(TestBackend& b, const std::string& id, const std::string& token = kMemberToken) {
  // The token decides what can be found: a member's list holds only that member's folders, so a
  // foreign folder comes back null here, while an administrator's list holds every account's.
  net::Response res = b.call("GET", "/api/v1/folders", "", token);
  EXPECT_EQ(res.status, 200) << res.body;
  for (const json::Value& f : parsed(res.body))
    if (f["id"] == id) return f;
  return json::Value();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FoldersCreate, TrimsNameAndAnswersFolder) {
  TestBackend b;
  // The body has an unknown key and no parentId: the first must be ignored and the second must
  // leave the folder at the top level. The owner checked below comes from the token, as the body
  // names none.
  net::Response res = b.call("POST", "/api/v1/folders", R"({"name":" 夏季 ","extra":1})", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value f = parsed(res.body);
  EXPECT_EQ(f["name"], "夏季");
  EXPECT_EQ(f["owner"], "alice");
  EXPECT_EQ(f["parentId"], "");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(f["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(f["createdAt"].get<std::string>().empty());

  // Indented by two, and holds the new folder.
  std::string file = readFile(b.dataFile("folders.json"));
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(file.rfind("[\n  {", 0), 0u) << file;
  EXPECT_NE(file.find("\"夏季\""), std::string::npos) << file;
}

TEST(FoldersCreate, SiblingNamesAreUniquePerParentAndOwner) {
  TestBackend b;
  std::string top = mkdir(b, "夏季");
  std::string other = mkdir(b, "冬季");
  struct Case {
    const char* what;
    std::string name, parentId, token;
    int status;
  };
  // The rows run in order on one store, and each accepted row leaves its folder behind for the
  // later ones. The administrator may reuse "夏季" at the top level because siblings are compared
  // per owner, yet may not create under `top`, because the new folder would be the administrator's
  // and its parent the member's. The two names under `other` differ only in the case of the last
  // letter, so both must be accepted.
  const Case cases[] = {
      {"same name, same level", "夏季", "", kMemberToken, 400},
      {"same once trimmed (U+3000, tab)", "\u3000夏季\t", "", kMemberToken, 400},
      {"blank name", " \u3000 ", "", kMemberToken, 400},
      {"empty name", "", "", kMemberToken, 400},
      {"under another parent", "夏季", top, kMemberToken, 200},
      {"another account", "夏季", "", kAdminToken, 200},
      {"unknown parent", "新", "no-such-folder", kMemberToken, 400},
      {"parent of another account, administrator", "新", top, kAdminToken, 400},
      {"differs by case only", "夏季A", other, kMemberToken, 200},
      {"differs by case only, again", "夏季a", other, kMemberToken, 200},
  };
  for (const Case& c : cases) {
    net::Response res = b.call("POST", "/api/v1/folders", body(c.name, c.parentId), c.token);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(res), kAddRefused) << c.what;
    }
  }
}

TEST(FoldersCreate, BadBodyAnswersDecoderText) {
  TestBackend b;
  // Cut-off JSON. Only the fixed start of the message is compared, since the parser's own detail
  // follows it.
  net::Response res = b.call("POST", "/api/v1/folders", "{", kMemberToken);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res).rfind("请求体 JSON 解析失败：", 0), 0u) << res.body;
}

TEST(FoldersList, ScopeAndCreationOrder) {
  TestBackend b;
  net::Response empty = b.call("GET", "/api/v1/folders", "", kMemberToken);
  ASSERT_EQ(empty.status, 200);
  // No folders must give an empty JSON array, not null.
  EXPECT_EQ(empty.body, "[]\n");

  // Created within one second: the stable sort keeps creation order.
  std::vector<std::string> mine;
  // The names are out of alphabetical order, so a list sorted by name would fail the comparison
  // below.
  for (const char* n : {"c", "a", "b", "d"}) mine.push_back(mkdir(b, n));
  std::string adminOwn = mkdir(b, "admin's", "", kAdminToken);

  auto ids = [&](const std::string& token) {
    std::vector<std::string> out;
    for (const json::Value& f : parsed(b.call("GET", "/api/v1/folders", "", token).body))
      out.push_back(f["id"].get<std::string>());
    return out;
  };
  // The member sees only the four folders of that account. The administrator sees those and the
  // one created last, so it comes at the end; a request without a token gets 401.
  EXPECT_EQ(ids(kMemberToken), mine);
  std::vector<std::string> all = mine;
  all.push_back(adminOwn);
  EXPECT_EQ(ids(kAdminToken), all);
  EXPECT_EQ(b.call("GET", "/api/v1/folders", "", "").status, 401);
}

TEST(FoldersRename, RulesAmongSiblings) {
  TestBackend b;
  std::string a = mkdir(b, "A");
  mkdir(b, "B");
  std::string child = mkdir(b, "kid", a);
  mkdir(b, "Shared", "", kAdminToken);

  struct Case {
    const char* what;
    std::string id, name, token;
    int status;
    std::string error;
    std::string stored;  // expected name afterwards ("" skips)
  };
  // The rows build on each other: `a` goes from "A" to "新名" to "Shared", and `child` becomes "B",
  // which is free under `a` although a top-level folder has that name. The two administrator rows
  // show that siblings are those of the folder's owner: the administrator's own "Shared" doesn't
  // block the rename, while the member's "B" does.
  const Case cases[] = {
      {"blank", a, " \t", kMemberToken, 400, "文件夹不存在或名称重复", "A"},
      {"taken by a sibling", a, "B", kMemberToken, 400, "文件夹不存在或名称重复", "A"},
      {"own current name", a, " A ", kMemberToken, 200, "", "A"},
      {"name of a folder at another level", child, "B", kMemberToken, 200, "", "B"},
      {"trimmed", a, "\u3000新名 ", kMemberToken, 200, "", "新名"},
      {"administrator: name of own top-level folder", a, "Shared", kAdminToken, 200, "", "Shared"},
      {"administrator: name of the member's sibling", a, "B", kAdminToken, 400, "文件夹不存在或名称重复", "Shared"},
      {"unknown folder", "nope", "X", kMemberToken, 404, kNoFolder, ""},
  };
  for (const Case& c : cases) {
    net::Response res = rename(b, c.id, c.name, c.token);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << c.what;
    }
    // Checked after refused renames as well, so a refusal that still changed the name would be
    // caught. The lookup uses the member's token, which works because each row with a stored name
    // concerns a member's folder.
    if (!c.stored.empty()) {
      EXPECT_EQ(listed(b, c.id)["name"], c.stored) << c.what;
    }
  }
}

TEST(FoldersRename, ForeignFolderReadsAsMissing) {
  TestBackend b;
  std::string adminOwn = mkdir(b, "mine", "", kAdminToken);
  // The answer is 404 with the text for an unknown folder, so the member can't tell that the id
  // exists.
  net::Response res = rename(b, adminOwn, "x", kMemberToken);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), kNoFolder);
  // Read with the administrator's token, as the member's list would not contain this folder.
  EXPECT_EQ(listed(b, adminOwn, kAdminToken)["name"], "mine");

  // The body is checked before the folder.
  EXPECT_EQ(b.call("PUT", "/api/v1/folders/nope", "[", kMemberToken).status, 400);
  EXPECT_EQ(b.call("PUT", "/api/v1/folders/nope/move", "[", kMemberToken).status, 400);
}

TEST(FoldersMove, RefusesLoopsAndForeignTargets) {
  TestBackend b;
  std::string root = mkdir(b, "root");
  std::string child = mkdir(b, "child", root);
  std::string grandchild = mkdir(b, "grandchild", child);
  std::string side = mkdir(b, "side");
  std::string foreign = mkdir(b, "foreign", "", kAdminToken);

  struct Case {
    const char* what;
    std::string id, parentId, token;
    int status;
    std::string error;
  };
  // The rows fail at three different points. The first three get past the handler's owner checks
  // and are refused by MoveFolder's walk. The next three stop in the handler, where the target is
  // missing or has another owner than the moved folder; the administrator gets no exception, even
  // with an own folder as the target. The last two stop at the ownership lookup, before any target
  // is considered.
  const Case cases[] = {
      {"into itself", root, root, kMemberToken, 400, kMoveRefused},
      {"into its child", root, child, kMemberToken, 400, kMoveRefused},
      {"into its grandchild", root, grandchild, kMemberToken, 400, kMoveRefused},
      {"into another account's folder", side, foreign, kMemberToken, 400, kForeignTarget},
      {"administrator into another account's folder", side, foreign, kAdminToken, 400, kForeignTarget},
      {"into an unknown folder", side, "nope", kMemberToken, 400, kForeignTarget},
      {"a foreign folder", foreign, "", kMemberToken, 404, kNoFolder},
      {"unknown folder", "nope", "", kMemberToken, 404, kNoFolder},
  };
  for (const Case& c : cases) {
    net::Response res = move(b, c.id, c.parentId, c.token);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.what;
  }
  // The refused moves must have left both folders at the top level.
  EXPECT_EQ(listed(b, root)["parentId"], "");
  EXPECT_EQ(listed(b, side)["parentId"], "");

  // Legal moves: down a sibling subtree, then back to the top level.
  ASSERT_EQ(move(b, root, side).status, 200);
  EXPECT_EQ(listed(b, root)["parentId"], side);
  // The tree is now side > root > child > grandchild, so the walk from grandchild goes through
  // child and root and reaches side.
  EXPECT_EQ(move(b, side, grandchild).status, 400) << "side is now above grandchild";
  // Taking grandchild out to the top level breaks that chain, which is why the same move of side
  // is accepted two steps later.
  ASSERT_EQ(move(b, grandchild, "").status, 200);
  EXPECT_EQ(listed(b, grandchild)["parentId"], "");
  ASSERT_EQ(move(b, side, grandchild, kAdminToken).status, 200) << "administrator, member's own tree";
  EXPECT_EQ(listed(b, side)["parentId"], grandchild);
}

// A cycle edited into the store (never made by the routes) must not hang the
// walk; a move into it is refused.
TEST(FoldersMove, HandEditedCycleEnds) {
  TestBackend b;
  std::string x = mkdir(b, "x");
  std::string y = mkdir(b, "y");
  std::string moved = mkdir(b, "moved");
  // The parents are set directly under the store lock, since the routes refuse to build such a
  // loop. Nothing is saved here, so the cycle exists only in memory.
  b.server().store->WithLock([&](LockedStore& l) {
    for (Folder& f : l.folders()) {
      if (f.id == x) f.parentId = y;
      if (f.id == y) f.parentId = x;
    }
    return 0;
  });
  // Called without the route, so the result comes from the walk itself. With three folders it
  // visits x, y, x, y at steps 0 to 3, and at step 4 the count exceeds 3 and the move is refused,
  // although `moved` is never met.
  EXPECT_FALSE(MoveFolder(*b.server().store, moved, x));
  EXPECT_EQ(listed(b, moved)["parentId"], "");
}

TEST(FoldersDelete, LiftsChildrenAndUnfilesProducts) {
  TestBackend b;
  // The tree is top > doomed, with kid1 and kid2 inside doomed and grandkid inside kid1; keep
  // stands apart. Deleting doomed must touch its direct children and its own products and nothing
  // else.
  std::string top = mkdir(b, "top");
  std::string doomed = mkdir(b, "doomed", top);
  std::string kid1 = mkdir(b, "kid1", doomed);
  std::string kid2 = mkdir(b, "kid2", doomed);
  std::string grandkid = mkdir(b, "grandkid", kid1);
  std::string keep = mkdir(b, "keep");

  auto product = [&](const std::string& folderId) {
    net::Response res =
        b.call("POST", "/api/v1/products", R"({"name":"p","folderId":")" + folderId + R"("})", kMemberToken);
    EXPECT_EQ(res.status, 200) << res.body;
    return parsed(res.body)["id"].get<std::string>();
  };
  std::vector<std::string> filed = {product(doomed), product(doomed), product(doomed)};
  std::string elsewhere = product(keep);
  // The third product goes to the trash while still filed in doomed, so the test also covers
  // trashed products.
  ASSERT_EQ(b.call("DELETE", "/api/v1/products/" + filed[2], "", kMemberToken).status, 200);

  std::map<std::string, std::string> updatedBefore;
  // GetAny also finds trashed products, which Get doesn't; the last checks on filed[2] rely on
  // that difference.
  for (const std::string& id : filed) updatedBefore[id] = b.server().store->GetAny(id)->updatedAt;

  net::Response res = b.call("DELETE", "/api/v1/folders/" + doomed, "", kMemberToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parsed(res.body), parsed(R"({"ok":true})"));

  EXPECT_TRUE(listed(b, doomed).is_null());
  EXPECT_EQ(listed(b, kid1)["parentId"], top);
  EXPECT_EQ(listed(b, kid2)["parentId"], top);
  // Only direct children are lifted: grandkid still hangs under kid1 and moves up along with it.
  EXPECT_EQ(listed(b, grandkid)["parentId"], kid1);
  for (const std::string& id : filed) {
    std::optional<Product> p = b.server().store->GetAny(id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->folderId, "") << id;
    EXPECT_EQ(p->updatedAt, updatedBefore[id]) << id;
  }
  EXPECT_FALSE(b.server().store->Get(filed[2])) << "still in the trash";
  EXPECT_EQ(b.server().store->GetAny(elsewhere)->folderId, keep);

  std::string file = readFile(b.dataFile("folders.json"));
  // The id must be gone both as a record and as a parentId, so a child left pointing at the
  // deleted folder would fail here too. Finding kid1 afterwards rules out a file that is merely
  // empty.
  EXPECT_EQ(file.find(doomed), std::string::npos);
  EXPECT_NE(file.find(kid1), std::string::npos);

  // Products reach the disk through the delayed writer.
  ASSERT_TRUE(b.server().store->persist().ok());
  std::string products = readFile(b.dataFile("products.json"));
  EXPECT_EQ(products.find(doomed), std::string::npos);

  // A repeated delete finds no folder and answers 404 instead of a second success.
  EXPECT_EQ(b.call("DELETE", "/api/v1/folders/" + doomed, "", kMemberToken).status, 404);
}

TEST(FoldersDelete, OwnershipDecides) {
  TestBackend b;
  std::string adminOwn = mkdir(b, "a", "", kAdminToken);
  std::string member = mkdir(b, "m");
  // A member may not delete the administrator's folder, whereas the administrator may delete the
  // member's, as the second half shows.
  net::Response res = b.call("DELETE", "/api/v1/folders/" + adminOwn, "", kMemberToken);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), kNoFolder);
  // Each check lists with the owner's token; the member's list would lack this folder even if it
  // still existed, and the check would prove nothing.
  EXPECT_FALSE(listed(b, adminOwn, kAdminToken).is_null());
  EXPECT_EQ(b.call("DELETE", "/api/v1/folders/" + member, "", kAdminToken).status, 200);
  EXPECT_TRUE(listed(b, member).is_null());
}

}  // namespace
}  // namespace kelo::folders_test
