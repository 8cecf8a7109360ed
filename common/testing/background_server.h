// An HttpServer on 127.0.0.1 with an ephemeral port, served from a thread of
// its own, for tests of the server layer itself. Header-only so that test
// binaries use it without linking kelo_testing.
// DESIGN: the constructor listens and starts one thread that runs serve();
// stop() (or the destructor) calls shutdown(), which ends serve() and joins
// every connection thread, and then joins the serve thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "common/base/status.h"
#include "common/http/server.h"

namespace kelo::testing {

// Thread-safe as HttpServer is; stop() from the test thread.
class BackgroundServer {
 public:
  explicit BackgroundServer(http::Handler handler, http::ServerOptions options = {})
      : server_(std::move(handler), options) {
    Status st = server_.listen("127.0.0.1:0");
    EXPECT_TRUE(st.ok()) << st.message();
    if (st.ok()) thread_ = std::thread([this] { served_ = server_.serve(); });
  }
  ~BackgroundServer() { stop(); }
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  int port() const { return server_.port(); }
  http::HttpServer& server() { return server_; }

  // Returns what serve() returned.
  Status stop() {
    server_.shutdown();
    if (thread_.joinable()) thread_.join();
    return served_;
  }

 private:
  http::HttpServer server_;
  std::thread thread_;
  Status served_;
};

}  // namespace kelo::testing
