// The desktop's category catalog: folding, lenient rows, leaves and paths,
// groups, the tree, lookup and search, the object-name index, and the
// compiled-in table against the backend's copy.
#include "desk/listing/category/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/catalog/tw_catalog.h"
#include "desk/app/app.h"
#include "desk/listing/category/candidates.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/tests/listing/category/fixture.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk::category_catalog_test {
namespace {

using testing::fixtureCatalog;
using testing::fixtureDocument;

std::vector<int64_t> idsOf(const std::vector<CategoryNode>& nodes) {
  std::vector<int64_t> out;
  for (const CategoryNode& n : nodes) out.push_back(n.id);
  return out;
}

TEST(CategoryText, FoldsLikeTheMatchingForm) {
  // Stops the test at once when the conversion data is missing. Otherwise the Traditional cases
  // would fail one by one with no hint of the cause.
  ASSERT_TRUE(t2sAvailable()) << "the Debian OpenCC data is installed by scripts/install-deps";
  // Folding turns Traditional into Simplified, full-width ＆ into &, and upper case into lower.
  // Runs of white space, the ideographic space included, shrink to one space, and both ends are
  // trimmed.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"規格", "规格"},
      {"菸嘴", "烟嘴"},
      {"相機＆空拍機", "相机&空拍机"},
      {"  保健\t\u3000食品\n ", "保健 食品"},
      {"ＡＢＣ Mouse", "ａｂｃ mouse"},  // full-width letters stay full-width, lower-cased
      {"ÀÉ Ω", "àé ω"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(searchCatText(c.in), c.want) << c.in;
}

TEST(CategoryText, FoldingManyTextsAtOnceEqualsOneByOne) {
  // The inputs hold line breaks inside and at the end as well as an empty text. A batch that
  // joined the texts with line breaks and split them again would shift the results against their
  // inputs.
  const std::vector<std::string_view> texts = {"規格\n菸嘴", "", "相機＆空拍機", " 保健 ", "乾燥\n\n", "頭髮", "髮"};
  const std::vector<std::string> got = searchCatTexts(texts);
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[i], searchCatText(texts[i])) << texts[i];
  EXPECT_TRUE(searchCatTexts({}).empty());
}

// The expected texts are folded on one thread first. Then 8 threads run 200 rounds over the 5
// texts, 8000 calls in all, through the shared converter.
TEST(CategoryText, OneConverterServesManyThreads) {
  const std::vector<std::string> texts = {"規格", "菸嘴", "乳清蛋白、運動能量補給品", "衛生紙、廚房紙巾", "頭髮"};
  std::vector<std::string> want;
  for (const std::string& t : texts) want.push_back(searchCatText(t));
  // One counter per thread: no two threads write the same element, so the counters need neither a
  // lock nor an atomic.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round)
        for (size_t k = 0; k < texts.size(); ++k)
          if (searchCatText(texts[k]) != want[k]) ++mismatches[i];
    });
  for (std::thread& t : threads) t.join();
  // Counts the threads that saw no mismatch, and all 8 must be among them. It is read after the
  // joins, when no thread writes any more.
  EXPECT_EQ(std::count(mismatches.begin(), mismatches.end(), 0), 8);
}

TEST(CategoryText, CutCharacterDoesNotStopTheFolding) {
  // Appends two of the three bytes of 規, as a cut at a byte limit would leave them.
  const std::string cut = std::string("規格 ABC") + std::string("規").substr(0, 2);
  const std::string folded = searchCatText(cut);
  // 规格 takes 6 bytes, the space 1 and abc 3, which makes 10. The text before the cut is folded as
  // usual, and the two leftover bytes bring the size to 12.
  EXPECT_EQ(folded.substr(0, 10), "规格 abc");
  EXPECT_EQ(folded.size(), 12u) << "the two bytes of the cut character are kept";
  EXPECT_EQ(t2s(""), "");
}

