/*
 * Fetches the extension package from the cloud server, verifies it and unpacks it over the
 * installed folder. Checking and updating share one path: downloadPluginZip gets the published
 * SHA-256, then the package, and compares them; manifestVersionFromZip reads the version inside.
 * checkPluginUpdate stops there, while updatePlugin goes on to extractPluginZip when the version
 * is newer or none is installed. The package stays in memory throughout, and archive handles read
 * straight from those bytes.
 */
#include "desk/updates/plugin_update.h"

#include <sys/stat.h>
#include <zip.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/backend/backend_launch.h"
#include "desk/backend/version.h"
#include "desk/shell/cloud_base.h"

namespace kelo::desk {
namespace {

namespace fs = std::filesystem;

// Limits the unpacked size, which the cap on the download does not bound: a small entry can
// inflate to a very large one.
constexpr size_t kEntryManifestCap = 1u << 20;
constexpr size_t kCopyBlock = 64u << 10;

// Discards rather than closes, since the archive is only read and there is nothing to write back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// The bytes are not copied (the 0 passed for freep), so they must outlive the ZipPtr answered.
Result<ZipPtr> openZip(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    Status st = Invalid(zip_error_strerror(&err));
    zip_error_fini(&err);
    return st;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (z == nullptr) {
    Status st = Invalid(zip_error_strerror(&err));
    zip_error_fini(&err);
    // zip_open_from_source takes over src only on success; after a failure it is still ours to
    // free.
    zip_source_free(src);
    return st;
  }
  zip_error_fini(&err);
  return ZipPtr(z);
}

// Backslashes become slashes so that names written Windows-style split into folders too. An entry
// without a readable name gives "", which entryTarget turns down.
std::string entryName(zip_t* z, zip_uint64_t i) {
  const char* n = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
  std::string name = n ? n : "";
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// Reads the entry through fn in blocks; fn answering an error stops it.
Status readEntry(zip_t* z, zip_uint64_t i, const std::function<Status(std::string_view)>& fn) {
  zip_file_t* f = zip_fopen_index(z, i, 0);
  if (f == nullptr) return Invalid(zip_strerror(z));
  std::string buf(kCopyBlock, '\0');
  Status st;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      st = Invalid(zip_error_strerror(zip_file_get_error(f)));
      break;
    }
    if (n == 0) break;
    st = fn(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!st.ok()) break;
  }
  zip_fclose(f);
  return st;
}

bool isLinkEntry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  // For Unix entries the file mode sits in the upper 16 bits: attributes 0xA1FF0000 shift to
  // 0xA1FF, whose type bits 0xA000 are S_IFLNK.
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// The entry's place under the folder, or "" when it must not be written.
std::string entryTarget(const std::string& name) {
  std::vector<std::string> parts;
  for (std::string_view rest = name;;) {
    size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Drops one wrapping folder, so "extension/js/a.js" and "js/a.js" both land at "js/a.js". A lone
  // file named "extension" keeps its name, having only one part.
  if (parts.size() >= 2 && (parts[0] == "kelo-erp-extension" || parts[0] == "extension")) parts.erase(parts.begin());
  std::string joined;
  for (size_t k = 0; k < parts.size(); ++k) joined += (k ? "/" : "") + parts[k];
  // Tested after the wrapper is gone, so "extension//x" is refused just like "/x".
  if (!joined.empty() && joined.front() == '/') return "";
  std::vector<std::string> clean;
  // Normalising leaves ".." only at the front: "a/../b" becomes "b", but "a/../../b" becomes
  // "../b". Testing the first part below is therefore enough. The empty part after a trailing
  // slash is dropped, so "js/" gives "js".
  for (const fs::path& e : fs::path(joined).lexically_normal()) {
    std::string s = e.string();
    if (!s.empty() && s != ".") clean.push_back(s);
  }
  // The colon test refuses drive prefixes such as "C:/x".
  if (clean.empty() || clean.front() == ".." || (clean.front().size() >= 2 && clean.front()[1] == ':')) return "";
  if (clean.back().front() == '.') return "";
  std::string out;
  for (size_t k = 0; k < clean.size(); ++k) out += (k ? "/" : "") + clean[k];
  return out;
}

net::ClientOptions cloudOptions(const PluginCloud& cloud, std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  // Runs after the timeout is set, so it may change it, but before checkRedirect, so it cannot
  // replace that check.
  if (cloud.tuneClient) cloud.tuneClient(o);
  // Every hop, not only the first, or a redirect could hand out the package
  // and its digest together.
  o.checkRedirect = secureDownloadUrl;
  return o;
}

int64_t nanos(const PluginCloud& cloud) { return cloud.nowNanos ? cloud.nowNanos() : 0; }

// The digest the operator publishes beside the package.
struct PublishedDigest {
  std::string sha256, version;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("sha256", s.sha256);
    f("version", s.version);
  }
};

Result<std::string> publishedDigest(const PluginCloud& cloud, const std::string& query) {
  net::Client client(cloudOptions(cloud, kExtensionManifestTimeout));
  Result<net::Response> r = client.get(cloud.baseUrl + kExtensionManifestPath + query, kExtensionManifestCap);
  if (!r.ok()) return r.status();
  if (r->status != 200) return Invalid("获取插件清单失败，HTTP " + std::to_string(r->status));
  PublishedDigest d;
  if (Status st = json::unmarshal(r->body, d); !st.ok()) return st;
  // Brought to trimmed lower case because downloadPluginZip compares digests as plain text.
  std::string hex = asciiLower(trim(d.sha256));
  bool valid = hex.size() == 64;
  for (char c : hex) valid = valid && std::isxdigit(static_cast<unsigned char>(c));
  if (!valid) return Invalid("插件清单缺少有效的 SHA256");
  return hex;
}

}  // namespace

