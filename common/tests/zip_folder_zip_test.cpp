// The folder zip writer read back through libzip: the entry root and the
// skipped folders as given, sorted names, zeroed times, the same bytes for
// the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/zip/folder_zip.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// A fresh folder removed with the test.
class ZipFolderTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so it needs the writable buffer of tmpl, and root_
  // is taken only afterwards.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelo-zip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders first. The temporary stream closes at the end of its statement,
  // so the bytes are written out before a test zips the folder.
  void add(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string root_;
};

struct Entry {
  std::string name;
  std::string data;
};

// Every entry of the archive with its inflated bytes; a test failure when
// libzip cannot read it.
std::vector<Entry> readBack(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller, so bytes must outlive the archive handle. It does, as
  // za is discarded before returning.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // ZIP_CHECKCONS makes the open fail on inconsistent headers, so a sloppy archive is reported
  // rather than tolerated.
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  zip_error_fini(&err);
  if (za == nullptr) {
    // The archive takes over the source only when the open succeeds; after a failure it still has
    // to be freed here.
    if (src) zip_source_free(src);
    ADD_FAILURE() << "unreadable archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // Copies the name out of libzip's memory, which ends with the archive, and sizes data to the
    // inflated length so that the read below can be checked against it.
    Entry e{st.name, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr) << e.name;
    if (f) {
      EXPECT_EQ(zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size())) << e.name;
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  // Closes without writing anything back and releases the source along with the archive.
  zip_discard(za);
  return out;
}

// "cache" is left out at two depths, so skipping goes by folder name and not by path. Folder c
// holds only a hidden file and yields no entry, which shows that folders get none of their own.
TEST_F(ZipFolderTest, EntriesUnderTheRootSortedWithoutSkippedFoldersHiddenFilesOrLinks) {
  add("b.txt", "bee");
  add("a/z.js", "zed");
  add("a/cache/x", "left out");
  add("deep/cache/y", "left out too");
  add(".env", "hidden");
  add("c/.keep", "");
  ASSERT_EQ(::symlink((fs::path(root_) / "b.txt").c_str(), (fs::path(root_) / "link.txt").c_str()), 0);

  Result<std::string> z = zipFolder(root_, {.entryRoot = "pkg/", .skippedFolders = {"cache"}});
  ASSERT_TRUE(z.ok()) << z.status().message();
  std::vector<Entry> got = readBack(*z);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "pkg/a/z.js");
  EXPECT_EQ(got[0].data, "zed");
  EXPECT_EQ(got[1].name, "pkg/b.txt");
  EXPECT_EQ(got[1].data, "bee");

  // No root and no skipped folders: the same walk, names as they are.
  Result<std::string> bare = zipFolder(root_, {});
  ASSERT_TRUE(bare.ok()) << bare.status().message();
  std::vector<std::string> names;
  for (const Entry& e : readBack(*bare)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a/cache/x", "a/z.js", "b.txt", "deep/cache/y"}));
}

TEST_F(ZipFolderTest, SameFilesGiveTheSameBytesWhateverTheirTimes) {
  add("m.json", "{}");
  add("s/w.js", std::string(100000, 'w'));
  Result<std::string> first = zipFolder(root_, {.entryRoot = "r/"});
  ASSERT_TRUE(first.ok());
  // Moves one file's time back by 300 hours, far beyond the two-second steps of zip times, so a
  // stored time would change the bytes.
  fs::last_write_time(fs::path(root_) / "m.json", fs::file_time_type::clock::now() - std::chrono::hours(300));
  Result<std::string> second = zipFolder(root_, {.entryRoot = "r/"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_LT(first->size(), 100000u) << "entries are deflated";
}

TEST_F(ZipFolderTest, EmptyOrSkippedFolderIsTheEndRecordAlone) {
  // The explicit length of 22 is needed because the literal contains NULs; without it the string
  // would end after the four signature bytes.
  const std::string endRecord("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
  Result<std::string> empty = zipFolder(root_, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, endRecord);
  add("x.txt", "x");
  // The skipped name here is that of the root itself, so the walk yields nothing although x.txt
  // exists.
  Result<std::string> skipped = zipFolder(root_, {.skippedFolders = {fs::path(root_).filename().string()}});
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, endRecord);
}

TEST_F(ZipFolderTest, UnreadableFileFailsTheWholeArchive) {
  Result<std::string> missing = zipFolder(root_ + "/missing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + root_ + "/missing: no such file or directory");
  // Permission bits do not stop root, so the chmod below would cause no failure. The
  // missing-folder checks above run for every user.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  add("ok.txt", "ok");
  add("secret.txt", "s");
  ASSERT_EQ(::chmod((fs::path(root_) / "secret.txt").c_str(), 0), 0);
  Result<std::string> z = zipFolder(root_, {});
  // ok.txt is readable, yet the result is an error and not an archive with one file less.
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.status().message(), "open " + (fs::path(root_) / "secret.txt").string() + ": permission denied");
}

}  // namespace
}  // namespace kelo