TEST(CategoryRows, ReadLeniently) {
  // A row is id, parent, name and has-children flag, and each value may come as a number, a text
  // or something else. The row with three values is skipped, so eight rows give seven.
  const char* doc = R"([
    [-1, 0, "保健", true],
    ["-2", "-1", " 保健食品、營養品 ", "true"],
    [-3, -1, "三個值"],
    ["100005", -2.0, "乳清", false],
    [100006.0, -2, 7, "F"],
    [100007.9, -2, "其他", 0],
    [-4, -1, "旗標", 2],
    [" x ", null, null, "yes"]
  ])";
  std::optional<std::vector<TwCatalogRow>> rows = decodeTwCatalogRows(doc);
  ASSERT_TRUE(rows);
  // Fractions are cut off, so 100007.9 becomes 100007, and names are trimmed. The last row shows
  // the fallbacks: an id that is no number and a null parent become 0, a null name becomes the
  // text "null", and "yes" counts as false.
  const std::vector<TwCatalogRow> want = {
      {-1, 0, "保健", true},    {-2, -1, "保健食品、營養品", true}, {100005, -2, "乳清", false},
      {100006, -2, "7", false}, {100007, -2, "其他", false},        {-4, -1, "旗標", true},
      {0, 0, "null", false},
  };
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*rows)[i].id, want[i].id) << i;
    EXPECT_EQ((*rows)[i].parentId, want[i].parentId) << i;
    EXPECT_EQ((*rows)[i].name, want[i].name) << i;
    EXPECT_EQ((*rows)[i].hasChildren, want[i].hasChildren) << i;
  }
  // A row that is too short is skipped, but an entry that is no array, like the 5 here, rejects
  // the whole document, as does text that does not parse or whose top level is an object.
  for (const char* broken : {"", "[", "{\"rows\": 5}", "[[1,2,3,4], 5]", "{}"})
    EXPECT_FALSE(decodeTwCatalogRows(broken)) << broken;
  // A broken document yields an empty catalog here, not an error.
  EXPECT_TRUE(leafCatalog::fromDocument("[").leaves().empty());
  EXPECT_TRUE(leafCatalog::fromDocument("[").tree().empty());
}

