/*
 * Checks how the program settles in its fixed folder: comparing paths, copying itself there, and
 * deciding whether to run in place, start the copy or stop. The FixedLocation tests pass in a
 * made-up own path, a recorded or failing start, and a counter or empty function for the message
 * box, so no process is launched and no window appears. The instance lock and the file copying are
 * real and work in temporary folders. Outcomes are judged by the returned value together with what
 * is on disk, what was started and what was logged.
 */
#include "desk/shell/fixedlocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/files.h"
#include "desk/tests/startup_support.h"

namespace kelo::desk::fixedlocation_test {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The stream is a temporary, so the file is flushed and closed by the end of the statement.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readText(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : std::string("<missing>");
}

// Gives 0 for a path that cannot be read, which no expected mode here equals.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sorted because a directory is listed in no fixed order. A folder that cannot be opened gives an
// empty list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SameFilePath, ComparesResolvedPathsExactly) {
  TempDir dir;
  writeText(dir / "a", "1");
  // Needs a file system where letter case matters; otherwise this would overwrite "a" and the two
  // names would be one file.
  writeText(dir / "A", "2");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "a", dir / "link");
  struct Case {
    std::string a, b;
    bool same;
  };
  // Both paths must resolve to something that exists, so a missing path is not even the same as
  // itself.
  const Case cases[] = {
      {dir / "a", dir / "a", true},
      {dir / "a", dir / "sub/../a", true},
      {dir / "a", dir / "link", true},
      {dir / "a", dir.path() + "//a", true},
      {dir / "a", dir / "A", false},  // letter case counts here
      {dir / "a", dir / "missing", false},
      {dir / "missing", dir / "missing", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameFilePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(CopyFile, WritesTheWholeProgramExecutableOverTheOld) {
  TempDir dir;
  // Several chunks and a tail, so a copy that stops after one read shows.
  std::string big;
  // Grows past 3 MiB + 123 = 3145851 bytes. The running numbers differ from place to place, so a
  // repeated or misplaced chunk would show as well as a short copy.
  for (int i = 0; big.size() < (3u << 20) + 123; ++i) big += std::to_string(i) + ",";
  writeText(dir / "src", big);
  writeText(dir / "dst", "old program");
  ::chmod((dir / "dst").c_str(), 0600);
  // The old file is 0600 and the mask strips group and other bits, so 0700 below shows that the
  // execute bit was set by the copy, not inherited. The mask belongs to the whole process and is
  // put back before any assertion can leave the test.
  mode_t old = ::umask(077);
  Status st = copyFile(dir / "src", dir / "dst");
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(readText(dir / "dst"), big);
  EXPECT_EQ(modeOf(dir / "dst"), 0700u);
  // The exact listing also shows that no temporary file stays behind.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(CopyFile, AFailedCopyLeavesTheOldProgram) {
  TempDir dir;
  writeText(dir / "dst", "old program");
  Status st = copyFile(dir / "missing", dir / "dst");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(readText(dir / "dst"), "old program");
  // A source that fails mid-way (a folder cannot be read) leaves no temporary file.
  std::filesystem::create_directory(dir / "folder");
  // Opening a folder for reading can succeed on Linux while reading from it fails, so this reaches
  // a later step than the missing source above.
  EXPECT_FALSE(copyFile(dir / "folder", dir / "dst").ok());
  EXPECT_EQ(readText(dir / "dst"), "old program");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"dst", "folder"}));
}

// ensureFixedLocation with a recorded start and box.
struct FixedRun {
  FixedLocation outcome;
  std::vector<std::string> started;
  int boxes = 0;
};

// Captures locals by reference, which holds because deps is used only during this call. The lock
// is the real one for the given paths, so a caller that already holds it makes the program look as
// if it were running.
FixedRun runFixed(const DataPaths& paths, const std::string& self) {
  FixedRun r;
  FixedLocationDeps deps;
  deps.ownPath = [&] { return self; };
  deps.start = [&](const std::string& exe) {
    r.started.push_back(exe);
    return Status::OK();
  };
  deps.lock = [&] { return acquireSingleInstance(paths); };
  deps.notifyAlreadyRunning = [&] { ++r.boxes; };
  r.outcome = ensureFixedLocation(paths, deps);
  return r;
}

TEST(FixedLocation, FromElsewhereTheProgramMovesAndStartsTheFixedCopy) {
  TempDir dir;
  DataPaths paths{dir / "data"};
  writeText(dir / "download", "new program");
  // The first round has no program in the fixed place; the second puts an older one there, which
  // must be replaced.
  for (const char* before : {"", "an older program"}) {
    SCOPED_TRACE(before);
    if (*before) writeText(paths.fixedAppExe(), before);
    LogCapture log;
    FixedRun r = runFixed(paths, dir / "download");
    EXPECT_EQ(r.outcome, FixedLocation::kMoved);
    EXPECT_EQ(readText(paths.fixedAppExe()), "new program");
    EXPECT_EQ(modeOf(paths.fixedAppExe()), 0700u);
    EXPECT_EQ(modeOf(paths.fixedAppDir()) & 0777, 0700u);
    EXPECT_EQ(r.started, std::vector<std::string>{paths.fixedAppExe()});
    EXPECT_EQ(r.boxes, 0);
    EXPECT_TRUE(log.has("【固定位置】已从 " + (dir / "download") + " 迁移到 " + paths.fixedAppExe()));
    // The lock is free again for the fixed copy.
    EXPECT_EQ(acquireSingleInstance(paths).state(), InstanceLock::State::kOurs);
  }
}

