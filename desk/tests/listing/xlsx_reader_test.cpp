// The .xlsx reader on workbooks built here: string kinds, sheet order, gaps,
// and the caps a crafted file meets.
#include "desk/listing/xlsx_reader.h"

#include <gtest/gtest.h>

#include "desk/tests/scratch_dir.h"
#include "desk/tests/xlsx_fixture.h"

namespace kelo::desk::xlsx_reader_test {
namespace {

using testing::ScratchDir;
using testing::XlsxParts;
using Rows = std::vector<std::vector<std::string>>;

// Runs the three steps a caller needs, open, list the sheets, read the rows, and returns the first
// failure among them. Rows collected before a failure are dropped, so a test sees either all rows
// or the error.
Result<Rows> readFirstSheet(const std::string& path, const XlsxLimits& limits = {}) {
  Result<std::unique_ptr<XlsxWorkbook>> wb = XlsxWorkbook::open(path, limits);
  if (!wb.ok()) return wb.status();
  Result<std::vector<XlsxSheet>> sheets = (*wb)->sheets();
  if (!sheets.ok()) return sheets.status();
  // front() on an empty list would be undefined, so a workbook without sheets becomes an error
  // here.
  if (sheets->empty()) return NotFound("no sheet");
  Rows rows;
  Status st = (*wb)->readRows(sheets->front(), [&](std::vector<std::string>& cells) {
    // Copies the cells and returns true to ask for the next row.
    rows.push_back(cells);
    return true;
  });
  if (!st.ok()) return st;
  return rows;
}

// Cells with t="s" refer to these entries by position, counted from 0. Entry 1 is split into two
// runs that have to be joined to 衛生紙, without the phonetic text in rPh; entry 2 has to come out as
// A&B.
const char* kSharedStrings =
    "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<si><t>熱搜詞</t></si>"
    "<si><r><t>衛生</t></r><r><t xml:space=\"preserve\">紙</t></r><rPh><t>ㄨㄟˋ</t></rPh></si>"
    "<si><t>A&amp;B</t></si></sst>";

// Two sheets whose archive order differs from the workbook's: the first in
// the workbook's list is read.
XlsxParts mixedWorkbook() {
  // The first listed sheet is tied to data.xml through rId7, with a target that starts at the
  // archive root, while the other target is relative to xl/. The last row and its cells carry no
  // position, so they follow on from what came before: the row becomes the fourth and its cells
  // start in the first column.
  return {
      {"xl/workbook.xml", testing::workbookXml({{"熱搜", "rId7"}, {"其他", "rId1"}})},
      {"xl/_rels/workbook.xml.rels",
       testing::relsXml(
           {{"rId1", "worksheets/sheet1.xml"}, {"rId7", "/xl/worksheets/data.xml"}, {"rId9", "sharedStrings.xml"}})},
      {"xl/sharedStrings.xml", kSharedStrings},
      {"xl/worksheets/sheet1.xml", testing::sheetXml({{"不該讀到"}})},
      {"xl/worksheets/data.xml",
       "<worksheet><sheetData>"
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>搜索指數</t></is></c></row>"
       "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>1</v></c><c r=\"B3\" t=\"s\"><v>2</v></c><c r=\"C3\"><v>1234</v></c></row>"
       "<row><c t=\"str\"><v>公式</v></c><c><v>7</v></c></row>"
       "</sheetData></worksheet>"},
  };
}

TEST(XlsxReaderTest, ReadsTheFirstListedSheetWithSharedAndInlineStringsAndGaps) {
  ScratchDir dir;
  const std::string path = dir.file("mixed.xlsx");
  ASSERT_TRUE(testing::writeZip(path, mixedWorkbook()).ok());
  Result<std::unique_ptr<XlsxWorkbook>> wb = XlsxWorkbook::open(path);
  ASSERT_TRUE(wb.ok()) << wb.status().message();
  Result<std::vector<XlsxSheet>> sheets = (*wb)->sheets();
  ASSERT_TRUE(sheets.ok()) << sheets.status().message();
  ASSERT_EQ(sheets->size(), 2u);
  // The order is that of the workbook's list, and the part name comes without the leading slash of
  // the target, as archive entries are named.
  EXPECT_EQ((*sheets)[0].name, "熱搜");
  EXPECT_EQ((*sheets)[0].part, "xl/worksheets/data.xml");

  Result<Rows> rows = readFirstSheet(path);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // Row 2 is missing in the file: an empty row; B1 is missing: "".
  Rows want = {{"熱搜詞", "", "搜索指數"}, {}, {"衛生紙", "A&B", "1234"}, {"公式", "7"}};
  EXPECT_EQ(*rows, want);
}

TEST(XlsxReaderTest, StopsWhenTheCallerSaysSo) {
  ScratchDir dir;
  const std::string path = dir.file("many.xlsx");
  ASSERT_TRUE(testing::writeSheetXlsx(path, {{"a"}, {"b"}, {"c"}}).ok());
  Result<std::unique_ptr<XlsxWorkbook>> wb = XlsxWorkbook::open(path);
  ASSERT_TRUE(wb.ok());
  Result<std::vector<XlsxSheet>> sheets = (*wb)->sheets();
  ASSERT_TRUE(sheets.ok());
  int seen = 0;
  // Returns true for the first row and false for the second, so the third is not delivered.
  // Stopping early is the caller's choice and counts as success.
  Status st = (*wb)->readRows(sheets->front(), [&](std::vector<std::string>&) { return ++seen < 2; });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(seen, 2);
}

TEST(XlsxReaderTest, RefusesWhatACraftedFileTries) {
  ScratchDir dir;
  // Four times the cap of 1024 bytes used below, so this one cell is enough to exceed it, in a
  // sheet as well as in the shared strings.
  const std::string bigCell(4096, 'x');
  Rows manyRows(50, std::vector<std::string>{"w"});
  // wantInMessage ties each case to its own refusal. A bare failure could also come from a mistake
  // in the hand-made parts.
  struct Case {
    std::string name;
    XlsxParts parts;
    XlsxLimits limits;
    std::string wantInMessage;
  };
  // The same one-sheet workbook serves all cases; what differs is the part that rId1 leads to, the
  // shared strings or the limits.
  const std::string wb = testing::workbookXml({{"S", "rId1"}});
  // Row 99999999 is a single element, but the gap before it would be filled with empty rows, so
  // these count against the cap of 10 as well. The sheet under etc/ does exist in the archive,
  // which shows that its path is refused and not that the part is missing. In the last case &b;
  // would expand to four times ten letters; the document type is turned down whatever its size.
  const std::vector<Case> cases = {
      {"sheet over the inflate cap",
       {{"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels", testing::relsXml({{"rId1", "worksheets/sheet1.xml"}})},
        {"xl/worksheets/sheet1.xml", testing::sheetXml({{bigCell}})}},
       {.maxPartBytes = 1024, .maxRows = 100},
       "解压后超过 1024 字节"},
      {"shared strings over the inflate cap",
       {{"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels", testing::relsXml({{"rId1", "worksheets/sheet1.xml"}})},
        {"xl/sharedStrings.xml", "<sst><si><t>" + bigCell + "</t></si></sst>"},
        {"xl/worksheets/sheet1.xml", testing::sheetXml({{"a"}})}},
       {.maxPartBytes = 1024, .maxRows = 100},
       "xl/sharedStrings.xml 解压后超过"},
      {"too many rows",
       {{"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels", testing::relsXml({{"rId1", "worksheets/sheet1.xml"}})},
        {"xl/worksheets/sheet1.xml", testing::sheetXml(manyRows)}},
       {.maxPartBytes = 1u << 20, .maxRows = 10},
       "工作表超过 10 行"},
      {"a far row number counts its empty rows",
       {{"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels", testing::relsXml({{"rId1", "worksheets/sheet1.xml"}})},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"99999999\"/></sheetData></worksheet>"}},
       {.maxPartBytes = 1u << 20, .maxRows = 10},
       "工作表超过 10 行"},
      {"sheet outside xl/",
       {{"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels", testing::relsXml({{"rId1", "../../etc/sheet.xml"}})},
        {"etc/sheet.xml", testing::sheetXml({{"a"}})}},
       {},
       "工作表路径越界"},
      {"shared strings outside xl/",
       {{"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels",
         testing::relsXml({{"rId1", "worksheets/sheet1.xml"}, {"rId2", "/docProps/sharedStrings.xml"}})},
        {"xl/worksheets/sheet1.xml", testing::sheetXml({{"a"}})}},
       {},
       "共享字符串路径越界"},
      {"a document type with entities",
       {{"xl/workbook.xml", wb},
        {"xl/_rels/workbook.xml.rels", testing::relsXml({{"rId1", "worksheets/sheet1.xml"}})},
        {"xl/worksheets/sheet1.xml",
         "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
         "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>&b;</t></is></c></row></sheetData></worksheet>"}},
       {},
       "DTD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so nothing of the previous archive is left when the next
    // one is opened.
    const std::string path = dir.file("crafted.xlsx");
    ASSERT_TRUE(testing::writeZip(path, c.parts).ok());
    Result<Rows> rows = readFirstSheet(path, c.limits);
    // The refusal may come from opening, listing or reading; readFirstSheet reports all three
    // alike.
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.status().message().find(c.wantInMessage), std::string::npos) << rows.status().message();
  }
}

TEST(XlsxReaderTest, AFileThatIsNoZipFailsToOpenAndAWorkbookWithoutSheetsListsNone) {
  ScratchDir dir;
  // The name ends in .xlsx but the content is plain text, so the content decides and not the
  // ending.
  ASSERT_TRUE(dir.write("plain.xlsx", "熱搜詞,搜索指數\n").ok());
  EXPECT_FALSE(XlsxWorkbook::open(dir.file("plain.xlsx")).ok());
  EXPECT_FALSE(XlsxWorkbook::open(dir.file("missing.xlsx")).ok());

  const std::string path = dir.file("nosheet.xlsx");
  // The archive holds the workbook part alone, without relationships or sheets. It still opens,
  // and the sheet list is empty rather than an error, which is why callers have to check before
  // taking the first sheet.
  ASSERT_TRUE(testing::writeZip(path, {{"xl/workbook.xml", testing::workbookXml({})}}).ok());
  Result<std::unique_ptr<XlsxWorkbook>> wb = XlsxWorkbook::open(path);
  ASSERT_TRUE(wb.ok()) << wb.status().message();
  Result<std::vector<XlsxSheet>> sheets = (*wb)->sheets();
  ASSERT_TRUE(sheets.ok());
  EXPECT_TRUE(sheets->empty());
}

}  // namespace
}  // namespace kelo::desk::xlsx_reader_test
