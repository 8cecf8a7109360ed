// The one file-writing module: modes, the streamed replace, append,
// write-once, positioned writes, failed renames, and short writes and EINTR through the seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test. The test's thread only.
class FileWriteTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp makes gtest skip the test body, so no test runs with an empty
  // dir_.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelo-file-write-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and tmpl
    // holds the real folder name only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports trouble through ec instead of throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The mask drops the file type bits that st_mode also carries: a regular file's 0100600 becomes
  // 0600. If stat fails, the zeroed struct yields mode 0 and the failure is recorded without
  // ending the test.
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // A failed read comes back as its message in angle brackets, so a comparison with the wanted
  // content fails and prints the reason, and a failed Result is never dereferenced.
  static std::string text(const std::string& p) {
    Result<std::string> r = readFile(p);
    return r.ok() ? *r : "<" + r.status().message() + ">";
  }
  // Every name in the folder, sorted; temporary files show up here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives names in no fixed order, so they are sorted before tests compare
    // them with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask can only be read by setting it, and the old value it returns is what the destructor puts
  // back. The mask belongs to the whole process, so the scopes below enclose little more than the
  // call under test.
  explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Installs a write(2) stand-in for one scope. The stand-in's state lives in
// statics: the seam takes a plain function pointer.
class ScopedWrite {
 public:
  // The exchange returns the function that was installed before, and the destructor puts it back
  // even when an ASSERT leaves the scope early.
  explicit ScopedWrite(file_write_seam::WriteFn fn) : old_(file_write_seam::exchangeWrite(fn)) {}
  ~ScopedWrite() { file_write_seam::exchangeWrite(old_); }

 private:
  file_write_seam::WriteFn old_;
};

// At most 3 bytes per call, and every other call interrupted before writing.
int gChoppyCalls = 0;
// Odd calls fail with EINTR and even calls write. Seven bytes therefore take six calls:
// interrupted, 3 bytes, interrupted, 3 bytes, interrupted, 1 byte. Tests set gChoppyCalls to 0
// first so that the sequence starts with an interruption.
ssize_t choppyWrite(int fd, const void* buf, size_t n) {
  if (++gChoppyCalls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buf, std::min<size_t>(n, 3));
}

// Writes normally until gFailAfter bytes went through, then fails with ENOSPC.
size_t gWritten = 0;
size_t gFailAfter = 0;
// The call that crosses the limit is a short write, and only the following one fails. With
// gFailAfter at 10 and writes of 7 bytes, the first passes 7, the second passes 3, and the retry
// for the other 4 gets ENOSPC. Both globals must be set before each use, because they keep their
// values between tests.
ssize_t fullDiskWrite(int fd, const void* buf, size_t n) {
  if (gWritten >= gFailAfter) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t got = ::write(fd, buf, std::min(n, gFailAfter - gWritten));
  // Only bytes that really reached the file count, so a failed write(2) does not use up the
  // allowance.
  if (got > 0) gWritten += static_cast<size_t>(got);
  return got;
}

