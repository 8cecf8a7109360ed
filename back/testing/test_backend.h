// An in-process backend for tests: a temporary data folder, the real start-up
// path (buildServer), the real handler chain, served on 127.0.0.1 with an
// ephemeral port. DESIGN: BackgroundServer runs serve() on a thread of its own;
// the destructor shuts it down and removes the folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "back/server/startup.h"
#include "common/net/client.h"
#include "common/testing/background_server.h"

namespace kelo::testing {

// The JSON of an answer; a test failure when it does not parse.
inline json::Value parsed(const std::string& body) {
  Result<json::Value> v = json::parse(body);
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? *v : json::Value();
}

inline void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct TestBackendOptions {
  Flags flags;               // data and frontend are filled in when empty
  ServerOptions server;      // clock and time-outs
  bool withAccounts = true;  // an administrator "admin" (token kAdminToken) and a member "alice"
  std::string config;        // written to config.json before start when not empty
};

inline constexpr const char* kAdminToken = "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0";
inline constexpr const char* kMemberToken = "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1";

// Not thread-safe itself; the server it runs is.
class TestBackend {
 public:
  explicit TestBackend(TestBackendOptions o = {}) {
    Flags f = o.flags;
    if (f.data == "data") f.data = dir_.file("data");
    if (f.frontend == "frontend") f.frontend = dir_.file("frontend");
    std::filesystem::create_directories(f.frontend);
    if (!o.config.empty()) {
      std::filesystem::create_directories(f.data);
      writeFile(f.data + "/config.json", o.config);
    }
    flags_ = f;
    Result<std::unique_ptr<Server>> built = buildServer(f, o.server);
    EXPECT_TRUE(built.ok()) << built.status().message();
    if (!built.ok()) return;
    server_ = std::move(*built);
    if (o.withAccounts) {
      // Adopted accounts: a token and no password, so no test pays for PBKDF2.
      server_->users->SetToken("admin", kAdminToken, true, 0);
      server_->users->SetToken("alice", kMemberToken, false, 0);
    }
    http_ = std::make_unique<BackgroundServer>(server_->routes());
  }

  Server& server() { return *server_; }
  const Flags& flags() const { return flags_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int port() const { return http_ ? http_->port() : 0; }
  std::string dataFile(const std::string& name) const { return flags_.data + "/" + name; }
  std::string frontendFile(const std::string& name) const { return flags_.frontend + "/" + name; }

  // One call with an optional bearer token.
  net::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& token = "", Headers extra = {}) const {
    net::Request r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.headers = std::move(extra);
    if (!token.empty()) r.headers.set("Authorization", std::string("Bearer ") + token);
    if (!body.empty() && !r.headers.has("Content-Type")) r.headers.set("Content-Type", "application/json");
    // Past the client's 30 s default: the largest bodies take tens of seconds
    // under the sanitizers while other tests run side by side.
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    Result<net::Response> res = net::Client(o).send(r);
    EXPECT_TRUE(res.ok()) << res.status().message();
    return res.ok() ? *res : net::Response{};
  }

 private:
  TempDir dir_;
  Flags flags_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<BackgroundServer> http_;
};

// POSTs a product as `token` and answers its id ("" when it was refused, which
// the test reports as a failure too).
inline std::string createProduct(TestBackend& b, const std::string& body, const std::string& token = kMemberToken) {
  net::Response res = b.call("POST", "/api/v1/products", body, token);
  EXPECT_EQ(res.status, 200) << res.body;
  json::Value v = parsed(res.body);
  return v.is_object() && v.contains("id") && v["id"].is_string() ? v["id"].get<std::string>() : "";
}

}  // namespace kelo::testing
