// One outside image saved into the image folder: what the product-file import
// and the cloud library pull store instead of web addresses. The addresses
// come from files and cloud records, so the fetch goes through the address
// guard. Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/base/status.h"

namespace kelo::desk {

inline constexpr size_t kImageDownloadCap = 10u << 20;  // 10,485,760 bytes
inline constexpr std::chrono::milliseconds kImageDownloadTimeout{30000};
// The browser the image hosts expect to see.
inline constexpr const char* kImageUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36";

// Fetches url and writes its bytes unchanged as folder/name (folder made 0700,
// file 0600). Answers "/generated/" + name. A transport failure comes back as
// it is; "图片地址无效", "下载图片 HTTP %d", "图片超过 10 MB" and "图片响应格式无效"
// (bytes that are no image) otherwise.
Result<std::string> downloadImage(const std::string& url, const std::string& folder, const std::string& name);

}  // namespace kelo::desk