// Each row replaces an existing file under a hostile umask. With an exact mode the wanted bits
// survive, as 0644 does under 0077. Without it the umask takes its share: 0644 with 0027 removed
// leaves 0640.
TEST_F(FileWriteTest, ReplaceSetsTheModeWhateverTheUmaskAndALeftoverTemporaryFile) {
  struct Case {
    const char* name;
    ReplaceOptions options;
    mode_t umask;
    unsigned want;
  };
  const Case cases[] = {
      {"data", {.mode = 0600}, 0022, 0600},
      {"program", {.mode = 0700}, 0077, 0700},
      {"shared", {.mode = 0644}, 0077, 0644},
      {"unique temp", {.mode = 0644, .temp = TempName::kUnique}, 0077, 0644},
      {"umask applies", {.mode = 0644, .exactMode = false}, 0027, 0640},
  };
  for (const Case& c : cases) {
    const std::string target = path(c.name);
    ASSERT_TRUE(writeFilePlain(target, "old").ok());
    // No row wants 0666, so a replace that passed on the old file's mode would be caught.
    ASSERT_EQ(chmod(target.c_str(), 0666), 0);
    // The check below demands that no ".tmp" file remains, so one is planted only for rows whose
    // replace uses that fixed name and sets the mode exactly.
    if (c.options.exactMode && c.options.temp == TempName::kFixedSuffix) {
      // A leftover with a looser mode must not pass it on.
      ASSERT_TRUE(writeFilePlain(target + ".tmp", "stale stale").ok());
      ASSERT_EQ(chmod((target + ".tmp").c_str(), 0666), 0);
    }
    Status st;
    {
      // The mask covers the replace alone; the files prepared above are created under the normal
      // one.
      ScopedUmask mask(c.umask);
      st = replaceFile(target, "new", c.options);
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(text(target), "new") << c.name;
    EXPECT_EQ(modeOf(target), c.want) << c.name;
    EXPECT_FALSE(fs::exists(target + ".tmp")) << c.name;
  }
  // Checks the whole folder, which also catches a leftover under a unique name that the ".tmp"
  // check in the loop cannot see. The order is by byte, so "umask" comes before "unique".
  EXPECT_EQ(names(), (std::vector<std::string>{"data", "program", "shared", "umask applies", "unique temp"}));
}

// The second call leaves the mode out and must get 0600.
TEST_F(FileWriteTest, WriteFileAtomicTakesItsModeArgument) {
  ASSERT_TRUE(writeFileAtomic(path("run.sh"), "#!/bin/sh\n", 0700).ok());
  EXPECT_EQ(modeOf(path("run.sh")), 0700u);
  ASSERT_TRUE(writeFileAtomic(path("data.json"), "{}").ok());
  EXPECT_EQ(modeOf(path("data.json")), 0600u);
}

// The fill callback inspects the disk between chunks: after each sink call the temporary file must
// have grown by that chunk, while the target still reads "old".
TEST_F(FileWriteTest, StreamedReplaceWritesEachChunkBeforeTheNextAndRenamesAtTheEnd) {
  const std::string target = path("big.bin");
  ASSERT_TRUE(writeFilePlain(target, "old").ok());
  constexpr size_t kChunk = 1 << 20;
  constexpr int kChunks = 48;
  std::string chunk(kChunk, '\0');
  std::vector<off_t> tempSizes;
  Status st = replaceFileStreamed(target, [&](const ChunkSink& sink) {
    for (int i = 0; i < kChunks; ++i) {
      // The letter changes with each chunk, so swapped or repeated neighbours show up in the
      // content check below. It wraps after 26: chunk 0 and chunk 26 are both 'a', and the last
      // one, 47, is 'v'.
      std::memset(chunk.data(), 'a' + i % 26, chunk.size());
      if (Status s = sink(chunk); !s.ok()) return s;
      struct stat info {};
      // A failed stat adds no entry, and the count check after the replace then reports it.
      if (stat((target + ".tmp").c_str(), &info) == 0) tempSizes.push_back(info.st_size);
      // ASSERT macros cannot be used in a lambda that returns a value, so a wrong state is
      // returned as an error, which ends the fill and surfaces through st.
      if (text(target) != "old") return Internal("the target changed before the rename");
    }
    return Status::OK();
  });
  ASSERT_TRUE(st.ok()) << st.message();

  // On disk as soon as the sink answers: nothing waits in memory.
  ASSERT_EQ(tempSizes.size(), static_cast<size_t>(kChunks));
  // The size must match exactly after each chunk: after i = 2 the temporary file holds 3 * 1048576
  // = 3145728 bytes.
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(tempSizes[i], static_cast<off_t>((i + 1) * kChunk)) << i;
  std::string got = text(target);
  ASSERT_EQ(got.size(), kChunks * kChunk);
  for (int i = 0; i < kChunks; ++i) {
    auto from = got.begin() + static_cast<ptrdiff_t>(i * kChunk);
    EXPECT_TRUE(std::all_of(from, from + kChunk, [i](char c) { return c == 'a' + i % 26; })) << "chunk " << i;
  }
  EXPECT_EQ(names(), std::vector<std::string>{"big.bin"});
}

// Two ways to fail, each with both kinds of temporary name: the fill returns an error of its own,
// or a chunk cannot be written and the fill carries on and returns OK.
TEST_F(FileWriteTest, StreamedReplaceThatFailsKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string target = path("t");
  struct Case {
    const char* name;
    TempName temp;
    bool ignoreSinkFailure;  // a fill that goes on after a failed chunk
  };
  const Case cases[] = {
      {"fixed, fill fails", TempName::kFixedSuffix, false},
      {"unique, fill fails", TempName::kUnique, false},
      {"fixed, sink fails", TempName::kFixedSuffix, true},
      {"unique, sink fails", TempName::kUnique, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFilePlain(target, "keep").ok());
    Status st;
    if (c.ignoreSinkFailure) {
      gWritten = 0;
      gFailAfter = 10;
      // Installed after the target was written and the counters were reset, so only the replace
      // runs into the limit.
      ScopedWrite seam(fullDiskWrite);
      st = replaceFileStreamed(target,
                               [](const ChunkSink& sink) {
                                 // Offers 35 bytes against a limit of 10. The second chunk fails
                                 // after 3 of its bytes, and the results are ignored on purpose.
                                 // Since the fill ends with OK, the replace itself has to remember
                                 // the failed chunk, or it would rename a truncated file over the
                                 // target.
                                 for (int i = 0; i < 5; ++i) (void)sink("0123456");
                                 return Status::OK();
                               },
                               {.temp = c.temp});
      EXPECT_EQ(gWritten, 10u) << c.name;  // nothing more after the failure
      // The prefix stops after the dot because both kinds of temporary name continue the target's
      // name with one, ".tmp" or ".writing-".
      EXPECT_EQ(st.message().find("write " + target + "."), 0u) << c.name << ": " << st.message();
      EXPECT_NE(st.message().find(": no space left on device"), std::string::npos) << c.name;
    } else {
      st = replaceFileStreamed(target,
                               [](const ChunkSink& sink) {
                                 if (Status s = sink("half of it"); !s.ok()) return s;
                                 // The fill's own error must come back with its code and message
                                 // unchanged, without a path or an operation added.
                                 return Invalid("the source ran dry");
                               },
                               {.temp = c.temp});
      EXPECT_EQ(st.message(), "the source ran dry") << c.name;
      EXPECT_EQ(st.code(), Code::kInvalid) << c.name;
    }
    EXPECT_EQ(text(target), "keep") << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"t"}) << c.name;
  }
}

