// The product rows of the import files and the cloud library as the desktop
// rewrites them before the collection submit: the line reader of the
// line-per-product export, the item normaliser, and the image steps that put
// "/generated/" paths where data URLs or web addresses were. Every other key
// passes to the backend unchanged.
// Thread-safe: no shared state; saved files get fresh UUID names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"

namespace kelo::desk {

// A line of the export may be this long, its end excluded.
inline constexpr size_t kMaxRowBytes = 16u << 20;  // 16,777,216 bytes

// An item of the phone export may be this long.
inline constexpr size_t kMaxItemBytes = 64u << 20;

// Reads the next bytes into buf (at most n); 0 at the end; an error fails the read.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// Reads the export's lines ("\n" or "\r\n"), a byte-order mark before line 1
// removed, blank lines skipped; every other line must be one JSON object with
// at least one key, numbers kept as written. Calls each (when set) per row
// and answers the row count. Errors: "第 %d 行必须是有效的商品 JSON 对象" and
// "读取第 %d 行失败：…" (the line being read).
Result<int64_t> scanKeloRows(const ReadFn& read, const std::function<void(json::Value& row)>& each = nullptr);

// Fills what the backend needs to place a row: source as an object,
// source.itemId (goods_id, else a number made text), source.platform "pdd",
// brand from brand_name when the row has no brand key at all.
void normalizeKeloItem(json::Value& item);

// A data URL's bytes saved in folder as a new UUID name: "/generated/" + name,
// or the URL unchanged when it does not decode or cannot be saved.
std::string decodeAndSave(const std::string& dataUrl, const std::string& folder);

// Every "data:" text of images, variations[].images and models[].image
// replaced by decodeAndSave of it.
void decodeItemImages(json::Value& item, const std::string& folder);

// One web image into folder under name, answering its "/generated/" path
// (downloadImage; tests put a fake in its place).
using ImageFetch =
    std::function<Result<std::string>(const std::string& url, const std::string& folder, const std::string& name)>;

// Every http(s) address of images, variations[].images and models[].image
// fetched (two tries, one fetch per address) and replaced by its path. After
// an address fails twice nothing more is fetched, the item's saved files are
// removed and the error is "商品 %s 的图片未保存，请重试".
Status downloadKeloImages(json::Value& item, const std::string& folder, const ImageFetch& fetch);

// The phone export: an array of objects, else an object with a non-empty
// items list. "无法解析文件内容（不是有效的采集 JSON 数组）", "文件里没有可导入的商品".
// Read as it comes: one item at a time is held (at most kMaxItemBytes of its
// text: "读取文件失败：第 %d 个商品超过 64 MiB"); each item, when set, is
// called in file order, and the item count is the answer. A read error is
// answered as it came.
Result<int64_t> scanImportItems(const ReadFn& read, const std::function<void(json::Value& item)>& each = nullptr);
// The same over bytes in memory, the items kept.
Result<std::vector<json::Value>> parseImportItems(std::string_view bytes);

// The counts both product imports answer; errors keeps the first five texts.
struct ImportTally {
  int64_t imported = 0, updated = 0, failed = 0, total = 0;
  std::vector<std::string> errors;
  void fail(std::string text);
  json::Value result() const;  // {imported, updated, failed, total[, errors]}
};

// The first five texts joined by "；".
std::string joinFirstErrors(const std::vector<std::string>& errors);
inline constexpr size_t kErrorsKept = 5;

}  // namespace kelo::desk
