// The extension update against a fake cloud on loopback: the published
// digest, the package's version, its three layouts and the entries that must
// never be written, and what the two bound methods answer.
#include "desk/updates/plugin_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/base/hash.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/testing/fake_peer.h"
#include "common/testing/reserved_port.h"
#include "desk/tests/scratch_dir.h"
#include "desk/tests/xlsx_fixture.h"

namespace kelo::desk::plugin_update_test {
namespace {

namespace fs = std::filesystem;
using kelo::testing::FakePeer;

// A zip of the given entries; names listed in links become symbolic links.
std::string zipOf(const testing::XlsxParts& entries, const std::set<std::string>& links = {}) {
  // The archive goes through a scratch file because both the writer and the link step below work
  // on a path; the caller gets the finished bytes.
  testing::ScratchDir dir;
  const std::string path = dir.file("p.zip");
  EXPECT_TRUE(testing::writeZip(path, entries).ok());
  // Links are made in a second pass: the first pass stores the entry with plain content, and the
  // attribute change turns that content into the link's target.
  if (!links.empty()) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), 0, &err);
    for (const std::string& name : links) {
      zip_int64_t i = zip_name_locate(z, name.c_str(), 0);
      EXPECT_GE(i, 0) << name;
      // The Unix mode lives in the upper 16 bits of a zip entry's external attributes, hence the
      // shift. With S_IFLNK set, the layout test's link.js reads as a link to /etc/passwd.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    // libzip writes its changes at close, so the bytes must be read after this call; an earlier
    // read would return the archive without its links.
    EXPECT_EQ(zip_close(z), 0);
  }
  Result<std::string> bytes = readFile(path);
  return bytes.ok() ? *bytes : "";
}

// The version is put into the JSON unescaped, so it must hold no quotes or backslashes. Blanks
// pass through unchanged, which lets a case publish " 1.2.3 " and expect "1.2.3".
std::string manifestOf(const std::string& version) { return R"({"name":"kelo","version":")" + version + R"("})"; }

// Every regular file under root with its bytes, by "/"-joined relative path.
std::map<std::string, std::string> treeOf(const std::string& root) {
  // The error_code forms of the iterator keep a missing root from throwing: the walk ends at once
  // and the map is empty. Empty folders leave no trace in the result.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // This test follows symbolic links, so a link unpacked to a readable file would appear in the
    // map and break the comparison.
    if (!it->is_regular_file()) continue;
    out[fs::relative(it->path(), root).generic_string()] = readFile(it->path().string()).value();
  }
  return out;
}

// Gives the nine permission bits, or 0 when the path cannot be read, so a missing file fails a
// comparison with 0600 or 0700 instead of passing unnoticed.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The cloud starts out publishing 1.8.104 with one script, a.js. A test changes a single route by
// registering it again on peer, and the other route keeps its answer.
struct Cloud {
  Cloud() {
    serve(zipOf({{"kelo-erp-extension/manifest.json", manifestOf("1.8.104")}, {"kelo-erp-extension/a.js", "A"}}));
  }
  // Publishes the package with its true digest.
  void serve(std::string zip, std::string digest = "") {
    // The digest must be taken before the zip is moved into the package route. A caller that
    // passes its own digest publishes a manifest that disagrees with the package.
    if (digest.empty()) digest = sha256Hex(zip);
    // The manifest's version is the meaningless "x", so a test that reads 1.8.104 back proves the
    // version came out of the package itself. The digest is lower-cased here, so an upper-case one
    // has to be registered without this method.
    peer.on("GET", kExtensionManifestPath,
            FakePeer::json(200, R"({"version":"x","sha256":")" + asciiLower(digest) + R"("})"));
    peer.on("GET", kExtensionPackagePath, FakePeer::text(200, "application/zip", std::move(zip)));
  }
  PluginCloud cloud() const {
    PluginCloud c;
    c.baseUrl = peer.url();
    // A fixed clock makes the cache-breaking query predictable: the requests carry "_=42".
    c.nowNanos = [] { return int64_t{42}; };
    return c;
  }
  FakePeer peer;
};

