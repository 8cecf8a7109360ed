/*
 * Runs an App through startup and shutdown with hooks that write into a shared event list, where
 * log lines land as well. Comparing that list shows the order of steps, what has happened by the
 * time startup returns, and whether the app's lock is held at a given step. The event list is
 * created before the App in each test that uses it, because background tasks may still add to it
 * until the App is destroyed. Those tasks must be able to finish by then, since the App joins them
 * as it goes.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/base/log.h"
#include "desk/app.h"
#include "desk/tests/startup_support.h"

namespace kelo::desk {
namespace {

using testing::ScopedEnv;
using testing::StartupShell;
using testing::TempDir;

// Steps and log lines in the order they happened. Thread-safe.
class Events {
 public:
  Events() {
    // The sink holds a pointer to this object and serves the whole process, so only one such
    // object should exist at a time.
    setLogSink([this](std::string_view line) { add("log " + std::string(line)); });
  }
  // Detaches the sink before the lock and the list are destroyed. A later log line would otherwise
  // write into a dead object.
  ~Events() { setLogSink(nullptr); }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so a test can walk through it while background tasks go
    // on adding.
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Whether another thread could take the read lock right now.
bool readLockFree(App& app) {
  // Asked from a second thread, because trying a standard mutex on the thread that already holds
  // it is undefined. The async policy matters: a deferred task would run on the caller inside
  // get().
  return std::async(std::launch::async,
                    [&] {
                      bool got = app.mu_.try_lock_shared();
                      // Gives the lock straight back, so the probe does not block a writer
                      // afterwards.
                      if (got) app.mu_.unlock_shared();
                      return got;
                    })
      .get();
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Comes first because the paths below are built from it. It is also destroyed last, after the
  // environment has been restored.
  TempDir dir;
  // No desktop folder, so the shortcut task only logs.
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
  StartupShell shell;
};

TEST_F(LifecycleTest, StartupRunsItsStepsInOrderAndReturnsBeforeTheBackgroundTasksEnd) {
  Events ev;
  std::promise<void> letGo;
  // The gate that holds the background task. The task captures its own copy of the shared future.
  std::shared_future<void> released = letGo.get_future().share();
  {
    App app(DataPaths{dir / "data"}, "");
    Lifecycle& lc = app.lifecycle();
    lc.imageServer.push_back({"image", [&] { ev.add("image"); }});
    lc.onStart.push_back({"backend", [&] { ev.add("backend"); }});
    lc.onStart.push_back({"watch", [&] { ev.add("after backend"); }});
    lc.inBackground.push_back({"updates", [&ev, released] {
                                 released.wait();
                                 ev.add("updates");
                               }});
    app.startup(shell);
    EXPECT_EQ(app.shell(), &shell);
    std::vector<std::string> got = ev.all();
    const std::vector<std::string> before = {
        "log 【startup】OnStartup 触发，准备启动图床", "image", "log 【startup】图床已启动", "backend", "after backend",
    };
    // Ensures the range taken below exists, with room for at least the line logged when startup
    // returns.
    ASSERT_GE(got.size(), before.size() + 1);
    // Only the head is compared in order. Background tasks may log at any point after it, so later
    // events are counted instead.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + before.size()), before);
    // The blocked background task has not run, yet startup has returned.
    EXPECT_EQ(std::count(got.begin(), got.end(), "log 【startup】startup 返回"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "updates"), 0);
    // Has to happen before the block ends, or the join there would wait for a task that is never
    // let go.
    letGo.set_value();
    app.shutdown();
  }
  std::vector<std::string> got = ev.all();
  EXPECT_EQ(std::count(got.begin(), got.end(), "updates"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "log 【快捷方式】拿不到桌面路径，跳过"), 1);
}

TEST_F(LifecycleTest, ShutdownSetsStoppingUnderTheWriteLockBeforeAnyStopStep) {
  Events ev;
  App app(DataPaths{dir / "data"}, "");
  Lifecycle& lc = app.lifecycle();
  // Reads the field directly and probes the lock from outside: the flag is already set, and the
  // write lock is still held.
  lc.onStopLocked.push_back({"take backend", [&] {
                               ev.add(std::string("locked stopping=") + (app.stopping_ ? "1" : "0") +
                                      " lock=" + (readLockFree(app) ? "free" : "held"));
                             }});
  // By now the lock is free again, so other threads can read the app's state while these steps
  // run.
  lc.onStop.push_back({"kill backend", [&] {
                         ev.add(std::string("stop stopping=") + (app.stopping() ? "1" : "0") +
                                " lock=" + (readLockFree(app) ? "free" : "held"));
                       }});
  lc.onStop.push_back({"drivers", [&] { ev.add("drivers"); }});
  EXPECT_FALSE(app.stopping());
  app.shutdown();
  // Compares the whole list, so an additional step or log line would fail the test as well.
  EXPECT_EQ(ev.all(),
            (std::vector<std::string>{"locked stopping=1 lock=held", "stop stopping=1 lock=free", "drivers"}));
}

TEST_F(LifecycleTest, ALoopUntilStoppingEndsWhenTheAppGoes) {
  std::promise<void> started;
  {
    App app(DataPaths{dir / "data"}, "");
    app.lifecycle().inBackground.push_back({"watchdog", [&] {
                                              started.set_value();
                                              while (!app.stopping())
                                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                            }});
    app.startup(shell);
    // Makes sure the loop is really running before the shutdown. Otherwise the task might start
    // only after the flag was set, and nothing would have been stopped.
    started.get_future().wait();
    app.shutdown();
  }  // joined here; a still-joinable thread would end the process
  SUCCEED();
}

}  // namespace
}  // namespace kelo::desk
