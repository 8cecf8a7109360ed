/*
 * Drives the HTTP client over real loopback sockets and checks both ends of each exchange. A test
 * starts one or more LocalPeer servers with a handler, sends through Client or download, then
 * compares the result with what the peer recorded. A request is recorded before its handler
 * answers, so it is visible in seen() once the client has its response. An empty record in turn
 * shows that a refusal came before anything was sent. Failures are provoked locally with closed
 * ports, a silent listener and dead proxies, and bodies follow a fixed letter pattern so that cuts
 * can be checked byte for byte.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/http/http.h"
#include "common/http/server.h"
#include "common/net/client.h"
#include "common/testing/reserved_port.h"

namespace kelo::net {
namespace {

using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 with an ephemeral port: one handler answers
// every request, and each request is recorded first. Thread-safe.
class LocalPeer {
 public:
  // A copy of what arrived. The target keeps the query, and holds a whole URL when the peer is
  // used as a proxy.
  struct Seen {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
  };

  // Listens before starting the thread, so the port is known and connections can queue as soon as
  // the constructor returns. EXPECT is used because gtest's ASSERT macros cannot be used in a
  // constructor. If listening fails, no thread is started.
  explicit LocalPeer(http::Handler handler) : handler_(std::move(handler)) {
    server_ = std::make_unique<http::HttpServer>([this](http::Request& r, http::ResponseWriter& w) { handle(r, w); });
    Status st = server_->listen("127.0.0.1:0");
    EXPECT_TRUE(st.ok()) << st.message();
    if (st.ok()) thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // Shutdown comes first so that serve() returns and the join can finish. Skipping the join would
  // end the process, since destroying a joinable std::thread calls std::terminate; the check
  // covers a peer that failed to listen.
  ~LocalPeer() {
    server_->shutdown();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return server_->port(); }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  // Returns a copy made under the lock, so the caller can go through it while the server thread
  // goes on recording.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void handle(http::Request& r, http::ResponseWriter& w) {
    // The cap has to be set before body() is read below. 64 MiB leaves ample room for the largest
    // upload here, about 2 MiB.
    r.setBodyCap(64u << 20);
    {
      // The lock ends with this block, before the handler runs, so a handler that takes long to
      // write does not hold up seen().
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(Seen{r.method, r.target, r.headers, r.body()});
    }
    handler_(r, w);
  }

  http::Handler handler_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
};

http::Handler answer(int status, std::string contentType, std::string body) {
  // Captures by value because the handler runs long after the arguments of answer() are gone.
  return [=](http::Request&, http::ResponseWriter& w) {
    // An empty type means that no Content-Type header is set, which is different from sending an
    // empty one.
    if (!contentType.empty()) w.header().set("Content-Type", contentType);
    w.writeHeader(status);
    w.write(body);
  };
}

// A body of n bytes written in pieces; the pattern lets a test check the prefix kept.
// declared false: no Content-Length, so the answer is chunked.
http::Handler bigBody(size_t n, std::string contentType = "application/octet-stream", bool declared = true) {
  return [=](http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", contentType);
    if (declared) w.header().set("Content-Length", std::to_string(n));
    w.writeHeader(200);
    std::string piece(1 << 20, '\0');
    // The alphabet starts again at every piece. 1048576 leaves 22 when divided by 26, so a piece
    // ends in v and the next begins with a; pattern() has to repeat this jump.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
    for (size_t sent = 0; sent < n;) {
      size_t k = std::min(piece.size(), n - sent);
      // A failed write means that the client has stopped reading, as it may once its cap is
      // reached, so the rest is not produced.
      if (!w.write(std::string_view(piece).substr(0, k))) return;
      sent += k;
    }
  };
}

using kelo::testing::SilentListener;

int closedPort() { return kelo::testing::closedLoopbackPort(); }

// The timeout is a ceiling: a client that hangs fails the test after ten seconds instead of
// blocking the run.
ClientOptions quick() {
  ClientOptions o;
  o.timeout = 10s;
  return o;
}

TEST(ClientTest, GetCollectsStatusHeadersAndBody) {
  LocalPeer peer([](http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    // Uses add and not set, so two headers with one name are sent; the client must keep both, in
    // order.
    w.header().add("X-Multi", "a");
    w.header().add("X-Multi", "b");
    w.writeHeader(201);
    w.write("hello");
  });
  Client client(quick());
  Result<Response> res = client.get(peer.url("/path?q=1"));
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hello");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->contentType(), "text/plain; charset=utf-8");
  std::vector<std::string> multi;
  for (const auto& [name, value] : res->headers.all())
    if (name == "X-Multi") multi.push_back(value);
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), "kelo");
  EXPECT_FALSE(seen[0].headers.has("Accept-Encoding"));  // compression only when a caller asks
}

TEST(ClientTest, PostJsonBodyAndHeadersArrive) {
  LocalPeer peer(answer(200, "application/json", "{}"));
  Client client(quick());
  Request req;
  req.method = "POST";
  req.url = peer.url("/api");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Token", "abc");
  // An empty value needs care with libcurl, where "Name:" with nothing after it removes a header
  // instead of sending it empty. The peer must still see this one.
  req.headers.set("X-Empty", "");
  // Large enough that libcurl would otherwise wait for "100 Continue".
  req.body = "{\"pad\":\"" + std::string(2 << 20, 'p') + "\"}";
  Result<Response> res = client.send(req);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->body, "{}");

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, req.body);
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("X-Token"), "abc");
  EXPECT_TRUE(seen[0].headers.has("X-Empty"));
  // With Expect present, the client would hold back the body until the server agreed or a wait ran
  // out.
  EXPECT_FALSE(seen[0].headers.has("Expect"));
}

TEST(ClientTest, MethodsAndBodiesAsAsked) {
  struct Case {
    const char* method;
    const char* body;
    const char* contentLength;  // as the peer sees it; nullptr: absent
  };
  // An empty PUT or POST still declares a length of 0, while DELETE and GET without a body declare
  // none. Absence is a null pointer here because "0" is itself an expected value.
  const Case cases[] = {
      {"PUT", "", "0"}, {"PATCH", "x=1", "3"}, {"DELETE", "", nullptr}, {"GET", "", nullptr}, {"POST", "", "0"},
  };
  LocalPeer peer(answer(204, "", ""));
  // One client sends all rows, so a method or body left over from the previous request would show
  // up in the next.
  Client client(quick());
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = peer.url("/m");
    req.body = c.body;
    Result<Response> res = client.send(req);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.status().message();
    EXPECT_EQ(res->status, 204) << c.method;
    auto seen = peer.seen();
    ASSERT_FALSE(seen.empty());
    // Requests go out one after another, so the last entry belongs to this row.
    const auto& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body) << c.method;
    EXPECT_EQ(got.headers.has("Content-Length"), c.contentLength != nullptr) << c.method;
    if (c.contentLength) {
      EXPECT_EQ(got.headers.get("Content-Length"), c.contentLength) << c.method;
    }
    // A body without a declared type is not labelled as a form.
    EXPECT_FALSE(got.headers.has("Content-Type")) << c.method;
  }
}

TEST(ClientTest, MultipartCarriesFieldsAndFile) {
  LocalPeer peer(answer(200, "text/plain", "ok"));
  Client client(quick());
  Request req;
  req.method = "POST";
  req.url = peer.url("/upload");
  // The length is given explicitly because the data contains NUL bytes, at which the constructor
  // would otherwise stop. Eight signature bytes, four length bytes and IHDR make 16.
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The last two values are the file name and the type. Left empty, they make a plain field, whose
  // part carries neither a filename nor a Content-Type line.
  req.multipart.push_back({"title", "今天", "", ""});
  req.multipart.push_back({"file", image, "a.png", "image/png"});
  Result<Response> res = client.send(req);
  ASSERT_TRUE(res.ok()) << res.status().message();

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  std::string_view type = seen[0].headers.get("Content-Type");
  // Only the prefix is compared, since the boundary after it is chosen by the client.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  const std::string& body = seen[0].body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"title\"\r\n\r\n今天\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                      "Content-Type: image/png\r\n\r\n" +
                      image + "\r\n"),
            std::string::npos)
      << body;
}

TEST(ClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  LocalPeer peer(answer(200, "", ""));
  Client client(quick());
  Request req;
  req.url = peer.url();
  // Sent as it stands, this value would end its own line and start a second header. The whole
  // request is refused with kInvalid, and the peer sees nothing.
  req.headers.set("X-A", "1\r\nX-Injected: 2");
  Result<Response> res = client.send(req);
  EXPECT_EQ(res.status().code(), Code::kInvalid);
  EXPECT_TRUE(peer.seen().empty());
}

TEST(ClientTest, RedirectsKeepOnlyTheFinalHeaders) {
  LocalPeer peer([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/a") {
      w.header().set("Location", "/b");
      w.header().set("X-Hop", "1");
      w.writeHeader(302);
      return;
    }
    w.header().set("X-Final", "1");
    w.writeHeader(200);
    w.write("from b");
  });
  Result<Response> followed = Client(quick()).get(peer.url("/a"));
  ASSERT_TRUE(followed.ok()) << followed.status().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "from b");
  EXPECT_TRUE(followed->headers.has("X-Final"));
  // Headers are collected anew for each response in the chain, so those of the 302 must not leak
  // into the final answer.
  EXPECT_FALSE(followed->headers.has("X-Hop"));
  EXPECT_FALSE(followed->headers.has("Location"));

  // Without following, the 302 is an ordinary successful result with its own headers, and the
  // caller decides what to do with it.
  ClientOptions noFollow = quick();
  noFollow.followRedirects = false;
  Result<Response> stopped = Client(noFollow).get(peer.url("/a"));
  ASSERT_TRUE(stopped.ok()) << stopped.status().message();
  EXPECT_EQ(stopped->status, 302);
  EXPECT_TRUE(stopped->headers.has("X-Hop"));
}

TEST(ClientTest, AllowAddressRefusesBeforeConnecting) {
  LocalPeer peer(answer(200, "", "x"));
  std::mutex mu;
  std::vector<std::pair<std::string, int>> asked;
  ClientOptions o = quick();
  // Is asked with the numeric address and the port of the connection about to be made. Returning
  // false ends the call with kNetwork and a message naming the address.
  o.allowAddress = [&](const std::string& ip, int port) {
    std::lock_guard<std::mutex> lock(mu);
    asked.emplace_back(ip, port);
    return ip != "127.0.0.1";
  };
  Result<Response> res = Client(o).get(peer.url());
  EXPECT_EQ(res.status().code(), Code::kNetwork);
  EXPECT_EQ(res.status().message(), "address 127.0.0.1 refused");
  EXPECT_TRUE(peer.seen().empty());
  // Asked exactly once: a refusal is not followed by another attempt at the same address.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("127.0.0.1"), peer.port()));
}

TEST(ClientTest, AllowAddressCoversEveryRedirectHop) {
  LocalPeer inner(answer(200, "", "secret"));
  const std::string innerURL = inner.url("/secret");
  LocalPeer outer([&](http::Request&, http::ResponseWriter& w) {
    w.header().set("Location", innerURL);
    w.writeHeader(302);
  });
  ClientOptions o = quick();
  const int allowedPort = outer.port();
  o.allowAddress = [&](const std::string&, int port) { return port == allowedPort; };
  Result<Response> res = Client(o).get(outer.url("/go"));
  EXPECT_EQ(res.status().code(), Code::kNetwork);
  EXPECT_EQ(res.status().message(), "address 127.0.0.1 refused");
  EXPECT_EQ(outer.seen().size(), 1u);
  EXPECT_TRUE(inner.seen().empty());
}

TEST(ClientTest, CheckRedirectSeesEachResolvedTargetAndItsRefusalEndsTheCall) {
  LocalPeer inner(answer(200, "", "inner"));
  const std::string innerURL = inner.url("/end");
  LocalPeer outer([&](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/end") {
      w.writeHeader(200);
      w.write("outer");
      return;
    }
    // The relative target is resolved against /a/rel: ".." leaves the directory /a/, which gives
    // /end?x=1. The callback must receive that as a complete URL.
    w.header().set("Location", r.path == "/a/rel" ? "../end?x=1" : innerURL);
    w.writeHeader(r.path == "/a/rel" ? 301 : 307);
  });
  std::vector<std::string> asked;
  ClientOptions o = quick();
  o.checkRedirect = [&](const std::string& url) {
    asked.push_back(url);
    // The trailing slash of outer.url() closes the port number, so a port that merely begins with
    // the same digits does not match. The status returned here becomes the result of the call with
    // its message unchanged.
    return url.starts_with(outer.url()) ? Status::OK() : Invalid("refused " + url);
  };
  Result<Response> followed = Client(o).get(outer.url("/a/rel"));
  ASSERT_TRUE(followed.ok()) << followed.status().message();
  EXPECT_EQ(followed->body, "outer");
  EXPECT_EQ(asked, std::vector<std::string>{outer.url("/end?x=1")});

  asked.clear();
  Result<Response> refused = Client(o).get(outer.url("/away"));
  EXPECT_EQ(refused.status().message(), "refused " + innerURL);
  EXPECT_EQ(asked, std::vector<std::string>{innerURL});
  // The check came before the request, so the refused target was not contacted.
  EXPECT_TRUE(inner.seen().empty());
  // Not followed: the 3xx is the answer and nothing is asked.
  o.followRedirects = false;
  asked.clear();
  Result<Response> stopped = Client(o).get(outer.url("/away"));
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status, 307);
  EXPECT_TRUE(asked.empty());
}

TEST(ClientTest, TransportFailuresAreNetworkErrors) {
  SilentListener silent;
  ClientOptions o;
  // Short on purpose, since the test has to wait this time out in full.
  o.timeout = 200ms;
  Result<Response> timedOut = Client(o).get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  EXPECT_EQ(timedOut.status().code(), Code::kNetwork);
  EXPECT_NE(timedOut.status().message().find("timed out"), std::string::npos) << timedOut.status().message();
  // Timeouts and refused connections share kNetwork, so the code alone does not tell them apart;
  // errTimedOut() does, and the refused case below must not match it.
  EXPECT_TRUE(timedOut.status().is(errTimedOut()));

  Result<Response> refused = Client(quick()).get("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
  EXPECT_EQ(refused.status().code(), Code::kNetwork);
  EXPECT_FALSE(refused.status().message().empty());
  EXPECT_FALSE(refused.status().is(errTimedOut()));

  Result<Downloaded> dl = download("http://127.0.0.1:" + std::to_string(closedPort()) + "/", Client(quick()));
  EXPECT_EQ(dl.status().code(), Code::kNetwork);

  // Only http and https, also when a URL names another scheme.
  Result<Response> file = Client(quick()).get("file:///etc/hostname");
  EXPECT_EQ(file.status().code(), Code::kNetwork);
}

TEST(ClientTest, LoopbackNeverGoesThroughAProxy) {
  LocalPeer peer(answer(200, "text/plain", "direct"));
  // Nothing listens there, so a client that did use this proxy would fail instead of returning
  // "direct".
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string urls[] = {peer.url("/x"), "http://localhost:" + std::to_string(peer.port()) + "/x"};

  ClientOptions viaOption = quick();
  viaOption.proxy = deadProxy;
  // "localhost" may also name ::1; only 127.0.0.1 is ever connected to.
  viaOption.allowAddress = [](const std::string& ip, int) { return ip == "127.0.0.1"; };
  for (const auto& url : urls) {
    Result<Response> res = Client(viaOption).get(url);
    ASSERT_TRUE(res.ok()) << url << ": " << res.status().message();
    EXPECT_EQ(res->body, "direct");
  }

  // The environment belongs to the whole process and would affect later tests too. Both variables
  // are removed right after the call and before the ASSERT, which could leave the function early.
  setenv("http_proxy", deadProxy.c_str(), 1);
  setenv("ALL_PROXY", deadProxy.c_str(), 1);
  Result<Response> viaEnv = Client(quick()).get(peer.url("/x"));
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(viaEnv.ok()) << viaEnv.status().message();
  EXPECT_EQ(viaEnv->body, "direct");
}

TEST(ClientTest, ProxyCarriesOtherHosts) {
  // The peer plays the proxy: the name is never resolved here, only sent to it.
  LocalPeer proxy(answer(200, "text/plain", "proxied"));
  ClientOptions o = quick();
  o.proxy = proxy.url("");
  // Names under .invalid are reserved and never resolve, so a client that tried a lookup of its
  // own would fail here.
  Result<Response> res = Client(o).get("http://kelo.invalid/p?q=1");
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->body, "proxied");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy needs the whole URL as its target, because the path alone would not say which host is
  // meant.
  EXPECT_EQ(seen[0].target, "http://kelo.invalid/p?q=1");
}

TEST(ClientTest, BodyOverTheCapIsCutAndFlagged) {
  struct Case {
    size_t bodySize;
    size_t cap;
    bool truncated;
  };
  // A body exactly as long as the cap is not truncated; one byte more is. A cap of 0 means keep
  // nothing and not unlimited, and an empty body under it is still complete.
  const Case cases[] = {{3, 3, false}, {3, 2, true}, {3, 0, true}, {0, 0, false}};
  for (const auto& c : cases) {
    LocalPeer peer(bigBody(c.bodySize));
    Result<Response> res = Client(quick()).get(peer.url(), c.cap);
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(res->truncated, c.truncated) << c.bodySize << " over " << c.cap;
    EXPECT_EQ(res->body, std::string("abc").substr(0, std::min(c.bodySize, c.cap)));
  }
}

std::string pattern(size_t n) {
  std::string out(n, '\0');
  // Takes the position within its 1 MiB piece first and the letter second, in step with bigBody; i
  // % 26 alone would differ from the second piece on.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % (1 << 20) % 26);
  return out;
}

// Bodies of megabytes, declared or chunked, arrive whole and hold no more
// than a quarter of their size unused: callers keep hundreds of them.
TEST(ClientTest, LargeBodiesArriveWholeWithoutSlack) {
  // Not a multiple of the 1 MiB piece, so the last write is a partial one.
  const size_t n = (3u << 20) + 12345;
  const std::string want = pattern(n);
  for (bool declared : {true, false}) {
    LocalPeer peer(bigBody(n, "application/json", declared));
    Result<Response> res = Client(quick()).get(peer.url());
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_FALSE(res->truncated) << declared;
    EXPECT_EQ(res->headers.has("Content-Length"), declared);
    // Compares inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
    EXPECT_TRUE(res->body == want) << "declared " << declared << ": " << res->body.size() << " bytes";
    // The limit here is 3158073 + 789518 = 3947591 bytes. A buffer grown to the next power of two
    // would hold 4194304 and fail.
    EXPECT_LE(res->body.capacity(), n + n / 4) << declared;
  }
  // A declared length past the cap still keeps the cap.
  LocalPeer peer(bigBody(n));
  Result<Response> res = Client(quick()).get(peer.url(), 1u << 20);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_TRUE(res->truncated);
  EXPECT_TRUE(res->body == want.substr(0, 1u << 20));
}

TEST(DownloadTest, StatusOutsideTwoHundredsIsAnError) {
  // The body is no JSON object, so its text stays out of the message and only the status is
  // reported.
  LocalPeer peer(answer(404, "text/plain", "404 page not found\n"));
  Result<Downloaded> res = download(peer.url("/missing.png"), Client(quick()));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().message(), "HTTP 404");
}

TEST(DownloadTest, ErrorMessageTakesTheErrorTextOfAJsonObject) {
  // The wrapping adds 12 bytes to kDownloadErrorPeek letters, so the closing quote and brace lie
  // beyond the part that is read.
  const std::string padded = "{\"error\":\"" + std::string(kDownloadErrorPeek, 'x') + "\"}";
  struct Case {
    int status;
    std::string contentType;
    std::string body;
    std::string message;
  };
  // The error text is added only if the body is an object with a non-blank string under that key,
  // whose case does not matter. Blank text, a number, an array or an empty body fall back to the
  // bare status.
  const Case cases[] = {
      {404, "application/json", R"({"error":"插件不存在"})", "HTTP 404：插件不存在"},
      {500, "application/json", " {\"Error\": \"boom\", \"code\": 7}\n", "HTTP 500：boom"},
      {404, "text/html", "<html><body>404 Not Found</body></html>", "HTTP 404"},
      {502, "application/json", R"({"error":"   "})", "HTTP 502"},
      {400, "application/json", R"({"error":42})", "HTTP 400"},
      {400, "application/json", R"(["error"])", "HTTP 400"},
      {403, "application/json", "", "HTTP 403"},
      // Only the first bytes are read: a longer object no longer parses.
      {500, "application/json", padded, "HTTP 500"},
  };
  for (const auto& c : cases) {
    LocalPeer peer(answer(c.status, c.contentType, c.body));
    Result<Downloaded> res = download(peer.url("/x"), Client(quick()));
    ASSERT_FALSE(res.ok()) << c.body;
    EXPECT_EQ(res.status().code(), Code::kNetwork);
    EXPECT_EQ(res.status().message(), c.message) << c.body;
  }
}

TEST(ClientTest, DeadProxyFallsBackToDirectOnlyWhenAsked) {
  // 192.0.2.1 is not loopback, so it is sent to the proxy; its direct
  // connection is retargeted at the peer, so nothing leaves this machine.
  LocalPeer peer(answer(200, "text/plain", "direct"));
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string url = "http://192.0.2.1:" + std::to_string(peer.port()) + "/img.png";
  ClientOptions o = quick();
  o.proxy = deadProxy;
  o.allowAddress = [](const std::string&, int) { return true; };
  o.retarget = [&](std::string& ip, int& port) {
    if (ip == "192.0.2.1") ip = "127.0.0.1", port = peer.port();
  };

  // Without the option a dead proxy is final, and the peer must not be contacted behind the
  // caller's back.
  Result<Response> strict = Client(o).get(url);
  EXPECT_EQ(strict.status().code(), Code::kNetwork);
  EXPECT_TRUE(peer.seen().empty());

  o.directAfterProxyFailure = true;
  Result<Response> res = Client(o).get(url);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->body, "direct");
  ASSERT_EQ(peer.seen().size(), 1u);
  // The bare path shows that the request went out directly; through a proxy the target would be
  // the whole URL.
  EXPECT_EQ(peer.seen()[0].target, "/img.png");

  // A body is never sent twice: the proxy may have passed it on already.
  Request post;
  post.method = "POST";
  post.url = url;
  post.body = "once";
  EXPECT_EQ(Client(o).send(post).status().code(), Code::kNetwork);
  // Still the one GET from before: the failed POST did not fall back to a direct connection.
  EXPECT_EQ(peer.seen().size(), 1u);
}

TEST(DownloadTest, CapOfThirtyMebibytes) {
  LocalPeer huge(bigBody(40u << 20));
  Result<Downloaded> tooLarge = download(huge.url("/huge"), Client(quick()));
  EXPECT_EQ(tooLarge.status().code(), Code::kTooLarge);
  // 31457280 is 30 * 1024 * 1024. Where send() flags a cut body and succeeds, download() makes it
  // an error, so its caller does not receive half a file.
  EXPECT_EQ(tooLarge.status().message(), "响应体超过 31457280 字节上限");

  // The same body through send() with the cap: cut, flagged, and not an error.
  Result<Response> cut = Client(quick()).get(huge.url("/huge"), kDownloadCap);
  ASSERT_TRUE(cut.ok()) << cut.status().message();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->status, 200);
  ASSERT_EQ(cut->body.size(), kDownloadCap);
  EXPECT_EQ(cut->body.substr(0, 3), "abc");

  // The limit is inclusive: a body of exactly kDownloadCap bytes is accepted.
  LocalPeer exact(bigBody(kDownloadCap, "image/png"));
  Result<Downloaded> atCap = download(exact.url("/exact"), Client(quick()));
  ASSERT_TRUE(atCap.ok()) << atCap.status().message();
  EXPECT_EQ(atCap->bytes.size(), kDownloadCap);
  EXPECT_EQ(atCap->contentType, "image/png");

  LocalPeer untyped(answer(200, "", "raw"));
  Result<Downloaded> plain = download(untyped.url(), Client(quick()));
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->bytes, "raw");
  // A missing type stays empty; none is guessed from the bytes.
  EXPECT_EQ(plain->contentType, "");
}

}  // namespace
}  // namespace kelo::net
