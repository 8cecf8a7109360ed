/*
 * Keeps the seller's search keywords in one JSON file, fed by a built-in list and by .xlsx
 * exports. Loading and importing both take libraryMu and merge the built-in rows into the file
 * first; an import then adds its parsed rows, sorts, saves and answers with the result as JSON.
 * Within the stored file the last row of a word counts, while between sources the row with the
 * higher index wins and a tie keeps the row already there.
 */
#include "desk/listing/keyword_library.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/json/jsonfile.h"
#include "desk/listing/xlsx_reader.h"
#include "desk/shell/platform/shell.h"

namespace kelo::desk {

namespace title_tables {
std::string_view builtinKeywordsDocument();
}

namespace {

// Kept byte for byte: the page shows these texts.
constexpr const char* kDialogTitle = "选择从数据分析工具导出的 Shopee 热搜词 .xlsx 文件";

// Header rows are looked for this far down; exports put a title block above.
constexpr size_t kHeaderSearchRows = 12;

// Junk the exports carry: adult terms, the export's own labels, codes.
constexpr std::string_view kBlacklist[] = {"房事",      "陰莖",     "贈品不得轉售",         "熱門推薦", "od-4123",
                                           "ew08304-x", "m18blhsb", "收纳盒、收纳包与篮子", "一歲",     "一兩"};

// The columns in the order a header cell is offered to them.
enum Column { kWord, kSearch, kCount, kCat, kColumns };
// Marks are searched for in cells that normHeader has already changed, so a new mark must be
// lower-case, without blanks and in the simplified characters kHeaderFolds produces.
const std::vector<std::string_view> kColumnMarks[kColumns] = {
    {"热搜词", "关键词", "搜索词", "热词", "热门词", "热搜"},
    {"搜索指数", "搜索量", "指数"},
    {"产品数", "商品数", "产品总", "商品总", "竞争", "蓝海"},
    {"类目", "品类", "一级类", "分类", "cat"},
};
constexpr std::string_view kSearchHeaderMarks[] = {"搜索指数", "搜索量", "指数", "搜索"};

// Folding lets one set of marks serve both scripts: 熱搜詞 becomes 热搜词. A character used in a new
// mark needs its pair here if exports may write it in the traditional form.
constexpr std::pair<std::string_view, std::string_view> kHeaderFolds[] = {
    {"熱", "热"}, {"詞", "词"}, {"數", "数"}, {"產", "产"}, {"類", "类"},     {"總", "总"},
    {"競", "竞"}, {"爭", "争"}, {"藍", "蓝"}, {"價", "价"}, {"級", "级"},     {"鍵", "键"},
    {"關", "关"}, {"導", "导"}, {"銷", "销"}, {"環", "环"}, {"推薦", "推荐"}, {"範", "范"},
};

// Held from reading the file to writing it back (merge and import).
std::mutex libraryMu;

// The answer to an import. Rows that merely replaced an existing word are in the list but not in
// the added count.
struct ImportOut {
  int64_t added = 0;
  std::vector<KeywordLib> list;
  int64_t total = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("added", s.added);
    f("list", s.list);
    f("total", s.total);
  }
};

bool containsAnyMark(std::string_view cell, const std::vector<std::string_view>& marks) {
  for (std::string_view m : marks)
    if (cell.find(m) != std::string_view::npos) return true;
  return false;
}

std::string joinCells(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? " | " : "") + cells[i];
  return out;
}

// The rows keyed by word in first-seen order; a later row of a word replaces
// the earlier one in its place.
class WordTable {
 public:
  explicit WordTable(size_t expected) {
    rows_.reserve(expected);
    index_.reserve(expected);
  }
  // The pointer leads into rows_, so use it before a put that may grow the vector. Writing through
  // it must keep the same word, since index_ is not updated.
  KeywordLib* find(const std::string& word) {
    auto it = index_.find(word);
    return it == index_.end() ? nullptr : &rows_[it->second];
  }
  void put(KeywordLib row) {
    if (KeywordLib* have = find(row.word)) {
      *have = std::move(row);
      return;
    }
    // Must precede the push: rows_.size() is still the position the row will take, and the move
    // empties row.word.
    index_.emplace(row.word, rows_.size());
    rows_.push_back(std::move(row));
  }
  // Sorted by index, highest first, stable over first-seen order.
  std::vector<KeywordLib> sorted() && {
    // Sorting makes the positions in index_ stale, which is why this can only be called on a table
    // being given up.
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const KeywordLib& a, const KeywordLib& b) { return a.searchIdx > b.searchIdx; });
    return std::move(rows_);
  }

 private:
  std::vector<KeywordLib> rows_;
  std::unordered_map<std::string, size_t> index_;
};

