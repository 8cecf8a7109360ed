/*
 * Checks that calls on one lane of the Bridge do not hold up another, that failures reach the
 * caller as text, and that closing silences answers. Handlers run on the bridge's workers and can
 * be held at a Gate, while their answers are posted to a FakeLoop that the test's own thread runs.
 * An Answer therefore changes only when the test lets the loop run. Each test declares the loop,
 * and the gate if it has one, before the bridge, so that both outlive the workers using them. A
 * broken lane mostly shows as a test that hangs, not as a failed check.
 */
#include "desk/shell/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelo::desk {
namespace {

// The window's main loop in small: posted tasks run on the test's thread when
// it waits. Thread-safe post; runUntil on one thread.
class FakeLoop {
 public:
  // The returned function keeps a pointer to this loop, so the loop must outlive everything that
  // may still post.
  Poster poster() {
    return [this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
      cv_.notify_all();
    };
  }
  // Runs posted tasks until done() holds (checked between tasks).
  void runUntil(const std::function<bool()>& done) {
    while (!done()) runOne();
  }
  // Runs what is queued now, without waiting.
  void drain() {
    // Each task is moved out under the lock but run without it, so a task that posts another does
    // not deadlock on mu_. Tasks posted meanwhile run too, because the queue is checked again
    // until it is empty.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  size_t queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return tasks_.size();
  }

