// The keyword library: the file in a scratch data folder, the built-in merge
// at every load, and imports of .xlsx files built by the test.
#include "desk/listing/keyword_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/json/json.h"
#include "desk/app/app.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/tests/fake_shell.h"
#include "desk/tests/scratch_dir.h"
#include "desk/tests/xlsx_fixture.h"

namespace kelo::desk::keyword_library_test {
namespace {

using testing::FakeShell;
using testing::modeOf;
using testing::ScratchDir;
using testing::textOf;
using Rows = std::vector<std::vector<std::string>>;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed parse the
// caller still gets a list, and the failure is already recorded with the text.
std::vector<KeywordLib> parseRows(const std::string& text) {
  std::vector<KeywordLib> rows;
  EXPECT_TRUE(json::unmarshal(text, rows).ok()) << text;
  return rows;
}

std::vector<std::string> wordsOf(const std::vector<KeywordLib>& rows) {
  std::vector<std::string> w;
  for (const KeywordLib& r : rows) w.push_back(r.word);
  return w;
}

// Tells whether a file was replaced: a rewrite puts a new file in place and so changes the inode,
// while an untouched file keeps it. A missing file gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Filled by position: category and item count stay empty, and the index is stored as a number and
// as its text, so row("甲", 5) has searchIdx 5 and searchVal "5".
KeywordLib row(const std::string& word, int64_t idx) { return {"", "", idx, std::to_string(idx), word}; }

std::string encode(const std::vector<KeywordLib>& rows) { return json::marshal(rows).value(); }

// Each test gets a scratch folder and a fake shell of its own. dir_ must stay declared before
// paths_, which is initialised from it.
class KeywordLibrary : public ::testing::Test {
 protected:
  std::string libPath() const { return paths_.under(kKeywordLibraryFile); }

  // Writes rows as a one-sheet .xlsx and imports it through the dialog.
  Result<std::string> importRows(const Rows& rows, const std::string& name = "hot.xlsx") {
    const std::string path = dir_.file(name);
    Status st = testing::writeSheetXlsx(path, rows);
    // A workbook that could not be written is returned as if the import had failed, so the calling
    // test stops at its own check.
    if (!st.ok()) return st;
    // The answer has to be queued before the import, because the dialog opens inside that call.
    shell_.answerFile(path);
    return importKeywordLibrary(paths_, &shell_);
  }