std::string libraryPath(const DataPaths& paths) { return paths.under(kKeywordLibraryFile); }

// REQUIRES: libraryMu held.
Status saveKeywordLib(const DataPaths& paths, const std::vector<KeywordLib>& rows) {
  if (Status st = makeDirs(paths.root, 0700); !st.ok()) return st.wrap("创建词库目录失败：");
  Result<std::string> bytes = json::marshal(rows);
  if (!bytes.ok()) return bytes.status().wrap("写入词库失败：");
  if (Status st = writeFileAtomic(libraryPath(paths), *bytes, 0600); !st.ok()) return st.wrap("写入词库失败：");
  return Status::OK();
}

// The built-in merge. REQUIRES: libraryMu held. Its failures are silent: the
// load then answers what the file holds.
void ensureBuiltinKeywordLib(const DataPaths& paths) {
  const std::vector<KeywordLib>& builtin = builtinKeywords();
  if (builtin.empty()) return;
  Result<std::string> bytes = readFile(libraryPath(paths));
  if (!bytes.ok()) {
    if (Status st = saveKeywordLib(paths, builtin); !st.ok()) logf("【词库】写入内置词库失败：{}", st.message());
    return;
  }
  std::vector<KeywordLib> rows;
  if (!json::unmarshal(*bytes, rows).ok()) return;  // left as it is, never repaired here
  // Most loads change nothing: tell so without building the whole table.
  if (!builtinMergeChanges(rows, builtin)) return;
  bool changed = false;
  std::vector<KeywordLib> merged = mergeBuiltinRows(std::move(rows), builtin, changed);
  if (!changed) return;
  if (Status st = saveKeywordLib(paths, merged); !st.ok()) logf("【词库】合并内置词库失败：{}", st.message());
}

// Finds the header among the first rows; its index, or none.
std::optional<size_t> findHeaderRow(const std::vector<std::vector<std::string>>& rows) {
  // Both marks must occur in the same row, so a title line that mentions only keywords is passed
  // over. The first row that qualifies wins.
  for (size_t r = 0; r < rows.size() && r < kHeaderSearchRows; ++r) {
    bool word = false, search = false;
    for (const std::string& cell : rows[r]) {
      std::string h = normHeader(cell);
      word = word || containsAnyMark(h, kColumnMarks[kWord]);
      for (std::string_view m : kSearchHeaderMarks) search = search || h.find(m) != std::string::npos;
    }
    if (word && search) return r;
  }
  return std::nullopt;
}

}  // namespace

// Parsed once, on the first call, and never freed, so the reference stays valid for the whole run.
// A document that does not parse gives an empty list, and the built-in merge then does nothing.
const std::vector<KeywordLib>& builtinKeywords() {
  static const std::vector<KeywordLib>* rows = [] {
    auto* out = new std::vector<KeywordLib>;
    if (!json::unmarshal(title_tables::builtinKeywordsDocument(), *out).ok()) out->clear();
    return out;
  }();
  return *rows;
}

// Compares the whole word, trimmed and with ASCII letters lowered: OD-4123 is rejected, while 收纳盒
// passes although an entry starts with it. Entries must therefore be written in lower case.
bool isBlacklistedKeyword(std::string_view word) {
  std::string w = asciiLower(trim(word));
  for (std::string_view b : kBlacklist)
    if (w == b) return true;
  return false;
}

std::string normHeader(std::string_view cell) {
  std::string lowered = asciiLower(trim(cell));
  std::string h;
  h.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size(); ++i) {
    char c = lowered[i];
    if (c == ' ' || c == '\t') continue;
    // C2 A0 is the no-break space in UTF-8. Both bytes are checked and dropped together, because
    // C2 also starts other characters.
    if (c == '\xC2' && i + 1 < lowered.size() && lowered[i + 1] == '\xA0') {
      ++i;
      continue;
    }
    h.push_back(c);
  }
  // Runs after the blanks are gone, since the pair 推薦 is only found when its two characters are
  // adjacent.
  for (const auto& [from, to] : kHeaderFolds) replaceAll(h, from, to);
  return h;
}

// Reads whole numbers with separators: "12,345" gives 12345. Empty text, a lone sign, decimals and
// other characters give 0 rather than an error.
int64_t parseIntSafe(std::string_view cell) {
  std::string s;
  for (char c : cell)
    if (c != ',' && c != ' ') s.push_back(c);
  s = trim(s);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Eighteen digits at most, which fits int64_t, so the stoll below cannot throw for range; the
  // digit check rules out its other exception.
  if (i == s.size() || s.size() - i > 18) return 0;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return 0;
  return std::stoll(s);
}

