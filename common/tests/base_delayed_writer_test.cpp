// The delayed writer: bursts coalesce, close() writes last on the caller's
// thread, a stop skips a pending write, and a failed write waits for the next
// change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/delayed_writer.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds; bounded generously so a slow machine passes.
template <class P>
bool eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A store in miniature: a version that changes bump, and the write callback
// recording what each write saw. Thread-safe; internal mutex.
class FakeStore {
 public:
  explicit FakeStore(std::chrono::milliseconds delay) : writer_({delay}, [this] { return write(); }) {}
  ~FakeStore() { writer_.stop(); }

  // A change: under the store's lock, as the real stores signal.
  void change() {
    std::lock_guard<std::mutex> lock(mu_);
    ++version_;
    writer_.signal();
  }
  // The writes that fail from now on, in order, before they succeed again.
  void failNext(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_ = n;
  }
  std::vector<int> written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  int attempts() const { return attempts_.load(); }
  std::thread::id lastWriter() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastWriter_;
  }
  DelayedWriter& writer() { return writer_; }

 private:
  Status write() {
    ++attempts_;
    std::lock_guard<std::mutex> lock(mu_);
    lastWriter_ = std::this_thread::get_id();
    if (failures_ > 0) {
      --failures_;
      return IOError("disk full");
    }
    written_.push_back(version_);
    return Status::OK();
  }

  std::mutex mu_;
  int version_ = 0;               // GUARDED_BY(mu_)
  int failures_ = 0;              // GUARDED_BY(mu_)
  std::vector<int> written_;      // GUARDED_BY(mu_): the version each successful write saw
  std::thread::id lastWriter_;    // GUARDED_BY(mu_)
  std::atomic<int> attempts_{0};  // every call of the callback, failed or not
  DelayedWriter writer_;
};

TEST(DelayedWriter, ABurstOfChangesCostsAtMostTwoWritesTheLastSeeingEveryChange) {
  // A delay far longer than the burst, so a loaded machine that stalls the
  // threads still fits all 200 changes inside it.
  FakeStore s(1s);
  s.writer().start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s] {
      for (int i = 0; i < 50; ++i) s.change();
    });
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(eventually([&] { return !s.written().empty() && s.written().back() == 200; }));
  std::this_thread::sleep_for(3s);  // three more delays: nothing else is pending
  EXPECT_LE(s.written().size(), 2u);
  EXPECT_EQ(s.written().back(), 200);
  EXPECT_NE(s.lastWriter(), std::this_thread::get_id());
}

TEST(DelayedWriter, NoChangeNoWrite) {
  FakeStore s(1ms);
  s.writer().start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.attempts(), 0);
}

TEST(DelayedWriter, CloseWritesOnceOnTheCallersThreadAndLaterCallsDoNothing) {
  FakeStore s(1h);
  s.writer().start();
  s.change();
  s.change();
  ASSERT_TRUE(s.writer().close().ok());
  EXPECT_EQ(s.written(), std::vector<int>{2});  // the pending write was dropped for the final one
  EXPECT_EQ(s.lastWriter(), std::this_thread::get_id());

  EXPECT_TRUE(s.writer().close().ok());
  s.change();  // after close nothing writes any more
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.attempts(), 1);
}

TEST(DelayedWriter, CloseAnswersTheFinalWritesFailure) {
  FakeStore s(1h);
  s.writer().start();
  s.failNext(1);
  Status st = s.writer().close();
  EXPECT_EQ(st.code(), Code::kIO);
  EXPECT_EQ(st.message(), "disk full");
  EXPECT_TRUE(s.writer().close().ok());
  EXPECT_EQ(s.attempts(), 1);
}

TEST(DelayedWriter, StopDuringTheDelaySkipsThePendingWrite) {
  FakeStore s(1h);
  s.writer().start();
  s.change();
  s.writer().stop();
  EXPECT_EQ(s.attempts(), 0);
}

TEST(DelayedWriter, AFailedWriteIsRetriedByTheNextChangeOnly) {
  FakeStore s(5ms);
  s.writer().start();
  s.failNext(1);
  s.change();
  ASSERT_TRUE(eventually([&] { return s.attempts() == 1; }));
  std::this_thread::sleep_for(100ms);  // twenty delays: no retry on its own
  EXPECT_EQ(s.attempts(), 1);
  EXPECT_TRUE(s.written().empty());

  s.change();
  ASSERT_TRUE(eventually([&] { return !s.written().empty(); }));
  EXPECT_EQ(s.attempts(), 2);
  EXPECT_EQ(s.written(), std::vector<int>{2});  // the retry carries both changes
}

TEST(DelayedWriter, ASignalBeforeStartWaitsForTheThread) {
  FakeStore s(1ms);
  s.change();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.attempts(), 0);
  s.writer().start();
  ASSERT_TRUE(eventually([&] { return s.written() == std::vector<int>{1}; }));
}

TEST(DelayedWriter, CloseWithoutStartStillWrites) {
  FakeStore s(1ms);
  s.change();
  ASSERT_TRUE(s.writer().close().ok());
  EXPECT_EQ(s.written(), std::vector<int>{1});
}

}  // namespace
}  // namespace kelo
