// The drivers' runtime package: the driver scripts and the npm module they
// steer the browser with, fetched from the cloud server as "pddsupport.zip" on
// first use, checked against the SHA-256 this build compiled in, and unpacked
// into the data folder's "pddsupport", the drivers' working folder. The
// program that runs them is the computer's own node, found on PATH.
//
// DESIGN: one process-wide mutex serialises check, download and unpack, so a
// PDD and a Shopee start at the same moment fetch once. The archive is
// streamed to disk and hashed on the way; it is unpacked into a sibling folder
// that is renamed into place only when complete, so a cut-short unpack never
// passes for a prepared package.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/base/status.h"
#include "common/net/client.h"

namespace kelo::desk {

enum class DriverKind { kPdd, kShopee };

// A "shopee_driver.js" declaring less than this is fetched again.
inline constexpr int kShopeeDriverMinVersion = 47;
inline constexpr const char* kDriverPackageName = "pddsupport.zip";
inline constexpr const char* kPddDriverScript = "pdd_driver.js";
inline constexpr const char* kShopeeDriverScript = "shopee_driver.js";

struct DriverPackageOptions {
  std::string dir;             // the unpacked package ("pddsupport")
  std::string cloudBaseUrl;    // "" : no cloud server configured
  std::string expectedSha256;  // lower-case hex; "" : this build carries none
  // The proxy-first download client (30 min).
  std::function<net::Client()> client;
};

// The package ready for a driver of kind: downloaded when "pdd_driver.js" is
// missing, for the Shopee driver also when "shopee_driver.js" is missing or
// older than kShopeeDriverMinVersion. Errors are the texts the page shows
// behind "准备…采集运行环境失败：".
Status ensureDriverRuntime(DriverKind kind, const DriverPackageOptions& options);

// The full path of an executable called name on PATH, or "".
std::string findOnPath(std::string_view name);

// The number after "SHOPEE_DRIVER_VERSION =" in the script text; -1 when none.
int declaredShopeeDriverVersion(std::string_view script);

// An archive entry's name as a path inside the target folder: "\" read as "/",
// "." and ".." resolved. Refused (kInvalid): absolute names, drive prefixes,
// and names that climb out of the folder. "" for the folder itself.
Result<std::string> packageEntryPath(std::string_view name);

// Unpacks the archive into a fresh sibling of dir and renames it into place.
// Folders 0700, files 0600; a symbolic link or an illegal name stops it with
// "压缩包包含非法路径：<name>" and dir stays as it was.
Status unpackDriverPackage(const std::string& zipPath, const std::string& dir);

}  // namespace kelo::desk