// Reads the first sheet only. Repeated words stay in the result in sheet order, and the importer
// settles them.
Result<std::vector<KeywordLib>> parseKeywordExcel(const std::string& path) {
  Result<std::unique_ptr<XlsxWorkbook>> wb = XlsxWorkbook::open(path);
  if (!wb.ok()) return wb.status().wrap("打开 xlsx 失败：");
  Result<std::vector<XlsxSheet>> sheets = (*wb)->sheets();
  if (!sheets.ok()) return sheets.status().wrap("读取工作表失败：");
  if (sheets->empty()) return Invalid("xlsx 没有工作表");

  // The first rows wait until the header is known; later rows are taken as
  // they stream by, so memory grows with the words kept, not the sheet.
  std::vector<std::vector<std::string>> head;
  std::optional<size_t> headerAt;
  std::array<int, kColumns> col;
  // -1 means not found. Only the word column is required; without the others their fields stay
  // empty and the index becomes 0.
  col.fill(-1);
  std::vector<std::string> headerCells;
  std::vector<KeywordLib> out;
  size_t rowCount = 0;

  auto cellOf = [](const std::vector<std::string>& row, int c) {
    return c >= 0 && static_cast<size_t>(c) < row.size() ? trim(row[static_cast<size_t>(c)]) : std::string();
  };
  auto takeRow = [&](const std::vector<std::string>& row) {
    if (col[kWord] < 0 || static_cast<size_t>(col[kWord]) >= row.size()) return;
    std::string word = trim(row[static_cast<size_t>(col[kWord])]);
    if (word.empty() || isBlacklistedKeyword(word)) return;
    KeywordLib k;
    k.word = std::move(word);
    k.searchVal = cellOf(row, col[kSearch]);
    k.itemCount = cellOf(row, col[kCount]);
    k.cat = cellOf(row, col[kCat]);
    // searchVal keeps the cell's text, such as "1,200", while searchIdx holds 1200 for sorting and
    // comparing.
    k.searchIdx = parseIntSafe(k.searchVal);
    out.push_back(std::move(k));
  };
  auto settleHeader = [&]() -> bool {
    headerAt = findHeaderRow(head);
    if (!headerAt) return false;
    headerCells = head[*headerAt];
    for (size_t c = 0; c < headerCells.size(); ++c) {
      std::string h = normHeader(headerCells[c]);
      // Each cell fills at most one column, and the first fitting cell keeps it. With the headers
      // 热搜词 and 热搜指数, the first takes the word column; the second also holds 热搜 but finds that
      // column filled and goes on to the search column.
      for (int k = 0; k < kColumns; ++k) {
        if (col[static_cast<size_t>(k)] < 0 && containsAnyMark(h, kColumnMarks[k])) {
          col[static_cast<size_t>(k)] = static_cast<int>(c);
          break;
        }
      }
    }
    // Rows buffered below the header are data and are taken now, ahead of the streamed ones, which
    // keeps sheet order.
    for (size_t r = *headerAt + 1; r < head.size(); ++r) takeRow(head[r]);
    return true;
  };

  bool settled = false;
  Status st = (*wb)->readRows(sheets->front(), [&](std::vector<std::string>& cells) {
    ++rowCount;
    if (settled) {
      takeRow(cells);
      return true;
    }
    head.push_back(std::move(cells));
    if (head.size() == kHeaderSearchRows) {
      // Set before the attempt, so a failed search is not repeated after the read.
      settled = true;
      if (!settleHeader()) return false;  // no header: the rest cannot help
    }
    return true;
  });
  if (!st.ok()) return st.wrap("读取工作表失败：");
  if (rowCount == 0) return Invalid("工作表为空");
  // A sheet of fewer than twelve rows never filled the buffer, so its header is looked for here.
  if (!settled) settleHeader();
  if (!headerAt) {
    std::string first;
    for (size_t r = 0; r < head.size() && r < 3; ++r) {
      first += '[';
      first += joinCells(head[r]);
      first += "]\n";
    }
    return Invalid("未识别到表头（需含「热搜词/关键词」列和「搜索指数/搜索量」列）。文件前几行：\n" + first);
  }
  if (col[kWord] < 0) return Invalid("未找到「热搜词」列。识别到的表头：" + joinCells(headerCells));
  if (out.empty()) return Invalid("表头识别成功但没读到数据行（表头：" + joinCells(headerCells) + "）");
  return out;
}

