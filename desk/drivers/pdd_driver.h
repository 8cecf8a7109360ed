// The dedicated Chrome and the PDD collection driver: the browser the node
// drivers attach to over DevTools (its own profile, the embedded extension
// loaded, debugging on 127.0.0.1 only), the driver processes started from
// the runtime package, their control and state files, and the part of the
// window's shutdown that stops them.
//
// DESIGN: one DriverLayer per App (installPddDrivers). The PDD record (Chrome
// path, Chrome process, started flag, driver process) has its own mutex; it is
// never held with the App lock, and never while a browser or driver is
// launched or a Process is destroyed (its exit watcher takes the same mutex).
// The status snapshot holds it across the 2 s endpoint probe, so a status may
// wait that long behind another. Each driver has one exit watcher (the
// process's waiter thread), which clears the record only while it still holds
// that very process. Only a Chrome whose command line names our profile is
// ever stopped. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/json/json.h"
#include "desk/backend/backend_launch.h"
#include "desk/drivers/driver_package.h"

namespace kelo::desk {

class App;
class Process;

inline constexpr int kDevToolsPort = 9222;
inline constexpr const char* kChromeNotFound = "找不到本机 Chrome，请先安装 Google Chrome";
inline constexpr const char* kStoreModeNeedsStore = "店铺模式必须填拼多多店铺链接";
inline constexpr const char* kKeywordModeNeedsKeyword = "关键词模式必须填至少 1 个搜索词";
inline constexpr const char* kNoExtensionWorker =
    "专用 Chrome 未加载内置采集插件（该浏览器可能不支持 --load-extension，请安装 Chromium）";

struct DriverOptions {
  int port = kDevToolsPort;
  // Looked up on PATH in this order. Chromium first: recent Google Chrome
  // releases ignore --load-extension.
  std::vector<std::string> chromeNames = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"};
  std::string profileDir;     // empty: pddProfileDir()
  BackendPayloads payloads;   // the embedded extension
  std::string packageSha256;  // empty: this build's
  // Readiness: rounds of (probe, sleep step); after a kill, rounds until the
  // port no longer answers; then rounds until the extension's worker shows.
  int readyRounds = 80;
  int freeRounds = 50;
  int workerRounds = 50;
  std::chrono::milliseconds step{100};
  std::chrono::milliseconds probeTimeout{2000};
  // Between SIGTERM and SIGKILL when Chrome or a driver is stopped.
  std::chrono::milliseconds killGrace{3000};
  std::string procRoot = "/proc";
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// $LOCALAPPDATA/kelo-desktop/pdd-chrome, else the cache folder
// ($XDG_CACHE_HOME, else ~/.cache) joined with the same two names.
std::string pddProfileDir();

// The flags of "pdd_driver.js" from the panel's configuration, or the text
// of what is missing (store link, keywords).
Result<std::vector<std::string>> pddCollectFlags(const json::Value& config, const std::string& endpoint,
                                                 const std::string& stateDir);

// "control.json" in dir: {sequence, command, requestedAt, source "desktop"},
// compact, 0600, written atomically. sequence is Unix nanoseconds, rising
// from call to call even when the clock does not.
Status writeControlFile(const std::string& dir, const std::string& command, std::chrono::system_clock::time_point now);
// {ok: true} or {ok: false, err: "写入控制文件失败：…"}.
json::Value controlReply(const Status& written);

// A state file as an object; missing, unreadable, half written or not an
// object: {}.
json::Value readStateFile(const std::string& path);

// The id Chromium gives the unpacked extension at dir (its real path).
std::string unpackedExtensionId(const std::string& dir);

class DriverLayer {
 public:
  DriverLayer(App& app, DriverOptions options);
  ~DriverLayer();
  DriverLayer(const DriverLayer&) = delete;
  DriverLayer& operator=(const DriverLayer&) = delete;

  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  const std::string& profileDir() const { return profileDir_; }
  std::string packageDir() const;   // data folder's "pddsupport"
  std::string pddStateDir() const;  // data folder's "pdd"