// Blanks around a version are trimmed and backslashes count as folder separators. A manifest
// without a version is passed over: with "{}" in a/manifest.json and 4.1 at the root, the answer
// is 4.1. An unparsable manifest ends in the same error as none at all.
TEST(PluginZip, VersionComesFromTheFirstManifestThatHasOne) {
  struct Case {
    const char* name;
    testing::XlsxParts entries;
    std::string version;  // "" for the error
  } cases[] = {
      {"folder layout", {{"kelo-erp-extension/manifest.json", manifestOf(" 1.2.3 ")}}, "1.2.3"},
      {"backslashes", {{"extension\\manifest.json", manifestOf("2.0")}}, "2.0"},
      {"root", {{"popup.js", "x"}, {"manifest.json", manifestOf("3")}}, "3"},
      {"first without version", {{"a/manifest.json", "{}"}, {"manifest.json", manifestOf("4.1")}}, "4.1"},
      {"none", {{"popup.js", "x"}}, ""},
      {"unparsable only", {{"manifest.json", "{"}}, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> v = manifestVersionFromZip(zipOf(c.entries));
    if (c.version.empty()) {
      EXPECT_EQ(v.status().message(), "插件包内未找到 manifest.json") << c.name;
    } else {
      ASSERT_TRUE(v.ok()) << c.name << " " << v.status().message();
      EXPECT_EQ(*v, c.version) << c.name;
    }
  }
  EXPECT_FALSE(manifestVersionFromZip("not a zip").ok());
}

// The prefix is stripped, so the same two files must result from three different archives. Hidden
// names, climbing paths, an absolute path and a link are mixed in and must be left out without
// failing the whole unpacking.
TEST(PluginZip, TheThreeLayoutsUnpackAlikeAndOnlyRegularFilesInsideAreWritten) {
  const std::map<std::string, std::string> want = {{"manifest.json", manifestOf("1.0")}, {"js/a.js", "A"}};
  for (const char* root : {"kelo-erp-extension/", "extension/", ""}) {
    testing::ScratchDir dir;
    // With the prefix "extension/", the entry js/../../up.txt resolves to up.txt at the archive's
    // root, outside the extension; with the empty prefix it climbs out of the target folder.
    std::string r = root;
    std::string zip = zipOf(
        {
            {r + "manifest.json", manifestOf("1.0")},
            {r + "js/a.js", "A"},
            {r + ".hidden", "h"},
            {r + "js/.env", "h"},
            {"../escape.txt", "e"},
            {"a/../../climb.txt", "e"},
            {r + "js/../../up.txt", "e"},
            {"/abs.txt", "e"},
            {r + "link.js", "/etc/passwd"},
        },
        {r + "link.js"});
    // The target sits one level down, in out/ext, so that "../escape.txt" would land in out, where
    // the count below can see it.
    ASSERT_TRUE(extractPluginZip(zip, dir.file("out/ext")).ok()) << root;
    EXPECT_EQ(treeOf(dir.file("out/ext")), want) << root;
    // Counting from the parent finds strays beside the target: two files are wanted, and one
    // escaped file would make it three.
    EXPECT_EQ(treeOf(dir.file("out")).size(), want.size()) << root;
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_EQ(modeOf(dir.file("out/ext/js/a.js")), 0600u) << root;
    EXPECT_EQ(modeOf(dir.file("out/ext/js")), 0700u) << root;
  }
}

// Unpacking merges into the folder: old.js is not in the package and stays beside the new
// manifest, which makes two files.
TEST(PluginZip, NothingOnDiskIsRemovedAndABadArchiveFails) {
  testing::ScratchDir dir;
  ASSERT_TRUE(dir.write("ext/old.js", "old").ok());
  ASSERT_TRUE(extractPluginZip(zipOf({{"manifest.json", manifestOf("1")}}), dir.file("ext")).ok());
  EXPECT_EQ(treeOf(dir.file("ext")).size(), 2u);
  EXPECT_FALSE(extractPluginZip("garbage", dir.file("ext")).ok());
}

TEST(PluginDownload, ThePackageMustMatchThePublishedDigest) {
  struct Case {
    const char* name;
    std::function<void(Cloud&)> set;
    std::string err;  // "" for success
  } cases[] = {
      {"matching", [](Cloud&) {}, ""},
      {"upper-case digest published",
       [](Cloud& c) {
         // The routes are set by hand because serve() would lower-case the digest and the case
         // would no longer test an upper-case one.
         std::string zip = zipOf({{"manifest.json", manifestOf("1")}});
         std::string d = sha256Hex(zip);
         for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c.peer.on("GET", kExtensionManifestPath, FakePeer::json(200, R"({"sha256":")" + d + R"("})"));
         c.peer.on("GET", kExtensionPackagePath, FakePeer::text(200, "application/zip", zip));
       },
       ""},
      {"other bytes",
       [](Cloud& c) {
         // This digest is well formed but belongs to other bytes, so the comparison has to refuse
         // it and not the format check.
         c.serve(zipOf({{"manifest.json", manifestOf("1")}}), sha256Hex("x"));
       },
       "插件包校验失败：SHA256 与云端清单不一致"},
      {"no digest",
       [](Cloud& c) { c.peer.on("GET", kExtensionManifestPath, FakePeer::json(200, R"({"version":"1"})")); },
       "插件清单缺少有效的 SHA256"},
      {"no manifest", [](Cloud& c) { c.peer.on("GET", kExtensionManifestPath, FakePeer::json(404, "{}")); },
       "获取插件清单失败，HTTP 404"},
      {"package missing",
       [](Cloud& c) { c.peer.on("GET", kExtensionPackagePath, FakePeer::json(404, R"({"error":"未配置插件目录"})")); },
       "HTTP 404"},
  };
  for (const Case& c : cases) {
    Cloud cloud;
    c.set(cloud);
    Result<std::string> zip = downloadPluginZip(cloud.cloud());
    // A success is turned into an empty text so that one comparison covers both outcomes.
    EXPECT_EQ(zip.ok() ? "" : zip.status().message(), c.err) << c.name;
  }
  Cloud cloud;
  ASSERT_TRUE(downloadPluginZip(cloud.cloud()).ok());
  // Both the manifest and the package request must carry the clock's value, so no cache can pair
  // an old manifest with a new package.
  for (const auto& r : cloud.peer.requests()) EXPECT_EQ(r.rawQuery, "_=42") << r.path;
  PluginCloud insecure;
  insecure.baseUrl = "http://cloud.example.com";
  EXPECT_EQ(downloadPluginZip(insecure).status().message(),
            "拒绝不安全的下载地址（需 HTTPS）：http://cloud.example.com");
}

TEST(PluginDownload, ARedirectToPlainHttpElsewhereIsRefusedBeforeItIsFollowed) {
  // The other host serves its own package with its own digest; 127.0.0.2 is
  // this machine, yet no loopback name the rule knows.
  FakePeer stranger({}, "127.0.0.2");
  const std::string evil = zipOf({{"manifest.json", manifestOf("9.9.9")}});
  stranger.on("GET", kExtensionManifestPath, FakePeer::json(200, R"({"sha256":")" + sha256Hex(evil) + R"("})"));
  stranger.on("GET", kExtensionPackagePath, FakePeer::text(200, "application/zip", evil));
  // The two routes are redirected one at a time; the other stays on the cloud, so a refusal on the
  // manifest cannot hide a missing one on the package.
  for (const char* path : {kExtensionManifestPath, kExtensionPackagePath}) {
    Cloud cloud;
    const std::string target = stranger.url() + path;
    cloud.peer.on("GET", path, FakePeer::redirect(302, target));
    Result<std::string> zip = downloadPluginZip(cloud.cloud());
    EXPECT_EQ(zip.ok() ? "" : zip.status().message(), "拒绝不安全的下载地址（需 HTTPS）：" + target) << path;
    testing::ScratchDir dir;
    PluginUpdate u = updatePlugin(dir.file("ext"), dir.file("copy"), cloud.cloud());
    EXPECT_FALSE(u.updated) << path;
  }
  // The error text alone would also fit a check made after the fetch; zero requests show that the
  // other host was not contacted.
  EXPECT_EQ(stranger.requestCount(), 0u);
  // A hop within the cloud is followed.
  Cloud cloud;
  const std::string zip = zipOf({{"manifest.json", manifestOf("1.9")}});
  cloud.serve(zip);
  // The redirect replaces the package route that serve() has just set, so it must come second. Its
  // relative target stays on the same host and is allowed.
  cloud.peer.on("GET", kExtensionPackagePath, FakePeer::redirect(302, "/mirror/extension.zip"));
  cloud.peer.on("GET", "/mirror/extension.zip", FakePeer::text(200, "application/zip", zip));
  Result<std::string> got = downloadPluginZip(cloud.cloud());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, zip);
}

