/*
 * Decides whether the drivers' folder is usable and, if not, replaces it whole. Control runs from
 * ensureDriverRuntime through fetchPackage to download and then unpackDriverPackage, and an error
 * at any stage ends the chain with a message the page can show. The order matters: the archive is
 * opened only after its digest matched, and each entry name passes packageEntryPath before a path
 * is built from it. The runtime mutex is the only state shared between calls, and the helpers
 * below rely on ensureDriverRuntime holding it, because the archive and the sibling folders have
 * fixed names.
 */
#include "desk/drivers/driver_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "desk/shell/cloud_base.h"
#include "desk/shell/loose_map.h"

namespace kelo::desk {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyChunk = 64u << 10;

// A function-local static is built on first use, so the lock also works for a caller that runs
// during static initialisation.
std::mutex& runtimeMu() {
  static std::mutex mu;
  return mu;
}

// Prefixes for the two stages that can fail, chosen by the driver whose check caused the fetch.
struct Texts {
  const char* download;
  const char* unpack;
};
constexpr Texts kPddTexts{"下载拼多多采集运行环境失败：", "解压拼多多采集运行环境失败："};
constexpr Texts kShopeeTexts{"下载虾皮采集运行环境失败：", "解压虾皮采集运行环境失败："};

// GET of the package into zipPath, hashed while it is written; the archive is
// deleted again unless its digest is the expected one.
Status download(const DriverPackageOptions& o, const std::string& zipPath) {
  if (o.cloudBaseUrl.empty()) return IOError(kNoCloudServer);
  if (Status st = secureDownloadUrl(o.cloudBaseUrl); !st.ok()) return st;
  net::ClientOptions co = o.client().options();
  // The check just made on the base address is also installed for redirects, so a redirect target
  // has to meet the same rule.
  co.checkRedirect = secureDownloadUrl;
  const net::Client client(std::move(co));
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(zipPath.c_str(), "wb"), std::fclose);
  if (!f) return osError("open", zipPath, errno);
  ::fchmod(::fileno(f.get()), 0600);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Internal("sha256");

  // The nanosecond clock makes the query differ from one fetch to the next, so a cache keyed by
  // the full address does not answer with an older package.
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  net::Request req;
  req.url = o.cloudBaseUrl + "/" + kDriverPackageName + "?_=" + std::to_string(ns);
  bool writeFailed = false;
  Result<net::Response> r = client.stream(
      req, [](const net::Response& head) { return head.status == 200; },
      [&](std::string_view chunk) {
        // The same chunk goes to the file and into the digest, so the digest describes exactly the
        // bytes written. A short write or a digest error returns false to end the transfer.
        if (std::fwrite(chunk.data(), 1, chunk.size(), f.get()) != chunk.size() ||
            EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1) {
          writeFailed = true;
          return false;
        }
        return true;
      });
  // fwrite may only have filled a buffer; the flush brings out a late error such as a full disk
  // while it can still be reported.
  const bool flushed = std::fflush(f.get()) == 0;
  f.reset();
  Status failed;
  // Write trouble is tested first, because stopping the transfer from the callback may also show
  // up in r and would hide the real cause.
  if (writeFailed || !flushed) {
    failed = IOError("write " + zipPath + " failed");
  } else if (!r.ok()) {
    failed = r.status();
  } else if (r->status != 200) {
    failed = IOError("HTTP " + std::to_string(r->status));
  } else {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Internal("sha256");
    const std::string got = hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
    // A plain text comparison: expectedSha256 must be lower-case hex, as hexLower produces.
    if (got != o.expectedSha256)
      failed = IOError("驱动包校验值不符（应为 " + o.expectedSha256 + "，实为 " + got + "）");
  }
  if (!failed.ok()) ::unlink(zipPath.c_str());
  return failed;
}

