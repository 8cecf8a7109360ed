// The drivers' runtime package: entry names that must stay inside the folder,
// the fetch from the cloud checked against the build's digest, the unpack
// that replaces the folder only when complete, and the Shopee version check.
#include "desk/drivers/driver_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <thread>

#include "common/base/hash.h"
#include "desk/tests/drivers/driver_test_support.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;
using testing::builtPackage;
using testing::fileText;
using testing::TempDir;

// A zip of (name, bytes) entries, names exactly as given.
std::string makeZip(const TempDir& d, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Every call reuses made.zip in the given folder, so a second call truncates the first archive.
  // Callers keep the returned bytes, not the path.
  const std::string path = d.file("made.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, bytes] : entries) {
    // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it,
    // and reads it when the archive is closed. The entries must therefore outlive zip_close.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    // Success is the new entry's index, and the first entry has index 0, hence the comparison with
    // 0 rather than a test for non-zero.
    EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << name;
  }
  // The archive reaches the disk here, so the file can be read back only after the close.
  EXPECT_EQ(zip_close(za), 0);
  return fileText(path);
}

TEST(DriverPackage, EntryNamesStayInsideTheFolder) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  };
  for (const Case& c : {
           // A backslash separates like a slash, and ".." is allowed while it cancels a folder
           // named before it: "sub\..\x.js" becomes "x.js". In "a/../../x" the first ".." uses up
           // "a" and the second climbs out, so it is refused. A leading separator or a drive
           // letter is refused too, even without a separator after the colon ("c:x.js").
           Case{"pdd_driver.js", "pdd_driver.js"},
           Case{"node_modules/playwright-core/index.js", "node_modules/playwright-core/index.js"},
           Case{"sub\\..\\x.js", "x.js"},
           Case{"./a/./b", "a/b"},
           Case{"dir/", "dir"},
           Case{"..", nullptr},
           Case{"../x", nullptr},
           Case{"..\\x", nullptr},
           Case{"a/../../x", nullptr},
           Case{"/etc/passwd", nullptr},
           Case{"\\x", nullptr},
           Case{"C:\\x.js", nullptr},
           Case{"c:x.js", nullptr},
       }) {
    Result<std::string> got = packageEntryPath(c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.name << " gave " << *got;
      // The message quotes the name as it stood in the archive, backslashes included, not a
      // normalized form.
      EXPECT_EQ(got.status().message(), std::string("压缩包包含非法路径：") + c.name);
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(DriverPackage, TheDeclaredShopeeVersionIsRead) {
  struct Case {
    const char* text;
    int want;
  };
  // The number counts only as the value of an assignment. In the third text the first mention ends
  // in ";", so the search must go on to the second, where a tab and a line break around "=" do no
  // harm. A quoted value or an empty text gives -1, which is below any real version.
  for (const Case& c : {Case{"const SHOPEE_DRIVER_VERSION = 47;", 47}, Case{"SHOPEE_DRIVER_VERSION=46", 46},
                        Case{"x SHOPEE_DRIVER_VERSION;\nconst SHOPEE_DRIVER_VERSION\t=\n 52", 52},
                        Case{"SHOPEE_DRIVER_VERSION = 'x'", -1}, Case{"", -1}})
    EXPECT_EQ(declaredShopeeDriverVersion(c.text), c.want) << c.text;
}

TEST(DriverPackage, AnIllegalEntryOrALinkLeavesTheFolderAsItWas) {
  TempDir d;
  const std::string dir = d.file("pddsupport");
  ASSERT_TRUE(d.write("pddsupport/old.txt", "old").ok());
  // A good entry first: what it wrote must not show in the folder.
  const std::string bad = makeZip(d, {{"pdd_driver.js", "x"}, {"../x", "evil"}});
  ASSERT_TRUE(d.write("bad.zip", bad).ok());
  Status st = unpackDriverPackage(d.file("bad.zip"), dir);
  EXPECT_EQ(st.message(), "压缩包包含非法路径：../x");
  // Seen from pddsupport, "../x" would land beside it in the temporary folder, so that is where an
  // escaped file would show.
  EXPECT_FALSE(fileExists(d.file("x")));
  EXPECT_FALSE(fileExists(joinPath(dir, "pdd_driver.js")));
  EXPECT_EQ(fileText(joinPath(dir, "old.txt")), "old");

  // A symbolic link entry, as a Unix zip marks it.
  {
    const std::string path = d.file("link.zip");
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(za, nullptr);
    // A link entry's content is its target path; the size leaves out the terminating NUL. The
    // array is static, so it is still there when zip_close reads it.
    static const char kTarget[] = "/etc/passwd";
    zip_int64_t i = zip_file_add(za, "pdd_driver.js", zip_source_buffer(za, kTarget, sizeof kTarget - 1, 0), 0);
    ASSERT_GE(i, 0);
    // For Unix entries the upper 16 bits of the external attributes hold the file mode. S_IFLNK
    // there is what makes the entry a link; without it this would be a plain file holding a path.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
    ASSERT_EQ(zip_close(za), 0);
  }
  // The name itself is legal, as the name test above shows, so this refusal comes from the entry's
  // type. It shares the message used for bad names.
  EXPECT_EQ(unpackDriverPackage(d.file("link.zip"), dir).message(), "压缩包包含非法路径：pdd_driver.js");
  EXPECT_EQ(fileText(joinPath(dir, "old.txt")), "old");

  // A complete unpack replaces the folder whole, private to the owner.
  ASSERT_TRUE(d.write("good.zip", makeZip(d, {{"sub\\..\\x.js", "ok"}, {"lib/a.js", "a"}})).ok());
  ASSERT_TRUE(unpackDriverPackage(d.file("good.zip"), dir).ok());
  EXPECT_EQ(fileText(joinPath(dir, "x.js")), "ok");
  EXPECT_EQ(fileText(joinPath(dir, "lib/a.js")), "a");
  // The archive has no old.txt, so its absence shows the folder was replaced and not merged into.
  EXPECT_FALSE(fileExists(joinPath(dir, "old.txt")));
  struct stat sb {};
  ASSERT_EQ(::stat(joinPath(dir, "x.js").c_str(), &sb), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(joinPath(dir, "lib").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

// A temporary folder, a fake cloud and options that join them, new for each fetch scenario. The
// defaults expect the digest of the built package; a test that serves something else on purpose
// changes the options before calling ensureDriverRuntime.
struct Fetch {
  Fetch() {
    options.dir = d.file("pddsupport");
    options.cloudBaseUrl = cloud.url();
    options.expectedSha256 = sha256Hex(builtPackage());
    options.client = [] { return net::Client(net::ClientOptions{.timeout = std::chrono::seconds(60)}); };
  }
  // Counts by path alone, since the request also carries a query; each comparison adds 0 or 1.
  size_t fetches() const {
    size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.path == "/pddsupport.zip";
    return n;
  }
  TempDir d;
  FakePeer cloud;
  DriverPackageOptions options;
};

TEST(DriverPackage, TheBuiltPackageIsFetchedCheckedAndUnpacked) {
  // Without this stop a missing build product would show up later as a confusing fetch or unpack
  // failure.
  ASSERT_FALSE(builtPackage().empty()) << "the build made no package";
  Fetch f;
  f.cloud.on("GET", "/pddsupport.zip", FakePeer::text(200, "application/zip", builtPackage()));
  ASSERT_TRUE(ensureDriverRuntime(DriverKind::kShopee, f.options).ok());
  EXPECT_TRUE(fileExists(joinPath(f.options.dir, "pdd_driver.js")));
  // 47 is the lowest version that is not fetched again (46 is, see the last test). A package with
  // an older script would be downloaded on every Shopee start.
  EXPECT_GE(declaredShopeeDriverVersion(fileText(joinPath(f.options.dir, "shopee_driver.js"))), 47);
  EXPECT_TRUE(fileExists(joinPath(f.options.dir, "node_modules/playwright-core/package.json")));
  // The downloaded archive must not stay behind in the runtime folder.
  EXPECT_FALSE(fileExists(joinPath(f.options.dir, "pddsupport.zip")));
  EXPECT_EQ(f.fetches(), 1u);
  EXPECT_TRUE(f.cloud.requests()[0].rawQuery.starts_with("_=")) << f.cloud.requests()[0].rawQuery;
  // Prepared: asked again, nothing is fetched.
  ASSERT_TRUE(ensureDriverRuntime(DriverKind::kShopee, f.options).ok());
  EXPECT_EQ(f.fetches(), 1u);
}

TEST(DriverPackage, AFailedFetchKeepsNothingAndSaysWhy) {
  const std::string pkg = builtPackage();
  std::string tampered = pkg;
  // Flipping one bit keeps the length the same, so the digest is what tells this body from the
  // real one.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantPrefix;
  };
  // Signed as the build would sign it, yet holding a name that climbs out.
  TempDir scratch;
  const std::string climbing = makeZip(scratch, {{"pdd_driver.js", "x"}, {"../x", "evil"}});
  for (const Case& c : {
           Case{"tampered", 200, tampered, "下载拼多多采集运行环境失败：驱动包校验值不符"},
           Case{"missing", 404, "no", "下载拼多多采集运行环境失败：HTTP 404"},
           Case{"cut short", 200, pkg.substr(0, pkg.size() / 2), "下载拼多多采集运行环境失败：驱动包校验值不符"},
           Case{"illegal entry", 200, climbing, "解压拼多多采集运行环境失败：压缩包包含非法路径：../x"},
       }) {
    Fetch f;
    // With a matching digest this archive passes the checksum and reaches the unpack, which must
    // refuse it by itself. The other cases keep the digest of the built package.
    if (c.body == climbing) f.options.expectedSha256 = sha256Hex(climbing);
    f.cloud.on("GET", "/pddsupport.zip", FakePeer::text(c.status, "application/zip", c.body));
    Status st = ensureDriverRuntime(DriverKind::kPdd, f.options);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.message().starts_with(c.wantPrefix)) << c.name << ": " << st.message();
    EXPECT_FALSE(fileExists(joinPath(f.options.dir, "pddsupport.zip"))) << c.name;
    EXPECT_FALSE(fileExists(joinPath(f.options.dir, "pdd_driver.js"))) << c.name;
    EXPECT_FALSE(fileExists(f.d.file("x"))) << c.name;
  }
}

TEST(DriverPackage, ARedirectToPlainHttpElsewhereIsRefusedBeforeItIsFollowed) {
  // 127.0.0.2 is this machine, yet no loopback name the rule knows.
  FakePeer stranger({}, "127.0.0.2");
  stranger.on("GET", "/pddsupport.zip", FakePeer::text(200, "application/zip", builtPackage()));
  Fetch f;
  const std::string target = stranger.url() + "/pddsupport.zip";
  f.cloud.on("GET", "/pddsupport.zip", FakePeer::redirect(302, target));
  // The message names the redirect's target, not the cloud address the request began with.
  EXPECT_EQ(ensureDriverRuntime(DriverKind::kPdd, f.options).message(),
            "下载拼多多采集运行环境失败：拒绝不安全的下载地址（需 HTTPS）：" + target);
  // No request at all arrived there, so the address was judged before the redirect was followed.
  EXPECT_EQ(stranger.requestCount(), 0u);
  EXPECT_FALSE(fileExists(joinPath(f.options.dir, "pdd_driver.js")));
  // The configured address falls under the same rule as a redirect. Here the message shows the
  // base address without the package's file name.
  f.options.cloudBaseUrl = "http://cloud.example.com";
  EXPECT_EQ(ensureDriverRuntime(DriverKind::kPdd, f.options).message(),
            "下载拼多多采集运行环境失败：拒绝不安全的下载地址（需 HTTPS）：http://cloud.example.com");
}

TEST(DriverPackage, WhatIsMissingBeforeAnyFetchIsNamed) {
  struct Case {
    const char* name;
    std::string cloud;
    std::string digest;
    bool withNode;
    const char* want;
  };
  testing::EnvGuard env;
  TempDir bin;
  ASSERT_TRUE(bin.write("node", "#!/bin/sh\n").ok());
  ::chmod(bin.file("node").c_str(), 0755);
  // Each case leaves out one requirement and fills in the others, so the answer can name just that
  // one. "ab" merely has to be non-empty.
  for (const Case& c : {
           Case{"no cloud", "", "ab", true, "下载拼多多采集运行环境失败：未配置云端服务器"},
           Case{"no digest", "http://127.0.0.1:9", "", true, "本程序未带驱动包校验值"},
           Case{"no node", "http://127.0.0.1:9", "ab", false, "找不到 node（请先安装 Node.js）"},
       }) {
    // PATH holds the fake's folder alone, or a folder that does not exist, so a node installed on
    // the machine cannot hide the missing one.
    env.set("PATH", c.withNode ? bin.path() : bin.file("none"));
    Fetch f;
    f.options.cloudBaseUrl = c.cloud;
    f.options.expectedSha256 = c.digest;
    EXPECT_EQ(ensureDriverRuntime(DriverKind::kPdd, f.options).message(), c.want) << c.name;
  }
}

TEST(DriverPackage, AnOldShopeeDriverIsFetchedAgainAndTwoStartsFetchOnce) {
  struct Case {
    const char* script;
    size_t fetches;
  };
  for (const Case& c :
       {Case{"const SHOPEE_DRIVER_VERSION = 46;", 1}, Case{"const SHOPEE_DRIVER_VERSION = 47;", 0}, Case{nullptr, 1}}) {
    kelo::testing::LogCapture log;
    Fetch f;
    f.cloud.on("GET", "/pddsupport.zip", FakePeer::text(200, "application/zip", builtPackage()));
    // With pdd_driver.js in place in every case, the Shopee script alone decides whether a fetch
    // is needed.
    ASSERT_TRUE(f.d.write("pddsupport/pdd_driver.js", "// old\n").ok());
    if (c.script) {
      ASSERT_TRUE(f.d.write("pddsupport/shopee_driver.js", c.script).ok());
    }
    ASSERT_TRUE(ensureDriverRuntime(DriverKind::kShopee, f.options).ok());
    EXPECT_EQ(f.fetches(), c.fetches) << (c.script ? c.script : "none");
    // The log line must appear exactly when a fetch happened, so a current script must not produce
    // it.
    EXPECT_EQ(log.contains("【虾皮】本机 shopee_driver.js 缺失或版本过旧，重新下载 pddsupport.zip 补上"),
              c.fetches == 1);
  }

  // This folder starts empty, so both threads find the runtime missing. One fetch in total means
  // the later one waits for and uses the earlier one's result.
  Fetch f;
  f.cloud.on("GET", "/pddsupport.zip", FakePeer::text(200, "application/zip", builtPackage()));
  Status a, b;
  std::thread pdd([&] { a = ensureDriverRuntime(DriverKind::kPdd, f.options); });
  std::thread shopee([&] { b = ensureDriverRuntime(DriverKind::kShopee, f.options); });
  // Both threads must have ended before a and b are read, and before f is destroyed.
  pdd.join();
  shopee.join();
  EXPECT_TRUE(a.ok()) << a.message();
  EXPECT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(f.fetches(), 1u);
}

}  // namespace
}  // namespace kelo::desk
