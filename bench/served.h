// A handler of our own HTTP server on a loopback port for a benchmark's life.
#pragma once

#include <thread>

#include "common/http/server.h"

namespace kelo::bench {

// Thread-compatible; serves on its own thread until destroyed.
class Served {
 public:
  explicit Served(http::Handler h) : server_(std::move(h)) {
    if (server_.listen("127.0.0.1:0").ok()) thread_ = std::thread([this] { (void)server_.serve(); });
  }
  ~Served() {
    server_.shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  http::HttpServer server_;
  std::thread thread_;
};

}  // namespace kelo::bench
