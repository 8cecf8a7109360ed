// A bounded reader of .xlsx workbooks: the sheet list, then one sheet's rows
// as cell texts, streamed from the archive (libzip) through a SAX parser
// (expat), so memory grows with the shared strings and one row, never with
// the sheet.
//
// Untrusted input: every part is inflated up to XlsxLimits::maxPartBytes,
// a sheet yields at most maxRows rows, a document type declaration (and so
// any entity) is refused, and the parts named by the workbook's relationships
// must lie inside the archive's "xl/" folder.
//
// Not thread-safe: one workbook per caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/status.h"

namespace kelo::desk {

struct XlsxLimits {
  // Bytes one part (workbook, relationships, shared strings, a sheet) may
  // inflate to: a real hot-search export is a few MiB; a zip bomb stops here.
  size_t maxPartBytes = 64u << 20;
  // Rows of one sheet, empty rows between filled ones included.
  size_t maxRows = 1000000;
};

struct XlsxSheet {
  std::string name;
  std::string part;  // archive path of its XML, "xl/worksheets/sheet1.xml"
};

class XlsxWorkbook {
 public:
  // Opens the archive; a file that is not a zip fails here.
  static Result<std::unique_ptr<XlsxWorkbook>> open(const std::string& path, const XlsxLimits& limits = {});
  ~XlsxWorkbook();
  XlsxWorkbook(const XlsxWorkbook&) = delete;
  XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;

  // The sheets in workbook order; a missing workbook part gives none.
  Result<std::vector<XlsxSheet>> sheets();

  // Calls onRow for every row of the sheet in order, with the cells as texts
  // (a missing cell before a filled one is ""; trailing empty cells are not
  // padded). onRow answers false to stop early.
  Status readRows(const XlsxSheet& sheet, const std::function<bool(std::vector<std::string>& cells)>& onRow);

 private:
  struct Archive;
  explicit XlsxWorkbook(std::unique_ptr<Archive> archive, XlsxLimits limits);
  Status loadSharedStrings();

  std::unique_ptr<Archive> archive_;
  const XlsxLimits limits_;
  std::string sharedStringsPart_;
  bool sharedLoaded_ = false;
  std::vector<std::string> shared_;
};

}  // namespace kelo::desk