TEST(CategoryRows, LenientReaders) {
  // The three readers judge a value independently. "-7.9" is cut toward zero to -7, not down to
  // -8. The text " +42 " reads as 42 but is a false flag, since text counts as true by words such
  // as True or t, while a number counts when it is not zero.
  const struct {
    const char* json;
    int64_t atoi;
    bool flag;
    const char* str;
  } cases[] = {
      {"12", 12, true, "12"},          {"-7.9", -7, true, "-7.9"},
      {"0.0", 0, false, "0"},  // the JSON text of the project's writer
      {"\" +42 \"", 42, false, "+42"}, {"\"4 2\"", 0, false, "4 2"},
      {"\" True \"", 0, true, "True"}, {"\"t\"", 0, true, "t"},
      {"\"yes\"", 0, false, "yes"},    {"true", 0, true, "true"},
      {"false", 0, false, "false"},    {"null", 0, false, "null"},
      {"[1]", 0, false, "[1]"},        {"\"99999999999999999999\"", 0, false, "99999999999999999999"},
  };
  for (const auto& c : cases) {
    json::Value v = json::Value::parse(c.json);
    EXPECT_EQ(atoiAny(&v), c.atoi) << c.json;
    EXPECT_EQ(boolAny(&v), c.flag) << c.json;
    EXPECT_EQ(strAny(&v), c.str) << c.json;
  }
  // A null pointer stands for a value that is not there and reads as an empty text, unlike a JSON
  // null, which reads as "null".
  EXPECT_EQ(atoiAny(nullptr), 0);
  EXPECT_FALSE(boolAny(nullptr));
  EXPECT_EQ(strAny(nullptr), "");
  // The smallest 64-bit value still fits. One past the largest is refused instead of wrapping
  // around, and a sign without digits is no number.
  EXPECT_EQ(decimalInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(decimalInteger("9223372036854775808"));
  EXPECT_FALSE(decimalInteger("+"));
}

TEST(CategoryLeaves, PathWalkStops) {
  std::vector<TwCatalogRow> rows;
  // A chain of 20 inner nodes -1 (root) .. -20, a leaf under the deepest.
  for (int i = 1; i <= 20; ++i) rows.push_back({-i, i == 1 ? 0 : -(i - 1), "n" + std::to_string(i), true});
  rows.push_back({100010, -20, "deep", false});
  rows.push_back({100011, -99, "orphan", false});   // unknown parent
  rows.push_back({100012, 100012, "self", false});  // names itself as parent, so it is none
  // The parents -30 and -31 name each other, so a walk to the root would not end without a limit.
  rows.push_back({100013, -30, "loop", false});
  rows.push_back({-30, -31, "a", true});
  rows.push_back({-31, -30, "b", true});
  rows.push_back({100014, 0, "root leaf", false});
  rows.push_back({-50, -50, "self inner", true});
  rows.push_back({100015, -50, "under self", false});
  const std::vector<CategoryNode> leaves = buildShopeeLeaves(rows);
  // 100012 is missing because it counts as its own child. The orphan, the leaf on the cycle and
  // the one without a parent all stay.
  ASSERT_EQ(idsOf(leaves), (std::vector<int64_t>{100010, 100011, 100013, 100014, 100015}));
  // 18 names are the leaf's own and 17 ancestors. Counting up from n20, the 17th is n4, so n1 to
  // n3 are cut.
  EXPECT_EQ(leaves[0].path.size(), 18u);
  EXPECT_EQ(leaves[0].path.back(), "deep");
  EXPECT_EQ(leaves[0].path.front(), "n4") << "the 17 nearest ancestors, root side cut";
  EXPECT_EQ(leaves[1].path, (std::vector<std::string>{"orphan"}));
  EXPECT_EQ(leaves[2].path.size(), 18u) << "a parent cycle ends at 18 names";
  // The node that is its own parent appears once in the path instead of filling it up to the
  // limit.
  EXPECT_EQ(leaves[4].path, (std::vector<std::string>{"self inner", "under self"}));

  // A self-parented leaf row that nobody else names is a leaf with its own name.
  const std::vector<CategoryNode> self = buildShopeeLeaves({{-1, 0, "r", true}, {100020, 100020, "s", false}});
  EXPECT_TRUE(self.empty()) << "a row naming itself as parent has a child, itself";

  const leafCatalog cat = leafCatalog::fromRows(rows);
  EXPECT_EQ(cat.leaf(100014)->group, 100014) << "a leaf without a parent is a group of its own";
  EXPECT_EQ(cat.groupLabel(100014), "root leaf");
  // The group is the parent's id without its sign, here 99 from -99, although no row has that id.
  EXPECT_EQ(cat.leaf(100011)->group, 99);
}

// A leaf keeps its names as stored for showing and folded copies for matching. Mixing the two up
// breaks the page's texts or the lookup.
TEST(CategoryCatalog, GroupsLabelsAndFoldedTexts) {
  const leafCatalog& cat = fixtureCatalog();
  const catalogLeaf* whey = cat.leaf(100005);
  ASSERT_TRUE(whey);
  // The parent row is -2, so the group is 2.
  EXPECT_EQ(whey->group, 2);
  EXPECT_EQ(cat.groupLabel(2), "保健＞保健食品、營養品");
  // The lookup path joins the folded names with slashes and the search path with spaces, while the
  // group label above keeps the Traditional names and joins them with ＞.
  EXPECT_EQ(whey->lookupPath, "保健/保健食品、营养品/乳清蛋白、运动能量补给品");
  EXPECT_EQ(whey->searchPath, "保健 保健食品、营养品 乳清蛋白、运动能量补给品");
  EXPECT_EQ(whey->searchName, "乳清蛋白、运动能量补给品");
  EXPECT_FALSE(whey->ambiguous);
  EXPECT_TRUE(cat.leaf(100007)->catchAll());
  EXPECT_FALSE(whey->catchAll());
  // These two are marked ambiguous, while the check on 101423 below shows that a shared name alone
  // is not enough when the paths differ.
  EXPECT_TRUE(cat.leaf(102600)->ambiguous);
  EXPECT_TRUE(cat.leaf(102601)->ambiguous);
  EXPECT_FALSE(cat.leaf(101423)->ambiguous) << "same name, other path";
  EXPECT_EQ(cat.leaf(-2), nullptr);
  EXPECT_EQ(cat.leaf(-13), nullptr) << "a row claiming children is no leaf";
  EXPECT_TRUE(std::is_sorted(cat.groups().begin(), cat.groups().end()));
  // Several leaves lie in group 2, yet the list holds it once.
  EXPECT_EQ(std::count(cat.groups().begin(), cat.groups().end(), 2), 1);
  EXPECT_EQ(cat.groupLabel(13), "") << "an empty inner node forms no group";
}

TEST(CategoryTree, RootsInTableOrderAndEmptyInnerNodes) {
  const std::vector<CategoryTreeNode> tree = fixtureCatalog().tree();
  ASSERT_GE(tree.size(), 3u);
  EXPECT_EQ(tree[0].name, "保健");
  EXPECT_EQ(tree[1].name, "相機&空拍機");
  EXPECT_EQ(tree[2].name, "居家生活");
  // Points into the local tree, which must outlive the checks below.
  const CategoryTreeNode* empty = nullptr;
  for (const CategoryTreeNode& n : tree[2].children)
    if (n.id == -13) empty = &n;
  ASSERT_TRUE(empty);
  // The row claims children but has none. It stays in the tree, marked unavailable, so it cannot
  // be taken for a leaf.
  EXPECT_TRUE(empty->unavailable);
  EXPECT_TRUE(empty->children.empty());
  const std::string json = json::marshalOrEmpty(tree[0]);
  EXPECT_TRUE(json.starts_with(
      R"({"id":-1,"name":"保健","children":[{"id":-2,"name":"保健食品、營養品","children":[{"id":100003,)"))
      << json;
  EXPECT_NE(json::marshalOrEmpty(*empty).find(R"("unavailable":true,"id":-13)"), std::string::npos);
  // The empty child list is left out of the JSON instead of being written as an empty array.
  EXPECT_EQ(json::marshalOrEmpty(*empty).find("children"), std::string::npos);
}

TEST(CategoryTree, CyclesEnd) {
  // Two loops: the zero row names itself as parent, and -1 comes a second time below its own child
  // -2. A walk that followed parents blindly would not return.
  const leafCatalog cat = leafCatalog::fromRows({{0, 0, "zero", true},
                                                 {-1, 0, "a", true},
                                                 {-2, -1, "b", true},
                                                 {-1, -2, "a again", true},
                                                 {100003, -2, "leaf", false}});
  const std::vector<CategoryTreeNode> tree = cat.tree();
  EXPECT_EQ(tree.size(), 2u);  // the zero row under itself is listed once
}

TEST(CategoryTree, InvalidBytesReachThePageAsReplacementCharacters) {
  // The first name ends in two bytes of a cut character and the second starts with a byte that is
  // not valid UTF-8. Each stray byte becomes one replacement character, so the JSON stays valid.
  const leafCatalog cat = leafCatalog::fromRows({{-1, 0, "壞\xE5\x9C", true}, {100003, -1, "\xFF名", false}});
  EXPECT_EQ(json::marshalOrEmpty(cat.tree()),
            "[{\"id\":-1,\"name\":\"壞\xEF\xBF\xBD\xEF\xBF\xBD\",\"children\":[{\"id\":100003,\"name\":"
            "\"\xEF\xBF\xBD名\"}]}]");
  EXPECT_EQ(cat.searchLeaves("名")->front().id, 100003) << "the cut name still matches";
}

TEST(CategoryResolve, LeafByIDText) {
  const leafCatalog& cat = fixtureCatalog();
  // The id comes as text. Spaces around it and a leading plus are accepted.
  ResolveCategoryByIDResp r = cat.resolveByID(" 100007 ");
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.leaf);
  EXPECT_EQ(r.categoryId, 100007);
  EXPECT_EQ(r.name, "其他");
  // The full name is joined with slashes like the lookup path but keeps the stored Traditional
  // names.
  EXPECT_EQ(r.fullName, "保健/保健食品、營養品/其他");
  EXPECT_EQ(r.path, (std::vector<std::string>{"保健", "保健食品、營養品", "其他"}));
  EXPECT_TRUE(cat.resolveByID("+100007").found);
  // An inner node, trailing letters, exponent notation, a name and an unknown id all get the same
  // answer with found false, so a caller has to look at that field and not expect an error.
  for (const char* none : {"椅子", "", "  ", "-2", "100007x", "999999", "1e5"}) {
    ResolveCategoryByIDResp e = cat.resolveByID(none);
    EXPECT_EQ(json::marshalOrEmpty(e),
              R"({"leaf":false,"found":false,"categoryId":0,"name":"","path":null,"fullName":""})")
        << none;
  }
}

