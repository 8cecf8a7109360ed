// What the driver tests share: a folder of fake programs first on PATH (the
// "chromium" and "node" of desk/tests/fakes, copied so a test can leave one
// out), the environment they read, and the App and driver layer on an
// ephemeral DevTools port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/testing/fake_peer.h"
#include "common/testing/log_capture.h"
#include "common/testing/reserved_port.h"
#include "desk/app/app.h"
#include "desk/backend/serverapi.h"
#include "desk/drivers/pdd_driver.h"
#include "desk/shell/embedded_files.h"
#include "desk/shell/loose_map.h"
#include "desk/tests/client_test_support.h"

namespace kelo::desk::testing {

// Sets environment variables for the test's life and puts the old values back.
class EnvGuard {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string builtPackage() { return fileText(KELO_DRIVER_PACKAGE_PATH); }

// An extension of one manifest, as the build embeds it.
inline const EmbeddedFolder& fakeExtension() {
  static const EmbeddedFile kFiles[] = {
      {"/background.js", "text/javascript", "// worker\n"},
      {"/manifest.json", "application/json", R"({"manifest_version":3,"version":"1.8.103"})"},
  };
  static const EmbeddedFolder kFolder{kFiles, 2};
  return kFolder;
}

struct DriverRig {
  explicit DriverRig(std::string cloud = "") : cloudUrl(std::move(cloud)) {
    std::filesystem::create_directories(bin);
    for (const char* name : {"chromium", "node"}) addFake(name);
    env.set("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env.set("FAKE_CHROME_RECORD", dir.file("chrome-argv.jsonl"));
    env.set("FAKE_CHROME_MODE", "serve");
    env.set("FAKE_NODE_RECORD", dir.file("node-run.json"));
    env.set("FAKE_NODE_MODE", std::nullopt);
    options.port = port.port();
    options.profileDir = dir.file("profile");
    options.payloads.extension = &fakeExtension();
    options.packageSha256 = sha256Hex(builtPackage());
    options.step = std::chrono::milliseconds(20);
    options.readyRounds = 400;  // a python start under load takes seconds
    options.workerRounds = 100;
    options.freeRounds = 100;
    options.killGrace = std::chrono::milliseconds(2000);
  }
  ~DriverRig() {
    if (layer) layer->stopPdd();
    layer.reset();
  }

  void addFake(const char* name) {
    std::filesystem::copy_file(std::string(KELO_DESK_FAKES_DIR) + "/" + name, bin + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  void removeFake(const char* name) { std::filesystem::remove(bin + "/" + name); }

  DriverLayer& drivers() {
    if (!layer) layer = std::make_unique<DriverLayer>(app, options);
    return *layer;
  }
  // The package as if already fetched: the drivers' working folder exists.
  void preparePackage() {
    makeDirs(app.paths().under("pddsupport"));
    EXPECT_TRUE(replaceFile(app.paths().under("pddsupport/pdd_driver.js"), "// driver\n").ok());
  }
  // Each launch's argument list, in order.
  std::vector<std::vector<std::string>> chromeLaunches() const {
    std::vector<std::vector<std::string>> out;
    std::string text = fileText(dir.file("chrome-argv.jsonl"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      Result<json::Value> v = json::parse(text.substr(start, end - start));
      if (v.ok()) out.push_back(v->get<std::vector<std::string>>());
      start = end + 1;
    }
    return out;
  }
  json::Value nodeRun() const {
    Result<json::Value> v = json::parse(fileText(dir.file("node-run.json")));
    return v.ok() ? *v : json::Value();
  }

  kelo::testing::LogCapture log;
  EnvGuard env;
  TempDir dir;
  std::string bin = dir.file("bin");
  kelo::testing::ReservedPort port;
  std::string cloudUrl;
  App app{DataPaths{dir.file("data")}, cloudUrl};
  DriverOptions options;
  std::unique_ptr<DriverLayer> layer;
};

// A rig whose local backend is a fake answering the task list.
struct ShopeeRig : DriverRig {
  explicit ShopeeRig(std::string cloud = "") : DriverRig(std::move(cloud)) {
    app.changeConfig([&](AppConfig& c) {
      c.serverUrl = backend.url();
      c.username = "seller";
      c.token = "tok-123";
    });
    ReporterOptions r;
    r.cloudBaseUrl = backend.url();
    installBackendClient(app, r, {});
    backend.on("POST", "*", kelo::testing::FakePeer::json(200, R"({"ok":true})"));
    preparePackage();
    EXPECT_TRUE(
        replaceFile(app.paths().under("pddsupport/shopee_driver.js"), "const SHOPEE_DRIVER_VERSION = 47;\n").ok());
  }
  void tasks(const std::string& body, int status = 200) {
    backend.on("GET", "/api/v1/collect/tasks", kelo::testing::FakePeer::json(status, body));
  }
  std::string shopee(const char* name) const { return app.paths().under(std::string("shopee/") + name); }
  kelo::testing::FakePeer backend;
};

}  // namespace kelo::desk::testing
