/*
 * Streams the rows of an xlsx workbook, a zip archive of XML parts, to a callback. Each part is
 * inflated in chunks into an expat parser, and a SaxPass subclass picks out what it needs: sheet
 * names, relationships, shared strings or cells. The usual order is open, sheets, then readRows;
 * sheets also settles where the shared strings lie, so it should come before the first readRows,
 * which loads them once and keeps them. The shared strings are held in memory whole, a sheet just
 * one row at a time. Caps on inflated bytes and on rows end a parse with an error.
 */
#include "desk/listing/xlsx_reader.h"

#include <expat.h>
#include <zip.h>

#include <cstring>
#include <map>
#include <string_view>

namespace kelo::desk {

// Owns the zip handle, so the file stays open for as long as the workbook lives.
struct XlsxWorkbook::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);  // read only: nothing to write back
  }
};

namespace {

constexpr const char* kWorkbookPart = "xl/workbook.xml";
constexpr const char* kWorkbookRelsPart = "xl/_rels/workbook.xml.rels";
constexpr const char* kDefaultSharedStrings = "xl/sharedStrings.xml";
constexpr size_t kReadChunk = 64 * 1024;

// The name without its namespace prefix ("x:row" → "row").
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// atts alternates name and value and ends with a null, hence the step of two. prefixed chooses
// between "id" and "r:id" without fixing the prefix itself. The returned pointer belongs to expat
// and is valid during the start callback only, so callers copy it.
const char* attr(const XML_Char** atts, std::string_view local, bool prefixed = false) {
  for (size_t i = 0; atts[i]; i += 2) {
    std::string_view n(atts[i]);
    if (prefixed != (n.find(':') != std::string_view::npos)) continue;
    if (localName(atts[i]) == local) return atts[i + 1];
  }
  return nullptr;
}

// One SAX pass over one part: subclasses see elements by local name.
class SaxPass {
 public:
  virtual ~SaxPass() = default;
  virtual void start(std::string_view name, const XML_Char** atts) = 0;
  virtual void end(std::string_view name) = 0;
  // Expat may deliver one element's text in several pieces, so an override must append and not
  // assign.
  virtual void text(std::string_view) {}

  // Stops the parse with this failure (a cap, the caller's stop).
  void fail(Status st) {
    // The first failure is kept, as callbacks may still arrive after the parser was told to stop.
    if (failure_.ok()) failure_ = std::move(st);
    XML_StopParser(parser_, XML_FALSE);
  }
  // For a caller that has seen enough: feed reports this stop as success.
  void stopQuietly() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // Inflates the part chunk by chunk into the parser. kNotFound when the
  // archive has no such part.
  Status run(zip_t* zip, const std::string& part, size_t maxBytes) {
    zip_file_t* f = zip_fopen(zip, part.c_str(), 0);
    if (!f) return NotFound("xlsx 缺少 " + part);
    // Naming the encoding here overrides whatever the part's own XML declaration says.
    parser_ = XML_ParserCreate("UTF-8");
    if (!parser_) {
      zip_fclose(f);
      return Internal("xml parser");
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(
        parser_,
        [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<SaxPass*>(u)->start(localName(n), a); },
        [](void* u, const XML_Char* n) { static_cast<SaxPass*>(u)->end(localName(n)); });
    XML_SetCharacterDataHandler(parser_, [](void* u, const XML_Char* s, int len) {
      static_cast<SaxPass*>(u)->text(std::string_view(s, static_cast<size_t>(len)));
    });
    // No document type at all: its entities are how a small part grows huge.
    XML_SetStartDoctypeDeclHandler(parser_, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      static_cast<SaxPass*>(u)->fail(Invalid("xlsx 含有 DTD，已拒绝"));
    });
    // Whatever feed returns, the parser and the zip entry are released on this one path.
    Status st = feed(f, part, maxBytes);
    XML_ParserFree(parser_);
    parser_ = nullptr;
    zip_fclose(f);
    return st;
  }

