/*
 * Checks where log lines go once the log is redirected to a file: when old content is dropped, how
 * a line is stamped, and what happens if the file cannot be opened. Tests that expect success
 * redirect and log inside an inner scope with a StderrRestorer, then read the file back after that
 * scope ends. The failure test compares standard error itself before and after the attempt.
 */
#include "desk/shell/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/testing/scoped_tz.h"
#include "desk/tests/startup_support.h"

namespace kelo::desk {
namespace {

using testing::StderrRestorer;
using testing::TempDir;

// A file that cannot be read gives empty text, which then fails the caller's match.
std::string readAll(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : std::string();
}

TEST(DebugLog, EmptiedOnlyWhenLargerThanTwentyMebibytes) {
  struct Case {
    off_t size;
    bool kept;
  };
  const Case cases[] = {
      {0, true}, {kDebugLogMaxBytes - 1, true}, {kDebugLogMaxBytes, true}, {kDebugLogMaxBytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string path = dir / "debug.log";
    { std::ofstream(path) << "old"; }
    // Sets the exact size without writing megabytes: growing a file this way fills it with zero
    // bytes, and size 0 cuts "old" away.
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    {
      StderrRestorer restore;
      ASSERT_TRUE(redirectLogTo(path).ok());
      logLine("new line");
    }
    // A kept file has the new line appended after its old bytes; an emptied one starts again at 0.
    // So at kDebugLogMaxBytes + 1 the whole file is new text.
    const uintmax_t expectedBefore = c.kept ? static_cast<uintmax_t>(c.size) : 0;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(expectedBefore));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "new line\n" is 9 bytes; requiring more than 9 means something, the time stamp, stands
    // before it.
    EXPECT_TRUE(rest.size() > 9 && rest.compare(rest.size() - 9, 9, "new line\n") == 0) << rest;
    EXPECT_EQ(std::filesystem::file_size(path), expectedBefore + rest.size());
  }
}

TEST(DebugLog, LinesGoToTheFileWithTheLocalDateAndTime) {
  // Far from UTC, so a prefix written in UTC would not match.
  kelo::testing::ScopedTZ tz("XXX-14");
  TempDir dir;
  const std::string path = dir / "debug.log";
  time_t before = time(nullptr);
  {
    StderrRestorer restore;
    ASSERT_TRUE(redirectLogTo(path).ok());
    logLine("【启动】main() 开始");
  }
  time_t after = time(nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = readAll(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) 【启动】main\(\) 开始\n)")))
      << text;
  bool matched = false;
  // The clock may tick between the two readings, so each second in the range is accepted: with
  // before 100 and after 101, two stamps are tried.
  for (time_t t = before; t <= after; ++t) {
    struct tm lt;
    localtime_r(&t, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt);
    matched = matched || m[1] == buf;
  }
  EXPECT_TRUE(matched) << m[1];
}

TEST(DebugLog, AnUnopenableLogLeavesStandardErrorAlone) {
  TempDir dir;
  StderrRestorer restore;
  struct stat before {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
  Status st = redirectLogTo(dir / "missing/debug.log");
  EXPECT_FALSE(st.ok());
  struct stat after {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
  // Inode and device together identify a file, so equal pairs mean descriptor 2 still refers to
  // what it did before the failed attempt.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
}

}  // namespace
}  // namespace kelo::desk