 private:
  void runOne() {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Blocks for good if nothing is ever posted, so runUntil must wait only for answers that are
      // sure to come.
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

// A gate long methods wait at until the test opens it. Thread-safe.
class Gate {
 public:
  // Counts the arrival before blocking, so waitForWaiters can wake. Once the gate is open, later
  // callers pass straight through.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Counts arrivals, not threads still blocked: waiting_ never goes down, hence >= rather than ==.
  void waitForWaiters(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

// Has no lock: it relies on replies running as loop tasks on the same thread that reads the
// fields.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string text;
};

// The reply holds a reference, so the Answer must stay at its address until the reply has run or
// can no longer run.
Reply into(Answer& a) {
  return [&a](bool ok, const std::string& text) {
    a.done = true;
    a.ok = ok;
    a.text = text;
  };
}

TEST(BridgeTest, LongCallsAnswerWhileGenerationCallsWait) {
  FakeLoop loop;
  Gate gate;
  Bridge bridge(loop.poster());
  bridge.add("Generate", Lane::kGenerate, [&](const json::Value&) -> MethodResult {
    gate.wait();
    return std::string("\"generated\"");
  });
  bridge.add("Import", Lane::kLong, [](const json::Value&) -> MethodResult { return std::string("\"imported\""); });

  // More generation calls in flight than the long lane has workers.
  std::vector<Answer> generating(300);
  // The vector has its full size before the first call and never grows, so the references handed
  // out stay valid.
  for (Answer& a : generating) bridge.call("Generate", json::Value::array(), into(a));
  // All 300 handlers must be inside the gate at the same moment, which a smaller fixed pool could
  // never reach; the test would hang here.
  gate.waitForWaiters(300);
  Answer imported;
  bridge.call("Import", json::Value::array(), into(imported));
  loop.runUntil([&] { return imported.done; });
  EXPECT_EQ(imported.text, "\"imported\"");
  gate.open();
  loop.runUntil([&] {
    for (const Answer& a : generating)
      if (!a.done) return false;
    return true;
  });
}

TEST(BridgeTest, QuickCallsAnswerWhileEveryLongWorkerIsBlocked) {
  FakeLoop loop;
  Gate gate;
  // With two long workers and four long calls, two handlers block at the gate and two calls stay
  // queued. Quick answers can then come only from the one quick worker.
  Bridge bridge(loop.poster(), /*quickWorkers=*/1, /*longWorkers=*/2);
  bridge.add("Generate", Lane::kLong, [&](const json::Value&) -> MethodResult {
    gate.wait();
    return std::string("\"generated\"");
  });
  bridge.add("GetConfig", Lane::kQuick,
             [](const json::Value&) -> MethodResult { return std::string(R"({"serverUrl":"x"})"); });

  // Both long workers busy and more long calls queued behind them.
  Answer longAnswers[4];
  for (Answer& a : longAnswers) bridge.call("Generate", json::Value::array(), into(a));
  // Waits for two, not four: the queued calls cannot reach the gate until a worker is free.
  gate.waitForWaiters(2);

  Answer quick[3];
  for (Answer& a : quick) bridge.call("GetConfig", json::Value::array(), into(a));
  loop.runUntil([&] { return quick[0].done && quick[1].done && quick[2].done; });
  for (const Answer& a : quick) {
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, R"({"serverUrl":"x"})");
  }
  for (const Answer& a : longAnswers) EXPECT_FALSE(a.done);

  gate.open();
  loop.runUntil([&] {
    for (const Answer& a : longAnswers)
      if (!a.done) return false;
    return true;
  });
  for (const Answer& a : longAnswers) EXPECT_EQ(a.text, "\"generated\"");
}

TEST(BridgeTest, FailuresBecomeRejectionsWithTheirText) {
  FakeLoop loop;
  Bridge bridge(loop.poster());
  bridge.add("Fails", Lane::kQuick, [](const json::Value&) -> MethodResult { return Invalid("服务器地址不能为空"); });
  // The exception must not escape the worker thread, which would end the process; it comes back as
  // a rejection with its what() text after a fixed prefix.
  bridge.add("Throws", Lane::kLong, [](const json::Value&) -> MethodResult { throw std::runtime_error("boom"); });
  bridge.add("Echo", Lane::kQuick, [](const json::Value& args) -> MethodResult { return argValue(args, 0).dump(); });

  struct Case {
    const char* method;
    json::Value args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"Nope", json::Value::array(), false, "未知方法：Nope"},
      {"Fails", json::Value::array(), false, "服务器地址不能为空"},
      {"Throws", json::Value::array(), false, "内部错误：boom"},
      {"Echo", json::Value::parse(R"([{"a":"</script>中"}])"), true, R"({"a":"</script>中"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Answer a;
    bridge.call(c.method, c.args, into(a));
    loop.runUntil([&] { return a.done; });
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
    // The same outcome when run in place.
    MethodResult now = bridge.callNow(c.method, c.args);
    EXPECT_EQ(now.ok(), c.ok);
    EXPECT_EQ(now.ok() ? *now : now.status().message(), c.text);
  }
}

TEST(BridgeTest, AnswersAfterCloseAreDropped) {
  FakeLoop loop;
  Gate gate;
  Bridge bridge(loop.poster());
  bridge.add("Slow", Lane::kLong, [&](const json::Value&) -> MethodResult {
    gate.wait();
    return nullResult();
  });
  bridge.add("Quick", Lane::kQuick, [](const json::Value&) -> MethodResult { return nullResult(); });

  // One answer already posted to the loop, one call still running.
  Answer posted, running;
  bridge.call("Quick", json::Value::array(), into(posted));
  bridge.call("Slow", json::Value::array(), into(running));
  // Slow must be inside its handler before the close starts, or it could be dropped unrun and the
  // case of a running call would go untested.
  gate.waitForWaiters(1);
  while (loop.queued() == 0) std::this_thread::yield();

  // Needs a thread of its own: this thread still has to open the gate, so closing here would wait
  // for Slow forever.
  std::thread closer([&] { bridge.close(); });  // waits for Slow to return
  // The gate may open before or after close() begins. Either way the loop has not run yet, so
  // neither answer can have been delivered.
  gate.open();
  closer.join();
  // Runs the answer posted before the close, so the checks below show that such a task delivers
  // nothing, not merely that it was never run.
  loop.drain();
  EXPECT_FALSE(posted.done);
  EXPECT_FALSE(running.done);

  // Calls after close are not run at all.
  Answer late;
  bridge.call("Quick", json::Value::array(), into(late));
  bridge.call("Nope", json::Value::array(), into(late));
  // Uses drain rather than runUntil, as no answer is due and waiting for one would never end. Even
  // the unknown method gets no rejection now.
  loop.drain();
  EXPECT_FALSE(late.done);
}

}  // namespace
}  // namespace kelo::desk