 private:
  // Returns the pass's own failure, OK for a quiet stop, or the read, size or syntax error.
  Status feed(zip_file_t* f, const std::string& part, size_t maxBytes) {
    std::string buf(kReadChunk, '\0');
    size_t total = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.data(), buf.size());
      if (n < 0) return IOError(part + "：" + zip_error_strerror(zip_file_get_error(f)));
      total += static_cast<size_t>(n);
      // Counts bytes actually inflated instead of relying on a size stated in the archive, and
      // stops before the excess chunk is parsed.
      if (total > maxBytes) return Status(Code::kTooLarge, part + " 解压后超过 " + std::to_string(maxBytes) + " 字节");
      // The empty read still goes to the parser, marked as final; that is how a document cut off
      // in the middle is noticed.
      const bool last = n == 0;
      if (XML_Parse(parser_, buf.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
        // A deliberate stop also surfaces as a parse error, so both kinds are ruled out before the
        // error is blamed on the XML.
        if (!failure_.ok()) return failure_;
        if (stopped_) return Status::OK();
        return Invalid(part + " 第 " + std::to_string(XML_GetCurrentLineNumber(parser_)) + " 行：" +
                       XML_ErrorString(XML_GetErrorCode(parser_)));
      }
      if (last) return Status::OK();
    }
  }

  XML_Parser parser_ = nullptr;
  // Neither this nor stopped_ is reset by run, so use a fresh pass for each part.
  Status failure_;
  bool stopped_ = false;
};

// A part path named by a relationship of the workbook (relative to "xl/", or
// absolute from the archive root), normalised; "" when it leaves "xl/".
std::string resolveXlPart(std::string_view target) {
  // "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" both come out as
  // "xl/worksheets/sheet1.xml".
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : "xl/" + std::string(target);
  std::vector<std::string> segs;
  size_t pos = 0;
  // The bound includes the end, so the last segment is handled; a trailing slash gives an empty
  // one, which is skipped.
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string seg = joined.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segs.empty()) return "";
      segs.pop_back();
      continue;
    }
    if (seg.find('\\') != std::string::npos) return "";
    segs.push_back(std::move(seg));
  }
  // Tested after the dots are resolved: "../docProps/app.xml" leaves docProps in front and is
  // refused. At least one segment must follow "xl".
  if (segs.size() < 2 || segs.front() != "xl") return "";
  std::string out;
  for (const std::string& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

class WorkbookPass : public SaxPass {
 public:
  struct Entry {
    std::string name, relId;
  };
  std::vector<Entry> sheets;
  void start(std::string_view name, const XML_Char** atts) override {
    if (name != "sheet") return;
    const char* n = attr(atts, "name");
    const char* id = attr(atts, "id", true);
    // Stored even when an attribute is missing, because the position in this list yields the
    // fallback part name.
    sheets.push_back({n ? n : "", id ? id : ""});
  }
  void end(std::string_view) override {}
};

class RelsPass : public SaxPass {
 public:
  std::map<std::string, std::string> targets;  // id → target
  std::string sharedStrings;                   // its target, when named
  void start(std::string_view name, const XML_Char** atts) override {
    if (name != "Relationship") return;
    const char* id = attr(atts, "Id");
    const char* target = attr(atts, "Target");
    const char* type = attr(atts, "Type");
    if (!target) return;
    if (id) targets[id] = target;
    // The type is a URI whose front differs between the transitional and strict formats, so just
    // its ending is compared.
    if (type && std::string_view(type).ends_with("/sharedStrings")) sharedStrings = target;
  }
  void end(std::string_view) override {}
};

// Collects the text runs of a string item, leaving out phonetic readings.
class StringCollector {
 public:
  void start(std::string_view name) {
    // The reading inside rPh sits in a t element of its own, so t counts only at depth zero.
    if (name == "rPh") ++phonetic_;
    if (name == "t" && phonetic_ == 0) inText_ = true;
  }
  void end(std::string_view name) {
    if (name == "rPh" && phonetic_ > 0) --phonetic_;
    if (name == "t") inText_ = false;
  }
  // Appends, so an item split into formatted runs "ab" and "cd" becomes "abcd".
  void text(std::string_view s, std::string& into) const {
    if (inText_) into.append(s);
  }

 private:
  int phonetic_ = 0;
  bool inText_ = false;
};

class SharedStringsPass : public SaxPass {
 public:
  explicit SharedStringsPass(std::vector<std::string>& out) : out_(out) {}
  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      inItem_ = true;
      cur_.clear();
    } else if (inItem_) {
      runs_.start(name);
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      // Empty items are pushed too: cells refer to strings by position, and skipping one would
      // shift those after it.
      out_.push_back(std::move(cur_));
      cur_.clear();
      inItem_ = false;
    } else if (inItem_) {
      runs_.end(name);
    }
  }
  void text(std::string_view s) override {
    if (inItem_) runs_.text(s, cur_);
  }

 private:
  // The caller's vector, filled while parsing; a failed parse leaves the strings read so far in
  // it.
  std::vector<std::string>& out_;
  StringCollector runs_;
  bool inItem_ = false;
  std::string cur_;
};

