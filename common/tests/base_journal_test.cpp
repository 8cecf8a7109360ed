// The journal: replay of good prefixes, damage cut off at the first bad line,
// group commit across threads, a failed write answered to its whole group,
// and the restart that keeps only what follows a mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/journal.h"
#include "common/base/log.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelo-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/j.journal";
    setLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMu_);
      logged_.emplace_back(line);
    });
  }
  void TearDown() override {
    setLogSink(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens the journal, collecting the replayed values.
  std::unique_ptr<Journal> open(std::vector<std::string>& replayed) {
    Result<std::unique_ptr<Journal>> j = Journal::open(path_, [&](std::string_view v) {
      replayed.emplace_back(v);
      return Status::OK();
    });
    EXPECT_TRUE(j.ok()) << j.status().message();
    return j.ok() ? std::move(*j) : nullptr;
  }
  std::string text() const {
    Result<std::string> r = readFile(path_);
    return r.ok() ? *r : "";
  }
  void put(const std::string& bytes) { ASSERT_TRUE(writeFilePlain(path_, bytes).ok()); }
  std::vector<std::string> damageLines() {
    std::lock_guard<std::mutex> lock(logMu_);
    std::vector<std::string> out;
    for (const std::string& l : logged_)
      if (l.rfind("【数据损坏】", 0) == 0) out.push_back(l);
    return out;
  }

  static Journal::Encode value(std::string v) {
    return [v](std::string& out) {
      out += v;
      return Status::OK();
    };
  }

  std::string dir_, path_;
  std::mutex logMu_;
  std::vector<std::string> logged_;
};

TEST_F(JournalTest, ReplayStopsAtTheFirstDamagedLineAndKeepsTheGoodPrefix) {
  const std::string a = journalLine(R"({"n":1})"), b = journalLine(R"({"n":2})"), c = journalLine(R"({"n":3})");
  std::string badSum = b;
  badSum[0] = badSum[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> replayed;
    std::string damagedLine;  // "" when nothing is damaged
  };
  const Case cases[] = {
      {"missing file", "", {}, ""},
      {"empty file", "", {}, ""},
      {"whole lines", a + b + c, {R"({"n":1})", R"({"n":2})", R"({"n":3})"}, ""},
      {"torn last line", a + b + c.substr(0, c.size() - 3), {R"({"n":1})", R"({"n":2})"}, "第 3 行"},
      {"bad checksum in the middle", a + badSum + c, {R"({"n":1})"}, "第 2 行"},
      {"no checksum", a + "{\"n\":2}\n" + c, {R"({"n":1})"}, "第 2 行"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove(path_, ec);
    if (std::string(tc.name) != "missing file") put(tc.bytes);
    size_t damagedBefore = damageLines().size();
    std::vector<std::string> replayed;
    std::unique_ptr<Journal> j = open(replayed);
    ASSERT_TRUE(j);
    EXPECT_EQ(replayed, tc.replayed);
    std::vector<std::string> damage = damageLines();
    if (tc.damagedLine.empty()) {
      EXPECT_EQ(damage.size(), damagedBefore);
    } else {
      ASSERT_EQ(damage.size(), damagedBefore + 1);
      EXPECT_NE(damage.back().find(path_), std::string::npos) << damage.back();
      EXPECT_NE(damage.back().find(tc.damagedLine), std::string::npos) << damage.back();
    }
    // The journal goes on after the good prefix: a new entry is replayed
    // next time, right behind it.
    ASSERT_TRUE(j->wait(j->append(value(R"({"n":"new"})"))).ok());
    j.reset();
    std::vector<std::string> again;
    j = open(again);
    std::vector<std::string> want = tc.replayed;
    want.push_back(R"({"n":"new"})");
    EXPECT_EQ(again, want);
  }
}

TEST_F(JournalTest, AValueTheCallerRefusesEndsTheReplayLikeDamage) {
  put(journalLine("1") + journalLine("refused") + journalLine("3"));
  std::vector<std::string> seen;
  Result<std::unique_ptr<Journal>> j = Journal::open(path_, [&](std::string_view v) {
    if (v == "refused") return Invalid("not a record");
    seen.emplace_back(v);
    return Status::OK();
  });
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
  EXPECT_EQ(text(), journalLine("1"));
}

TEST_F(JournalTest, ConcurrentWaitersAllSeeTheirEntriesDurableInAppendOrder) {
  std::vector<std::string> none;
  std::unique_ptr<Journal> j = open(none);
  constexpr int kThreads = 8, kEach = 25;
  std::mutex callerMu;  // stands for the store lock: append order is its order
  std::vector<std::string> order;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t seq;
        {
          std::lock_guard<std::mutex> lock(callerMu);
          std::string v = std::to_string(t * 1000 + i);
          order.push_back(v);
          seq = j->append(value(v));
        }
        if (!j->wait(seq).ok()) ++failed;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  j.reset();
  std::vector<std::string> replayed;
  j = open(replayed);
  EXPECT_EQ(replayed, order);
}

// The seam's stand-in: fails every flush while set.
std::atomic<bool> gSyncFails{false};
int switchableSync(int fd) {
  if (gSyncFails.load()) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}
std::atomic<bool> gWriteFails{false};
ssize_t failingWrite(int fd, const void* buf, size_t n) {
  if (gWriteFails.load()) {
    // Half of it reaches the file first, as a real failing disk may do.
    ssize_t half = ::write(fd, buf, n / 2);
    (void)half;
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buf, n);
}

TEST_F(JournalTest, AFailedWriteFailsItsWholeGroupAndTheNextWriteCarriesItAgain) {
  struct Case {
    const char* name;
    std::atomic<bool>* fault;
  };
  const Case cases[] = {{"write fails", &gWriteFails}, {"flush fails", &gSyncFails}};
  file_write_seam::WriteFn oldWrite = file_write_seam::exchangeWrite(&failingWrite);
  file_write_seam::SyncFn oldSync = file_write_seam::exchangeSync(&switchableSync);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove(path_, ec);
    std::vector<std::string> none;
    std::unique_ptr<Journal> j = open(none);
    ASSERT_TRUE(j->wait(j->append(value("before"))).ok());

    tc.fault->store(true);
    uint64_t a = j->append(value("a")), b = j->append(value("b"));
    Status first = j->wait(a);
    EXPECT_FALSE(first.ok());
    // b was in the same group: its waiter is told the same failure.
    Status second = j->wait(b);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(first.message(), second.message());
    EXPECT_EQ(text(), journalLine("before")) << "nothing of the failed group stays in the file";
    tc.fault->store(false);

    ASSERT_TRUE(j->wait(j->append(value("c"))).ok());
    j.reset();
    std::vector<std::string> replayed;
    j = open(replayed);
    EXPECT_EQ(replayed, (std::vector<std::string>{"before", "a", "b", "c"}));
    EXPECT_TRUE(damageLines().empty());
  }
  file_write_seam::exchangeWrite(oldWrite);
  file_write_seam::exchangeSync(oldSync);
}

// A restart copies a long tail while a writer goes on appending: every entry
// after the mark is in the new file once, in order, whichever round of the
// copy it fell in.
TEST_F(JournalTest, EntriesAppendedWhileARestartCopiesAreKeptOnceInOrder) {
  std::vector<std::string> none;
  std::unique_ptr<Journal> j = open(none);
  ASSERT_TRUE(j->wait(j->append(value("\"before\""))).ok());
  const uint64_t mark = j->mark();
  std::vector<std::string> expected;
  auto entry = [&](int i) { return "\"" + std::to_string(i) + std::string(2000, 'x') + "\""; };
  // A tail of about 1 MB: longer than the copy takes in one hold.
  for (int i = 0; i < 500; ++i) expected.push_back(entry(i));
  uint64_t last = 0;
  for (const std::string& v : expected) last = j->append(value(v));
  ASSERT_TRUE(j->wait(last).ok());
  std::vector<std::string> later;
  for (int i = 500; i < 800; ++i) later.push_back(entry(i));
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (const std::string& v : later)
      if (!j->wait(j->append(value(v))).ok()) failed = true;
  });
  Status restarted = j->restartAfter(mark);
  writer.join();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  EXPECT_FALSE(failed.load());
  ASSERT_TRUE(j->wait(j->append(value("\"after\""))).ok());
  expected.insert(expected.end(), later.begin(), later.end());
  expected.push_back("\"after\"");
  j.reset();
  std::vector<std::string> replayed;
  j = open(replayed);
  EXPECT_EQ(replayed.size(), expected.size());
  EXPECT_TRUE(replayed == expected);
  EXPECT_TRUE(damageLines().empty());
}

TEST_F(JournalTest, RestartKeepsOnlyTheEntriesAfterTheMark) {
  std::vector<std::string> none;
  std::unique_ptr<Journal> j = open(none);
  ASSERT_TRUE(j->wait(j->append(value("1"))).ok());
  j->append(value("2"));  // not on disk yet when marked
  uint64_t mark = j->mark();
  uint64_t after = j->append(value("3"));
  ASSERT_TRUE(j->restartAfter(mark).ok());
  ASSERT_TRUE(j->wait(after).ok());
  ASSERT_TRUE(j->wait(j->append(value("4"))).ok());
  EXPECT_EQ(text(), journalLine("3") + journalLine("4"));

  // A mark with everything on disk empties the file.
  ASSERT_TRUE(j->restartAfter(j->mark()).ok());
  EXPECT_EQ(text(), "");
  EXPECT_EQ(j->bytes(), 0u);
  ASSERT_TRUE(j->wait(j->append(value("5"))).ok());
  j.reset();
  std::vector<std::string> replayed;
  j = open(replayed);
  EXPECT_EQ(replayed, std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace kelo
