// The extension package: what goes into the archive and in which order, that
// it is the same bytes every time, that nothing outside the folder leaks in
// through a link, and the download route's answers. Archives are read back
// with a small reader of our own over zlib, independent of the writer.
#include "back/upload/extension_package.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "back/server/server.h"
#include "back/server/wiring.h"
#include "back/testing/test_backend.h"
#include "back/upload/upload_routes.h"
#include "common/base/files.h"
#include "common/base/hash.h"

namespace kelo::extension_package_test {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::writeFile;

// One archive member as the central directory describes it, with its content already unpacked.
struct ZipEntry {
  std::string name;
  unsigned method = 0;
  unsigned dosTime = 0, dosDate = 0;
  std::string data;  // inflated
};

// Zip numbers are little-endian: the bytes 34 12 read as 0x1234. The casts keep a byte of 0x80 or
// more from turning negative; at + 1 must be a valid index.
unsigned u16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
// Low half first, so the bytes 50 4b 05 06 read as 0x06054b50, the end record's mark.
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

// Unpacks into a buffer of exactly the size the directory claims. A longer stream cannot reach its
// end and a shorter one leaves room over; both give the marker text, which then fails the caller's
// comparison of contents.
std::string inflateRaw(std::string_view in, size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  // Negative window bits mean raw deflate, without the zlib header and checksum, which is how a
  // zip stores it; 15 allows the largest window.
  inflateInit2(&zs, -15);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  return rc == Z_STREAM_END && zs.avail_out == 0 ? out : "<bad deflate>";
}

// Entries in central-directory order. A test failure when the archive is
// malformed; the archive carries no comment.
std::vector<ZipEntry> readZip(const std::string& z) {
  std::vector<ZipEntry> out;
  // Without a comment the end record is exactly 22 bytes, so it must start 22 bytes before the end
  // and no search is needed.
  if (z.size() < 22 || u32(z, z.size() - 22) != 0x06054b50) {
    ADD_FAILURE() << "no end record";
    return out;
  }
  size_t eocd = z.size() - 22;
  // The end record holds the number of entries at offset 10 and the start of the central directory
  // at offset 16.
  unsigned count = u16(z, eocd + 10);
  size_t at = u32(z, eocd + 16);
  for (unsigned i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of a central header; testing that it fits comes first, so the
    // fields below are read inside the archive.
    if (at + 46 > z.size() || u32(z, at) != 0x02014b50) {
      ADD_FAILURE() << "bad central header " << i;
      return out;
    }
    ZipEntry e;
    e.method = u16(z, at + 10);
    e.dosTime = u16(z, at + 12);
    e.dosDate = u16(z, at + 14);
    uint32_t compSize = u32(z, at + 20), size = u32(z, at + 24);
    unsigned nameLen = u16(z, at + 28), extraLen = u16(z, at + 30), commentLen = u16(z, at + 32);
    // Where this entry's local header starts, counted from the beginning of the archive.
    size_t local = u32(z, at + 42);
    e.name = z.substr(at + 46, nameLen);
    // The archive states method and times twice, here and in the central directory. Both copies
    // are checked, since a time in either one would change the package's hash.
    EXPECT_EQ(u32(z, local), 0x04034b50u) << e.name;
    EXPECT_EQ(u16(z, local + 8), e.method) << e.name;
    EXPECT_EQ(u16(z, local + 10), 0u) << e.name;  // local time and date too
    EXPECT_EQ(u16(z, local + 12), 0u) << e.name;
    // The local header has 30 fixed bytes, then its own name and extra field, whose lengths may
    // differ from the central ones. For a first entry "kelo-erp-extension/manifest.json" (32
    // characters) without extra field, the data starts at 0 + 30 + 32 = 62.
    size_t data = local + 30 + u16(z, local + 26) + u16(z, local + 28);
    std::string_view raw = std::string_view(z).substr(data, compSize);
    // Method 8 is deflate; data of another method is taken as it stands, so a test that cares must
    // check the method itself.
    e.data = e.method == 8 ? inflateRaw(raw, size) : std::string(raw);
    out.push_back(std::move(e));
    // The name, extra field and comment follow the fixed 46 bytes, so the next header begins after
    // all three.
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// Keeps the archive's order, so comparing with a literal list checks the order as well as the
// selection.
std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> n;
  for (const ZipEntry& e : entries) n.push_back(e.name);
  return n;
}

// Files under a fresh folder; parents are made as needed.
class Fixture {
 public:
  // root_ is made from tmp_, so tmp_ must stay declared first. The folder's name can be chosen
  // because packing depends on it for ".git" and "node_modules".
  explicit Fixture(const std::string& name = "extension") : root_(tmp_.file(name)) { fs::create_directories(root_); }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Writing to a path that exists replaces its content; tests use this to edit a file.
  void add(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    writeFile(path(rel), text);
  }
  // Puts a file next to the extension folder, not in it, and returns its path; it goes away with
  // the same temporary folder.
  std::string outside(const std::string& name, const std::string& text) {
    writeFile(tmp_.file(name), text);
    return tmp_.file(name);
  }
  const TempDir& tmp() const { return tmp_; }

 private:
  TempDir tmp_;
  std::string root_;
};

// Records a failure but lets the test go on with "", which readZip then reports as an archive
// without an end record.
std::string zipOrFail(const std::string& folder) {
  Result<std::string> z = zipExtension(folder);
  EXPECT_TRUE(z.ok()) << z.status().message();
  return z.ok() ? *z : "";
}

TEST(ExtensionPackage, PacksRegularFilesInWalkOrderAndLeavesOutHiddenFilesGitAndNodeModules) {
  Fixture f;
  f.add("manifest.json", R"({"manifest_version":3,"version":"1.4.0"})");
  f.add("a.js", "console.log('a');");
  f.add("b/x.js", "x");
  f.add("b.js", "b");  // after b/x.js: the walk sorts names within a folder, not whole paths
  f.add("deep/nested/file.txt", std::string(5000, 'z'));
  f.add("empty.txt", "");
  f.add(".hidden", "top secret");
  f.add("sub/.env", "KEY=1");
  f.add("sub/s.css", "body{}");
  f.add("sub/node_modules/dep/index.js", "dep");
  f.add(".git/config", "[core]");
  f.add("node_modules/pkg/index.js", "pkg");
  f.add(".well/known.js", "k");  // other dotted folders are entered
  f.add(".well/.inner", "hidden inside");
  fs::create_directories(f.path("nothing/here"));  // folders get no entries

  std::vector<ZipEntry> entries = readZip(zipOrFail(f.root()));
  // Sorting whole paths would put "b.js" before "b/x.js", because "." sorts before "/". The walk
  // compares the names "b" and "b.js" instead, so the folder comes first.
  std::vector<std::string> want = {
      "kelo-erp-extension/.well/known.js",
      "kelo-erp-extension/a.js",
      "kelo-erp-extension/b/x.js",
      "kelo-erp-extension/b.js",
      "kelo-erp-extension/deep/nested/file.txt",
      "kelo-erp-extension/empty.txt",
      "kelo-erp-extension/manifest.json",
      "kelo-erp-extension/sub/s.css",
  };
  EXPECT_EQ(names(entries), want);
  for (const ZipEntry& e : entries) {
    // Holds for the empty file too: it is written as a deflate stream, not stored.
    EXPECT_EQ(e.method, 8u) << e.name;
    EXPECT_EQ(e.dosTime, 0u) << e.name;
    EXPECT_EQ(e.dosDate, 0u) << e.name;
    // Cuts the fixed prefix to get back to the file on disk: "kelo-erp-extension/b/x.js" becomes
    // "b/x.js".
    std::string rel = e.name.substr(std::string(kExtensionEntryRoot).size());
    Result<std::string> onDisk = readFile(f.path(rel));
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(e.data, *onDisk) << e.name;
  }
}

TEST(ExtensionPackage, AManifestAloneIsOneEntry) {
  Fixture f;
  f.add("manifest.json", "{}");
  EXPECT_EQ(names(readZip(zipOrFail(f.root()))), std::vector<std::string>{"kelo-erp-extension/manifest.json"});
}

TEST(ExtensionPackage, AFolderItselfNamedNodeModulesOrGitGivesAnEmptyArchive) {
  for (const char* name : {"node_modules", ".git"}) {
    Fixture f(name);
    f.add("manifest.json", "{}");
    // With a final "/" nothing follows the last slash, so the folder's own name must be recognised
    // in that form too.
    for (const std::string& folder : {f.root(), f.root() + "/"}) {
      std::string z = zipOrFail(folder);
      EXPECT_EQ(z.size(), 22u) << folder;  // the end record alone: still a valid archive
      EXPECT_TRUE(readZip(z).empty()) << folder;
    }
  }
}

// Links are never followed: a link to "users.json" would publish every token.
TEST(ExtensionPackage, LinksAndSpecialFilesAreLeftOutAndNothingBehindThemLeaks) {
  Fixture f;
  f.add("manifest.json", "{}");
  f.add("real/ok.js", "ok");
  std::string secret = f.outside("users.json", R"({"token":"SECRET-TOKEN"})");
  fs::create_directories(f.tmp().file("elsewhere"));
  writeFile(f.tmp().file("elsewhere/leak.js"), "SECRET-TOKEN");
  fs::create_symlink(secret, f.path("users.json"));
  fs::create_symlink(f.tmp().file("elsewhere"), f.path("linked-dir"));
  fs::create_symlink(f.path("real/ok.js"), f.path("alias.js"));  // even one pointing inside
  fs::create_symlink(f.path("gone"), f.path("dangling.js"));
  ASSERT_EQ(mkfifo(f.path("pipe").c_str(), 0600), 0);  // would block a plain read forever

  std::string z = zipOrFail(f.root());
  // The exact list also shows that linked-dir was not entered; otherwise "linked-dir/leak.js"
  // would appear in it.
  EXPECT_EQ(names(readZip(z)),
            (std::vector<std::string>{"kelo-erp-extension/manifest.json", "kelo-erp-extension/real/ok.js"}));
  EXPECT_EQ(z.find("SECRET-TOKEN"), std::string::npos);
}

// Sets access and modification time of everything below root; root itself keeps its own.
void touchAll(const std::string& root, time_t when) {
  timeval tv[2] = {{when, 0}, {when, 0}};
  for (const auto& e : fs::recursive_directory_iterator(root)) utimes(e.path().c_str(), tv);
}

// The desktop compares the package's SHA-256 with the one it expects.
TEST(ExtensionPackage, TheSameFilesGiveTheSameBytesWhateverTheirTimesOrPlace) {
  Fixture f;
  f.add("manifest.json", R"({"version":"2.0.0"})");
  f.add("js/background.js", std::string(20000, 'q') + "function(){}");
  f.add("icons/icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07'));
  std::string first = zipOrFail(f.root());
  EXPECT_EQ(zipOrFail(f.root()), first);

  // A moment far from the one the files were written at, so that a time copied into the archive
  // would change its bytes.
  touchAll(f.root(), 1'000'000'000);
  EXPECT_EQ(zipOrFail(f.root()), first) << "file times reached the archive";

  // The desktop unpacks the same files into its own folder.
  Fixture g("another-name");
  // The copies have another parent folder and their own times. The bytes can still agree because
  // entry names begin with the fixed prefix, not with the folder's name.
  fs::copy(f.root(), g.root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  EXPECT_EQ(zipOrFail(g.root()), first);

  // The counter-check: without it, an archive that ignored file contents would pass the
  // comparisons above.
  f.add("js/background.js", "changed");
  EXPECT_NE(zipOrFail(f.root()), first);
}

TEST(ExtensionPackage, VersionIsTheTrimmedManifestTextOrEmpty) {
  // The third row pads the version with U+3000 and U+00A0, so trimming must know Unicode spaces,
  // not just ASCII ones. A number, an array and text cut off before its closing brace all count as
  // no version.
  struct Case {
    const char* manifest;  // nullptr: no file
    const char* want;
  } cases[] = {
      {R"({"version":"1.2.3"})", "1.2.3"},
      {"{\"version\":\"  1.2.3\\n\\t\"}", "1.2.3"},
      {"{\"version\":\"\u3000 0.9 \u00a0\"}", "0.9"},
      {R"({"name":"x"})", ""},
      {R"({"version":3})", ""},
      {R"(["1.2.3"])", ""},
      {R"({"version":"1.2.3")", ""},
      {"not json", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.manifest) f.add("manifest.json", c.manifest);
    EXPECT_EQ(readExtensionVersion(f.root()), c.want) << (c.manifest ? c.manifest : "(none)");
  }
  // An empty folder name returns before a path is joined, so no manifest is looked up at all.
  EXPECT_EQ(readExtensionVersion(""), "");
}

TEST(ExtensionPackage, StartUpAnnouncesTheVersionOnceAndAnUnparsableManifestStillDownloads) {
  Fixture f;
  f.add("manifest.json", R"({"version":" 3.1.4 "})");
  TestBackendOptions o;
  o.flags.extension = f.root();
  TestBackend b(o);
  EXPECT_EQ(b.server().extVersion, "3.1.4");
  f.add("manifest.json", R"({"version":"9.9.9"})");  // read at start only
  EXPECT_EQ(b.server().extVersion, "3.1.4");

  // A manifest that does not parse leaves the version empty but must not stop the download, which
  // packs the file's bytes without reading them as JSON.
  Fixture broken;
  broken.add("manifest.json", "{ this is not json");
  TestBackendOptions ob;
  ob.flags.extension = broken.root();
  TestBackend bb(ob);
  EXPECT_EQ(bb.server().extVersion, "");
  net::Response r = bb.call("GET", "/api/v1/extension/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(names(readZip(r.body)), std::vector<std::string>{"kelo-erp-extension/manifest.json"});
}

TEST(ExtensionDownload, AnswersTheArchiveWithoutATokenAndNeverGzipped) {
  Fixture f;
  f.add("manifest.json", R"({"version":"1.0.0"})");
  f.add("popup.html", std::string(10000, 'p'));  // compressible: a gzip would show
  TestBackendOptions o;
  o.flags.extension = f.root();
  TestBackend b(o);

  Headers gz;
  gz.set("Accept-Encoding", "gzip");
  // The two empty strings are body and token, so the call carries no Authorization header.
  net::Response r = b.call("GET", "/api/v1/extension/download", "", "", gz);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"kelo-erp-extension.zip\"");
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.headers.has("Content-Encoding"));
  EXPECT_FALSE(r.headers.has("Transfer-Encoding"));
  // Comparing with a separate build works only because packing the same files gives the same
  // bytes.
  EXPECT_EQ(r.body, zipOrFail(f.root()));
  EXPECT_EQ(names(readZip(r.body)),
            (std::vector<std::string>{"kelo-erp-extension/manifest.json", "kelo-erp-extension/popup.html"}));

  // A bad token does not matter on a public path.
  EXPECT_EQ(b.call("GET", "/api/v1/extension/download", "", "not-a-token").status, 200);
}

// Every download used to build its own archive in memory: a few hundred
// unread downloads pinned gigabytes.
TEST(ExtensionDownload, AnUnchangedFolderIsBuiltOnceAndSharedAndAnsweredByETag) {
  Fixture f;
  f.add("manifest.json", R"({"version":"1.0.0"})");
  f.add("a.js", std::string(5000, 'a'));
  TestBackendOptions o;
  o.flags.extension = f.root();
  TestBackend b(o);
  // The routes must use this same cache object, or the build counts below would say nothing about
  // the downloads.
  ExtensionPackageCache& cache = *b.server().contexts().upload.extensionPackages;

  net::Response first = b.call("GET", "/api/v1/extension/download");
  net::Response second = b.call("GET", "/api/v1/extension/download");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(second.body, first.body);
  // zipOrFail packs directly and bypasses the cache, so it does not raise the count checked below.
  EXPECT_EQ(first.body, zipOrFail(f.root()));
  std::string etag(first.headers.get("ETag"));
  EXPECT_EQ(etag, "\"" + sha256Hex(first.body) + "\"");
  EXPECT_EQ(second.headers.get("ETag"), etag);
  EXPECT_EQ(cache.Builds(), 1u);
  Result<ExtensionPackage> p1 = cache.Get(f.root()), p2 = cache.Get(f.root());
  ASSERT_TRUE(p1.ok() && p2.ok());
  // Compares addresses, not contents: equal bytes in two buffers would still mean one copy in
  // memory per reader.
  EXPECT_EQ(p1->bytes.get(), p2->bytes.get()) << "each reader got its own copy";

  // If-None-Match may hold a list, compares weakly so that a "W/" prefix is ignored, and takes "*"
  // for whatever version exists. A tag that does not match gets the full answer.
  struct Ask {
    std::string ifNoneMatch;
    int status;
  } asks[] = {
      {"\"something-else\"", 200},
      {etag, 304},
      {"\"x\", W/" + etag, 304},
      {"*", 304},
  };
  for (const Ask& a : asks) {
    Headers h;
    h.set("If-None-Match", a.ifNoneMatch);
    net::Response r = b.call("GET", "/api/v1/extension/download", "", "", h);
    EXPECT_EQ(r.status, a.status) << a.ifNoneMatch;
    // A 304 has to carry the tag as well, so the client knows which stored copy it confirms.
    EXPECT_EQ(r.headers.get("ETag"), etag) << a.ifNoneMatch;
    if (a.status == 304) {
      EXPECT_EQ(r.body, "") << a.ifNoneMatch;
    }
  }
  // Neither the direct Gets nor the conditional requests made another archive.
  EXPECT_EQ(cache.Builds(), 1u);
}

// The folder can be replaced while the backend runs; the download follows it.
TEST(ExtensionDownload, AChangedFileBuildsAgainWithNewBytesAndANewETagAndLeftOutFilesDoNot) {
  // The edit shortens a.js from 8 bytes to 7, so it shows in the signature even where file times
  // are too coarse to differ. The rename keeps size and content and changes the name alone. The
  // last two rows touch files that packing leaves out.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    bool rebuilds;
  } cases[] = {
      {"edit", [](Fixture& f) { f.add("a.js", "changed"); }, true},
      {"add", [](Fixture& f) { f.add("js/new.js", "n"); }, true},
      {"remove", [](Fixture& f) { fs::remove(f.path("b.js")); }, true},
      {"rename", [](Fixture& f) { fs::rename(f.path("b.js"), f.path("c.js")); }, true},
      {"hidden file", [](Fixture& f) { f.add(".DS_Store", "x"); }, false},
      {"node_modules", [](Fixture& f) { f.add("node_modules/p/i.js", "x"); }, false},
  };
  for (const Case& c : cases) {
    // Each case has its own folder and server, so the count starts at zero and no change carries
    // over to the next row.
    Fixture f;
    f.add("manifest.json", R"({"version":"1.0.0"})");
    f.add("a.js", "original");
    f.add("b.js", "b");
    TestBackendOptions o;
    o.flags.extension = f.root();
    TestBackend b(o);
    ExtensionPackageCache& cache = *b.server().contexts().upload.extensionPackages;
    net::Response before = b.call("GET", "/api/v1/extension/download");
    ASSERT_EQ(before.status, 200) << c.name;

    c.change(f);
    net::Response after = b.call("GET", "/api/v1/extension/download");
    ASSERT_EQ(after.status, 200) << c.name;
    // Checked in the rows without a rebuild too: there the cached archive must equal one packed
    // afresh after the change.
    EXPECT_EQ(after.body, zipOrFail(f.root())) << c.name;
    // The first download accounts for one build; a change that matters adds exactly one more.
    EXPECT_EQ(cache.Builds(), c.rebuilds ? 2u : 1u) << c.name;
    // Compared with the flag, so each row is tested both ways: new bytes where expected, identical
    // ones otherwise.
    EXPECT_EQ(after.body != before.body, c.rebuilds) << c.name;
    EXPECT_EQ(after.headers.get("ETag") != before.headers.get("ETag"), c.rebuilds) << c.name;
    // The old tag no longer matches once the bytes differ.
    Headers h;
    h.set("If-None-Match", before.headers.get("ETag"));
    EXPECT_EQ(b.call("GET", "/api/v1/extension/download", "", "", h).status, c.rebuilds ? 200 : 304) << c.name;
  }
}

TEST(ExtensionDownload, MissingFolderOrManifestAnswers404) {
  Fixture withoutManifest;
  withoutManifest.add("background.js", "x");
  // An unset folder has a message of its own, while a missing folder and one without a manifest
  // share theirs.
  struct Case {
    std::string folder;
    const char* error;
  } cases[] = {
      {"", "未配置插件目录"},
      {withoutManifest.root(), "插件目录不存在或缺少 manifest.json"},
      {withoutManifest.root() + "/no-such-folder", "插件目录不存在或缺少 manifest.json"},
  };
  for (const Case& c : cases) {
    TestBackendOptions o;
    o.flags.extension = c.folder;
    // The server must start in all three cases; a wrong extension folder shows only when the
    // download is asked for.
    TestBackend b(o);
    net::Response r = b.call("GET", "/api/v1/extension/download");
    EXPECT_EQ(r.status, 404) << c.folder;
    EXPECT_EQ(parsed(r.body), json::Value({{"error", c.error}})) << c.folder;
  }
}

// Root reads every file whatever its mode, so the check runs in a child that
// gives up root for the unprivileged account (uid and gid 65534) first.
// Returns the child's exit status; the child prints what went wrong.
template <class F>
int runUnprivileged(F check) {
  // Empties the stdio buffers, so the child does not inherit pending output and print it a second
  // time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid go before the uid, because after setuid the process may no longer change
    // them. A run that is not root skips this, as file modes already bind it. 90 tells a failed
    // switch from the check's own 0 and 1.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    // _exit ends the child here without running destructors; otherwise its copy of the fixture
    // would delete the folder the parent still uses.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and gives -1, so a crash is not taken for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExtensionDownload, AnUnreadableFileOrFolderFailsTheWholeDownloadWith500) {
  struct Case {
    const char* name;
    const char* unreadable;  // relative path made mode 000
  } cases[] = {
      {"file", "js/content.js"},
      {"folder", "js"},
  };
  for (const Case& c : cases) {
    Fixture f;
    fs::permissions(f.tmp().path(), fs::perms(0755));  // the child must reach the folder
    f.add("manifest.json", R"({"version":"1.0.0"})");
    f.add("a.js", "a");
    f.add("js/content.js", "c");
    // Done after the files are written, since mode 000 on "js" would keep an ordinary user from
    // creating js/content.js.
    ASSERT_EQ(chmod(f.path(c.unreadable).c_str(), 0), 0);
    std::string folder = f.root(), bad = f.path(c.unreadable);

    // A failed expectation in the child would not reach the parent's test result, so the check
    // prints its findings and returns a bool that becomes the exit status.
    int rc = runUnprivileged([&] {
      Result<std::string> z = zipExtension(folder);
      if (z.ok()) {
        fprintf(stderr, "%s: packed despite %s\n", c.name, bad.c_str());
        return false;
      }
      // Built directly, without the start-up path or a port: the handler is called in the child,
      // with a writer that records the answer.
      Server s;
      s.extensionDir = folder;
      http::Request r;
      http::RecordingWriter w;
      // Takes the first row of the extension routes, so the download must stay first in that list.
      extensionRoutes(&s.contexts().upload).front().handler(r, w);
      // The error names the path that could not be opened: the file in the first case, the folder
      // "js" itself in the second.
      std::string want = "open " + bad + ": permission denied";
      Result<json::Value> body = json::parse(w.body());
      // The packer's message and the route's answer must agree, and the whole body is compared, so
      // an archive sent in part would fail.
      bool good = z.status().message() == want && w.status() == 500 && body.ok() &&
                  *body == json::Value({{"error", "打包插件失败：" + want}});
      if (!good)
        fprintf(stderr, "%s: %d %s / %s\n", c.name, w.status(), w.body().c_str(), z.status().message().c_str());
      return good;
    });
    EXPECT_EQ(rc, 0) << c.name;
    chmod(f.path(c.unreadable).c_str(), 0755);  // so the folder can be removed
  }
}

}  // namespace
}  // namespace kelo::extension_package_test