TEST_F(FileWriteTest, AFailedRenameKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // A folder that is not empty cannot be replaced by a file.
  const std::string target = path("taken");
  ASSERT_TRUE(makeDirs(target + "/child").ok());
  ASSERT_TRUE(writeFilePlain(target + "/child/old", "old").ok());
  // The rows differ in how the error names the files: both names, the temporary file only, or a
  // unique name of which only the start can be predicted.
  struct Case {
    ReplaceOptions options;
    std::string wantPrefix;  // the temporary file's name when it is fixed
  };
  const Case cases[] = {
      {{}, "rename " + target + ".tmp " + target + ": "},
      {{.renameErrorNamesTarget = false}, "rename " + target + ".tmp: "},
      {{.temp = TempName::kUnique, .renameErrorNamesTarget = false}, "rename " + target + ".writing-"},
  };
  for (const Case& c : cases) {
    Status st = replaceFile(target, "x", c.options);
    EXPECT_FALSE(st.ok());
    // rfind with position 0 tests for a prefix only. The system's reason after it is left open.
    EXPECT_EQ(st.message().rfind(c.wantPrefix, 0), 0u) << st.message();
    EXPECT_EQ(text(target + "/child/old"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"taken"}) << st.message();
  }
}

// A data flush that fails (a full or failing disk reports it only here).
int gSyncCalls = 0;
// Flushes nothing and fails each time with EIO, so no later flush can hide the error.
int failingSync(int) {
  ++gSyncCalls;
  errno = EIO;
  return -1;
}