// "BC12" → 54 (0-based column); -1 when the reference has no letters.
int columnOf(const char* ref) {
  long col = 0;
  const char* p = ref;
  for (; *p; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // Base 26 with A as 1: B gives 2, C gives 2 * 26 + 3 = 55, and the return takes one off for
    // 54.
    col = col * 26 + (c - 'A' + 1);
    // Tested for each letter, so a long run of letters ends here before it could overflow.
    if (col > 16384) return -1;  // past the format's last column
  }
  return p == ref ? -1 : static_cast<int>(col - 1);
}

class SheetPass : public SaxPass {
 public:
  SheetPass(const std::vector<std::string>& shared, size_t maxRows,
            const std::function<bool(std::vector<std::string>&)>& onRow)
      : shared_(shared), maxRows_(maxRows), onRow_(onRow) {}

  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "row") {
      const char* r = attr(atts, "r");
      // With one row handed on, a row numbered 4 first emits empty rows 2 and 3. A missing number,
      // or one not ahead of the count, adds none. The row cap also ends this loop, so a huge
      // number cannot keep it running.
      long want = r ? std::atol(r) : 0;
      // Rows left out between filled ones are empty rows of the sheet.
      while (want > 0 && static_cast<size_t>(want) > rows_ + 1) {
        if (!emit()) return;
      }
      cells_.clear();
      nextCol_ = 0;
    } else if (name == "c") {
      const char* ref = attr(atts, "r");
      const char* t = attr(atts, "t");
      int col = ref ? columnOf(ref) : -1;
      // A cell without a usable reference goes right after the previous one.
      col_ = col >= 0 ? col : nextCol_;
      type_ = t ? t : "";
      value_.clear();
      // Text is taken just from v and is inside a cell, so a formula's own text does not get into
      // the value.
      inCell_ = true;
    } else if (inCell_ && name == "v") {
      inValue_ = true;
    } else if (inCell_ && name == "is") {
      inInline_ = true;
    } else if (inInline_) {
      runs_.start(name);
    }
  }

  void end(std::string_view name) override {
    if (name == "row") {
      emit();
    } else if (name == "c" && inCell_) {
      inCell_ = false;
      std::string cell;
      // Type "s" stores an index into the shared strings; one that is not a number or lies past
      // the end leaves the cell empty. For other types the stored text is passed on unconverted.
      if (type_ == "s") {
        char* endp = nullptr;
        unsigned long idx = std::strtoul(value_.c_str(), &endp, 10);
        if (endp != value_.c_str() && idx < shared_.size()) cell = shared_[idx];
      } else {
        cell = std::move(value_);
      }
      // Columns skipped before this cell become empty strings; the row ends at its last cell, so
      // rows can differ in length.
      if (static_cast<size_t>(col_) >= cells_.size()) cells_.resize(static_cast<size_t>(col_) + 1);
      cells_[static_cast<size_t>(col_)] = std::move(cell);
      nextCol_ = col_ + 1;
    } else if (name == "v") {
      inValue_ = false;
    } else if (name == "is") {
      inInline_ = false;
    } else if (inInline_) {
      runs_.end(name);
    }
  }

  void text(std::string_view s) override {
    if (inValue_) value_.append(s);
    if (inInline_) runs_.text(s, value_);
  }

 private:
  // Hands the current row on; false once the parse stops.
  bool emit() {
    // Filled-in empty rows count as well. Exactly maxRows_ rows pass, and the next one fails.
    if (rows_ >= maxRows_) {
      fail(Status(Code::kTooLarge, "工作表超过 " + std::to_string(maxRows_) + " 行"));
      return false;
    }
    ++rows_;
    const bool more = onRow_(cells_);
    // The callback gets a mutable reference and may move the cells out; clearing gives the next
    // row a known empty start.
    cells_.clear();
    if (!more) {
      stopQuietly();
      return false;
    }
    return true;
  }

  const std::vector<std::string>& shared_;
  const size_t maxRows_;
  // Held by reference like shared_, so both must outlive the pass; readRows keeps them alive
  // through the run.
  const std::function<bool(std::vector<std::string>&)>& onRow_;
  size_t rows_ = 0;
  std::vector<std::string> cells_;
  int nextCol_ = 0, col_ = 0;
  std::string type_, value_;
  bool inCell_ = false, inValue_ = false, inInline_ = false;
  StringCollector runs_;
};

}  // namespace

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Archive> archive, XlsxLimits limits)
    : archive_(std::move(archive)), limits_(limits) {}

