#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/base/log.h"
#include "desk/app/app.h"
#include "desk/shell/process.h"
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
    setLogSink([this](std::string_view line) { add("log " + std::string(line)); });
  }
  ~Events() { setLogSink(nullptr); }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Whether another thread gets the read lock within a second. The thread is
// left behind when it does not, and ends once the lock is let go.
bool readLockFree(const App& app) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> got = done->get_future();
  std::thread([&app, done] {
    (void)app.stopping();
    done->set_value();
  }).detach();
  return got.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

class LifecycleTest : public ::testing::Test {
 protected:
  TempDir dir;
  // No desktop folder, so the shortcut task only logs.
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
  StartupShell shell;
};

// The page paints while the backend starts: startup returns with the start
// steps still running, and the background tasks wait for them.
TEST_F(LifecycleTest, StartupReturnsAtOnceAndRunsItsStepsInOrderBehindIt) {
  Events ev;
  std::promise<void> backendUp, letGo;
  std::shared_future<void> up = backendUp.get_future().share();
  std::shared_future<void> released = letGo.get_future().share();
  {
    App app(DataPaths{dir / "data"}, "");
    Lifecycle& lc = app.lifecycle();
    lc.imageServer.push_back({"image", [&] { ev.add("image"); }});
    lc.onStart.push_back({"backend", [&ev, up] {
                            up.wait();
                            ev.add("backend");
                          }});
    lc.onStart.push_back({"watch", [&] { ev.add("after backend"); }});
    lc.inBackground.push_back({"updates", [&ev, released] {
                                 released.wait();
                                 ev.add("updates");
                               }});
    lc.inBackground.push_back({"watchdog", [&] { ev.add("watchdog"); }});
    app.startup(shell);
    EXPECT_EQ(app.shell(), &shell);
    std::vector<std::string> got = ev.all();
    EXPECT_EQ(std::count(got.begin(), got.end(), "log 【startup】startup 返回"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "backend"), 0);
    backendUp.set_value();
    auto has = [&](const char* e) {
      std::vector<std::string> all = ev.all();
      return std::count(all.begin(), all.end(), e) == 1;
    };
    for (int i = 0; i < 500 && !has("watchdog"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = ev.all();
    std::vector<std::string> order;
    for (const std::string& e : got) {
      if (e == "image" || e == "log 【startup】图床已启动" || e == "backend" || e == "after backend" || e == "watchdog")
        order.push_back(e);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"image", "log 【startup】图床已启动", "backend", "after backend", "watchdog"}));
    // The blocked background task has not run.
    EXPECT_EQ(std::count(got.begin(), got.end(), "updates"), 0);
    letGo.set_value();
    app.shutdown();
  }
  std::vector<std::string> got = ev.all();
  EXPECT_EQ(std::count(got.begin(), got.end(), "updates"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "log 【快捷方式】拿不到桌面路径，跳过"), 1);
}

TEST_F(LifecycleTest, ShutdownSetsStoppingBeforeAnyStopStepAndThenNoBackendIsAdopted) {
  Events ev;
  App app(DataPaths{dir / "data"}, "");
  ProcessOptions po;
  po.argv = {"/bin/sleep", "30"};
  Result<std::shared_ptr<Process>> running = Process::start(po);
  ASSERT_TRUE(running.ok()) << running.status().message();
  ASSERT_TRUE(app.adoptServer(*running));
  Lifecycle& lc = app.lifecycle();
  lc.onStop.push_back({"kill backend", [&] {
                         std::shared_ptr<Process> taken = app.takeServer();
                         ev.add(std::string("stop stopping=") + (app.stopping() ? "1" : "0") + " lock=" +
                                (readLockFree(app) ? "free" : "held") + " took=" + (taken == *running ? "1" : "0"));
                       }});
  lc.onStop.push_back({"drivers", [&] { ev.add("drivers"); }});
  EXPECT_FALSE(app.stopping());
  app.shutdown();
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"stop stopping=1 lock=free took=1", "drivers"}));

  // A backend the watchdog started while the window closed is refused and
  // stopped.
  EXPECT_FALSE(app.adoptServer(*running));
  EXPECT_EQ(app.server(), nullptr);
  EXPECT_FALSE((*running)->running());
}

}  // namespace
}  // namespace kelo::desk
