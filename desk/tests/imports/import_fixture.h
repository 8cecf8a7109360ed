// What the import and cloud-library tests share: the real backend with a
// logged-in administrator, an App bound to it whose cloud is a FakeCloud, a
// FakeShell for the dialogs, and an image host on loopback that the address
// guard reaches as the public-looking name "img.fixture.test".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/net/addr_guard.h"
#include "common/testing/fake_peer.h"
#include "desk/app/app.h"
#include "desk/backend/serverapi.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/tests/client_test_support.h"
#include "desk/tests/fake_shell.h"
#include "desk/tests/imports/fake_cloud.h"

namespace kelo::desk::testing {

inline constexpr const char* kImageHost = "img.fixture.test";

// Bytes that sniff as the image type and are exactly n long.
inline std::string jpegOfSize(size_t n) {
  std::string b = "\xFF\xD8\xFF\xE0";
  b.resize(n, 'j');
  return b;
}

// The loopback image host behind the guard's seams: kImageHost resolves to a
// public-looking address whose connections go to the peer.
struct ImageHost {
  ImageHost() {
    int port = peer.port();
    GuardSeams s;
    s.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == kImageHost) return std::vector<std::string>{"93.184.216.34"};
      return Status(Code::kNetwork, "unknown host " + host);
    };
    s.retarget = [port](std::string& ip, int& p) {
      ip = "127.0.0.1";
      p = port;
    };
    setGuardSeams(std::move(s));
  }
  ~ImageHost() { setGuardSeams({}); }
  std::string url(const std::string& path) const {
    return "http://" + std::string(kImageHost) + ":" + std::to_string(peer.port()) + path;
  }
  // Serves a JPEG-signed body at path.
  void serve(const std::string& path, size_t bytes = 64) {
    peer.on("GET", path, kelo::testing::FakePeer::text(200, "image/jpeg", jpegOfSize(bytes)));
  }
  size_t hits(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path == path;
    return n;
  }
  kelo::testing::FakePeer peer;
};

struct ImportDesk {
  ImportDesk() {
    app.changeConfig([&](AppConfig& c) { c.serverUrl = backend.url(); });
    installBackendClient(app, reporterOptionsFor(app), {});
    EXPECT_TRUE(bindMethods(app, bridge).ok());
    app.setShell(shell);
    cloud.peer.on("POST", kDebugReportPath, kelo::testing::FakePeer::json(200, R"({"ok":true})"));
    json::Value setup = call("Setup", json::Value::array({"admin", "secret1", backend.url()}));
    EXPECT_FALSE(setup.contains("rejected")) << setup.dump();
    cloud.setToken(app.session().token);
  }

  // The method's answer, parsed; a rejection as {"rejected": text}.
  json::Value call(const std::string& name, json::Value args = json::Value::array()) {
    return callParsed(bridge, name, args);
  }

  // The stored products as the backend lists them, with full records by id.
  json::Value products() {
    json::Value list;
    ApiStatus st =
        app.backendClient()->apiDo("GET", "/api/v1/products", static_cast<const json::Value*>(nullptr), &list);
    EXPECT_TRUE(st.ok()) << st.message();
    return list;
  }
  json::Value product(const std::string& id) {
    json::Value p;
    ApiStatus st =
        app.backendClient()->apiDo("GET", "/api/v1/products/" + id, static_cast<const json::Value*>(nullptr), &p);
    EXPECT_TRUE(st.ok()) << st.message();
    return p;
  }

  std::string genDir() const { return app.currentGenDir(); }

  kelo::testing::LogCapture log;
  RealBackend backend;
  FakeCloud cloud;
  TempDir dir;
  FakeShell shell;
  App app{DataPaths{dir.path()}, cloud.url()};
  Bridge bridge{[](std::function<void()>) {}};
};

}  // namespace kelo::desk::testing
