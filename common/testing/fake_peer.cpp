/*
 * Answers test requests from a list of scripts while keeping a record of what arrived. Server
 * threads enter through handle(), which reads the request, records it and picks a script in one
 * locked step, then answers with the lock released. Test threads add scripts and read the record
 * under the same mutex.
 */
#include "common/testing/fake_peer.h"

#include <gtest/gtest.h>

namespace kelo::testing {

FakePeer::FakePeer(http::ServerOptions options) : FakePeer(std::move(options), "127.0.0.1") {}

FakePeer::FakePeer(http::ServerOptions options, std::string host) : host_(std::move(host)) {
  server_ =
      std::make_unique<http::HttpServer>([this](http::Request& r, http::ResponseWriter& w) { handle(r, w); }, options);
  status_ = server_->listen(host_ + ":0");
  // No thread is started after a failed listen: port_ stays 0 and the destructor finds nothing to
  // join.
  if (!status_.ok()) {
    ADD_FAILURE() << "FakePeer: " << status_.message();
    return;
  }
  port_ = server_->port();
  serveThread_ = std::thread([this] {
    Status st = server_->serve();
    if (!st.ok()) ADD_FAILURE() << "FakePeer: " << st.message();
  });
}

FakePeer::~FakePeer() {
  server_->shutdown();
  if (serveThread_.joinable()) serveThread_.join();
}

std::string FakePeer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakePeer::on(std::string method, std::string path, http::Handler handler) {
  bool prefix = !path.empty() && path.back() == '*';
  if (prefix) path.pop_back();
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(Script{std::move(method), std::move(path), prefix, std::move(handler)});
}

std::vector<FakePeer::Received> FakePeer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t FakePeer::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_.size();
}

bool FakePeer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is tested before the first wait, so requests that came earlier count too, back to
  // the last clearRequests().
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void FakePeer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

http::Handler FakePeer::json(int status, std::string body) { return text(status, "application/json", std::move(body)); }

http::Handler FakePeer::redirect(int status, std::string location) {
  return [status, location = std::move(location)](http::Request&, http::ResponseWriter& w) {
    w.header().set("Location", location);
    w.writeHeader(status);
  };
}

http::Handler FakePeer::text(int status, std::string contentType, std::string body) {
  return
      [status, contentType = std::move(contentType), body = std::move(body)](http::Request&, http::ResponseWriter& w) {
        w.header().set("Content-Type", contentType);
        w.writeHeader(status);
        w.write(body);
      };
}

void FakePeer::handle(http::Request& r, http::ResponseWriter& w) {
  // The cap has to be set before body() reads below.
  r.setBodyCap(kBodyCap);
  // The body is read before mu_ is taken, so a slow upload holds up no other request.
  Received rec{r.method, r.path, r.rawPath, r.rawQuery, r.headers, r.body()};
  http::Handler chosen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(rec));
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if (it->method != "*" && it->method != r.method) continue;
      bool hit = it->prefix ? r.path.compare(0, it->path.size(), it->path) == 0 : r.path == it->path;
      if (hit) {
        // A copy, because on() may reallocate scripts_ once the lock is released.
        chosen = it->handler;
        break;
      }
    }
    cv_.notify_all();
  }
  if (!chosen) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    w.write("404 page not found\n");
    return;
  }
  // Runs without mu_, so a handler may itself call on() or requests(), or block, without stalling
  // other requests.
  chosen(r, w);
}

}  // namespace kelo::testing