// With nothing unpacked the check reports no update although 1.8.104 is published. Failures keep
// the version on disk in "current" and give a short text without the HTTP status.
TEST(PluginCheck, AnswersByTheUnpackedAndThePublishedVersion) {
  struct Case {
    const char* name;
    std::string disk;  // "" for nothing unpacked
    std::function<void(Cloud&)> set;
    std::string want;
  } cases[] = {
      {"newer", "1.8.103", [](Cloud&) {}, R"({"ok":true,"current":"1.8.103","latest":"1.8.104","hasUpdate":true})"},
      {"equal", "1.8.104", [](Cloud&) {}, R"({"ok":true,"current":"1.8.104","latest":"1.8.104","hasUpdate":false})"},
      {"nothing unpacked", "", [](Cloud&) {}, R"({"ok":true,"current":"","latest":"1.8.104","hasUpdate":false})"},
      {"cloud down", "1.8.103", [](Cloud& c) { c.peer.on("GET", kExtensionPackagePath, FakePeer::json(502, "{}")); },
       R"({"ok":false,"current":"1.8.103","err":"无法连接服务器"})"},
      {"no version inside", "1.8.103",
       [](Cloud& c) {
         c.serve(zipOf({{"a.js", "x"}}));
       },
       R"({"ok":false,"current":"1.8.103","err":"读取插件版本失败"})"},
  };
  for (const Case& c : cases) {
    testing::ScratchDir dir;
    if (!c.disk.empty()) {
      ASSERT_TRUE(dir.write("extension/manifest.json", manifestOf(c.disk)).ok());
    }
    Cloud cloud;
    c.set(cloud);
    std::string got = json::marshal(checkPluginUpdate(dir.file("extension"), cloud.cloud())).value();
    // Both sides are parsed before they are compared, so the order of the keys does not matter.
    EXPECT_EQ(json::parse(got).value(), json::parse(c.want).value()) << c.name << ": " << got;
  }
}