  ScratchDir dir_;
  DataPaths paths_{dir_.file("data")};
  FakeShell shell_;
};

TEST_F(KeywordLibrary, AFreshFolderGetsTheBuiltInRowsThroughTheMethod) {
  App app(paths_, "");
  // Runs each task at once on the calling thread, so the test needs no event loop.
  Bridge bridge([](std::function<void()> f) { f(); });
  ASSERT_TRUE(bindMethods(app, bridge).ok());
  MethodResult got = bridge.callNow("LoadKeywordLibrary", json::Value::array());
  ASSERT_TRUE(got.ok()) << got.status().message();
  // A JSON text answered as a text: the page parses it.
  const std::string text = json::Value::parse(*got).get<std::string>();
  EXPECT_EQ(text, textOf(libPath()));
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  std::vector<KeywordLib> rows = parseRows(text);
  ASSERT_EQ(rows.size(), builtinKeywords().size());
  EXPECT_EQ(rows[0].word, "衛生紙");
  EXPECT_EQ(rows[0].searchIdx, 549800);
  EXPECT_EQ(rows[0].itemCount, "2083");
  // The rows are ordered by falling search index, with 衛生紙 at 549800 in front.
  EXPECT_EQ(wordsOf(rows), (std::vector<std::string>{"衛生紙", "垃圾袋", "收納"}));
  EXPECT_EQ(
      text.rfind("[{\"cat\":\"\",\"itemCount\":\"2083\",\"searchIdx\":549800,\"searchVal\":\"549800\",\"word\":", 0),
      0u);
  // The library is readable and writable by its owner alone, and the folder created for it is
  // closed to other users too.
  EXPECT_EQ(modeOf(libPath()), 0600);
  EXPECT_EQ(modeOf(paths_.root), 0700);
}

// A load merges the built-in rows into the file and writes only if that changes something. The
// result is sorted by index: the missing 垃圾袋 with 275478 lands between 549800 and 257319. A
// blacklisted word is recognised despite the blanks around it.
TEST_F(KeywordLibrary, TheNextLoadRewritesOnlyWhatTheMergeChanges) {
  ASSERT_TRUE(dir_.write("data/keyword_library.json", "").ok());
  struct Case {
    std::string name;
    std::vector<KeywordLib> file;
    bool rewritten;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"a built-in word with a lower index is raised",
       {row("衛生紙", 10), row("垃圾袋", 275478), row("收納", 257319), row("拖鞋", 9)},
       true,
       {"衛生紙", "垃圾袋", "收納", "拖鞋"}},
      {"nothing to change",
       {row("衛生紙", 600000), row("垃圾袋", 275478), row("收納", 257319)},
       false,
       {"衛生紙", "垃圾袋", "收納"}},
      {"a blacklisted word is dropped",
       {row("衛生紙", 549800), row(" OD-4123 ", 400000), row("垃圾袋", 275478), row("收納", 257319)},
       true,
       {"衛生紙", "垃圾袋", "收納"}},
      {"a missing built-in word is added",
       {row("衛生紙", 549800), row("收納", 257319)},
       true,
       {"衛生紙", "垃圾袋", "收納"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dir_.write("data/keyword_library.json", encode(c.file)).ok());
    // Read after the test's own write and before the load, so a difference can come from the load
    // alone.
    const ino_t before = inodeOf(libPath());
    const std::string text = loadKeywordLibrary(paths_);
    EXPECT_EQ(inodeOf(libPath()) != before, c.rewritten);
    EXPECT_EQ(text, textOf(libPath()));
    std::vector<KeywordLib> rows = parseRows(text);
    EXPECT_EQ(wordsOf(rows), c.words);
    // The untouched case is left out because its file holds 600000 for 衛生紙, which is above the
    // built-in 549800 and therefore stays.
    if (c.rewritten) {
      EXPECT_EQ(rows[0].searchIdx, 549800);
    }
  }
}

TEST_F(KeywordLibrary, MergeBuiltinRowsKeepsTheFileRowUnlessTheBuiltInRanksHigher) {
  bool changed = false;
  // Worked through: of the two 甲 rows the later one, 7, counts and then loses to the built-in 8. 乙
  // keeps 50 against 40, 丙 is new with 6, and the blacklisted 熱門推薦 goes. Sorted by index this
  // gives 乙 50, 甲 8, 丙 6.
  std::vector<KeywordLib> merged = mergeBuiltinRows({row("甲", 5), row("乙", 50), row("甲", 7), row("熱門推薦", 1)},
                                                    {row("乙", 40), row("丙", 6), row("甲", 8)}, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(wordsOf(merged), (std::vector<std::string>{"乙", "甲", "丙"}));
  EXPECT_EQ(merged[0].searchIdx, 50);  // the file's higher index stays
  EXPECT_EQ(merged[1].searchIdx, 8);   // the file's later 7 lost to the built-in 8

  // An equal index is no change. The flag was true after the first merge, so this also shows that
  // the function resets it.
  merged = mergeBuiltinRows({row("乙", 50), row("甲", 9)}, {row("乙", 40), row("甲", 9)}, changed);
  EXPECT_FALSE(changed);

  // The quick check agrees with the merge.
  const std::vector<KeywordLib> builtin = {row("乙", 40), row("甲", 9)};
  struct Case {
    std::string name;
    std::vector<KeywordLib> file;
    bool changes;
  };
  const Case cases[] = {
      {"all present, none lower", {row("乙", 50), row("甲", 9), row("丁", 1)}, false},
      {"one missing", {row("乙", 50)}, true},
      {"one lower", {row("乙", 39), row("甲", 9)}, true},
      {"the later of two rows counts", {row("乙", 50), row("甲", 90), row("甲", 2)}, true},
      {"the later of two rows counts, other way", {row("乙", 50), row("甲", 2), row("甲", 90)}, false},
      {"a blacklisted row", {row("乙", 50), row("甲", 9), row("一兩", 1)}, true},
      {"empty file", {}, true},
  };
  // Both functions must apply the same rules, including the one for repeated words: with 甲 at 90
  // and then 2, the later 2 is below the built-in 9 and forces a change. In the other order
  // nothing changes, even though the file holds a duplicate.
  for (const Case& c : cases) {
    EXPECT_EQ(builtinMergeChanges(c.file, builtin), c.changes) << c.name;
    mergeBuiltinRows(c.file, builtin, changed);
    EXPECT_EQ(changed, c.changes) << c.name;
  }
}

// Text that does not parse is handed back unchanged and the file is not overwritten by the load.
// An import then starts from an empty list, so the new file holds 拖鞋 alone, while the old bytes
// survive in the .bak file. The 4 rows of the next load are that word plus the 3 built-in ones.
TEST_F(KeywordLibrary, AnUnparsableFileIsAnsweredAsItIsAndBackedUpBeforeAnImportReplacesIt) {
  ASSERT_TRUE(dir_.write("data/keyword_library.json", "[{\"word\": broken").ok());
  EXPECT_EQ(loadKeywordLibrary(paths_), "[{\"word\": broken");
  Result<std::string> got = importRows({{"熱搜詞", "搜索指數"}, {"拖鞋", "100"}});
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(textOf(libPath() + ".bak"), "[{\"word\": broken");
  EXPECT_EQ(wordsOf(parseRows(textOf(libPath()))), (std::vector<std::string>{"拖鞋"}));
  // The next load's merge brings the built-in rows back.
  EXPECT_EQ(parseRows(loadKeywordLibrary(paths_)).size(), 4u);
}

// The header may stand below a title row. A word already in the file is replaced as a whole row,
// category included, if the sheet ranks it higher: 雨傘 goes from 500 to 800, but 保溫杯 keeps 500
// against 300. Rows with an empty or blacklisted word are skipped.
TEST_F(KeywordLibrary, ImportAnswersAddedTotalAndTheList) {
  ASSERT_TRUE(dir_.write("data/keyword_library.json", encode({row("保溫杯", 500), row("雨傘", 500)})).ok());
  Result<std::string> got = importRows({
      {"Shopee 熱搜詞報表"},
      {"熱搜詞", "搜索指數", "商品數", "類目"},
      {"保溫杯", "300", "12", "居家"},
      {"雨傘", "800", "30", "雨具"},
      {"拖鞋", "1,234", "5", "鞋"},
      {" 瑜珈墊 ", " 1 234 ", "", ""},
      {"涼被", "1.5万"},
      {"熱門推薦", "999999"},
      {" OD-4123 ", "999999"},
      {"", "7"},
      {"拖鞋", "2000"},
      {"濕紙巾", "2000"},
      {"濕紙巾", "2000", "第二個"},
  });
  ASSERT_TRUE(got.ok()) << got.status().message();
  json::Value answer = json::Value::parse(*got);
  EXPECT_EQ(answer["added"], 4);  // 拖鞋, 瑜珈墊, 涼被, 濕紙巾; the raised 雨傘 is not counted
  // The list is nested in the answer as JSON, not as quoted text, so it is written out again
  // before parsing.
  const std::vector<KeywordLib> list = parseRows(answer["list"].dump());
  EXPECT_EQ(answer["total"], list.size());
  // The built-in rows are merged in during the import as well, but they do not count as added.
  EXPECT_EQ(list.size(), 9u);  // 3 built-in, 2 of the file, 4 new
  EXPECT_EQ(encode(list), textOf(libPath()));
  std::map<std::string, KeywordLib> byWord;
  // A repeated word would collapse in this map, so the size is checked on the list before. Looking
  // up an absent word creates an empty row with index 0. For 涼被 it is therefore searchVal that
  // proves the row exists, and the two blacklisted words are checked with count.
  for (const KeywordLib& k : list) byWord[k.word] = k;
  EXPECT_EQ(byWord["保溫杯"].searchIdx, 500);
  EXPECT_EQ(byWord["雨傘"].searchIdx, 800);
  EXPECT_EQ(byWord["雨傘"].cat, "雨具");
  EXPECT_EQ(byWord["拖鞋"].searchIdx, 2000);  // the highest index of a repeated word
  EXPECT_EQ(byWord["瑜珈墊"].searchIdx, 1234);
  EXPECT_EQ(byWord["瑜珈墊"].searchVal, "1 234");
  EXPECT_EQ(byWord["涼被"].searchIdx, 0);
  EXPECT_EQ(byWord["涼被"].searchVal, "1.5万");
  EXPECT_EQ(byWord["濕紙巾"].itemCount, "");  // the earliest on ties
  EXPECT_EQ(byWord.count("熱門推薦"), 0u);
  EXPECT_EQ(byWord.count("OD-4123"), 0u);
  // Equal neighbours are allowed, since 拖鞋 and 濕紙巾 both have 2000.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].searchIdx, list[i].searchIdx);
}

// The header needs a word mark and an index mark. A cell like "搜索词" satisfies both, but its column
// then serves as the word, so searchVal stays empty although the row has "123". Each field takes
// the first column that fits from the left: 關鍵詞 wins over 熱搜詞, 搜索量 over 指數, and 競爭度 supplies the
// item count.
TEST_F(KeywordLibrary, HeaderRowsAndColumns) {
  struct Case {
    std::string name;
    Rows rows;
    std::string wantError;                  // empty: success
    std::vector<std::string> wantFirstRow;  // word, searchVal, itemCount, cat of the first row
  };
  // Twelve rows of explanation push the header to row 13, just past the rows that are searched.
  // The error then quotes the first three rows.
  Rows late(12, std::vector<std::string>{"說明", "x"});
  late.push_back({"熱搜詞", "搜索指數"});
  late.push_back({"拖鞋", "1"});
  const std::vector<Case> cases = {
      {"a header in row 13 is not found",
       late,
       "未识别到表头（需含「热搜词/关键词」列和「搜索指数/搜索量」列）。文件前几行：\n[說明 | x]\n[說明 | x]\n[說明 | "
       "x]\n",
       {}},
      {"few rows: each shown",
       {{"甲"}, {"乙", "丙"}},
       "未识别到表头（需含「热搜词/关键词」列和「搜索指数/搜索量」列）。文件前几行：\n[甲]\n[乙 | 丙]\n",
       {}},
      {"one cell carries both marks", {{"搜索词"}, {"拖鞋", "123"}}, "", {"拖鞋", "", "", ""}},
      {"no data row",
       {{"熱搜詞", "搜索指數"}, {"", "3"}, {"熱門推薦", "4"}},
       "表头识别成功但没读到数据行（表头：熱搜詞 | 搜索指數）",
       {}},
      {"columns taken left to right, the first free column taking a cell",
       {{"關鍵詞", "熱搜詞", "搜索量", "指數", "競爭度", "一級類目", "CAT"}, {"甲", "乙", "7", "8", "9", "居家", "x"}},
       "",
       {"甲", "7", "9", "居家"}},
      {"normalised marks: NBSP, tabs, spaces, traditional forms",
       {{"\u00A0熱 搜\t詞 ", "搜 索\u00A0指 數", "產品總數"}, {"甲", "5", "6"}},
       "",
       {"甲", "5", "6", ""}},
      {"a word cell past the row's end is skipped",
       {{"搜索指數", "熱搜詞"}, {"1"}, {"2", "乙"}},
       "",
       {"乙", "2", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("h.xlsx");
    ASSERT_TRUE(testing::writeSheetXlsx(path, c.rows).ok());
    // Calls the parser directly, so neither the dialog nor the library file is involved.
    Result<std::vector<KeywordLib>> got = parseKeywordExcel(path);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_FALSE(got->empty());
    const KeywordLib& k = got->front();
    EXPECT_EQ((std::vector<std::string>{k.word, k.searchVal, k.itemCount, k.cat}), c.wantFirstRow);
    // The index is derived from the text beside it, so an empty searchVal must go with 0.
    EXPECT_EQ(k.searchIdx, parseIntSafe(k.searchVal));
  }
}

TEST_F(KeywordLibrary, NormalisationAndNumberTables) {
  const std::pair<std::string, std::string> headers[] = {
      {" 熱搜詞 ", "热搜词"},     {"搜索指數", "搜索指数"},  {"產品總數", "产品总数"},
      {"類目", "类目"},           {"競爭", "竞争"},          {"藍海", "蓝海"},
      {"價格", "价格"},           {"一級類", "一级类"},      {"關鍵詞", "关键词"},
      {"導購", "导購"},           {"銷量", "销量"},          {"環比", "环比"},
      {"推薦", "推荐"},           {"範圍", "范圍"},          {"熱 搜\t詞", "热搜词"},
      {"\u00A0CAT\u00A0", "cat"}, {"Search 詞", "search词"}, {"薦", "薦"},
  };
  // Blanks are removed inside the text as well as around it, non-breaking ones included, and Latin
  // letters are lowered. The change of script is partial: 導購 becomes 导購 with its second character
  // kept, and 薦 alone stays although 推薦 is converted.
  for (const auto& [in, want] : headers) EXPECT_EQ(normHeader(in), want) << in;

  const std::pair<std::string, int64_t> numbers[] = {
      {"1,234", 1234}, {" 1 234 ", 1234}, {"549800", 549800}, {"1.5万", 0}, {"1.5", 0}, {"12万", 0},
      {"", 0},         {"-", 0},          {"+", 0},           {"-12", -12}, {"abc", 0}, {"99999999999999999999", 0},
  };
  // Commas and blanks between digits are dropped, and the rest must be a whole number. There is no
  // partial reading: "12万" gives 0, not 12, and so does a number too large for 64 bits.
  for (const auto& [in, want] : numbers) EXPECT_EQ(parseIntSafe(in), want) << in;

  for (const char* junk : {"房事", "陰莖", "贈品不得轉售", "熱門推薦", " od-4123 ", "EW08304-X", "M18BLHSB",
                           "收纳盒、收纳包与篮子", "一歲", "一兩"})
    EXPECT_TRUE(isBlacklistedKeyword(junk)) << junk;
  // Short entries such as 一歲 match the whole keyword, so a longer word that merely starts with one
  // is kept.
  EXPECT_FALSE(isBlacklistedKeyword("一歲半"));
}

TEST_F(KeywordLibrary, TheDialogAndFileFailures) {
  ASSERT_TRUE(dir_.write("data/keyword_library.json", encode({row("保溫杯", 500)})).ok());
  const std::string before = textOf(libPath());
  const char* home = ::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once HOME is set.
  // HOME points at the scratch folder during the dialog, which lets the test check the start
  // folder.
  const std::string oldHome = home ? home : "";
  ::setenv("HOME", dir_.path().c_str(), 1);

  // An empty path stands for a cancelled dialog. That is a success with an empty answer, and the
  // library stays as it was.
  shell_.answerFile(std::string());
  Result<std::string> got = importKeywordLibrary(paths_, &shell_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
  EXPECT_EQ(textOf(libPath()), before);
  ASSERT_EQ(shell_.dialogs().size(), 1u);
  const FakeShell::Dialog d = shell_.dialogs()[0];
  ::setenv("HOME", oldHome.c_str(), 1);
  EXPECT_EQ(d.startDir, dir_.path());
  ASSERT_EQ(d.filters.size(), 2u);
  EXPECT_EQ(d.filters[0].name, "Excel 文件 (*.xlsx)");
  EXPECT_EQ(d.filters[0].pattern, "*.xlsx");
  EXPECT_EQ(d.filters[1].name, "所有文件 (*.*)");
  EXPECT_EQ(d.filters[1].pattern, "*.*");

  // An error from the dialog itself is passed on with its message unchanged.
  shell_.answerFile(Internal("对话框失败"));
  got = importKeywordLibrary(paths_, &shell_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "对话框失败");

  ASSERT_TRUE(dir_.write("plain.xlsx", "熱搜詞,搜索指數").ok());
  ASSERT_TRUE(testing::writeZip(dir_.file("nosheet.xlsx"), {{"xl/workbook.xml", testing::workbookXml({})}}).ok());
  ASSERT_TRUE(testing::writeSheetXlsx(dir_.file("empty.xlsx"), {}).ok());
  // The sheet exists in the archive and is well formed, but its relation climbs out of the xl
  // folder with "../". The import must refuse it for the path, not because a part is missing.
  ASSERT_TRUE(testing::writeZip(dir_.file("outside.xlsx"),
                                {{"xl/workbook.xml", testing::workbookXml({{"S", "rId1"}})},
                                 {"xl/_rels/workbook.xml.rels", testing::relsXml({{"rId1", "../sheet.xml"}})},
                                 {"sheet.xml", testing::sheetXml({{"熱搜詞", "搜索指數"}, {"甲", "1"}})}})
                  .ok());
  const std::pair<std::string, std::string> failures[] = {
      {"plain.xlsx", "打开 xlsx 失败："},
      {"nosheet.xlsx", "xlsx 没有工作表"},
      {"empty.xlsx", "工作表为空"},
      {"outside.xlsx", "读取工作表失败：工作表路径越界"},
  };
  for (const auto& [file, want] : failures) {
    shell_.answerFile(dir_.file(file));
    got = importKeywordLibrary(paths_, &shell_);
    ASSERT_FALSE(got.ok()) << file;
    // Just the beginning is compared, because the first message goes on with the details of the
    // failure.
    EXPECT_EQ(got.status().message().rfind(want, 0), 0u) << got.status().message();
    EXPECT_EQ(textOf(libPath()), before) << file;
  }
  // Without a shell there is no dialog to ask, and the import reports an error.
  EXPECT_FALSE(importKeywordLibrary(paths_, nullptr).ok());
}

// Six imports read, merge and write the same library file at once. If two of them worked from the
// same old list, the later write would lose the other's word and the final count would fall below
// 3 + 6 = 9.
TEST_F(KeywordLibrary, ImportsAtTheSameTimeKeepEachOthersWords) {
  constexpr int kImports = 6;
  std::vector<std::unique_ptr<FakeShell>> shells;
  for (int i = 0; i < kImports; ++i) {
    const std::string path = dir_.file("hot" + std::to_string(i) + ".xlsx");
    ASSERT_TRUE(testing::writeSheetXlsx(path, {{"熱搜詞", "搜索指數"}, {"詞" + std::to_string(i), "10"}}).ok());
    // Each import gets its own shell, because the file to answer is queued per shell. The
    // workbooks are written before the first thread starts, so a failed assertion here cannot
    // leave a thread running.
    shells.push_back(std::make_unique<FakeShell>());
    shells.back()->answerFile(path);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kImports; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(importKeywordLibrary(paths_, shells[i].get()).ok()); });
  // The threads use shells and paths_ by reference, so they must all have ended before the file is
  // read and the vector goes away.
  for (std::thread& t : threads) t.join();
  std::vector<KeywordLib> rows = parseRows(loadKeywordLibrary(paths_));
  EXPECT_EQ(rows.size(), builtinKeywords().size() + kImports);
}

}  // namespace
}  // namespace kelo::desk::keyword_library_test
