// Disk usage and the orphan sweep of generated images, over HTTP, with the
// name helpers the sweep relies on.
#include "back/images/disk_usage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "back/images/gen_services.h"
#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;

void put(const std::string& path, size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(writeFilePlain(path, std::string(bytes, 'x')).ok()) << path;
}

TEST(GeneratedNames, ThumbnailsAndAddressesMapToTheirFile) {
  struct Thumb {
    const char* in;
    const char* want;
  };
  for (const Thumb& c :
       {Thumb{"a_b.png.t64.jpg", "a_b.png"}, Thumb{"X_cover.t320.jpg", "X_cover"},
        Thumb{"X_cover.jpg.t320.webp", "X_cover.jpg"}, Thumb{"a_b.t.jpg", "a_b.t.jpg"},
        Thumb{"a_b.t12.gif", "a_b.t12.gif"}, Thumb{"a_b.t12.jpg.bak", "a_b.t12.jpg.bak"}, Thumb{".t12.jpg", ".t12.jpg"},
        Thumb{"a_b.t12jpg", "a_b.t12jpg"}, Thumb{"plain.jpg", "plain.jpg"}})
    EXPECT_EQ(stripThumb(c.in), c.want) << c.in;

  struct Addr {
    const char* in;
    std::optional<std::string> want;
  };
  const Addr addrs[] = {
      {"http://127.0.0.1:9000/generated/p1_cover.jpg?w=320", "p1_cover.jpg"},
      {"/api/v1/images/generated/p1_cover.jpg", "p1_cover.jpg"},
      {"  https://h/api/v1/images/generated/p1_s2.png?x=1  ", "p1_s2.png"},
      {"http://h/generated/?w=320", std::nullopt},
      {"https://img.example/a.jpg", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Addr& c : addrs) EXPECT_EQ(generatedFileNameFromURL(c.in), c.want) << c.in;
}

TEST(IsSubDir, InsideOnlyWhenTheRelativePathStaysBelow) {
  struct Case {
    const char* parent;
    const char* child;
    bool want;
  };
  for (const Case& c : {Case{"/d", "/d/generated", true}, Case{"/d", "/d", true}, Case{"/d/", "/d/x/../y", true},
                        Case{"/d", "/other", false}, Case{"/d", "/d/../e", false}, Case{"/d", "/dx", false},
                        Case{"/d", "..d", false}, Case{"", "/d", false}, Case{"/d", "", false}})
    EXPECT_EQ(isSubDir(c.parent, c.child), c.want) << c.parent << " " << c.child;
}

TEST(DirSize, CountsFilesBelowWithoutFollowingLinks) {
  TempDir d;
  put(d.file("a"), 10);
  put(d.file("sub/deeper/b"), 20);
  fs::create_symlink(d.file("sub"), d.file("loop"));
  TempDir outside;
  put(outside.file("big"), 1000);
  fs::create_symlink(outside.file("big"), d.file("link"));
  uint64_t linkSize = fs::symlink_status(d.file("link")).type() == fs::file_type::symlink
                          ? static_cast<uint64_t>(fs::read_symlink(d.file("link")).string().size())
                          : 0;
  uint64_t loopSize = static_cast<uint64_t>(fs::read_symlink(d.file("loop")).string().size());
  EXPECT_EQ(dirSize(d.path()), 30 + linkSize + loopSize);  // a link counts as itself
  EXPECT_EQ(dirSize(d.file("missing")), 0u);
  EXPECT_EQ(dirSize(""), 0u);
}

TEST(DiskUsageRoute, CountsEachFolderOnceWhereverTheGeneratedFolderLies) {
  TempDir gen;
  TestBackendOptions o;
  o.flags.gendir = gen.path();
  TestBackend outside(o);
  put(gen.file("p_cover.jpg"), 1000);
  put(outside.dataFile("imgcache/aa.img"), 300);
  put(outside.dataFile("extra.bin"), 50);
  json::Value a = parsed(outside.call("GET", "/api/v1/disk/usage", "", kMemberToken).body);
  EXPECT_EQ(a["generatedBytes"], 1000);
  EXPECT_EQ(a["cacheBytes"], 300);
  int64_t data = a["dataBytes"].get<int64_t>();
  EXPECT_GE(data, 50);
  EXPECT_LT(data, 1000);  // the generated folder is not in it
  EXPECT_EQ(a["totalBytes"], 1300 + data);

  TestBackend inside;  // generated folder is data/generated
  put(inside.dataFile("generated/p_cover.jpg"), 1000);
  put(inside.dataFile("imgcache/aa.img"), 300);
  json::Value b = parsed(inside.call("GET", "/api/v1/disk/usage", "", kMemberToken).body);
  EXPECT_EQ(b["generatedBytes"], 1000);
  EXPECT_EQ(b["cacheBytes"], 300);
  EXPECT_LT(b["dataBytes"].get<int64_t>(), 1000);
  EXPECT_EQ(b["totalBytes"], 1300 + b["dataBytes"].get<int64_t>());
  EXPECT_EQ(inside.call("GET", "/api/v1/disk/usage").status, 401);
}

TEST(DiskUsageRoute, TrashFreedBytesCountsTheTrashInTheCallersScope) {
  TestBackend b;
  Store& store = *b.server().store;
  Product mine;
  mine.id = "m1";
  mine.owner = "alice";
  mine.images = std::vector<std::string>{"https://img.example/a.jpg", "https://img.example/a.jpg"};
  store.Add(mine);
  Product theirs;
  theirs.id = "t1";
  theirs.owner = "admin";
  store.Add(theirs);
  Product live;
  live.id = "l1";
  live.owner = "alice";
  store.Add(live);
  ASSERT_TRUE(store.Delete("m1").ok());
  ASSERT_TRUE(store.Delete("t1").ok());

  put(b.dataFile("generated/m1_cover.jpg"), 100);
  put(b.dataFile("generated/m1_s1.png.t320.jpg"), 10);
  put(b.dataFile("generated/t1_cover.jpg"), 1000);
  put(b.dataFile("generated/l1_cover.jpg"), 5000);
  put(b.dataFile("generated/m1"), 7);  // no "_": not the product's file
  put(imgCachePath(b.server().imgCacheDir, "https://img.example/a.jpg"), 40);

  json::Value member = parsed(b.call("GET", "/api/v1/disk/usage", "", kMemberToken).body);
  EXPECT_EQ(member["trashCount"], 1);
  EXPECT_EQ(member["trashFreedBytes"], 100 + 10 + 40 + 40);  // the address appears twice
  json::Value admin = parsed(b.call("GET", "/api/v1/disk/usage", "", kAdminToken).body);
  EXPECT_EQ(admin["trashCount"], 2);
  EXPECT_EQ(admin["trashFreedBytes"], 1190);
}

TEST(CleanOrphansRoute, DeletesOnlyFilesOfVanishedProductsThatNothingUses) {
  TestBackend b;
  Product p;
  p.id = "keep";
  p.owner = "alice";
  p.images = std::vector<std::string>{"/api/v1/images/generated/X_cover.jpg"};
  p.optimized.cover = "http://127.0.0.1:9000/generated/Y_cover.jpg?w=320";
  b.server().store->Add(p);
  Product trashed;
  trashed.id = "gone";
  trashed.owner = "alice";
  b.server().store->Add(trashed);
  ASSERT_TRUE(b.server().store->Delete("gone").ok());

  const std::string gen = b.dataFile("generated/");
  struct File {
    const char* name;
    size_t bytes;
    bool survives;
  };
  const File files[] = {
      {"X_cover.jpg", 11, true},        // referenced
      {"X_cover.t320.jpg", 13, false},  // a thumbnail of another name
      {"X_cover.jpg.t320.jpg", 5, true},
      {"Y_cover.jpg", 7, true},
      {"keep_s1.png", 3, true},    // the product exists
      {"gone_s1.png", 3, true},    // trashed products still exist
      {"Z_cover.jpg", 17, false},  // orphan
      {"note.txt", 19, true},      // no id part
      {"_x.jpg", 23, true},        // "_" first
  };
  for (const File& f : files) put(gen + f.name, f.bytes);
  fs::create_directories(gen + "Q_dir");

  net::Response r = b.call("POST", "/api/v1/disk/clean-orphans", "", kMemberToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r.body), json::Value::parse(R"({"ok":true,"removed":2,"freedBytes":30})"));
  for (const File& f : files) EXPECT_EQ(fs::exists(gen + f.name), f.survives) << f.name;
  EXPECT_TRUE(fs::is_directory(gen + "Q_dir"));
}

TEST(CleanOrphansRoute, AnswersTheFolderErrors) {
  TestBackend b;  // data/generated not created yet
  net::Response r = b.call("POST", "/api/v1/disk/clean-orphans", "", kMemberToken);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(parsed(r.body)["error"].get<std::string>().starts_with("读取图床目录失败：")) << r.body;

  b.server().generatedDir.clear();  // no request in flight
  r = b.call("POST", "/api/v1/disk/clean-orphans", "", kMemberToken);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parsed(r.body)["error"], "图床目录未配置");
}

}  // namespace
}  // namespace kelo