// Versions are compared by order here: 2.0 on disk against 1.8.104 writes nothing. An empty folder
// differs from the check's answer: it takes whatever version is published. After a write,
// "current" is the new version.
TEST(PluginUpdate, UnpacksANewerPackageIntoBothCopiesAndAnEqualOneWritesNothing) {
  struct Case {
    const char* name;
    std::string disk;
    bool desktopCopy;
    std::string want;
    bool written;
  } cases[] = {
      {"newer, desktop copy", "1.8.103", true, R"({"ok":true,"current":"1.8.104","latest":"1.8.104","updated":true})",
       true},
      {"newer, no desktop copy", "1.8.103", false,
       R"({"ok":true,"current":"1.8.104","latest":"1.8.104","updated":true})", true},
      {"equal", "1.8.104", true, R"({"ok":true,"current":"1.8.104","latest":"1.8.104","updated":false})", false},
      {"newer on disk", "2.0", true, R"({"ok":true,"current":"2.0","latest":"1.8.104","updated":false})", false},
      {"nothing unpacked installs any version", "", false,
       R"({"ok":true,"current":"1.8.104","latest":"1.8.104","updated":true})", true},
  };
  for (const Case& c : cases) {
    testing::ScratchDir dir;
    if (!c.disk.empty()) {
      ASSERT_TRUE(dir.write("extension/manifest.json", manifestOf(c.disk)).ok());
    }
    if (c.desktopCopy) {
      ASSERT_TRUE(dir.write("Desktop/kelo-erp-extension/manifest.json", manifestOf(c.disk)).ok());
    }
    const std::string ext = dir.file("extension"), copy = dir.file("Desktop/kelo-erp-extension");
    std::error_code ec;
    // When nothing is unpacked the error goes into ec and the time is meaningless; the comparison
    // below is skipped for that case.
    const auto before = fs::last_write_time(ext + "/manifest.json", ec);
    Cloud cloud;
    std::string got = json::marshal(updatePlugin(ext, copy, cloud.cloud())).value();
    EXPECT_EQ(json::parse(got).value(), json::parse(c.want).value()) << c.name << ": " << got;
    // a.js exists in the package alone, so its presence tells whether the package was unpacked
    // into that copy.
    EXPECT_EQ(fs::exists(ext + "/a.js"), c.written) << c.name;
    EXPECT_EQ(fs::exists(copy + "/a.js"), c.written && c.desktopCopy) << c.name;
    EXPECT_EQ(fs::exists(copy), c.desktopCopy) << c.name << ": the desktop copy is made only by the install";
    if (!c.written && !c.disk.empty()) {
      EXPECT_EQ(fs::last_write_time(ext + "/manifest.json", ec), before) << c.name;
    }
  }
}

