// Generated image files as both programs keep them: their names, where a name
// is found, and writing a data URL into one. Thread-safe: writes of one
// process are serialised (one temporary name per file).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/base/status.h"

namespace kelo {

// True when the whole name is product id (hex digits and "-"), "_", a slot
// key, "." and one of png, jpg, webp, wm.jpg. Never true for a name holding a
// path separator or "..", so such names never reach the file system.
bool isGeneratedName(std::string_view name);

// The product id and slot key make a generated name (checked before anything
// touches the folder: both come from callers).
bool generatedNameFits(std::string_view productId, std::string_view slot);

// The name in generatedDir when that file exists; else in the data folder's
// "generated" when it exists there; else the first path.
std::string resolveGeneratedFile(const std::string& generatedDir, const std::string& dataDir, std::string_view name);

// Standard base64 with padding; line breaks are skipped. False on any other
// character or a bad length.
bool decodeBase64(std::string_view in, std::string& out);

// Standard base64 with padding, no line breaks.
std::string encodeBase64(std::string_view in);

// The text before a "data:" URL's first comma and the decoded bytes after it;
// false without a comma or when the payload is not base64.
bool splitDataURL(std::string_view url, std::string_view& header, std::string& bytes);

// Turns the cause of a failed write into the text a seller reads; empty: as it is.
using WriteErrorText = std::function<std::string(const std::string& cause)>;

// Writes bytes as folder/name (folder made 0700, file 0600, replacing one of
// the same name) and answers prefix + name; "创建目录 <folder> 失败：…" or
// "写入文件 <name> 失败：…".
Result<std::string> writeGeneratedFile(const std::string& folder, const std::string& name, std::string_view bytes,
                                       std::string_view prefix, const WriteErrorText& explain = {});

// Writes a "data:" URL's bytes as productId + "_" + slot + "." + extension into
// folder and answers prefix + file name. PNG data is stored as JPEG (quality
// 85, transparency on white) when that is smaller, JPEG data as "wm.jpg".
// Failures: "生图目录未设置", "图片数据不是 data URL", "data URL 格式非法（缺逗号）",
// "base64 解码失败", "本地生成图路径非法：<name>", or the folder's or the write's.
Result<std::string> saveGeneratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                       std::string_view dataURL, std::string_view prefix,
                                       const WriteErrorText& explain = {});

// A "data:" URL taken apart once, so a caller can hold the bytes (three
// quarters of the text) until it saves them. Thread-compatible value type.
struct DecodedDataURL {
  Status fault;        // "图片数据不是 data URL", "data URL 格式非法（缺逗号）", "base64 解码失败"
  std::string header;  // the text before the first comma
  std::string bytes;   // empty on a fault
};
DecodedDataURL decodeDataURL(std::string_view dataURL);

// saveGeneratedImage of a URL already taken apart: the same checks in the
// same order, the same files and answers.
Result<std::string> saveDecodedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                     DecodedDataURL image, std::string_view prefix, const WriteErrorText& explain = {});

// saveGeneratedImage answering dataURL unchanged on any failure.
std::string saveGeneratedImageToDir(const std::string& folder, std::string_view productId, std::string_view slot,
                                    std::string_view dataURL, std::string_view prefix);

}  // namespace kelo
