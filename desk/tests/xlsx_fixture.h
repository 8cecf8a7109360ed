// .xlsx files built by the tests themselves (libzip), so no binary fixture
// is checked in: a workbook of given parts, or one sheet of given rows.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/base/status.h"

namespace kelo::desk::testing {

using XlsxParts = std::vector<std::pair<std::string, std::string>>;  // archive path → bytes

// ZIP_TRUNCATE drops whatever archive was at path. Parts are only queued in the loop and reach the
// disk in zip_close, so a disk error shows up there. When a name is repeated, ZIP_FL_OVERWRITE
// lets the later bytes win.
inline Status writeZip(const std::string& path, const XlsxParts& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return IOError("zip_open " + std::to_string(err));
  for (const auto& [name, bytes] : parts) {
    // A copy libzip frees itself once the archive is written.
    void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
    // The one-byte minimum above matters for an empty part: malloc(0) may answer null. The
    // source's length stays 0.
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
    zip_error_t* e = zip_get_error(z);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      // The archive owns the source only once zip_file_add succeeds; until then it is freed here,
      // and the copy goes with it.
      if (src) zip_source_free(src);
      // Taken before zip_discard, because e points into z.
      std::string why = zip_error_strerror(e);
      zip_discard(z);
      return IOError("zip add " + name + ": " + why);
    }
  }
  if (zip_close(z) < 0) {
    // A failed zip_close leaves z open, so its message can still be read and z must then be
    // discarded.
    std::string why = zip_strerror(z);
    zip_discard(z);
    return IOError("zip_close: " + why);
  }
  return Status::OK();
}

// Escapes in a single pass, so the ampersands it writes are not escaped again. Quotes pass
// unchanged: the result suits element text, not attribute values.
inline std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out.push_back(c);
  }
  return out;
}

// Zero-based index to column letters, base 26 without a zero digit, built from the last letter
// forward: 0 gives A, 25 gives Z, 26 gives AA, 701 gives ZZ.
inline std::string columnName(size_t c) {
  std::string n;
  for (size_t v = c + 1; v > 0; v = (v - 1) / 26) n.insert(n.begin(), static_cast<char>('A' + (v - 1) % 26));
  return n;
}

// A worksheet of inline-string cells; an empty text leaves the cell out.
inline std::string sheetXml(const std::vector<std::vector<std::string>>& rows) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string rn = std::to_string(r + 1);
    x += "<row r=\"" + rn + "\">";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      // Later cells keep their place because each carries its own reference: "a", "", "b" in the
      // first row become A1 and C1.
      if (rows[r][c].empty()) continue;
      x += "<c r=\"" + columnName(c) + rn + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" +
           xmlEscape(rows[r][c]) + "</t></is></c>";
    }
    x += "</row>";
  }
  return x + "</sheetData></worksheet>";
}

// Names and ids go in unescaped, so they must already be valid attribute text. Each rId has to
// match an id given to relsXml; sheetId is just the position from 1.
inline std::string workbookXml(const std::vector<std::pair<std::string, std::string>>& sheets) {  // name, rId
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  for (size_t i = 0; i < sheets.size(); ++i)
    x += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" +
         sheets[i].second + "\"/>";
  return x + "</sheets></workbook>";
}

inline std::string relsXml(const std::vector<std::pair<std::string, std::string>>& rels) {  // id, target
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, target] : rels) {
    // The target's path alone picks the type: "sharedStrings.xml" is shared strings, everything
    // else a worksheet.
    const char* type = target.find("sharedStrings") != std::string::npos
                           ? "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"
                           : "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
    x += "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
  }
  return x + "</Relationships>";
}

// One sheet named "Sheet1" holding rows.
inline Status writeSheetXlsx(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
  // rId1 ties the sheet to its relationship, whose target is relative to xl/.
  return writeZip(path, {{"[Content_Types].xml", "<Types/>"},
                         {"xl/workbook.xml", workbookXml({{"Sheet1", "rId1"}})},
                         {"xl/_rels/workbook.xml.rels", relsXml({{"rId1", "worksheets/sheet1.xml"}})},
                         {"xl/worksheets/sheet1.xml", sheetXml(rows)}});
}

}  // namespace kelo::desk::testing