// Each step puts its own prefix before the inner error, so a refused digest reads as a download
// failure followed by the digest text. Only the prefix is compared, since the unpacking error goes
// on with details.
TEST(PluginUpdate, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(Cloud&, testing::ScratchDir&)> set;
    std::string errPrefix;
  } cases[] = {
      {"download",
       [](Cloud& c, testing::ScratchDir&) {
         c.serve(zipOf({{"a", "b"}}), sha256Hex("x"));
       },
       "下载失败：插件包校验失败：SHA256 与云端清单不一致"},
      {"version",
       [](Cloud& c, testing::ScratchDir&) {
         c.serve(zipOf({{"a.js", "x"}}));
       },
       "读取插件版本失败：插件包内未找到 manifest.json"},
      {"unpack",
       [](Cloud&, testing::ScratchDir& d) {
         ASSERT_TRUE(d.write("extension/manifest.json", manifestOf("1.0")).ok());
         // The folder is given a file inside, so it cannot simply be replaced by the package's
         // a.js, and the unpacking has to fail.
         ASSERT_TRUE(makeDirs(d.file("extension/a.js/inner")).ok());  // a folder where a file goes
         ASSERT_TRUE(d.write("extension/a.js/inner/x", "x").ok());
       },
       "解压失败："},
  };
  for (const Case& c : cases) {
    testing::ScratchDir dir;
    Cloud cloud;
    c.set(cloud, dir);
    PluginUpdate u = updatePlugin(dir.file("extension"), "", cloud.cloud());
    EXPECT_FALSE(u.ok) << c.name;
    EXPECT_EQ(u.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << u.err;
  }
  // A default PluginCloud has no address, and both methods must say so before anything else about
  // the folder.
  PluginCloud none;
  EXPECT_EQ(updatePlugin("/nonexistent", "", none).err, "未配置云端服务器");
  EXPECT_EQ(checkPluginUpdate("/nonexistent", none).err, "未配置云端服务器");
}

}  // namespace
}  // namespace kelo::desk::plugin_update_test