TEST(CategorySearch, AnswersOfTheWindowMethod) {
  const leafCatalog& cat = fixtureCatalog();
  // Turns the optional answer into the JSON the page gets, where no hits become null and not an
  // empty array.
  auto search = [&](std::string_view q) { return json::marshalOrEmpty(cat.searchLeaves(q)); };
  // A query that is the id of a leaf is answered with that leaf alone.
  EXPECT_EQ(search("100005"), R"([{"id":100005,"path":["保健","保健食品、營養品","乳清蛋白、運動能量補給品"]}])");
  EXPECT_EQ(search(" 100005 "), search("100005"));
  for (const char* null : {"-2", "", " \t ", "999999", "沒有這種東西"}) EXPECT_EQ(search(null), "null") << null;

  const auto group2 = cat.searchLeaves("保健食品");
  ASSERT_TRUE(group2);
  EXPECT_EQ(idsOf(*group2), (std::vector<int64_t>{100003, 100005, 100007})) << "Simplified finds Traditional";
  // The query is folded like the names, so Simplified characters and a full-width ＆ find the
  // Traditional name with a plain &.
  const auto amp = cat.searchLeaves("相机＆空拍机");
  ASSERT_TRUE(amp);
  EXPECT_EQ(idsOf(*amp), (std::vector<int64_t>{100500}));
  EXPECT_TRUE(cat.searchLeaves("相機包&保護套"));
}