Result<std::string> downloadPluginZip(const PluginCloud& cloud) {
  if (cloud.baseUrl.empty()) return Invalid(kNoCloudServer);
  // checkRedirect covers the hops after the first request; the base address itself is checked
  // here, before anything is sent.
  if (Status st = secureDownloadUrl(cloud.baseUrl); !st.ok()) return st;
  const std::string q = "?_=" + std::to_string(nanos(cloud));
  Result<std::string> want = publishedDigest(cloud, q);
  if (!want.ok()) return want.status();
  net::Client client(cloudOptions(cloud, kExtensionPackageTimeout));
  Result<net::Response> r = client.get(cloud.baseUrl + kExtensionPackagePath + q, kExtensionPackageCap);
  if (!r.ok()) return r.status();
  if (r->status != 200) return Invalid("HTTP " + std::to_string(r->status));
  // Comes before the digest test, so an oversized package gets its own message instead of a
  // mismatch.
  if (r->truncated) return Invalid("插件包超过 16 MiB");
  if (sha256Hex(r->body) != *want) return Invalid("插件包校验失败：SHA256 与云端清单不一致");
  return std::move(r->body);
}

// The first entry with a non-empty version wins, in archive order and at any depth; a manifest
// without one is passed over. One that cannot be read or is too large ends the search with its
// error.
Result<std::string> manifestVersionFromZip(std::string_view zipBytes) {
  Result<ZipPtr> z = openZip(zipBytes);
  if (!z.ok()) return z.status();
  const zip_int64_t n = zip_get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    if (!entryName(z->get(), idx).ends_with("manifest.json")) continue;
    std::string text;
    Status st = readEntry(z->get(), idx, [&](std::string_view chunk) -> Status {
      // Checked before appending, so text never grows past the cap.
      if (text.size() + chunk.size() > kEntryManifestCap) return Invalid("manifest.json 超过 1 MiB");
      text.append(chunk);
      return Status::OK();
    });
    if (!st.ok()) return st;
    if (std::string v = manifestVersion(text); !v.empty()) return v;
  }
  return NotFound("插件包内未找到 manifest.json");
}