// Defined here because destroying the unique_ptr needs the complete Archive type.
XlsxWorkbook::~XlsxWorkbook() = default;

Result<std::unique_ptr<XlsxWorkbook>> XlsxWorkbook::open(const std::string& path, const XlsxLimits& limits) {
  int err = 0;
  // ZIP_CHECKCONS makes libzip reject an archive whose directory and entries disagree, at opening
  // and not halfway through a read.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Status st = Invalid(std::string(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return st;
  }
  auto archive = std::make_unique<Archive>();
  archive->zip = z;
  return std::unique_ptr<XlsxWorkbook>(new XlsxWorkbook(std::move(archive), limits));
}

Result<std::vector<XlsxSheet>> XlsxWorkbook::sheets() {
  WorkbookPass wb;
  Status st = wb.run(archive_->zip, kWorkbookPart, limits_.maxPartBytes);
  // An archive without a workbook part yields an empty list, not an error.
  if (st.code() == Code::kNotFound) return std::vector<XlsxSheet>{};
  if (!st.ok()) return st;
  RelsPass rels;
  st = rels.run(archive_->zip, kWorkbookRelsPart, limits_.maxPartBytes);
  // A missing relationships part is tolerated, since default names exist for both the strings and
  // the sheets.
  if (!st.ok() && st.code() != Code::kNotFound) return st;

  sharedStringsPart_ = kDefaultSharedStrings;
  if (!rels.sharedStrings.empty()) {
    sharedStringsPart_ = resolveXlPart(rels.sharedStrings);
    if (sharedStringsPart_.empty()) return Invalid("共享字符串路径越界：" + rels.sharedStrings);
  }
  std::vector<XlsxSheet> out;
  for (size_t i = 0; i < wb.sheets.size(); ++i) {
    XlsxSheet s{wb.sheets[i].name, ""};
    auto it = rels.targets.find(wb.sheets[i].relId);
    // Falls back to the conventional name by position: the third sheet becomes
    // xl/worksheets/sheet3.xml.
    if (it == rels.targets.end()) {
      s.part = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
    } else {
      s.part = resolveXlPart(it->second);
      // One path leading outside fails the whole listing, not just its sheet.
      if (s.part.empty()) return Invalid("工作表路径越界：" + it->second);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Status XlsxWorkbook::loadSharedStrings() {
  if (sharedLoaded_) return Status::OK();
  // Reached when readRows is called without sheets before it.
  if (sharedStringsPart_.empty()) sharedStringsPart_ = kDefaultSharedStrings;
  SharedStringsPass pass(shared_);
  Status st = pass.run(archive_->zip, sharedStringsPart_, limits_.maxPartBytes);
  // A workbook with just numbers or inline texts may have no such part; that counts as loaded with
  // an empty list.
  if (!st.ok() && st.code() != Code::kNotFound) {
    // Strings from a broken parse must go, or a retry would append after them and every index
    // would be off.
    shared_.clear();
    return st;
  }
  sharedLoaded_ = true;
  return Status::OK();
}

// Rows reach onRow while the part is still being parsed, so an error can follow rows already
// handed on. When onRow returns false the result is OK.
Status XlsxWorkbook::readRows(const XlsxSheet& sheet,
                              const std::function<bool(std::vector<std::string>& cells)>& onRow) {
  if (Status st = loadSharedStrings(); !st.ok()) return st;
  SheetPass pass(shared_, limits_.maxRows, onRow);
  return pass.run(archive_->zip, sheet.part, limits_.maxPartBytes);
}

}  // namespace kelo::desk
