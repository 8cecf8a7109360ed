/*
 * Reads product files for import in two shapes: one JSON object per line, or a JSON list, bare or
 * under "items". Both scanners pull bytes through a read function and hand over each product as
 * soon as it is parsed, so products before a bad one have already reached the callback when the
 * error comes back. Separate steps work on a single product: one fills in ids and defaults, others
 * replace inline or web images with paths of saved files. A tally counts the outcomes and keeps
 * the first error texts.
 */
#include "desk/imports/import_rows.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/image/generated_files.h"
#include "common/json/number_text.h"
#include "desk/shell/loose_map.h"

namespace kelo::desk {

namespace {

constexpr size_t kFirstReadBytes = 64u << 10;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A missing key, a non-string and blank text all answer false, so a numeric id does not count as
// text here.
bool nonBlankText(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !trim(it->get_ref<const std::string&>()).empty();
}

// A number's text, also of one held as written (json::parseKeepingNumbers).
std::string numberText(const json::Value& v) {
  if (std::string_view text; json::numberTextOf(v, text)) return std::string(text);
  // mapStr looks a value up by key, so the bare number is wrapped in an object of one member.
  json::Value m{{"v", v}};
  return mapStr(m, "v");
}

bool isNumber(const json::Value& v) {
  std::string_view text;
  return v.is_number() || json::numberTextOf(v, text);
}

// Calls visit on every image slot of the item: images[i], variations[].images[i], models[].image.
void forEachImageSlot(json::Value& item, const std::function<void(json::Value& slot)>& visit) {
  if (!item.is_object()) return;
  auto list = [&](json::Value& v) {
    if (!v.is_array()) return;
    for (json::Value& e : v) visit(e);
  };
  if (auto it = item.find("images"); it != item.end()) list(*it);
  if (auto it = item.find("variations"); it != item.end() && it->is_array())
    for (json::Value& var : *it)
      if (var.is_object())
        if (auto im = var.find("images"); im != var.end()) list(*im);
  if (auto it = item.find("models"); it != item.end() && it->is_array())
    for (json::Value& m : *it)
      if (m.is_object())
        if (auto im = m.find("image"); im != m.end()) visit(*im);
}

}  // namespace

// Keeps the unfinished line in buf and appends 64 KiB at a time until its end is found, searching
// only the new bytes. An empty each just checks and counts the rows.
Result<int64_t> scanKeloRows(const ReadFn& read, const std::function<void(json::Value& row)>& each) {
  auto tooLong = [](int64_t line) { return Invalid(fmt::format("读取第 {} 行失败：行超过 16 MiB", line)); };
  std::string buf;
  buf.reserve(kFirstReadBytes);
  size_t start = 0;     // first byte of the line being read
  size_t scanFrom = 0;  // bytes before this hold no line end
  bool atEnd = false;
  int64_t lineNo = 0, rows = 0;
  for (;;) {
    size_t nl = buf.find('\n', scanFrom);
    if (nl == std::string::npos && !atEnd) {
      // A "\r" before the line end is not counted against the limit.
      if (buf.size() - start > kMaxRowBytes + 1) return tooLong(lineNo + 1);
      // Finished lines are dropped and the rest moves to the front: with 65536 bytes and the last
      // line end at 60000, 5535 bytes stay, and both the search and the next read go on at 5535.
      buf.erase(0, start);
      scanFrom = buf.size();
      start = 0;
      const size_t old = buf.size();
      buf.resize(old + kFirstReadBytes);
      Result<size_t> got = read(buf.data() + old, kFirstReadBytes);
      // Cut back to what arrived; the zero bytes added by resize would otherwise be scanned as
      // part of the line.
      buf.resize(old + (got.ok() ? *got : 0));
      if (!got.ok())
        return Status(got.status().code(), fmt::format("读取第 {} 行失败：{}", lineNo + 1, got.status().message()));
      // Only a read of zero bytes is the end; a short read just leads to another one.
      atEnd = *got == 0;
      continue;
    }
    // A last line without a line end is still handled, while a file that ends in one gives no
    // extra line.
    if (nl == std::string::npos && start == buf.size()) break;
    const size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string_view line(buf.data() + start, end - start);
    start = scanFrom = nl == std::string::npos ? buf.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxRowBytes) return tooLong(lineNo);
    if (lineNo == 1 && line.starts_with(kBom)) line.remove_prefix(kBom.size());
    std::string_view text = trimView(line);
    // Blank lines are skipped after lineNo has counted them, so the numbers in error texts match
    // the file.
    if (text.empty()) continue;
    Result<json::Value> row = json::parseKeepingNumbers(text);
    if (!row.ok() || !row->is_object() || row->empty())
      return Invalid(fmt::format("第 {} 行必须是有效的商品 JSON 对象", lineNo));
    if (each) each(*row);
    ++rows;
  }
  return rows;
}

