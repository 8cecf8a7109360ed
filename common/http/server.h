// The HTTP/1.1 server. DESIGN: the thread that calls serve() accepts; every
// accepted connection gets a thread of its own that reads a request header,
// runs the handler, writes the answer and loops while the connection is kept
// alive. shutdown() closes the listener and every open connection and joins
// their threads. The handler is shared by all threads and must be thread-safe.
//
// Framing of answers: when the handler sets Content-Length it is used; when the
// handler ends within the first buffer and no Content-Encoding is set, a
// Content-Length is added; otherwise the answer is sent chunked (HTTP/1.1) or
// ended by closing the connection (HTTP/1.0). HEAD, 204 and 304 send no body.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "common/base/status.h"
#include "common/http/http.h"

namespace kelo::http {

struct ServerOptions {
  // Largest request header accepted; larger answers 431 and closes.
  size_t maxHeaderBytes = 1 << 20;
  // A declared body larger than this is refused with 413 before any handler runs.
  size_t maxBodyBytes = 64u << 20;
  // Body bytes left unread by a handler are drained up to this many to keep the
  // connection; a longer rest closes it after the answer.
  size_t drainLimit = 256u << 10;
  // Answers shorter than this that end with the handler get a Content-Length.
  size_t bufferBytes = 8 * 1024;
};

// Thread-safe: serve() on one thread, shutdown() from any.
class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();  // shutdown()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" or "[v6host]:port"; port "0" picks a free one.
  // Error text like "listen tcp 127.0.0.1:8099: bind: address already in use".
  Status listen(const std::string& address);
  int port() const;  // the bound port, after listen()

  // Accepts until shutdown(); returns OK after shutdown, an error when accepting fails.
  Status serve();
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelo::http