TEST(FixedLocation, FromTheFixedPlaceNothingIsCopied) {
  TempDir dir;
  DataPaths paths{dir / "data"};
  ASSERT_TRUE(makeDirs(paths.fixedAppDir()).ok());
  writeText(paths.fixedAppExe(), "program");
  // Spelled with a detour through "..", so it differs as text from fixedAppExe() but resolves to
  // the same file. A plain text comparison would start a needless copy.
  FixedRun r = runFixed(paths, paths.fixedAppDir() + "/../app/" + kFixedAppExeName);
  EXPECT_EQ(r.outcome, FixedLocation::kRunHere);
  EXPECT_TRUE(r.started.empty());
  EXPECT_EQ(readText(paths.fixedAppExe()), "program");
  EXPECT_EQ(namesIn(paths.fixedAppDir()), std::vector<std::string>{kFixedAppExeName});
}

TEST(FixedLocation, ARunningFixedCopyGetsTheBoxAndIsNotOverwritten) {
  TempDir dir;
  DataPaths paths{dir / "data"};
  ASSERT_TRUE(makeDirs(paths.fixedAppDir()).ok());
  writeText(paths.fixedAppExe(), "running program");
  writeText(dir / "download", "new program");
  // Held until the test ends, standing in for a running copy. A second attempt must be refused
  // even within the same process.
  InstanceLock running = acquireSingleInstance(paths);
  ASSERT_EQ(running.state(), InstanceLock::State::kOurs);
  FixedRun r = runFixed(paths, dir / "download");
  EXPECT_EQ(r.outcome, FixedLocation::kAlreadyRunning);
  EXPECT_EQ(r.boxes, 1);
  EXPECT_TRUE(r.started.empty());
  EXPECT_EQ(readText(paths.fixedAppExe()), "running program");
}

TEST(FixedLocation, FailuresAreLoggedAndDecideWhereToRun) {
  TempDir dir;
  writeText(dir / "download", "new program");
  {
    // The fixed folder cannot be made: run in place.
    writeText(dir / "blocked", "a file where the data folder should be");
    DataPaths paths{dir / "blocked"};
    LogCapture log;
    FixedRun r = runFixed(paths, dir / "download");
    EXPECT_EQ(r.outcome, FixedLocation::kRunHere);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].rfind("【固定位置】创建目录失败：", 0), 0u) << log.lines()[0];
  }
  {
    // The copy fails: the box, nothing started.
    DataPaths paths{dir / "data"};
    // makeDirs also creates the fixed folder above it, so that step passes and only putting a file
    // over this folder fails.
    ASSERT_TRUE(makeDirs(paths.fixedAppExe()).ok());  // a folder in the program's place
    LogCapture log;
    FixedRun r = runFixed(paths, dir / "download");
    EXPECT_EQ(r.outcome, FixedLocation::kCopyFailed);
    EXPECT_EQ(r.boxes, 1);
    EXPECT_TRUE(r.started.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    EXPECT_EQ(line.rfind("【固定位置】复制到 " + paths.fixedAppExe() + " 失败：", 0), 0u) << line;
    EXPECT_NE(line.find("（固定位置 exe 可能正在运行）"), std::string::npos) << line;
  }
  {
    // Starting the copy fails: logged, the first process still ends.
    TempDir other;
    // A fresh folder is needed, because the block above left a folder in the program's place under
    // dir.
    DataPaths paths{other / "data"};
    FixedLocationDeps deps;
    deps.ownPath = [&] { return dir / "download"; };
    deps.start = [](const std::string&) { return Status(Code::kIO, "spawn x: denied"); };
    deps.lock = [&] { return acquireSingleInstance(paths); };
    deps.notifyAlreadyRunning = [] {};
    LogCapture log;
    // The outcome is still kMoved: the copy is in place, and a failed start does not turn it into
    // running here.
    EXPECT_EQ(ensureFixedLocation(paths, deps), FixedLocation::kMoved);
    EXPECT_TRUE(log.has("【固定位置】从固定位置启动失败：spawn x: denied"));
  }
  {
    // Our own path unknown: run in place, nothing written.
    DataPaths paths{dir / "unknown"};
    FixedRun r = runFixed(paths, "");
    EXPECT_EQ(r.outcome, FixedLocation::kRunHere);
    // Not even the data folder was made, so the empty path is noticed before any folder or lock is
    // created.
    EXPECT_FALSE(std::filesystem::exists(paths.root));
  }
}

TEST(FixedLocation, OwnPathIsThisProgram) {
  std::string self = ownExecutablePath();
  ASSERT_FALSE(self.empty());
  // On Linux /proc/self/exe is a link to the running program, and sameFilePath follows links, so
  // the two agree.
  EXPECT_TRUE(sameFilePath(self, "/proc/self/exe"));
}

}  // namespace
}  // namespace kelo::desk::fixedlocation_test