void normalizeKeloItem(json::Value& item) {
  if (!item.is_object()) return;
  if (auto it = item.find("source"); it == item.end() || !it->is_object()) item["source"] = json::Value::object();
  json::Value& source = item["source"];
  // A text itemId stays. Otherwise goods_id wins: with goods_id 123 and a numeric itemId 456 the
  // result is "123". Without a goods_id the number 456 becomes the text "456".
  if (!nonBlankText(source, "itemId")) {
    std::string goods = item.contains("goods_id") && isNumber(item["goods_id"]) ? numberText(item["goods_id"])
                                                                                : mapStr(item, "goods_id");
    if (!goods.empty()) {
      source["itemId"] = goods;
    } else if (auto id = source.find("itemId"); id != source.end() && isNumber(*id)) {
      source["itemId"] = numberText(*id);
    }
  }
  if (!nonBlankText(source, "platform")) source["platform"] = "pdd";
  // Only a missing brand is filled in; one that is present but empty stays as it is.
  if (!item.contains("brand")) {
    std::string brandName = mapStr(item, "brand_name");
    if (!brandName.empty()) item["brand"] = brandName;
  }
}

// Any failure, in splitting or in writing, answers the input unchanged, so the slot keeps its
// inline image instead of losing it.
std::string decodeAndSave(const std::string& dataUrl, const std::string& folder) {
  std::string_view header;
  std::string bytes;
  if (!splitDataURL(dataUrl, header, bytes)) return dataUrl;
  const char* ext = header.find("image/png") != std::string_view::npos    ? "png"
                    : header.find("image/webp") != std::string_view::npos ? "webp"
                                                                          : "jpg";
  Result<std::string> saved = writeGeneratedFile(folder, newUUID() + "." + ext, bytes, "/generated/");
  return saved.ok() ? *saved : dataUrl;
}

void decodeItemImages(json::Value& item, const std::string& folder) {
  forEachImageSlot(item, [&](json::Value& slot) {
    if (slot.is_string() && slot.get_ref<const std::string&>().starts_with("data:"))
      slot = decodeAndSave(slot.get<std::string>(), folder);
  });
}

// Saves all web images of the item or keeps none of the files. After the first failure the
// remaining slots are skipped and the files saved so far are removed. Slots already replaced still
// hold those paths, so a caller must not store the item after an error.
Status downloadKeloImages(json::Value& item, const std::string& folder, const ImageFetch& fetch) {
  std::map<std::string, std::string> saved;  // address → "/generated/" path
  Status failure;
  forEachImageSlot(item, [&](json::Value& slot) {
    if (!failure.ok() || !slot.is_string()) return;
    const std::string& url = slot.get_ref<const std::string&>();
    if (!url.starts_with("http://") && !url.starts_with("https://")) return;
    // An address used in several slots is fetched once, and the slots share one file.
    if (auto it = saved.find(url); it != saved.end()) {
      slot = it->second;
      return;
    }
    Result<std::string> path = fetch(url, folder, newUUID() + ".jpg");
    // One retry, under a new name; only a second failure fails the item.
    if (!path.ok()) path = fetch(url, folder, newUUID() + ".jpg");
    if (!path.ok()) {
      failure = path.status();
      return;
    }
    // url refers to the string inside slot, so it is copied before the slot is overwritten; path
    // is moved from only after the slot has its copy.
    std::string address = url;
    slot = *path;
    saved.emplace(std::move(address), std::move(*path));
  });
  if (failure.ok()) return Status::OK();
  for (const auto& [url, path] : saved) ::unlink(joinPath(folder, path.substr(path.rfind('/') + 1)).c_str());
  return Status(failure.code(), fmt::format("商品 {} 的图片未保存，请重试", mapStr(item, "name")));
}