// Writes entries in archive order over what is there. Files the archive lacks stay, and a failure
// leaves the earlier entries in place.
Status extractPluginZip(std::string_view zipBytes, const std::string& folder) {
  Result<ZipPtr> z = openZip(zipBytes);
  if (!z.ok()) return z.status();
  if (Status st = makeDirs(folder, 0700); !st.ok()) return st;
  const zip_int64_t n = zip_get_num_entries(z->get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const std::string name = entryName(z->get(), idx);
    const std::string rel = entryTarget(name);
    if (rel.empty() || isLinkEntry(z->get(), idx)) continue;
    const std::string path = joinPath(folder, rel);
    // A failure to make the folder is ignored here: any file inside it makes its own parents below
    // and reports the error then.
    if (name.ends_with("/")) {
      (void)makeDirs(path, 0700);
      continue;
    }
    if (Status st = makeDirs(fs::path(path).parent_path().string(), 0700); !st.ok()) return st;
    ReplaceOptions o;
    o.mode = 0600;
    // Streams the entry in blocks, so an unpacked file is never held whole in memory.
    Status st = replaceFileStreamed(
        path, [&](const ChunkSink& sink) { return readEntry(z->get(), idx, sink); }, o);
    if (!st.ok()) return st;
  }
  return Status::OK();
}

PluginCheck checkPluginUpdate(const std::string& extensionDir, const PluginCloud& cloud) {
  PluginCheck out;
  out.current = extDiskVersion(extensionDir);
  Result<std::string> zip = downloadPluginZip(cloud);
  if (!zip.ok()) {
    // Every download failure, a digest mismatch included, is folded into this one message;
    // updatePlugin passes the details on.
    out.err = cloud.baseUrl.empty() ? kNoCloudServer : "无法连接服务器";
    return out;
  }
  Result<std::string> latest = manifestVersionFromZip(*zip);
  if (!latest.ok()) {
    out.err = "读取插件版本失败";
    return out;
  }
  out.ok = true;
  out.latest = *latest;
  // An installed version that cannot be read counts as no update here, whereas updatePlugin
  // installs in that case.
  out.hasUpdate = !out.current.empty() && !out.latest.empty() && versionCmp(out.latest, out.current) > 0;
  return out;
}

PluginUpdate updatePlugin(const std::string& extensionDir, const std::string& desktopCopy, const PluginCloud& cloud) {
  PluginUpdate out;
  out.current = extDiskVersion(extensionDir);
  Result<std::string> zip = downloadPluginZip(cloud);
  if (!zip.ok()) {
    out.err = cloud.baseUrl.empty() ? std::string(kNoCloudServer) : "下载失败：" + zip.status().message();
    return out;
  }
  Result<std::string> latest = manifestVersionFromZip(*zip);
  if (!latest.ok()) {
    out.err = "读取插件版本失败：" + latest.status().message();
    return out;
  }
  // The same or an older version is a success with updated left false, and nothing is written.
  if (!out.current.empty() && versionCmp(*latest, out.current) <= 0) {
    out.ok = true;
    out.latest = *latest;
    return out;
  }
  if (Status st = extractPluginZip(*zip, extensionDir); !st.ok()) {
    out.err = "解压失败：" + st.message();
    return out;
  }
  // Only a real folder: a link on the desktop is not followed.
  std::error_code ec;
  // With ec given, a missing path is simply not a folder rather than an exception. The result of
  // this second unpack is dropped, so the answer depends on extensionDir alone.
  if (!desktopCopy.empty() && fs::is_directory(fs::symlink_status(desktopCopy, ec)))
    (void)extractPluginZip(*zip, desktopCopy);
  out.ok = true;
  out.current = out.latest = *latest;
  out.updated = true;
  return out;
}

}  // namespace kelo::desk
