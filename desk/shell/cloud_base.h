// The cloud server's base address: a setting of the build (KELO_CLOUD_BASE_URL,
// empty by default). Test builds let KELO_TEST_CLOUD_BASE_URL override it, so
// tests reach a local fake; release builds never read the environment.
#pragma once

#include <string>

#include "common/base/status.h"

namespace kelo::desk {

// Kept byte for byte: the page shows it when a cloud feature is used without
// a configured cloud server.
inline constexpr const char* kNoCloudServer = "未配置云端服务器";

// The environment variable test builds read (set, even empty, it wins).
inline constexpr const char* kCloudBaseUrlOverrideEnv = "KELO_TEST_CLOUD_BASE_URL";

// The base address without trailing "/"; empty when none is configured.
std::string cloudBaseUrl();

// Programs and extension packages are fetched only over HTTPS (loopback
// excepted: tests and an operator's own machine): over plain HTTP anyone on
// the path could swap a package and its digest together. Invalid naming url
// otherwise.
Status secureDownloadUrl(const std::string& url);

}  // namespace kelo::desk
