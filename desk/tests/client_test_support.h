// What the backend-client, report and process tests share: a temporary
// folder, a bounded wait for a condition that another process makes true, and
// the real kelo-erp of this build started in a temporary data folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/base/files.h"
#include "common/json/json.h"
#include "common/net/client.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"
#include "common/testing/reserved_port.h"
#include "desk/app/app.h"
#include "desk/backend/report.h"
#include "desk/backend/serverapi.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/shell/process.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk::testing {

using TempDir = ScratchDir;

// Polls until cond holds; false after a generous bound (a child process, or a
// file another process writes, has no condition variable to wait on).
inline bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string fileText(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : std::string();
}

// A bound method's answer, parsed; a rejection as {"rejected": text}.
inline json::Value callParsed(const Bridge& bridge, const std::string& name, const json::Value& args) {
  MethodResult r = bridge.callNow(name, args);
  if (!r.ok()) return json::Value{{"rejected", r.status().message()}};
  Result<json::Value> v = json::parse(*r);
  EXPECT_TRUE(v.ok()) << *r;
  return v.ok() ? *v : json::Value();
}

// The real backend on a reserved loopback port, stopped with SIGTERM at the
// end. Not thread-safe.
class RealBackend {
 public:
  RealBackend() {
    std::string port = std::to_string(reserved_.port());
    ProcessOptions o;
    o.argv = {KELO_ERP_PATH, "-data", dir_.file("data"), "-addr",         "127.0.0.1",
              "-port",       port,    "-frontend",       dir_.file("www")};
    std::filesystem::create_directories(dir_.file("www"));
    o.logPath = dir_.file("backend.log");
    Result<std::shared_ptr<Process>> p = Process::start(std::move(o));
    EXPECT_TRUE(p.ok()) << p.status().message();
    if (!p.ok()) return;
    process_ = *p;
    net::ClientOptions co;
    co.timeout = std::chrono::seconds(2);
    net::Client client(co);
    bool up = eventually([&] {
      Result<net::Response> r = client.get(url() + "/api/v1/health");
      return (r.ok() && r->status == 200) || !process_->running();
    });
    EXPECT_TRUE(up && process_->running()) << fileText(dir_.file("backend.log"));
  }
  ~RealBackend() {
    if (process_) process_->stop();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(reserved_.port()); }
  int port() const { return reserved_.port(); }
  Process& process() { return *process_; }

 private:
  TempDir dir_;
  kelo::testing::ReservedPort reserved_;
  std::shared_ptr<Process> process_;
};

// An App in a temporary data folder with the page's methods bound, talking
// to `serverUrl`, its reports going to a fake cloud. Not thread-safe itself.
struct DeskClient {
  explicit DeskClient(const std::string& serverUrl, ReporterOptions reporter = {}, BackendClientOptions client = {}) {
    app.changeConfig([&](AppConfig& c) { c.serverUrl = serverUrl; });
    if (reporter.cloudBaseUrl.empty()) reporter.cloudBaseUrl = cloud.url();
    ReporterOptions defaults = reporterOptionsFor(app);
    if (!reporter.account) reporter.account = defaults.account;
    if (reporter.backendLogPath.empty()) reporter.backendLogPath = defaults.backendLogPath;
    installBackendClient(app, std::move(reporter), client);
    EXPECT_TRUE(bindMethods(app, bridge).ok());
    cloud.on("POST", kDebugReportPath, kelo::testing::FakePeer::json(200, R"({"ok":true})"));
  }

  // The method's answer, parsed; a rejection as {"rejected": text}.
  json::Value call(const std::string& name, json::Value args = json::Value::array()) {
    return callParsed(bridge, name, args);
  }

  // The msg of every report the fake cloud received, in order.
  std::vector<std::string> reports() {
    app.reporter()->drain();
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) {
      Result<json::Value> v = json::parse(r.body);
      out.push_back(v.ok() && v->contains("msg") ? (*v)["msg"].get<std::string>() : "<bad body> " + r.body);
    }
    return out;
  }

  kelo::testing::LogCapture log;
  TempDir dir;
  kelo::testing::FakePeer cloud;
  App app{DataPaths{dir.path()}, ""};
  Bridge bridge{[](std::function<void()>) {}};
};

}  // namespace kelo::desk::testing