  // Bound methods.
  json::Value StartPddChrome();
  json::Value PddChromeStatus();
  json::Value StartPddCollect(const json::Value& config);
  json::Value PddCommand(const std::string& command);  // pause, continue, stop
  json::Value PddStatus();

  // Pieces the Shopee side shares.
  std::string findChrome() const;
  bool endpointAlive() const;
  bool extensionStale() const;
  // The dedicated Chrome a driver attaches to: started when the endpoint does
  // not answer (or, with restartStale, when its extension is stale); an
  // answering endpoint held by anyone else is refused. {ok: true}, or the
  // failed start's answer or {ok: false, err}.
  json::Value useOwnChrome(bool restartStale);
  // {chromeFound, chromePath, running, userDataDir, endpoint}
  json::Value snapshot();
  DriverPackageOptions packageOptions() const;
  // Whether a PDD driver is recorded.
  bool pddDriverRunning() const;

  // The shutdown step: the PDD driver, then Chrome.
  void stopPdd();

  // The Shopee side (desk/drivers/shopee_driver.cpp).
  std::string shopeeStateDir() const;  // data folder's "shopee"
  json::Value StartShopeeCollect(const json::Value& options);
  json::Value ShopeeCommand(const std::string& command);  // pause, continue, stop
  json::Value ShopeeStatus();
  json::Value ShopeePendingCount();
  json::Value SaveShopeeCookie(const json::Value& args);
  json::Value ShopeeCookieStatus();
  json::Value ShopeePrepare(const json::Value& args);  // {shopUrl or shop}
  json::Value ShopeeRecord(const json::Value& args);   // {shopUrl or shop}
  bool shopeeDriverRunning() const;
  // The shutdown step after stopPdd: the Shopee driver and its credentials.
  void stopShopee();

 private:
  struct Record {
    std::mutex mu;
    std::string chromePath;
    std::shared_ptr<Process> chrome;
    bool chromeStarted = false;
    std::shared_ptr<Process> driver;
    uint64_t driverGen = 0;
  };

  // Who listens on the DevTools port.
  struct PortHolder {
    enum Kind { kNobody, kOurs, kSelf, kOther, kUnknown } kind;
    int pid;           // 0 when not known
    std::string name;  // the process's name, or why it is not known
  };
  PortHolder portHolder() const;
  // "调试端口 <port> 已被其他程序占用：<name>（PID <pid>）"
  std::string occupiedText(const PortHolder& holder) const;
  // OK only when our own dedicated Chrome holds the port; else the text above.
  Status ownEndpoint() const;
  Result<std::shared_ptr<Process>> launchChrome();
  Status freePort();
  bool extensionWorkerRuns(const std::string& extensionDir) const;
  // What differs between the two drivers' starts.
  struct DriverSpec {
    DriverKind kind;
    const char* script;
    std::shared_ptr<Record> record;
    std::string stateDir;
    const char* prepareError;  // "准备…采集运行环境失败："
    const char* startError;    // "启动…Node 驱动器失败："
    const char* tag;           // the log tag
    // Under the record's lock: written between the kill and the start, and
    // removed again when that driver's record is cleared.
    std::function<Status()> writeCredentials;
    std::function<void()> removeCredentials;
  };
  Status spawnDriver(const DriverSpec& spec, const std::vector<std::string>& flags);
  Status spawnPddDriver(const std::vector<std::string>& flags);
  Status spawnShopeeDriver(const std::vector<std::string>& flags);
  Result<std::vector<json::Value>> pendingShopeeTasks();
  // A prepare or record start (record true): no task list, no restore.
  json::Value startShopeeMode(const json::Value& args, bool record);
  void report(const std::string& text) const;

  App& app_;
  const DriverOptions options_;
  const std::string profileDir_;
  const std::shared_ptr<Record> pdd_ = std::make_shared<Record>();
  const std::shared_ptr<Record> shopee_ = std::make_shared<Record>();
  std::atomic<uint64_t> nextGen_{0};
};

// Makes the App's driver layer and adds its shutdown step (after the
// backend's).
void installPddDrivers(App& app, DriverOptions options);

}  // namespace kelo::desk
