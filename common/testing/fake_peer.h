// A scriptable HTTP peer for tests: an HttpServer on 127.0.0.1 with an
// ephemeral port that answers as scripted and records what it was sent.
// DESIGN: the constructor starts one thread that runs serve(); every
// connection then has a thread of its own inside HttpServer. Handlers record
// the request under mu_ and notify cv_, which waitForRequests() waits on. The
// destructor shuts the server down (joining the connection threads) and then
// joins the serve thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/headers.h"
#include "common/base/status.h"
#include "common/http/http.h"
#include "common/http/server.h"

namespace kelo::testing {

// Thread-safe: on(), requests() and waitForRequests() may be called from any
// thread while requests arrive.
class FakePeer {
 public:
  struct Received {
    std::string method;
    std::string path;      // percent-decoded
    std::string rawPath;   // as sent
    std::string rawQuery;  // as sent, without "?"
    Headers headers;
    std::string body;  // read whole, up to kBodyCap
  };

  static constexpr size_t kBodyCap = 64u << 20;

  // Starts listening at once; a failure is reported through status() and as a
  // test failure.
  explicit FakePeer(http::ServerOptions options = {});
  // On another loopback address (127.0.0.2: a host no rule counts as local,
  // that is still this machine).
  FakePeer(http::ServerOptions options, std::string host);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const Status& status() const { return status_; }
  int port() const { return port_; }
  std::string url() const;  // "http://<host>:PORT"

  // Scripts the answer to a method ("*": any) and a decoded path; a path ending
  // in "*" matches every path with the part before it as prefix. The latest
  // matching script wins, so a test can change an answer midway. Unmatched
  // requests get a 404. The handler finds the body already read (r.body()).
  void on(std::string method, std::string path, http::Handler handler);

  // Copies of every request so far, in arrival order.
  std::vector<Received> requests() const;
  size_t requestCount() const;
  // True once at least n requests arrived; false when timeout passed first.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();

  // Answers with the status, Content-Type application/json and the body.
  static http::Handler json(int status, std::string body);
  // Answers with the status, the Content-Type and the body.
  static http::Handler text(int status, std::string contentType, std::string body);
  // Answers with the status (a 3xx) and the Location.
  static http::Handler redirect(int status, std::string location);

 private:
  struct Script {
    std::string method;
    std::string path;
    bool prefix;
    http::Handler handler;
  };

  void handle(http::Request& r, http::ResponseWriter& w);

  std::string host_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serveThread_;
  Status status_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Script> scripts_;     // guarded by mu_
  std::vector<Received> received_;  // guarded by mu_
};

}  // namespace kelo::testing