namespace {

constexpr const char* kNotAList = "无法解析文件内容（不是有效的采集 JSON 数组）";

// The phone export read through a window of kFirstReadBytes: each value is
// cut out and parsed on its own, so what is held is one item, not the file.
class ItemScanner {
 public:
  ItemScanner(const ReadFn& read, const std::function<void(json::Value& item)>& each) : read_(read), each_(each) {
    buf_.resize(kFirstReadBytes);
  }

  Result<int64_t> run() {
    Status st = document();
    if (!st.ok()) return st;
    return count_;
  }

 private:
  // The next byte, -1 at the end; a read error is kept and ends the input.
  int peek() {
    // Refilled only when every byte is used up. The refill overwrites the window, so no pointer
    // into buf_ may be kept across a peek().
    if (pos_ == len_) {
      if (!failed_.ok() || atEnd_) return -1;
      Result<size_t> got = read_(buf_.data(), buf_.size());
      if (!got.ok()) failed_ = got.status();
      pos_ = 0;
      len_ = got.ok() ? *got : 0;
      atEnd_ = len_ == 0;
      if (len_ == 0) return -1;
    }
    // The cast keeps a byte of 0xFF at 255, apart from the -1 that marks the end.
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  void skipBlanks() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos_;
  }
  // A read error takes precedence, since input cut short by it would otherwise be reported as a
  // bad format.
  Status notAList() const { return failed_.ok() ? Invalid(kNotAList) : failed_; }

