// The hot-search keyword library: "keyword_library.json" in the data folder,
// merged with the compiled-in rows at every load and import, grown by
// importing a hot-search .xlsx export. A fixed blacklist keeps junk out.
//
// Thread-safe: one process-wide mutex is held from reading the file to
// writing it back, in the merge and in the import, so two calls never lose
// each other's rows; the file is replaced atomically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "desk/shell/paths.h"

namespace kelo::desk {

class Shell;

struct KeywordLib {
  std::string cat, itemCount;
  int64_t searchIdx = 0;
  std::string searchVal, word;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("cat", s.cat);
    f("itemCount", s.itemCount);
    f("searchIdx", s.searchIdx);
    f("searchVal", s.searchVal);
    f("word", s.word);
  }
};

inline constexpr const char* kKeywordLibraryFile = "keyword_library.json";

// LoadKeywordLibrary: the file's text after the built-in merge; "[]" when it
// cannot be read.
std::string loadKeywordLibrary(const DataPaths& paths);

// ImportKeywordLibrary: asks shell for a file, reads it and merges it in.
// {added, total, list} as JSON text; "" when the dialog was cancelled.
Result<std::string> importKeywordLibrary(const DataPaths& paths, Shell* shell);

// The pieces, for tests and benchmarks.
const std::vector<KeywordLib>& builtinKeywords();
// Trimmed and lower-cased, one of the fixed junk words.
bool isBlacklistedKeyword(std::string_view word);
// Trimmed, lower-cased, blanks removed, traditional header characters
// replaced by simplified ones.
std::string normHeader(std::string_view cell);
// The cell without "," and spaces as a decimal integer; 0 when it is none.
int64_t parseIntSafe(std::string_view cell);
// The rows of the first sheet of an .xlsx export.
Result<std::vector<KeywordLib>> parseKeywordExcel(const std::string& path);
// The library's rows merged with builtin: blacklisted rows dropped, a missing
// or lower-ranked built-in word taken in, sorted by index, highest first.
// changed says whether anything differs from rows.
std::vector<KeywordLib> mergeBuiltinRows(std::vector<KeywordLib> rows, const std::vector<KeywordLib>& builtin,
                                         bool& changed);
// Whether mergeBuiltinRows would change rows, without building its table.
bool builtinMergeChanges(const std::vector<KeywordLib>& rows, const std::vector<KeywordLib>& builtin);

}  // namespace kelo::desk