// Fails the first flush only: a flush error is reported once, so the next
// flush of the same file succeeds.
int failingFirstSync(int fd) {
  // Depends on gSyncCalls starting at 0, which ScopedSync sees to.
  if (++gSyncCalls == 1) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

class ScopedSync {
 public:
  // Resetting the counter here makes failingFirstSync hit the first flush of this scope, whatever
  // earlier tests counted.
  explicit ScopedSync(file_write_seam::SyncFn fn) : old_(file_write_seam::exchangeSync(fn)) { gSyncCalls = 0; }
  ~ScopedSync() { file_write_seam::exchangeSync(old_); }

 private:
  file_write_seam::SyncFn old_;
};

// A required flush that fails must fail the whole replace before the rename, while a best-effort
// one must still put the new content in place.
TEST_F(FileWriteTest, AFailedSyncFailsTheWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string target = path("store.json");
  // Written in three chunks of 4 bytes, flushed after each.
  auto behind = [&](Flush flush) {
    // The first chunk already fills writeBehind, so a flush happens while the file is still being
    // written. With failingFirstSync that early flush fails and the later ones succeed, so a
    // replace that looked only at the last result would report success for data that may be lost.
    return replaceFileStreamed(target,
                               [](const ChunkSink& sink) {
                                 for (std::string_view chunk : {"new ", "and ", "more"})
                                   if (Status st = sink(chunk); !st.ok()) return st;
                                 return Status::OK();
                               },
                               {.flush = flush, .writeBehind = 4});
  };
  struct Case {
    const char* name;
    std::function<Status()> write;
    bool fails;
    // These defaults serve the rows that write "new" with each flush failing; the write-behind
    // rows override them.
    file_write_seam::SyncFn sync = failingSync;
    const char* written = "new";
  };
  const Case cases[] = {
      {"store file", [&] { return writeFileAtomic(target, "new"); }, true},
      {"required flush", [&] { return replaceFile(target, "new", {.flush = Flush::kRequired}); }, true},
      {"best effort", [&] { return replaceFile(target, "new", {.flush = Flush::kBestEffort}); }, false},
      {"required, the first flush while written fails", [&] { return behind(Flush::kRequired); }, true,
       failingFirstSync},
      {"best effort, the first flush while written fails", [&] { return behind(Flush::kBestEffort); }, false,
       failingFirstSync, "new and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFilePlain(target, "old").ok());
    Status st;
    {
      ScopedSync sync(c.sync);
      st = c.write();
      EXPECT_GT(gSyncCalls, 0);
    }
    EXPECT_EQ(st.ok(), !c.fails) << st.message();
    EXPECT_EQ(text(target), c.fails ? "old" : c.written);
    if (c.fails) {
      // The error names the temporary file, because that is the one flushed before the rename.
      EXPECT_EQ(st.message(), "sync " + target + ".tmp: input/output error");
    }
    EXPECT_EQ(names(), std::vector<std::string>{"store.json"});
  }
}

// The file replaced is the one cut, never the new one, and only when no other
// name links to it.
TEST_F(FileWriteTest, AReplaceCuttingTheOldFileGraduallyLeavesTheNewOneWhole) {
  // Runs twice on the same path. The old file has 1000 bytes and the new one 300, so the two
  // cannot be confused by size.
  const std::string target = path("history.json");
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "another name links to it" : "no other name");
    ASSERT_TRUE(writeFilePlain(target, std::string(1000, 'o')).ok());
    if (linked) {
      // The second name keeps the old content reachable after the rename, so cutting it would
      // destroy a file still in use.
      ASSERT_EQ(::link(target.c_str(), path("kept").c_str()), 0);
    }
    // The rename takes the name away from the old file, but this descriptor still refers to it.
    // That is how its size can be measured afterwards.
    int reader = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(replaceFile(target, std::string(300, 'n'),
                            {.flush = Flush::kRequired, .writeBehind = 64, .cutReplacedGradually = true})
                    .ok());
    EXPECT_EQ(text(target), std::string(300, 'n'));
    struct stat st {};
    ASSERT_EQ(::fstat(reader, &st), 0);
    // Through the old descriptor the size is 0 once the file was cut, and still 1000 when "kept"
    // also links to it.
    EXPECT_EQ(st.st_size, linked ? 1000 : 0);
    ::close(reader);
    if (linked) {
      EXPECT_EQ(text(path("kept")), std::string(1000, 'o'));
    }
  }
}