TEST(CategorySearch, WordsScoresAndOrder) {
  const leafCatalog& cat = fixtureCatalog();
  // Every word must match, so 清潔 椅子 finds nothing although each word occurs somewhere. Ties keep
  // table order.
  const struct {
    const char* query;
    std::vector<int64_t> want;
  } cases[] = {
      {"居家 垃圾", {101207, 101208}},     // both words in the path
      {"清潔 椅子", {}},                   // 椅子 is under 傢俱
      {"垃圾袋", {101208}},                // whole name +10
      {"座椅及座椅套", {101423, 102519}},  // equal scores keep table order
      {"居家 馬桶", {101131, 101140}},
      {"浴室 馬桶", {101131, 101140}},                         // name hits rank above path-only hits
      {"浴室用品", {101131, 101135, 101137, 101140, 101143}},  // path only: table order
      {"紙", {101211, 101212, 101213}},
  };
  for (const auto& c : cases) {
    const auto got = cat.searchLeaves(c.query);
    // A null answer is compared as an empty list.
    EXPECT_EQ(got ? idsOf(*got) : std::vector<int64_t>{}, c.want) << c.query;
  }
  // A leaf named exactly as the query outranks leaves that only hold it.
  std::vector<TwCatalogRow> extra = {
      {-40, 0, "書", true}, {102100, -40, "書架", false}, {102101, -40, "書", false}, {102102, -40, "書桌", false}};
  const leafCatalog withBooks = leafCatalog::fromDocument(fixtureDocument(extra));
  const auto books = withBooks.searchLeaves("书");
  ASSERT_TRUE(books);
  // 102101 moves ahead of 102100, which precedes it in the table, because its name equals the
  // folded query. The other two merely contain it and keep table order.
  EXPECT_EQ(idsOf(*books), (std::vector<int64_t>{102101, 102100, 102102}));

  std::vector<TwCatalogRow> many = {{-40, 0, "大量", true}};
  // 60 leaves that match alike, to reach the limit of 50. The cut then falls by table order, which
  // leaves 102200 to 102249.
  for (int i = 0; i < 60; ++i) many.push_back({102200 + i, -40, "樣本" + std::to_string(i), false});
  const leafCatalog big = leafCatalog::fromDocument(fixtureDocument(many));
  const auto hits = big.searchLeaves("樣本");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 50u);
  EXPECT_EQ(hits->front().id, 102200);
  EXPECT_EQ(hits->back().id, 102249);
}

