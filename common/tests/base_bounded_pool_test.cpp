// The bounded pool behind the failure reports: its bound, its thread count and
// its drain.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "common/base/bounded_pool.h"
#include "common/testing/log_capture.h"

namespace kelo {
namespace {

// Jobs that wait until the gate opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // GUARDED_BY(mu)
  int waiting = 0;    // GUARDED_BY(mu)

  // Counts itself before blocking, so waitFor() sees jobs that have started; waiting never goes
  // down again.
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitFor(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  // The gate stays open, so jobs submitted later pass straight through.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(BoundedPool, RunsAtMostItsThreadsAndRefusesPastTheQueueBound) {
  BoundedPool pool("测试", 2, 3);
  Gate gate;
  std::atomic<int> ran{0};
  auto job = [&] {
    gate.pass();
    ++ran;
  };
  EXPECT_TRUE(pool.submit(job));
  EXPECT_TRUE(pool.submit(job));
  // Both jobs must have left the queue first: one still queued would take one of the three places
  // filled next.
  gate.waitFor(2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit(job)) << i;
  EXPECT_FALSE(pool.submit(job)) << "three already wait";
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    EXPECT_EQ(gate.waiting, 2) << "a third thread started";
  }
  gate.release();
  pool.waitIdle();
  // Two held at the gate plus three queued; the refused sixth never ran.
  EXPECT_EQ(ran, 5);
  EXPECT_TRUE(pool.submit(job)) << "room again once the queue empties";
  pool.waitIdle();
  EXPECT_EQ(ran, 6);
}

TEST(BoundedPool, DrainFinishesQueuedJobsThenRefusesNewOnes) {
  BoundedPool pool("测试", 1, 10);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.submit([&] {
      gate.pass();
      ++ran;
    }));
  gate.waitFor(1);
  // Must come before drain(), which waits for jobs that would otherwise stay blocked at the gate.
  gate.release();
  pool.drain();
  EXPECT_EQ(ran, 4);
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
  // A second drain returns as well, and the count still at 4 shows the refused job was not run.
  pool.drain();
  EXPECT_EQ(ran, 4);
}

TEST(BoundedPool, AThrowingJobIsLoggedAndTheThreadGoesOn) {
  // Declared before the pool, so it is destroyed after it and the sink outlives the pool.
  testing::LogCapture log;
  BoundedPool pool("测试", 1, 10);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  // Queued behind the throwing job on the only thread, so it runs only if the pool survives the
  // exception.
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  pool.waitIdle();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.contains("【测试】后台任务异常：boom"));
}

}  // namespace
}  // namespace kelo