// The flushes of one thread hang until released, as a journal's does on a
// stalled disk; every other flush is the real one.
thread_local bool tHangs = false;
std::atomic<bool> gHanging{false};
std::atomic<bool> gReleased{false};
// gHanging tells the test that the flush has been entered, and gReleased lets it go on to the real
// fsync.
int hangingSync(int fd) {
  if (tHangs) {
    gHanging = true;
    while (!gReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::fsync(fd);
}

// The write-behind flushes and the cuts wait for an append in flight, but
// not for ever: a hung journal must not stop the rewrite as well.
TEST_F(FileWriteTest, AReplaceWithWriteBehindFinishesWhileAnAppendHangsInItsFlush) {
  const std::string target = path("products.json");
  ASSERT_TRUE(writeFilePlain(target, std::string(1000, 'o')).ok());
  Result<std::unique_ptr<AppendFile>> journal = AppendFile::open(path("products.journal"));
  ASSERT_TRUE(journal.ok());
  // Both flags are reset before the thread starts, since values left from an earlier run would let
  // the test pass the wait too soon.
  gHanging = false;
  gReleased = false;
  Status appended;
  {
    ScopedSync sync(hangingSync);
    std::thread appender([&] {
      // Must be set inside the thread: set outside, it would make the replace hang instead of the
      // append.
      tHangs = true;
      appended = (*journal)->append("entry\n");
    });
    while (!gHanging.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Eight chunks of 100 bytes with writeBehind at 200 reach the flush threshold several times
    // while the append is still stuck.
    Status st = replaceFileStreamed(target,
                                    [](const ChunkSink& sink) {
                                      for (int i = 0; i < 8; ++i)
                                        if (Status st = sink(std::string(100, 'n')); !st.ok()) return st;
                                      return Status::OK();
                                    },
                                    {.flush = Flush::kRequired, .writeBehind = 200, .cutReplacedGradually = true});
    // An EXPECT and not an ASSERT: returning here would destroy a thread that was not joined,
    // which ends the process.
    EXPECT_TRUE(st.ok()) << st.message();
    gReleased = true;
    appender.join();
  }
  EXPECT_TRUE(appended.ok()) << appended.message();
  EXPECT_EQ(text(target), std::string(800, 'n'));
  EXPECT_EQ(text(path("products.journal")), "entry\n");
}

TEST_F(FileWriteTest, ReplaceIntoAMissingFolderReportsTheTemporaryFile) {
  // The temporary file is opened first, in the target's own folder, so the error carries its name
  // and not the target's.
  Status st = replaceFile(path("no/t"), "x");
  EXPECT_EQ(st.code(), Code::kNotFound);
  EXPECT_EQ(st.message(), "open " + path("no/t") + ".tmp: no such file or directory");
}

// The mode counts only when the file is created, and the umask applies to it, unlike the exact
// mode a replace sets by default.
TEST_F(FileWriteTest, AppendCreatesWithItsModeAndAppendsAfterwards) {
  const std::string log = path("a.log");
  {
    ScopedUmask mask(0022);
    ASSERT_TRUE(appendFile(log, "one\n", {.mode = 0644}).ok());
  }
  EXPECT_EQ(modeOf(log), 0644u);
  ASSERT_TRUE(appendFile(log, "two\n", {.mode = 0600, .flush = Flush::kNone}).ok());
  // An empty append succeeds and leaves the content as it is.
  ASSERT_TRUE(appendFile(log, "").ok());
  EXPECT_EQ(text(log), "one\ntwo\n");
  EXPECT_EQ(modeOf(log), 0644u);  // an existing file keeps its own mode

  {
    ScopedUmask mask(0077);
    // 0644 with the mask 0077 removed leaves 0600.
    ASSERT_TRUE(appendFile(path("private.log"), "x", {.mode = 0644}).ok());
  }
  EXPECT_EQ(modeOf(path("private.log")), 0600u);  // the umask applies to a new file

  Status missing = appendFile(path("no/a.log"), "x");
  EXPECT_EQ(missing.code(), Code::kNotFound);
  EXPECT_EQ(missing.message(), "open " + path("no/a.log") + ": no such file or directory");
}

TEST_F(FileWriteTest, AppendReportsAFailedWriteAndKeepsWhatWasThere) {
  const std::string log = path("a.log");
  ASSERT_TRUE(appendFile(log, "before\n").ok());
  gWritten = 0;
  // With a limit of 0 the very first write fails, so not a single byte of the new line may show
  // up.
  gFailAfter = 0;
  Status st;
  {
    ScopedWrite seam(fullDiskWrite);
    st = appendFile(log, "lost\n");
  }
  EXPECT_EQ(st.code(), Code::kIO);
  EXPECT_EQ(st.message(), "write " + log + ": no space left on device");
  EXPECT_EQ(text(log), "before\n");
}

TEST_F(FileWriteTest, WriteOnceRefusesAnExistingFileAndLeavesNoTemporaryFile) {
  const std::string target = path("000001.json");
  ASSERT_TRUE(writeFileOnce(target, "first").ok());
  EXPECT_EQ(text(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);

  // The same content is refused as well: what counts is that the name exists, not what the file
  // holds.
  for (std::string_view again : {"second", "first"}) {
    Status st = writeFileOnce(target, again);
    EXPECT_EQ(st.code(), Code::kConflict) << again;
    // The operation in the message is "link", the step that fails when the name is taken. The
    // existing file is not touched.
    EXPECT_EQ(st.message(), "link " + target + ": file exists");
    EXPECT_EQ(text(target), "first");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"000001.json"});

  Status missing = writeFileOnce(path("no/000001.json"), "x");
  EXPECT_EQ(missing.code(), Code::kNotFound);
  // Here the temporary name starts with ".writing-" in the target's folder and does not contain
  // the target's name.
  EXPECT_EQ(missing.message().rfind("open " + path("no/.writing-"), 0), 0u) << missing.message();
}

TEST_F(FileWriteTest, ShortWritesAndInterruptionsAreRetriedByEveryForm) {
  std::string bytes;
  // Gives 3890 bytes: 10 numbers of one digit, 90 of two and 900 of three, each followed by a
  // comma. Because the numbers count up, a lost or repeated piece changes the text.
  for (int i = 0; i < 1000; ++i) bytes += std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::function<Status(const std::string& path)> write;
    std::string want;
  };
  const Case cases[] = {
      {"replace", [&](const std::string& p) { return replaceFile(p, bytes); }, bytes},
      {"replace unique", [&](const std::string& p) { return replaceFile(p, bytes, {.temp = TempName::kUnique}); },
       bytes},
      {"streamed",
       [&](const std::string& p) {
         return replaceFileStreamed(p, [&](const ChunkSink& sink) {
           std::string_view rest = bytes;
           // Sends 38 pieces of 100 bytes, then the remaining 90 through the last call.
           for (; rest.size() > 100; rest.remove_prefix(100))
             if (Status st = sink(rest.substr(0, 100)); !st.ok()) return st;
           return sink(rest);
         });
       },
       bytes},
      {"atomic", [&](const std::string& p) { return writeFileAtomic(p, bytes); }, bytes},
      {"append twice",
       [&](const std::string& p) {
         Status st = appendFile(p, bytes);
         return st.ok() ? appendFile(p, bytes) : st;
       },
       bytes + bytes},
      {"once", [&](const std::string& p) { return writeFileOnce(p, bytes); }, bytes},
      {"plain", [&](const std::string& p) { return writeFilePlain(p, bytes); }, bytes},
  };
  for (const Case& c : cases) {
    const std::string target = path(c.name);
    gChoppyCalls = 0;
    Status st;
    {
      ScopedWrite seam(choppyWrite);
      st = c.write(target);
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    EXPECT_EQ(text(target), c.want) << c.name;
    // Every call of the seam: half interrupted, the rest 3 bytes each.
    EXPECT_GE(gChoppyCalls, static_cast<int>(2 * c.want.size() / 3)) << c.name;
  }
  // Each row writes its own file, so one name per row means nothing else was left.
  EXPECT_EQ(names().size(), std::size(cases));  // no temporary file left behind
}

// Download parts land side by side at their offsets in one preallocated
// file; the hash of the whole is read in blocks.
TEST_F(FileWriteTest, PositionedWritesFillTheirRangesOfAPreallocatedFile) {
  const std::string p = path("pkg.exe");
  // The ten old bytes must vanish: neither the length nor the content checked below has room for
  // an 'o'.
  ASSERT_TRUE(writeFilePlain(p, std::string(10, 'o')).ok());
  Result<std::unique_ptr<PositionedFile>> f = PositionedFile::open(p, 0700, true);
  ASSERT_TRUE(f.ok()) << f.status().message();
  ASSERT_TRUE((*f)->setLength(9).ok());
  // The last range is written first, so the result is right only if each write honours its offset
  // and not the order of the calls.
  ASSERT_TRUE((*f)->writeAt(6, "ghi").ok());
  ASSERT_TRUE((*f)->writeAt(0, "abc").ok());
  ASSERT_TRUE((*f)->writeAt(3, "def").ok());
  ASSERT_TRUE((*f)->close().ok());
  EXPECT_TRUE((*f)->close().ok()) << "a second close does nothing";
  EXPECT_EQ(readFile(p).value(), "abcdefghi");
  // The file existed with another mode before the open, so this also shows that the mode reaches
  // an existing file.
  EXPECT_EQ(modeOf(p), 0700u);
  EXPECT_EQ(sha256FileHex(p).value(), sha256Hex("abcdefghi"));

  // Without truncate the bytes there stay: a resumed download appends.
  Result<std::unique_ptr<PositionedFile>> again = PositionedFile::open(p, 0700, false);
  ASSERT_TRUE(again.ok());
  // Offset 9 is the current end, so the file grows from 9 to 11 bytes.
  ASSERT_TRUE((*again)->writeAt(9, "jk").ok());
  ASSERT_TRUE((*again)->close().ok());
  EXPECT_EQ(readFile(p).value(), "abcdefghijk");

  EXPECT_FALSE(PositionedFile::open(path("no/such/dir"), 0700, true).ok());
  Result<std::string> missing = sha256FileHex(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("missing"), std::string::npos) << missing.status().message();
  // 3 MiB, so that the file's hash has to be built up over several reads and still equal the hash
  // of the string in memory.
  const std::string big(3u << 20, 'z');
  ASSERT_TRUE(writeFilePlain(path("big"), big).ok());
  EXPECT_EQ(sha256FileHex(path("big")).value(), sha256Hex(big)) << "more than one block";
}

}  // namespace
}  // namespace kelo