TEST(CategoryObjectNames, PiecesOfLeafNamesAndSynonyms) {
  // The first name uses five different separators between its pieces. The others test the
  // catch-all, the length limits, a piece shared by two leaves and a leaf that also has synonyms.
  std::vector<TwCatalogRow> extra = {
      {-40, 0, "測試", true},
      {102300, -40, "抱枕、靠墊／坐墊&枕套＆枕芯/床", false},
      {102301, -40, "其他抱枕", false},
      {102302, -40, "配件、含其他零件", false},
      {102303, -40, "一二三四五六七八九十一二三四五六七八九十一二三四、二十四個字的名字一二三四五六七八九", false},
      {102304, -40, "抱枕", false},
      {101376, -40, "便條紙", false},
  };
  const leafCatalog cat = leafCatalog::fromDocument(fixtureDocument(extra));
  // The lookup gives null for an unknown name; here that becomes an empty list, which keeps the
  // checks short.
  auto ids = [&](std::string_view name) {
    const std::vector<int64_t>* v = cat.objectNameLeaves(name);
    return v ? *v : std::vector<int64_t>{};
  };
  // Two leaves share the piece, and both ids are kept in table order.
  EXPECT_EQ(ids("抱枕"), (std::vector<int64_t>{102300, 102304}));
  for (const char* piece : {"靠垫", "坐垫", "枕套", "枕芯"})
    EXPECT_EQ(ids(piece), (std::vector<int64_t>{102300})) << piece;
  EXPECT_TRUE(ids("床").empty()) << "one character";
  EXPECT_TRUE(ids("其他抱枕").empty()) << "catch-all leaves are not indexed";
  EXPECT_TRUE(ids("含其他零件").empty()) << "a piece holding 其他";
  // Dropping the piece with 其他 does not drop the rest of the same name.
  EXPECT_EQ(ids("配件"), (std::vector<int64_t>{102302}));
  // 24 characters is the longest piece taken and two is the shortest. The name below with 25 gives
  // no entry.
  EXPECT_EQ(ids("一二三四五六七八九十一二三四五六七八九十一二三四"), (std::vector<int64_t>{102303})) << "24 characters";
  EXPECT_EQ(ids("二十四个字的名字一二三四五六七八九"), (std::vector<int64_t>{102303}));
  EXPECT_TRUE(ids("重复品项").empty()) << "ambiguous leaves are not indexed";
  EXPECT_EQ(ids("便签"), (std::vector<int64_t>{101376})) << "synonyms of a present leaf";
  EXPECT_EQ(ids("便条纸"), (std::vector<int64_t>{101376})) << "leaf name and synonym list the id once";
  EXPECT_EQ(ids("鼠标垫"), (std::vector<int64_t>{101996}));
  // Synonyms are added just for leaves that the catalog holds; otherwise a name could lead to an
  // id with no leaf behind it.
  EXPECT_TRUE(ids("马桶刷").empty()) << "101201 is not in the catalog";

  const leafCatalog tooLong = leafCatalog::fromRows(
      {{-1, 0, "r", true}, {100003, -1, "一二三四五六七八九十一二三四五六七八九十一二三四五", false}});
  EXPECT_TRUE(tooLong.objectNames().empty()) << "25 characters";
}