// Fetch, check and unpack, the archive deleted on every way out.
Status fetchPackage(const DriverPackageOptions& o, const Texts& texts) {
  // Without a digest nothing could be verified, so this refuses before any folder is made or
  // request sent.
  if (o.expectedSha256.empty()) return Invalid("本程序未带驱动包校验值");
  Status st = makeDirs(o.dir, 0700);
  if (!st.ok()) return Status(st.code(), texts.download + st.message());
  const std::string zipPath = joinPath(o.dir, kDriverPackageName);
  st = download(o, zipPath);
  if (!st.ok()) return Status(st.code(), texts.download + st.message());
  st = unpackDriverPackage(zipPath, o.dir);
  ::unlink(zipPath.c_str());  // also from the folder that was replaced
  if (!st.ok()) return Status(st.code(), texts.unpack + st.message());
  return Status::OK();
}

// Matches a prefix, not only a bare drive: "C:" and "c:tools" both count, "1:" does not.
bool isDriveName(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

Status illegal(std::string_view name) { return Invalid("压缩包包含非法路径：" + std::string(name)); }

Status writeEntry(zip_t* za, zip_uint64_t index, const std::string& path) {
  // The entry is opened by index, not by name, so two entries with the same name are each read
  // from their own data.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(zip_fopen_index(za, index, 0), zip_fclose);
  if (!zf) return IOError(std::string("read ") + zip_get_name(za, index, 0) + ": " + zip_strerror(za));
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_TRUNC lets a
  // later entry with the same path replace an earlier one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("open", path, errno);
  std::vector<char> buf(kCopyChunk);
  Status st;
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      st = IOError("read " + path + ": " + zip_file_strerror(zf.get()));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered: if 65536 were read and 40000 written, the next turn
    // offers the remaining 25536.
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = osError("write", path, errno);
        break;
      }
      off += w;
    }
    // The break above leaves only the inner loop; this one stops reading after a write error.
    if (!st.ok()) break;
  }
  // close can report a delayed write error, but it must not overwrite an earlier, more telling
  // one.
  if (::close(fd) != 0 && st.ok()) st = osError("close", path, errno);
  return st;
}