// A dry run of mergeBuiltinRows, and its conditions must stay the same as the ones that set
// changed there. Repeated words in the file alone do not count as a change.
bool builtinMergeChanges(const std::vector<KeywordLib>& rows, const std::vector<KeywordLib>& builtin) {
  // Built-in word → the index of the file's last row of it (the one that counts).
  std::unordered_map<std::string_view, std::optional<int64_t>> fileIdx;
  fileIdx.reserve(builtin.size());
  for (const KeywordLib& b : builtin) fileIdx.emplace(b.word, std::nullopt);
  for (const KeywordLib& r : rows) {
    if (isBlacklistedKeyword(r.word)) return true;
    // Overwriting on each hit leaves the last row's index, as WordTable::put does.
    if (auto it = fileIdx.find(r.word); it != fileIdx.end()) it->second = r.searchIdx;
  }
  for (const KeywordLib& b : builtin) {
    const std::optional<int64_t>& have = fileIdx[b.word];
    if (!have || *have < b.searchIdx) return true;
  }
  return false;
}

// Drops blacklisted rows, then lets a built-in row in when its word is absent or its index is
// strictly higher. A file row at 300 is replaced whole by a built-in one at 500, count and
// category included; one at 500 or 800 stays.
std::vector<KeywordLib> mergeBuiltinRows(std::vector<KeywordLib> rows, const std::vector<KeywordLib>& builtin,
                                         bool& changed) {
  changed = false;
  WordTable table(rows.size() + builtin.size());
  for (KeywordLib& r : rows) {
    if (isBlacklistedKeyword(r.word)) {
      changed = true;
      continue;
    }
    table.put(std::move(r));
  }
  for (const KeywordLib& b : builtin) {
    KeywordLib* have = table.find(b.word);
    if (have && have->searchIdx >= b.searchIdx) continue;
    if (have) {
      *have = b;
    } else {
      table.put(b);
    }
    changed = true;
  }
  return std::move(table).sorted();
}

std::string loadKeywordLibrary(const DataPaths& paths) {
  std::lock_guard lock(libraryMu);
  ensureBuiltinKeywordLib(paths);
  Result<std::string> bytes = readFile(libraryPath(paths));
  // The file's text is passed on without parsing, so damaged content comes back as it is; a file
  // that cannot be read gives an empty list.
  return bytes.ok() ? std::move(*bytes) : std::string("[]");
}

Result<std::string> importKeywordLibrary(const DataPaths& paths, Shell* shell) {
  if (!shell) return Internal(kNoWindow);
  const char* home = ::getenv("HOME");
  Result<std::string> chosen =
      shell->chooseFile(kDialogTitle, home ? home : "", {{"Excel 文件 (*.xlsx)", "*.xlsx"}, {"所有文件 (*.*)", "*.*"}});
  if (!chosen.ok()) return chosen.status();
  // No file chosen is not an error: the caller gets an empty text, and the library is left alone.
  if (chosen->empty()) return std::string();

  Result<std::vector<KeywordLib>> imported = parseKeywordExcel(*chosen);
  if (!imported.ok()) return imported.status();

  // Taken only after the dialog and the parsing, so a dialog left open does not hold up loads.
  std::lock_guard lock(libraryMu);
  // Goes first so that built-in words are normally in the file already and are not counted as
  // added.
  ensureBuiltinKeywordLib(paths);
  std::vector<KeywordLib> rows;
  const std::string path = libraryPath(paths);
  if (Result<std::string> bytes = readFile(path); bytes.ok()) {
    if (Status st = json::unmarshal(*bytes, rows); !st.ok()) {
      // The import replaces it with its own rows: keep the seller's bytes.
      backupDamaged(path, *bytes, st);
      rows.clear();
    }
  }
  WordTable table(rows.size() + imported->size());
  for (KeywordLib& r : rows) table.put(std::move(r));
  int64_t added = 0;
  // A word repeated in the import is counted once: its second row finds the first in the table and
  // replaces it only with a higher index. A library row at 100 gives way to an imported one at 250
  // without raising added.
  for (KeywordLib& r : *imported) {
    KeywordLib* have = table.find(r.word);
    if (!have) {
      table.put(std::move(r));
      ++added;
    } else if (have->searchIdx < r.searchIdx) {
      *have = std::move(r);
    }
  }
  std::vector<KeywordLib> list = std::move(table).sorted();
  if (Status st = saveKeywordLib(paths, list); !st.ok()) return st;
  // Taken before the list is moved into the answer on the next line.
  const auto total = static_cast<int64_t>(list.size());
  ImportOut out{added, std::move(list), total};
  Result<std::string> text = json::marshal(out);
  if (!text.ok()) return text.status();
  return std::move(*text);
}

}  // namespace kelo::desk