TEST(CategoryEnglishNames, ShippedTableParses) {
  EXPECT_TRUE(initCategoryTables().ok());
  EXPECT_TRUE(initCatalogTables().ok());
  // Pins the whole shipped table, so a new entry has to be added here too.
  EXPECT_EQ(categoryEnglishNames(), (std::map<int64_t, std::string>{{100008, "Health/Others"}}));
  // Unlike the catalog rows, this table is read strictly: a key that is no number or a value that
  // is no text fails the parse instead of being skipped.
  for (const char* bad : {"", "[]", R"({"x": "a"})", R"({"100008": 5})"})
    EXPECT_FALSE(parseCategoryEnglishNames(bad).ok()) << bad;
}

// The desktop and the backend compile in one table: every desktop leaf path
// must be the backend's stored path, byte for byte, and the table must decode.
TEST(CategoryCompiledIn, MatchesTheBackendCatalog) {
  const TwListingNames& backend = twListingNames();
  ASSERT_FALSE(backend.empty()) << "the compiled-in table does not decode";
  ASSERT_TRUE(checkTwListingCatalog().ok());
  const leafCatalog& cat = listingCatalog();
  // With equal counts, finding each desktop leaf in the backend table also shows that the backend
  // has none the desktop lacks, since ids are unique.
  ASSERT_EQ(cat.leaves().size(), backend.size());
  for (const catalogLeaf& l : cat.leaves()) {
    std::string joined;
    // Puts a slash before each name but the first, the form in which the backend stores its paths.
    for (size_t i = 0; i < l.node.path.size(); ++i) joined += (i ? "/" : "") + l.node.path[i];
    auto it = backend.find(std::to_string(l.id()));
    // Must stop the test here, because the next line reads through the iterator.
    ASSERT_NE(it, backend.end()) << l.id();
    EXPECT_EQ(joined, it->second) << l.id();
    EXPECT_GT(l.id(), 0) << "only marketplace ids are leaves";
  }
}

TEST(CategoryCompiledIn, FirstUseFromEightThreadsBuildsOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and the vector does not grow under
  // them.
  std::vector<const leafCatalog*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &listingCatalog(); });
  for (std::thread& t : threads) t.join();
  // Counts the builds of the whole process, so it also holds when an earlier test has already used
  // the catalog.
  EXPECT_EQ(listingCatalogBuilds(), 1);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const leafCatalog* c) { return c == seen[0]; }));
}

TEST(CategoryMethods, BoundForThePage) {
  testing::ScratchDir dir;
  App app(DataPaths{dir.file("data")}, "");
  // Runs posted work at once on the calling thread, so no window or message loop is needed.
  Bridge bridge([](std::function<void()> f) { f(); });
  ASSERT_TRUE(bindMethods(app, bridge).ok());
  MethodResult tree = bridge.callNow("GetCategoryTree", json::Value::array());
  ASSERT_TRUE(tree.ok());
  EXPECT_TRUE(tree->starts_with(R"([{"id":-1,"name":"保健","children":[)")) << tree->substr(0, 80);
  // The id goes in as the page would send it, with spaces, which the lookup itself trims.
  MethodResult r = bridge.callNow("ResolveCategoryByID", json::Value::array({" 100007 "}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            R"({"leaf":true,"found":true,"categoryId":100007,"name":"其他","path":["保健","保健食品、營養品","其他"],)"
            R"("fullName":"保健/保健食品、營養品/其他"})");
  MethodResult s = bridge.callNow("SearchCategoryLeaves", json::Value::array({"100005"}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, R"([{"id":100005,"path":["保健","保健食品、營養品","乳清蛋白、運動能量補給品"]}])");
  MethodResult none = bridge.callNow("SearchCategoryLeaves", json::Value::array({""}));
  ASSERT_TRUE(none.ok());
  // An empty query is a successful call whose answer is the text null, not a failed call.
  EXPECT_EQ(*none, "null");
}

}  // namespace
}  // namespace kelo::desk::category_catalog_test