  // The bytes of one value (a string, container, number or word), at most
  // kMaxItemBytes; whether they are valid JSON is the parser's to say. Taken a
  // window at a time.
  Status capture(std::string& out) {
    // Follows only strings and nesting depth. In {"a":"}"} the first brace makes depth 1, the one
    // inside the string is ignored, and the last brings depth back to 0 and ends the value.
    out.clear();
    int depth = 0;
    bool inString = false, escaped = false, scalar = false;
    for (;;) {
      // The end of input may finish a bare number or word, but not an open string or container.
      if (peek() < 0) return depth == 0 && !inString && !out.empty() ? Status::OK() : notAList();
      const char* p = buf_.data() + pos_;
      const size_t n = len_ - pos_;
      size_t i = 0;
      bool done = false;
      if (out.empty()) scalar = p[0] != '"' && p[0] != '{' && p[0] != '[';
      for (; i < n && !done; ++i) {
        const char c = p[i];
        if (scalar) {
          // The first byte is taken even if it is a delimiter, so capture() always moves forward;
          // a lone "," then fails in the parser.
          if ((i > 0 || !out.empty()) &&
              (c == ',' || c == ']' || c == '}' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            // Leaving by break skips ++i, so the delimiter stays unread for the caller. A closing
            // quote or bracket is part of the value and is consumed.
            done = true;
            break;
          }
        } else if (inString) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            inString = false;
            done = depth == 0;
          }
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth < 0) return notAList();
          // Kinds of brackets are not matched here: "[}" also returns to depth 0 and is left to
          // the parser to refuse.
          done = depth == 0;
        }
      }
      out.append(p, i);
      pos_ += i;
      // Tested once per window, so out can pass the limit by at most one window before the item is
      // refused.
      if (out.size() > kMaxItemBytes)
        return Invalid(fmt::format("读取文件失败：第 {} 个商品超过 {} MiB", count_ + 1, kMaxItemBytes >> 20));
      if (done) return Status::OK();
    }
  }

  Result<json::Value> value(size_t depth) {
    std::string text;
    if (Status st = capture(text); !st.ok()) return st;
    // depth is the number of containers already around the value: 1 for an item of a bare list, 2
    // for one under "items".
    Result<json::Value> v = json::parse(text, json::ParseMode::kDocument, depth);
    if (!v.ok()) return notAList();
    return v;
  }

  // The elements of a list whose "[" is next; each must be an object.
  Status items(size_t depth) {
    get();
    skipBlanks();
    // An empty list is settled here because the loop demands a value after "[" and after each
    // comma; "[{},]" is therefore refused.
    if (peek() == ']') {
      get();
      return Status::OK();
    }
    for (;;) {
      skipBlanks();
      Result<json::Value> item = value(depth + 1);
      if (!item.ok()) return item.status();
      if (!item->is_object()) return notAList();
      if (each_) each_(*item);
      ++count_;
      skipBlanks();
      int c = get();
      if (c == ']') return Status::OK();
      if (c != ',') return notAList();
    }
  }

  Status document() {
    skipBlanks();
    if (peek() == '[') {
      if (Status st = items(0); !st.ok()) return st;
      if (!end()) return notAList();
      // An empty bare list has its own message; an object that yields no items gets the general
      // one below.
      return count_ == 0 ? Invalid("文件里没有可导入的商品") : Status::OK();
    }
    if (get() != '{') return notAList();
    bool listed = false;  // the first "items" member was a list
    skipBlanks();
    if (peek() == '}') {
      get();
    } else {
      for (;;) {
        skipBlanks();
        Result<json::Value> key = value(1);
        if (!key.ok()) return key.status();
        if (!key->is_string()) return notAList();
        skipBlanks();
        if (get() != ':') return notAList();
        skipBlanks();
        // Only the first "items" that is a list is imported. An "items" of another type, or a
        // second list, goes the way of other members: parsed, so that bad JSON still fails the
        // file, and dropped.
        if (key->get_ref<const std::string&>() == "items" && !listed && peek() == '[') {
          listed = true;
          if (Status st = items(1); !st.ok()) return st;
        } else {
          Result<json::Value> other = value(1);
          if (!other.ok()) return other.status();
        }
        skipBlanks();
        int c = get();
        if (c == '}') break;
        if (c != ',') return notAList();
      }
    }
    if (!end() || count_ == 0) return notAList();
    return Status::OK();
  }

  bool end() {
    skipBlanks();
    // peek() has to run first, as it may be the read that sets failed_.
    return peek() < 0 && failed_.ok();
  }

  // Both are references to the caller's objects, which must outlive the scanner.
  const ReadFn& read_;
  const std::function<void(json::Value& item)>& each_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool atEnd_ = false;
  Status failed_;
  int64_t count_ = 0;
};

}  // namespace

Result<int64_t> scanImportItems(const ReadFn& read, const std::function<void(json::Value& item)>& each) {
  return ItemScanner(read, each).run();
}

Result<std::vector<json::Value>> parseImportItems(std::string_view bytes) {
  ReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
    // bytes shrinks with each call, so an exhausted input answers 0, which the scanner takes as
    // the end.
    n = std::min(n, bytes.size());
    std::memcpy(buf, bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
  std::vector<json::Value> items;
  // Moving the item out is allowed, since the scanner does not use it after the callback.
  Result<int64_t> n = scanImportItems(read, [&](json::Value& item) { items.push_back(std::move(item)); });
  if (!n.ok()) return n.status();
  return items;
}

// failed counts each failure, while the texts stop at kErrorsKept, so the two can differ.
void ImportTally::fail(std::string text) {
  ++failed;
  if (errors.size() < kErrorsKept) errors.push_back(std::move(text));
}

std::string joinFirstErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size() && i < kErrorsKept; ++i) {
    if (i > 0) out += "；";
    out += errors[i];
  }
  return out;
}

json::Value ImportTally::result() const {
  json::Value r{{"imported", imported}, {"updated", updated}, {"failed", failed}, {"total", total}};
  // The "errors" key is present only when there is a text to show.
  if (!errors.empty()) r["errors"] = joinFirstErrors(errors);
  return r;
}

}  // namespace kelo::desk