Status unpackInto(const std::string& zipPath, const std::string& dest) {
  int err = 0;
  std::unique_ptr<zip_t, void (*)(zip_t*)> za(zip_open(zipPath.c_str(), ZIP_RDONLY, &err), zip_discard);
  // A failed open leaves no archive to ask for its error, so the bare code is turned into text
  // through a temporary zip_error_t.
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = "open " + zipPath + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return IOError(msg);
  }
  Status st = makeDirs(dest, 0700);
  if (!st.ok()) return st;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, 0);
    if (raw == nullptr) return IOError(std::string("read ") + zipPath + ": " + zip_strerror(za.get()));
    const std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, which is
    // where a symbolic link shows.
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        S_ISLNK(attr >> 16))
      return illegal(name);
    Result<std::string> rel = packageEntryPath(name);
    if (!rel.ok()) return rel.status();
    // An entry such as "./" names the destination itself, which already exists.
    if (rel->empty()) continue;
    const std::string target = joinPath(dest, *rel);
    // Taken from the raw name, since packageEntryPath drops the trailing slash. back() is valid
    // here because empty names were refused above.
    const bool folder = name.back() == '/' || name.back() == '\\';
    // Parents are created for files too, as an archive need not list its folders, or list them
    // first.
    st = makeDirs(folder ? target : fs::path(target).parent_path().string(), 0700);
    if (st.ok() && !folder) st = writeEntry(za.get(), index, target);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::string findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (std::string_view rest = path; !rest.empty();) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty PATH element traditionally means the current directory; it is skipped, so
    // "/usr/bin::/bin" searches just the two named folders.
    if (dir.empty()) continue;
    const std::string candidate = joinPath(dir, name);
    if (fileExists(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

int declaredShopeeDriverVersion(std::string_view script) {
  static constexpr std::string_view kName = "SHOPEE_DRIVER_VERSION";
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // Tries each occurrence until one is followed by "=" and a digit. "SHOPEE_DRIVER_VERSION = 47"
  // gives 47, while in "SHOPEE_DRIVER_VERSION == 47" the second "=" is no digit and the search
  // moves on.
  for (size_t at = script.find(kName); at != std::string_view::npos; at = script.find(kName, at + 1)) {
    size_t i = at + kName.size();
    while (i < script.size() && blank(script[i])) ++i;
    if (i >= script.size() || script[i] != '=') continue;
    ++i;
    while (i < script.size() && blank(script[i])) ++i;
    size_t start = i;
    while (i < script.size() && script[i] >= '0' && script[i] <= '9') ++i;
    if (i == start) continue;
    // Nine digits at most fit a 32-bit int, so stoi cannot throw for range.
    std::string_view digits = script.substr(start, std::min<size_t>(i - start, 9));
    return std::stoi(std::string(digits));
  }
  return -1;
}

Result<std::string> packageEntryPath(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  if (n.empty() || n[0] == '/' || isDriveName(n)) return illegal(name);
  std::vector<std::string> parts;
  size_t start = 0;
  // Resolves the name without touching the disk: "a/./b/../c.js" becomes "a/c.js", while
  // "a/../../c.js" is refused at the second "..", when no part is left to drop.
  while (start <= n.size()) {
    size_t slash = n.find('/', start);
    if (slash == std::string::npos) slash = n.size();
    std::string part = n.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return illegal(name);
      parts.pop_back();
      continue;
    }
    // Checked for each part as well, so "x/C:/y" is refused although the name as a whole has no
    // drive prefix.
    if (isDriveName(part)) return illegal(name);
    parts.push_back(std::move(part));
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

Status unpackDriverPackage(const std::string& zipPath, const std::string& dir) {
  // Siblings share dir's parent, which normally keeps the renames on one file system. dir must
  // have no trailing slash, or these names would lie inside it.
  const std::string fresh = dir + ".unpacking";
  const std::string old = dir + ".replaced";
  // Leftovers of an interrupted run would otherwise mix with the new files.
  removeTree(fresh);
  Status st = unpackInto(zipPath, fresh);
  if (!st.ok()) {
    removeTree(fresh);
    return st;
  }
  removeTree(old);
  std::error_code ec;
  const bool hadOld = fs::exists(dir, ec);
  // rename cannot replace a folder that has content, so the old one steps aside first. The archive
  // lies inside it and moves along, by now fully read.
  if (hadOld && ::rename(dir.c_str(), old.c_str()) != 0) {
    st = osError("rename", dir, errno);
    removeTree(fresh);
    return st;
  }
  if (::rename(fresh.c_str(), dir.c_str()) != 0) {
    st = osError("rename", fresh, errno);
    // Puts the previous package back, so a failed swap leaves the drivers what they had.
    if (hadOld) ::rename(old.c_str(), dir.c_str());
    removeTree(fresh);
    return st;
  }
  removeTree(old);
  return Status::OK();
}

Status ensureDriverRuntime(DriverKind kind, const DriverPackageOptions& o) {
  std::lock_guard<std::mutex> lock(runtimeMu());
  // Asked before the package, so a computer without node is told so without downloading anything
  // first.
  if (findOnPath("node").empty()) return NotFound("找不到 node（请先安装 Node.js）");
  if (!fileExists(joinPath(o.dir, kPddDriverScript))) {
    logLine("【PDD】首次使用拼多多采集，开始下载运行环境 pddsupport.zip（约 30MB）");
    Status st = fetchPackage(o, kPddTexts);
    if (!st.ok()) return st;
  }
  if (kind != DriverKind::kShopee) return Status::OK();
  Result<std::string> script = readFile(joinPath(o.dir, kShopeeDriverScript));
  // Reads the copy now on disk, including one fetched a moment ago, so a first Shopee start needs
  // no second download if that copy declares 47 or more. A script without a version counts as -1
  // and is fetched again.
  if (script.ok() && declaredShopeeDriverVersion(*script) >= kShopeeDriverMinVersion) return Status::OK();
  logLine("【虾皮】本机 shopee_driver.js 缺失或版本过旧，重新下载 pddsupport.zip 补上");
  return fetchPackage(o, kShopeeTexts);
}

}  // namespace kelo::desk
