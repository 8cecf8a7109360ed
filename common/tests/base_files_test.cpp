/*
 * Checks the basic file helpers against a real temporary folder, and the helpers for ids, random
 * bytes, media types and path joining against literal inputs. The fixture creates the folder and
 * routes log lines into a list guarded by a mutex, so a test can compare both what is on disk and
 * what was logged. Tests first prepare files with the plain write, then call the helper and check
 * status, content, mode and leftovers. The case that needs a file size limit runs in a child
 * process, because the limit applies to a whole process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/base/image_sniff.h"
#include "common/base/log.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards; log lines captured meanwhile.
// The sink may be called from any thread; the rest is the test's thread only.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelo-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The sink captures this, so it must be removed before the fixture is destroyed.
    setLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Comes first, so that no line logged during the cleanup reaches the fixture.
    setLogSink(nullptr);
    std::error_code ec;
    // Gives the owner full access again, since a folder without write or search permission could
    // not be emptied.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Returns a copy made under the lock, so a caller can look through it while the sink goes on
  // adding lines.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A missing file gets a code of its own, kNotFound, while a denied one falls under kIO. Both
// messages are built as operation, path, then reason.
TEST(OsErrorTest, OpPathAndLowerCaseReason) {
  Status missing = osError("open", "/a/b", ENOENT);
  EXPECT_EQ(missing.code(), Code::kNotFound);
  EXPECT_EQ(missing.message(), "open /a/b: no such file or directory");
  Status denied = osError("mkdir", "/root/x", EACCES);
  EXPECT_EQ(denied.code(), Code::kIO);
  EXPECT_EQ(denied.message(), "mkdir /root/x: permission denied");
}

TEST_F(FilesTest, ReadFileRoundTripsBinaryAndReportsMissing) {
  // The length is given because the text contains a NUL byte, at which a plain literal would end
  // after "a".
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_TRUE(writeFilePlain(path("f"), bytes).ok());
  Result<std::string> got = readFile(path("f"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, bytes);

  Result<std::string> missing = readFile(path("nope"));
  EXPECT_EQ(missing.status().code(), Code::kNotFound);
  EXPECT_EQ(missing.status().message(), "open " + path("nope") + ": no such file or directory");
  EXPECT_EQ(readFile(dir_).status().code(), Code::kIO);  // a folder reads as EISDIR
}

TEST_F(FilesTest, AtomicWriteReplacesTargetWithMode0600) {
  const std::string target = path("data.json");
  ASSERT_TRUE(writeFilePlain(target, "old").ok());
  chmod(target.c_str(), 0644);
  // A leftover temporary file with a looser mode must not pass its mode on.
  ASSERT_TRUE(writeFilePlain(target + ".tmp", "stale stale stale").ok());
  chmod((target + ".tmp").c_str(), 0666);

  ASSERT_TRUE(writeFileAtomic(target, "new").ok());
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_TRUE(lines().empty());

  ASSERT_TRUE(writeFileAtomic(path("fresh"), "").ok());
  EXPECT_EQ(*readFile(path("fresh")), "");
  EXPECT_EQ(modeOf(path("fresh")), 0600u);
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderLogsAndLeavesNothing) {
  const std::string target = path("missing/data.json");
  Status st = writeFileAtomic(target, "x");
  EXPECT_EQ(st.code(), Code::kNotFound);
  EXPECT_EQ(st.message(), "open " + target + ".tmp: no such file or directory");
  // Exactly one line for one failure. It names the target first, then the error with the temporary
  // file's name.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "【保存失败】写入 " + target + " 失败：open " + target + ".tmp: no such file or directory");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Runs in a child process: a file size limit makes the write fail after the
// temporary file was created.
bool atomicWriteOverSizeLimit(const std::string& target) {
  std::string line;
  setLogSink([&](std::string_view l) { line = l; });
  // By default SIGXFSZ kills the process. Ignored, it lets the write past the limit return an
  // error that the code under test can handle.
  signal(SIGXFSZ, SIG_IGN);
  // Both the soft and the hard limit are 16 bytes, far below the 4096 written next. Lowering the
  // hard limit cannot be undone without privileges, which is why this needs its own process.
  struct rlimit lim = {16, 16};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
  Status st = writeFileAtomic(target, std::string(4096, 'x'));
  // Everything is folded into one bool, because an exit code is all the child hands back: the
  // error code, the log line, no temporary file and the old content intact.
  return !st.ok() && st.code() == Code::kIO &&
         line.rfind("【保存失败】写入 " + target + " 失败：write " + target + ".tmp: ", 0) == 0 &&
         !fs::exists(target + ".tmp") && *readFile(target) == "keep";
}

TEST_F(FilesTest, AtomicWriteFailingMidwayRemovesTheTemporaryFile) {
  const std::string target = path("big.bin");
  ASSERT_TRUE(writeFilePlain(target, "keep").ok());
  // The limit, the ignored signal and the replaced sink stay in the child. _Exit skips destructors
  // and exit handlers there, and the code 0 stands for success.
  EXPECT_EXIT(std::_Exit(atomicWriteOverSizeLimit(target) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FilesTest, AtomicWriteFailedRenameLogsAndKeepsTemporaryFile) {
  const std::string target = path("taken");
  ASSERT_TRUE(makeDirs(target + "/child").ok());  // a non-empty folder cannot be replaced
  Status st = writeFileAtomic(target, "x");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("rename " + target + ".tmp " + target + ": ", 0), 0u) << st.message();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], "【保存失败】重命名 " + target + " 失败：" + st.message());
  // Here the temporary file stays and holds the new content, unlike a failed write, after which it
  // is removed.
  EXPECT_EQ(*readFile(target + ".tmp"), "x");
  EXPECT_TRUE(fs::is_directory(target + "/child"));
}

TEST_F(FilesTest, WriteFilePlainCreatesWithMode0600) {
  ASSERT_TRUE(writeFilePlain(path("p"), "abc").ok());
  EXPECT_EQ(modeOf(path("p")), 0600u);
  ASSERT_TRUE(writeFilePlain(path("p"), "d").ok());
  EXPECT_EQ(*readFile(path("p")), "d");  // truncated, not overwritten in part
  EXPECT_EQ(writeFilePlain(path("no/p"), "x").code(), Code::kNotFound);
}

TEST_F(FilesTest, MakeDirsCreatesEveryLevel) {
  // With no umask the folders show exactly the mode that was passed. It is restored before the
  // first ASSERT, which could otherwise leave the test early with the mask still at 0.
  mode_t old = umask(0);
  // The doubled and the trailing slash must not produce extra levels or an error; the next call
  // finds all levels present and succeeds too.
  Status st = makeDirs(path("a/b//c/"), 0750);
  Status again = makeDirs(path("a/b/c"), 0750);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(modeOf(path("a")), 0750u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0750u);

  ASSERT_TRUE(writeFilePlain(path("file"), "").ok());
  Status blocked = makeDirs(path("file/sub"));
  EXPECT_EQ(blocked.code(), Code::kIO);
  // The error names the level that is in the way, "file", not the full path that was asked for.
  EXPECT_EQ(blocked.message(), "mkdir " + path("file") + ": not a directory");
  // A file at the final level is an error as well; only an existing folder counts as already made.
  Status isFile = makeDirs(path("file"));
  EXPECT_EQ(isFile.message(), "mkdir " + path("file") + ": not a directory");
}

// "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx", lower-case hex, V one of 8 9 a b.
bool isUUIDv4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The groups have 8, 4, 4, 4 and 12 digits, so index 14 opens the third group with the version
  // and index 19 opens the fourth with the variant.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UUIDTest, Version4FormatAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUUID();
    ASSERT_TRUE(isUUIDv4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomTest, FillsTheWholeBuffer) {
  // A buffer left partly unwritten keeps its zeros; 64 random bytes never are all zero.
  std::string a(64, '\0'), b(64, '\0');
  randomBytes(a.data(), a.size());
  randomBytes(b.data(), b.size());
  EXPECT_NE(a, std::string(64, '\0'));
  EXPECT_NE(a, b);
  // Looks at the last 16 bytes alone: a fill that stopped after 48 would still pass both checks
  // above.
  EXPECT_NE(a.substr(48), std::string(16, '\0'));
}

TEST(MimeTest, ExtFromContentType) {
  // Letter case is ignored, and an empty or unknown type falls back to "jpg".
  const std::pair<std::string, std::string> cases[] = {
      {"IMAGE/JPEG; q=1", "jpg"},
      {"IMAGE/PNG", "png"},
      {"image/webp", "webp"},
      {"", "jpg"},
      {"application/octet-stream", "jpg"},
      {"image/jpeg; name=x.png", "jpg"},  // only the part before ";" counts
      {"image/apng", "png"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extFromContentType(in), want) << in;
}

TEST(MimeTest, SniffImageAndMedia) {
  // Explicit lengths keep the NUL bytes, at which the strings would otherwise end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
  const std::string webp = std::string("RIFF\x24\0\0\0WEBPVP8 ", 16);
  // The literal is split because a hex escape takes as many hex digits as follow, and the 'f' of
  // "ftyp" would become part of \x18.
  const std::string mp4 = std::string(
      "\0\0\0\x18"
      "ftypmp42",
      12);
  const std::pair<std::string, std::string> images[] = {
      {"", "image/png"},
      {png.substr(0, 7), "image/png"},  // too short to be a PNG; the default answers
      {png, "image/png"},
      {jpeg, "image/jpeg"},
      {"\xFF\xD8", "image/png"},
      {"GIF89a", "image/gif"},
      {webp, "image/webp"},
      {webp.substr(0, 11), "image/png"},
      {std::string("RIFF\x24\0\0\0WAVE", 12), "image/png"},
      {"BM", "image/bmp"},
      {"hello", "image/png"},
  };
  for (const auto& [in, want] : images) EXPECT_EQ(sniffImageMime(in), want) << ::testing::PrintToString(in);

  // Cut to 11 bytes, the MP4 header is one short and gets the default, which is image/png for
  // media too.
  const std::pair<std::string, std::string> media[] = {
      {mp4, "video/mp4"}, {mp4.substr(0, 11), "image/png"}, {"\x1A\x45\xDF\xA3", "video/webm"}, {jpeg, "image/jpeg"},
      {"", "image/png"},
  };
  for (const auto& [in, want] : media) EXPECT_EQ(sniffMediaMime(in), want) << ::testing::PrintToString(in);
}

TEST(SniffImageMimeStrictTest, OnlyFullSignaturesCount) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs; without it the icon's bytes would become an empty string.
  // Where the lenient version answers image/png for unknown input, this one answers with an empty
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\x89PNG\r\n"s, ""},  // cut short
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"\xFF\xD8"s, ""},
      {"GIF89a"s, "image/gif"},
      {"GIF8"s, ""},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, ""},
      {"BM"s, "image/bmp"},
      {"\0\0\x01\0"s, "image/x-icon"},
      {"<!doctype html>"s, ""},
      {""s, ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sniffImageMimeStrict(in), want) << ::testing::PrintToString(in);
}

// Slashes are trimmed on both sides of the joint, so "a//" and "//b" give "a/b". A root folder
// keeps its slash, and an empty side adds none.
TEST(JoinPathTest, OneSlashBetween) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"a//", "//b", "a/b"},
      {"/", "b", "/b"},  {"", "b", "b"},     {"a", "", "a"},     {"/data/x", "y/z.json", "/data/x/y/z.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace kelo
