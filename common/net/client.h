// Every outbound HTTP call goes through this libcurl client. Loopback never
// goes through a proxy. Thread-safe: a Client is immutable after construction
// and each call uses its own curl handle.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/headers.h"
#include "common/base/status.h"

namespace kelo::net {

struct ClientOptions {
  // Time-out of a whole call, connection and body included; 0 means none.
  std::chrono::milliseconds timeout{30000};
  // Time-out of the connection alone; 0 means libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // "" uses the proxy variables of the environment; otherwise every call but
  // those to loopback goes through this proxy ("http://host:port", "socks5://…").
  std::string proxy;
  // True: never a proxy, whatever the environment says.
  bool direct = false;
  // With proxy set: a call without a body that fails at the transport level
  // through the proxy is sent once more directly, within what is left of
  // timeout. A dead local proxy program then costs one refused connection.
  bool directAfterProxyFailure = false;
  // Asked for every address before a socket is opened to it (also for each hop
  // of a redirect); false refuses the connection. Empty: every address allowed.
  std::function<bool(const std::string& ip, int port)> allowAddress;
  // Test seam: once allowAddress has judged an address, the socket connects to
  // what this leaves in ip and port instead. Empty: the judged address.
  std::function<void(std::string& ip, int& port)> retarget;
  bool followRedirects = true;
  long maxRedirects = 10;
  // Asked for the target of each redirect (resolved against the address that
  // answered) before it is followed; an error ends the call with it, before
  // any connection to the target. Empty: every target is followed.
  std::function<Status(const std::string& url)> checkRedirect;
  std::string userAgent = "kelo";
  // Asks for compressed answers; the body arrives decoded while the answer's
  // Content-Encoding and Content-Length fields stay as the peer sent them.
  bool acceptCompressed = false;
};

struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;     // set for a file part
  std::string contentType;  // set for a file part
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // when not empty, sent as multipart/form-data
  // Name lookups pinned for this call ("host:port:addr[,addr]"), so the
  // addresses a caller checked are the ones connected.
  std::vector<std::string> resolve;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body was longer than the cap; the transfer was stopped
  std::string_view contentType() const { return headers.get("Content-Type"); }
};

// What a call that ran out of its time-out wraps (test with Status::is); the
// text stays libcurl's.
const Status& errTimedOut();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Transport failures are Code::kNetwork with libcurl's text; any HTTP status
  // is a result. At most maxBody bytes of the body are kept.
  Result<Response> send(const Request& request, size_t maxBody = 32u << 20) const;
  Result<Response> get(const std::string& url, size_t maxBody = 32u << 20) const;
  // Hands the final answer's status and fields to onHead once they are
  // complete, then the body to onData as it arrives; nothing is kept. onHead
  // returning false stops the transfer and the head is the result; onData
  // returning false stops it with an error.
  Result<Response> stream(const Request& request, const std::function<bool(const Response& head)>& onHead,
                          const std::function<bool(std::string_view chunk)>& onData) const;
  const ClientOptions& options() const { return options_; }

 private:
  // How one attempt differs from the options: a direct one ignores the proxy.
  struct Attempt {
    bool direct = false;
    std::chrono::milliseconds timeout{0};
  };
  Result<Response> run(const Request& request, size_t maxBody, const std::function<bool(const Response&)>* onHead,
                       const std::function<bool(std::string_view)>* onData, const Attempt& attempt) const;

  ClientOptions options_;
};

// True when libcurl reads the text as a URL with a scheme (any, so "socks5"
// too), a host and a port in range.
bool parsesAsUrl(const std::string& url);

struct Downloaded {
  std::string bytes;
  std::string contentType;
};

// Largest body download() takes.
constexpr size_t kDownloadCap = 30u << 20;  // 31,457,280 bytes
// Bytes of an error answer looked at for its message: an error object is
// short, and an HTML page of a proxy or gateway is never worth more.
constexpr size_t kDownloadErrorPeek = 4096;

// GET with the caller's client. A status outside 200..299 is "HTTP %d", or
// "HTTP %d：%s" with the text member "error" of a JSON object in the first
// kDownloadErrorPeek bytes of the body; a transport failure as it came; a body
// over kDownloadCap is an error (never a cut body reported as success).
Result<Downloaded> download(const std::string& url, const Client& client);
// The same for a request of the caller's (its headers: a bearer token).
Result<Downloaded> download(const Request& request, const Client& client);

}  // namespace kelo::net
