// The HTTP server at the byte level: raw sockets on 127.0.0.1 send exactly what
// a case needs, and an independent parser reads the answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/http/server.h"
#include "common/net/client.h"
#include "common/testing/background_server.h"
#include "common/testing/raw_http.h"

namespace kelo::http {
namespace {

using kelo::testing::BackgroundServer;
using kelo::testing::RawHttpClient;
using kelo::testing::RawReply;

// Deterministic bytes that show a lost, doubled or reordered piece.
std::string pattern(size_t n) {
  std::string s;
  s.reserve(n);
  // Steps of 7 visit all 26 letters before repeating, and i / 251 shifts the sequence by one every
  // 251 bytes, so a lost multiple of 26 bytes still shows in a long pattern. Byte 0 is 'a', byte 1
  // is 'h', and byte 251 gives (1757 + 1) % 26 = 16, 'q', where the unshifted sequence would have
  // 'p'.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 251) % 26));
  return s;
}

// The blank line that ends the header follows extra directly, so extra must be empty or whole
// header lines that each end in CRLF. The same holds for post().
std::string get(std::string_view path, std::string_view version = "1.1", std::string_view extra = "") {
  return std::string("GET ") + std::string(path) + " HTTP/" + std::string(version) + "\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

// Content-Length is taken from body, so the request is always consistent; cases that need a wrong
// or partial length build their text by hand.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Cuts body into chunks of piece bytes, the last one shorter if needed, then adds the closing zero
// chunk. "chunked body" with piece 5 becomes chunks of 5, 5 and 2 bytes. An empty body gives the
// zero chunk alone. piece must not be 0, or the loop would never advance.
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  char line[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string_view part = body.substr(i, piece);
    snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line;
    out.append(part);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string postChunked(std::string_view path, std::string_view body, size_t piece) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunked(body, piece);
}

// The routes the tests talk to.
struct Routes {
  // Atomic because connection threads count while the test thread reads. The count goes up before
  // the handler writes anything, so a client that has its answer also finds its request counted.
  std::atomic<int> calls{0};
  // Starts as true, so a test that finds false knows both that "/long" ran and that its write
  // reported failure.
  std::atomic<bool> longWriteResult{true};

  // Chooses the behaviour by the decoded path alone; the query only matters to "/cap". A branch
  // that never calls r.body() leaves the request body unread, which the draining and Expect tests
  // depend on.
  void operator()(Request& r, ResponseWriter& w) {
    ++calls;
    const std::string& p = r.path;
    if (p == "/echo") {
      w.write(r.method + " " + r.target + " " + r.body());
    } else if (p == "/small") {
      w.header().set("Content-Type", "application/json");
      w.write(R"({"ok":true})");
    } else if (p == "/empty") {
    } else if (p == "/huge") {
      // The declared length and the close let a client read plain bytes to the end of the stream
      // and find exactly this body after the header, with no chunk framing to undo.
      std::string body = pattern(8 << 20);
      w.header().set("Connection", "close");
      w.header().set("Content-Length", std::to_string(body.size()));
      for (size_t i = 0; i < body.size(); i += 64 << 10) w.write(std::string_view(body).substr(i, 64 << 10));
    } else if (p == "/large") {
      std::string body = pattern(1 << 20);
      // 1 MiB in 1000-byte writes makes 1049 calls, the last with 576 bytes, so the writes do not
      // line up with power-of-two buffer sizes.
      for (size_t i = 0; i < body.size(); i += 1000) w.write(std::string_view(body).substr(i, 1000));
    } else if (p == "/pieces" || p == "/pieces-small") {
      // Plain writes and gathered pieces mixed, empty pieces among them.
      std::string body = p == "/pieces" ? pattern(1 << 20) : std::string("0123456789");
      std::string_view b = body;
      w.write(b.substr(0, 3));
      // The pieces are views into body, which therefore has to stay alive and unchanged until
      // writePieces returns.
      std::vector<BodyPiece> pieces;
      size_t at = 3, size = 1;
      // Piece sizes run 1, 4, 13, 40, 121 and so on, kept under 7920 by the modulo, until the next
      // one would reach the middle of the body. For "0123456789" the middle is 5: "3" is taken at
      // offset 3, then 4 + 4 is too far. The single write below sends "4" and the last gather
      // sends "56789".
      for (; at + size < b.size() / 2; at += size, size = size * 3 % 7919 + 1) pieces.push_back({b.substr(at, size)});
      pieces.push_back({});
      w.writePieces(pieces);
      w.write(b.substr(at, 1));
      const BodyPiece rest[] = {{b.substr(at + 1)}, {}};
      w.writePieces(rest);
    } else if (p == "/declared") {
      std::string body = pattern(1 << 20);
      w.header().set("Content-Length", std::to_string(body.size()));
      for (size_t i = 0; i < body.size(); i += 1000) w.write(std::string_view(body).substr(i, 1000));
    } else if (p == "/encoded") {
      w.header().set("Content-Encoding", "x-test");
      w.write("tiny");
    } else if (p == "/nocontent") {
      w.writeHeader(204);
      w.write("dropped");
    } else if (p == "/notmodified") {
      w.writeHeader(304);
      w.write("dropped");
    } else if (p == "/short") {
      // Promises 10 bytes and delivers 4, so the client can learn of the shortfall only from the
      // connection ending.
      w.header().set("Content-Length", "10");
      w.write("abcd");
    } else if (p == "/long") {
      w.header().set("Content-Length", "4");
      longWriteResult = w.write("abcdefgh");
    } else if (p == "/cap") {
      // The cap has to be set before body() is called, because that call does the reading. The
      // query must carry a decimal cap, since std::stoul throws on anything else.
      r.setBodyCap(std::stoul(r.query("cap")));
      w.write(r.body());
    } else if (p == "/ignore") {
      w.write("ignored");
    } else if (p == "/close") {
      w.header().set("Connection", "close");
      w.write("bye");
    } else if (p == "/throw") {
      throw std::runtime_error("boom");
    } else if (p == "/size") {
      // Answers with length and checksum instead of the body, so multi-megabyte uploads can be
      // checked with a short reply. The loop must stay the same as checksum(), which the tests use
      // for the expected value.
      const std::string& b = r.body();
      uint64_t sum = 0;
      for (size_t i = 0; i < b.size(); ++i) sum = sum * 31 + static_cast<unsigned char>(b[i]);
      w.write(std::to_string(b.size()) + ":" + std::to_string(sum));
    } else {
      w.writeHeader(404);
    }
  }
};

// Each step multiplies by 31, so the order of bytes counts as well as their values: "ab" gives 97
// * 31 + 98 = 3105. Overflow wraps, which is well defined for unsigned types, and the cast keeps
// bytes above 127 from turning negative.
uint64_t checksum(std::string_view b) {
  uint64_t sum = 0;
  for (char c : b) sum = sum * 31 + static_cast<unsigned char>(c);
  return sum;
}

// Runs Routes behind a live server. googletest builds a new fixture for each test, so every TEST_F
// starts with its own server and with calls at 0. Subclasses only change the options.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(ServerOptions opt = {})
      : server_([this](Request& r, ResponseWriter& w) { routes_(r, w); }, opt) {}

  int port() const { return server_.port(); }
  // One request on a fresh connection.
  RawReply once(const std::string& request, bool head = false) {
    // The client lives only for this call, so the connection is gone when the reply is returned.
    // head tells the parser that no body follows, whatever length the header names.
    RawHttpClient c(port());
    EXPECT_TRUE(c.send(request));
    return c.read(head);
  }

  // Declared before server_ so that it is built first and destroyed last: the server's handler
  // refers to it through this.
  Routes routes_;
  BackgroundServer server_;
};

TEST_F(ServerTest, FillsTheRequest) {
  std::mutex mu;
  Request seen;
  // Runs a server of its own, because the handler has to copy the request's fields out for the
  // test thread. The mutex guards seen between the two threads, and the test takes it again before
  // checking.
  BackgroundServer s([&](Request& r, ResponseWriter& w) {
    std::lock_guard<std::mutex> lock(mu);
    seen.method = r.method;
    seen.target = r.target;
    seen.rawPath = r.rawPath;
    seen.path = r.path;
    seen.rawQuery = r.rawQuery;
    seen.version = r.version;
    seen.headers = r.headers;
    seen.remoteAddr = r.remoteAddr;
    w.write(r.query("y"));
  });
  RawHttpClient c(s.port());
  ASSERT_TRUE(c.send("PUT /a%20b/c?x=1&y=%E5%95%86 HTTP/1.1\r\nHost: h\r\nX-Thing: v1\r\nx-thing:  v2 \r\n\r\n"));
  RawReply r = c.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "\xE5\x95\x86");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=%E5%95%86");
  EXPECT_EQ(seen.rawPath, "/a%20b/c");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.rawQuery, "x=1&y=%E5%95%86");
  EXPECT_EQ(seen.version, 11u);
  // Lookup ignores case and returns the first of the two X-Thing lines. Both are kept in order of
  // arrival after Host, which makes three entries with the second value at index 2.
  EXPECT_EQ(seen.headers.get("X-THING"), "v1");
  ASSERT_EQ(seen.headers.all().size(), 3u);
  EXPECT_EQ(seen.headers.all()[2].second, "v2");  // blanks around a value are not part of it
  EXPECT_EQ(seen.remoteAddr, "127.0.0.1:" + std::to_string(c.localPort()));
}

TEST_F(ServerTest, AbsoluteFormTargetHasItsPathAndQuery) {
  // The handler is found by the path "/echo" inside the URL, while target keeps the full text as
  // sent. The expected answer ends in a blank because "/echo" puts one before the body, which is
  // empty here.
  RawReply r = once(get("http://example.test:81/echo?q=1"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "GET http://example.test:81/echo?q=1 ");
}

TEST_F(ServerTest, KeepAliveServesRequestsOnOneSocket) {
  RawHttpClient c(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get("/echo?n=" + std::to_string(i))));
    RawReply r = c.read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "GET /echo?n=" + std::to_string(i) + " ");
    EXPECT_FALSE(r.headers.has("Connection"));
  }
  EXPECT_EQ(routes_.calls, 3);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawHttpClient c(port());
  // All five requests are sent before any answer is read. Each body must be consumed to its exact
  // end, above all the chunked one, or the leftover bytes would be taken for the start of the next
  // request.
  ASSERT_TRUE(c.send(get("/echo?1") + post("/echo?2", "hello") + postChunked("/echo?3", "chunked body", 5) +
                     get("/large") + get("/echo?5")));
  for (const char* want : {"GET /echo?1 ", "POST /echo?2 hello", "POST /echo?3 chunked body"}) {
    RawReply r = c.read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, want);
  }
  RawReply large = c.read();
  ASSERT_TRUE(large.ok) << large.error;
  // Compared as a bool, so that a mismatch does not print a megabyte of text. Other large bodies
  // in these tests are compared the same way.
  EXPECT_TRUE(large.body == pattern(1 << 20));
  RawReply last = c.read();
  ASSERT_TRUE(last.ok) << last.error;
  EXPECT_EQ(last.body, "GET /echo?5 ");
}

// How an answer is framed, and whether the connection then carries another request.
TEST_F(ServerTest, FramingOfAnswers) {
  // One request with the framing expected in its answer. head must be set for HEAD requests, or
  // the parser would wait for a body that never comes. keepsConnection selects what is checked
  // afterwards: a second request is answered, or the peer closes.
  struct Case {
    const char* name;
    std::string request;
    bool head;
    int status;
    const char* contentLength;  // nullptr: none expected
    bool chunked;
    std::string body;
    bool keepsConnection;
  };
  const std::string large = pattern(1 << 20);
  // The framing follows from what is known when the header goes out. An answer that ends within
  // the first buffer gets its exact length, as with the 11 bytes of "/small"; a longer one without
  // a declared length is chunked. HTTP/1.0 has no chunked coding, so there the close marks the
  // end.
  const std::vector<Case> cases = {
      {"small answer gets a Content-Length", get("/small"), false, 200, "11", false, R"({"ok":true})", true},
      {"no body at all", get("/empty"), false, 200, "0", false, "", true},
      {"large streamed answer is chunked", get("/large"), false, 200, nullptr, true, large, true},
      {"handler's Content-Length is used", get("/declared"), false, 200, "1048576", false, large, true},
      {"Content-Encoding means chunked", get("/encoded"), false, 200, nullptr, true, "tiny", true},
      {"gathered pieces are chunked in order", get("/pieces"), false, 200, nullptr, true, large, true},
      {"gathered pieces within the first buffer get a Content-Length", get("/pieces-small"), false, 200, "10", false,
       "0123456789", true},
      {"HEAD of gathered pieces", "HEAD /pieces HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, nullptr, false, "", true},
      {"HTTP/1.0 gathered pieces are close-delimited", get("/pieces", "1.0"), false, 200, nullptr, false, large, false},
      {"204 has no body", get("/nocontent"), false, 204, nullptr, false, "", true},
      {"304 has no body", get("/notmodified"), false, 304, nullptr, false, "", true},
      {"HEAD: the length a GET would get, no body", "HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "11", false,
       "", true},
      {"HEAD of a large answer", "HEAD /large HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, nullptr, false, "", true},
      {"HTTP/1.0 small answer, then close", get("/small", "1.0"), false, 200, "11", false, R"({"ok":true})", false},
      {"HTTP/1.0 large answer is close-delimited", get("/large", "1.0"), false, 200, nullptr, false, large, false},
      {"HTTP/1.0 keep-alive", get("/small", "1.0", "Connection: keep-alive\r\n"), false, 200, "11", false,
       R"({"ok":true})", true},
      {"client asks to close", get("/small", "1.1", "Connection: close\r\n"), false, 200, "11", false, R"({"ok":true})",
       false},
      {"handler asks to close", get("/close"), false, 200, "3", false, "bye", false},
      {"a write past the declared length is cut", get("/long"), false, 200, "4", false, "abcd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient conn(port());
    ASSERT_TRUE(conn.send(c.request));
    RawReply r = conn.read(c.head);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status);
    if (c.contentLength)
      EXPECT_EQ(r.headers.get("Content-Length"), c.contentLength);
    else
      EXPECT_FALSE(r.headers.has("Content-Length"));
    // Compares two booleans, so an unexpected chunked answer fails just as a missing one does.
    EXPECT_EQ(r.headers.get("Transfer-Encoding") == "chunked", c.chunked);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
    if (c.keepsConnection) {
      // Nothing of this answer is left on the wire: the next one parses.
      ASSERT_TRUE(conn.send(get("/echo")));
      RawReply next = conn.read();
      ASSERT_TRUE(next.ok) << next.error;
      EXPECT_EQ(next.body, "GET /echo ");
    } else {
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
  // The "/long" case got a second answer on the same connection, so its handler had already
  // finished and stored the result of its write.
  EXPECT_FALSE(routes_.longWriteResult.load());
}

TEST_F(ServerTest, AnswerShortOfItsLengthClosesTheConnection) {
  RawHttpClient c(port());
  ASSERT_TRUE(c.send(get("/short")));
  RawReply r = c.read();
  EXPECT_FALSE(r.ok);  // the parser saw the end before the 10 bytes
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, ChunkedRequestBodies) {
  RawHttpClient c(port());
  // Pieces sent apart, a chunk extension and a trailer.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  // The chunk size is the hex number before the semicolon, here the 6 bytes of " world"; the
  // extension must not reach the body.
  ASSERT_TRUE(c.send("6;ext=1\r\n world\r\n"));
  // The trailer has to be consumed with the zero chunk. The next request uses this connection, and
  // a leftover trailer line would be read as its request line.
  ASSERT_TRUE(c.send("0\r\nX-Trailer: t\r\n\r\n"));
  RawReply r = c.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "POST /echo hello world");

  // A body of many chunks, read whole through several pieces.
  const std::string big = pattern(3 << 20);
  // 3 MiB in pieces of 65000 bytes makes 49 chunks, the last with 25728 bytes. The same body
  // follows with a Content-Length on the same connection, and both must give the same length and
  // checksum.
  ASSERT_TRUE(c.send(postChunked("/size", big, 65000)));
  RawReply s = c.read();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.body, std::to_string(big.size()) + ":" + std::to_string(checksum(big)));

  ASSERT_TRUE(c.send(post("/size", big)));
  RawReply t = c.read();
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.body, std::to_string(big.size()) + ":" + std::to_string(checksum(big)));
}

// A body cut by the cap, or not read at all: the rest is drained up to
// drainLimit and the connection kept; a longer rest closes it.
class DrainTest : public ServerTest {
 protected:
  // The small limit separates the two body sizes of the test: 990 unread bytes of a 1000-byte body
  // can be drained, while 65526 of a 64 KiB body cannot.
  DrainTest() : ServerTest(ServerOptions{.drainLimit = 4096}) {}
};

TEST_F(DrainTest, UnreadRestOfTheBody) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // expected answer
    bool kept;
    // Differs from !kept for one case. A sized body shows up front that its rest is too long, so
    // the answer can announce the close. A chunked body does not tell its total, so the answer
    // goes out without the header and the connection closes afterwards.
    bool saysClose;  // "Connection: close" in the answer
  };
  const std::string small = pattern(1000), big = pattern(64 << 10);
  const std::vector<Case> cases = {
      {"cap cuts a sized body", post("/cap?cap=10", small), small.substr(0, 10), true, false},
      {"cap cuts a chunked body", postChunked("/cap?cap=10", small, 99), small.substr(0, 10), true, false},
      {"unread sized body", post("/ignore", small), "ignored", true, false},
      {"unread chunked body", postChunked("/ignore", small, 300), "ignored", true, false},
      {"body read to its end exactly", post("/cap?cap=1000", small), small, true, false},
      {"sized rest beyond drainLimit", post("/cap?cap=10", big), big.substr(0, 10), false, true},
      {"chunked rest beyond drainLimit", postChunked("/cap?cap=10", big, 8192), big.substr(0, 10), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient conn(port());
    // The next request is sent right behind the body. If draining stopped early or went too far,
    // it would not parse.
    ASSERT_TRUE(conn.send(c.request + get("/echo")));
    RawReply r = conn.read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Connection") == "close", c.saysClose);
    if (c.kept) {
      RawReply next = conn.read();
      ASSERT_TRUE(next.ok) << next.error;
      EXPECT_EQ(next.body, "GET /echo ");
    } else {
      EXPECT_TRUE(conn.closedByPeer());
    }
  }
}

class SmallCapTest : public ServerTest {
 protected:
  // Limits low enough to cross with short requests. Designated initializers must name the members
  // in the order in which ServerOptions declares them.
  SmallCapTest() : ServerTest(ServerOptions{.maxHeaderBytes = 1024, .maxBodyBytes = 100}) {}
};

TEST_F(SmallCapTest, DeclaredBodyOverTheLimitIsRefusedBeforeTheHandler) {
  struct Case {
    size_t declared;
    bool refused;
  };
  // The limit is inclusive: 100 bytes pass and 101 are refused.
  for (const Case& c : std::vector<Case>{{100, false}, {101, true}, {100u << 20, true}}) {
    SCOPED_TRACE(c.declared);
    int before = routes_.calls;
    RawHttpClient conn(port());
    // At most 100 bytes are really sent, so for the two refused sizes the body never completes.
    // The 413 must come from the declared length alone, without waiting for the rest.
    std::string body = pattern(std::min<size_t>(c.declared, 100));
    ASSERT_TRUE(conn.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.declared) +
                          "\r\n\r\n" + body));
    RawReply r = conn.read();
    ASSERT_TRUE(r.ok) << r.error;
    if (!c.refused) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(routes_.calls, before + 1);
      continue;
    }
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"\xE8\xAF\xB7\xE6\xB1\x82\xE4\xBD\x93\xE8\xBF\x87\xE5\xA4\xA7\"}");
    EXPECT_EQ(routes_.calls, before);
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST_F(ServerTest, HundredMiBDeclaredIsRefusedWithTheDefaults) {
  RawHttpClient conn(port());
  // 104857600 is 100 MiB, and only 4 bytes of it are sent. The default body limit has to stay
  // below this size for the test to hold.
  ASSERT_TRUE(conn.send("PUT /size HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\nsome"));
  RawReply r = conn.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(routes_.calls, 0);
}

TEST_F(SmallCapTest, ChunkedBodyStopsAtTheServerLimit) {
  // No length to refuse up front: the handler gets at most maxBodyBytes.
  RawReply r = once(postChunked("/size", pattern(1000), 64));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "100:" + std::to_string(checksum(pattern(100))));
}

TEST_F(SmallCapTest, OversizedHeaderIs431) {
  RawHttpClient conn(port());
  ASSERT_TRUE(conn.send(get("/echo", "1.1", "X-Big: " + std::string(2000, 'x') + "\r\n")));
  RawReply r = conn.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(conn.closedByPeer());
  EXPECT_EQ(routes_.calls, 0);
}

TEST_F(ServerTest, MalformedRequestsAre400AndClose) {
  // In order: no valid request line, a header line without a colon, a length with a stray letter,
  // two lengths that disagree, a transfer coding other than chunked, and a request line without a
  // version. The handler must run for none of them, as the count after the loop checks.
  const std::vector<std::string> bad = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET /\r\n\r\n",
  };
  for (const std::string& req : bad) {
    SCOPED_TRACE(req);
    RawHttpClient conn(port());
    ASSERT_TRUE(conn.send(req));
    RawReply r = conn.read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.get("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  EXPECT_EQ(routes_.calls, 0);
}

TEST_F(ServerTest, UnsupportedVersionIs505) {
  RawHttpClient conn(port());
  // The request is well formed apart from a version the server does not speak, so the answer is
  // 505 and not the 400 of a malformed one.
  ASSERT_TRUE(conn.send("GET / HTTP/2.0\r\nHost: t\r\n\r\n"));
  RawReply r = conn.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 505);
  EXPECT_TRUE(conn.closedByPeer());
}

TEST_F(ServerTest, ExpectContinue) {
  // The 100 goes out when the handler reads the body.
  RawHttpClient c(port());
  // Only the header is sent. The body is held back until the 100 has been read, so the exchange
  // would stall if the server waited for the body before sending it.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  RawReply cont = c.read();
  ASSERT_TRUE(cont.ok) << cont.error;
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(c.send("hello"));
  RawReply r = c.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "POST /echo hello");

  // A handler that never reads: no 100, and the connection ends, since the
  // client may or may not send the body now.
  RawHttpClient d(port());
  ASSERT_TRUE(d.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  RawReply s = d.read();
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.headers.get("Connection"), "close");
  EXPECT_TRUE(d.closedByPeer());
}

TEST_F(ServerTest, HandlerThatThrowsGets500AndTheConnectionCloses) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink is called from a server thread, hence the lock around lines.
  setLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  RawHttpClient c(port());
  ASSERT_TRUE(c.send(get("/throw")));
  RawReply r = c.read();
  EXPECT_TRUE(c.closedByPeer());
  // Removed only once the connection is seen closed, and before the ASSERTs below: a failing
  // ASSERT returns from the test, which would leave the sink referring to destroyed locals.
  setLogSink(nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 500);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("boom"), std::string::npos) << lines[0];
}

// The project's own client against the server: what real peers see.
TEST_F(ServerTest, LibcurlClientRoundTrips) {
  net::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(port());
  const std::string big = pattern(3 << 20);
  net::Request up;
  up.method = "POST";
  up.url = base + "/size";
  up.body = big;
  auto r = client.send(up);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(big.size()) + ":" + std::to_string(checksum(big)));

  auto large = client.get(base + "/large");
  ASSERT_TRUE(large.ok()) << large.status().message();
  EXPECT_TRUE(large->body == pattern(1 << 20));

  net::Request head;
  head.method = "HEAD";
  head.url = base + "/small";
  auto h = client.send(head);
  ASSERT_TRUE(h.ok()) << h.status().message();
  // The length describes the body a GET would return. The client must not wait for those 11 bytes
  // after a HEAD.
  EXPECT_EQ(h->headers.get("Content-Length"), "11");
  EXPECT_EQ(h->body, "");
}

TEST(HttpServer, WritesFailOnceTheClientIsGone) {
  std::promise<std::pair<bool, bool>> result;  // (a write failed, a later write failed too)
  BackgroundServer s([&](Request&, ResponseWriter& w) {
    std::string piece(64 << 10, 'x');
    bool failed = false;
    // The first writes may succeed even though the client has gone, because socket buffers still
    // take them. The loop therefore writes until one fails, with a bound so that it ends in any
    // case.
    for (int i = 0; i < 1 << 16 && !failed; ++i) failed = !w.write(piece);  // at most 4 GiB
    // One more write after the failure checks that the error sticks and the writer does not
    // recover.
    result.set_value({failed, !w.write("more")});
  });
  {
    RawHttpClient c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    RawReply ignored = c.read(true);  // the header arrived: the handler is writing
    ASSERT_TRUE(ignored.ok) << ignored.error;
  }  // closed with unread data: the server's writes now fail
  // The handler may have set the value already. The promise keeps it, so taking the future this
  // late loses nothing.
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [failed, laterFailed] = fut.get();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(laterFailed);
}

TEST(HttpServer, ListenErrors) {
  // Holds a port for the whole test, so that the second server's bind to the same address must
  // fail.
  BackgroundServer first([](Request&, ResponseWriter&) {});
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  HttpServer second([](Request&, ResponseWriter&) {});
  Status st = second.listen(taken);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "listen tcp " + taken + ": bind: address already in use");

  struct Case {
    const char* address;
    const char* message;
  };
  // These addresses fail while being parsed. The messages tell apart a missing port, a port above
  // 65535, a service name in place of a number, an unclosed bracket, and an address with several
  // colons but no brackets.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
           {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
           {"127.0.0.1:http", "listen tcp: address 127.0.0.1:http: invalid port"},
           {"[127.0.0.1:0", "listen tcp: address [127.0.0.1:0: missing ']' in address"},
           {"::1:0", "listen tcp: address ::1:0: too many colons in address"},
       }) {
    HttpServer s([](Request&, ResponseWriter&) {});
    Status e = s.listen(c.address);
    EXPECT_EQ(e.message(), c.message);
  }

  // The bracketed form, on an IPv4 literal so that nothing leaves 127.0.0.1.
  HttpServer bracketed([](Request&, ResponseWriter& w) { w.write("ok"); });
  Status b = bracketed.listen("[127.0.0.1]:0");
  ASSERT_TRUE(b.ok()) << b.message();
  // Port 0 asks the system for a free port; port() must report the one really bound.
  EXPECT_GT(bracketed.port(), 0);
}

TEST(HttpServer, ServeBeforeListenAndAfterShutdown) {
  HttpServer s([](Request&, ResponseWriter&) {});
  EXPECT_FALSE(s.serve().ok());
  ASSERT_TRUE(s.listen("127.0.0.1:0").ok());
  // Shutdown comes before serve here, and has to be remembered: serve must return success at once
  // instead of starting to accept.
  s.shutdown();
  EXPECT_TRUE(s.serve().ok());  // returns at once
  s.shutdown();                 // twice is fine
}

TEST(HttpServer, ShutdownClosesIdleAndBusyConnectionsAndJoins) {
  // Declared before the server, like handlerDone, so both outlive its threads. set_value may be
  // called only once, so the test must send a single "/slow" request.
  std::promise<void> reading;
  std::atomic<bool> handlerDone{false};
  auto s = std::make_unique<BackgroundServer>([&](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") {
      reading.set_value();
      r.body();  // blocks: the client sends only part of the body
      handlerDone = true;
    }
    w.write("ok");
  });
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawHttpClient>(s->port()));
    ASSERT_TRUE(idle.back()->send(get("/")));
    ASSERT_TRUE(idle.back()->read().ok);  // now waiting in the keep-alive loop
  }
  RawHttpClient silent(s->port());  // connected, never sends
  RawHttpClient busy(s->port());
  // Sends 3 of the 1000 declared bytes, which leaves the handler blocked in body() until the
  // shutdown ends the read.
  ASSERT_TRUE(busy.send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nabc"));
  // Bounded, so that a server that never runs the handler fails instead of hanging.
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  Status served = s->stop();  // returns only once every connection thread is joined
  EXPECT_TRUE(served.ok()) << served.message();
  // Set after body() returned, so it proves that the shutdown woke the handler and let it run on
  // to its end. stop() has joined the threads, so the value is final here.
  EXPECT_TRUE(handlerDone);
  for (auto& c : idle) EXPECT_TRUE(c->closedByPeer());
  EXPECT_TRUE(silent.closedByPeer());
  // Destroys the server after an explicit stop(), which must not hang or fail on a second stop.
  s.reset();
}

// Short time-outs so that a client that stalls is seen closed at once; nothing
// here measures how long the server took.
ServerOptions shortTimeouts() {
  ServerOptions o;
  o.headerTimeout = std::chrono::milliseconds(200);
  o.idleTimeout = std::chrono::milliseconds(200);
  o.bodyReadTimeout = std::chrono::milliseconds(200);
  o.writeTimeout = std::chrono::milliseconds(200);
  return o;
}

class TimeoutTest : public ServerTest {
 protected:
  TimeoutTest() : ServerTest(shortTimeouts()) {}
};

TEST_F(TimeoutTest, StalledClientsAreClosed) {
  struct Case {
    const char* name;
    std::string sent;
    // True also for the cut body: "/echo" still answers after the read has timed out, and the
    // close follows.
    bool answered;  // a whole answer comes before the close
  } cases[] = {
      {"connected, never sends", "", false},
      {"half a header", "GET /small HTTP/1.1\r\nHost: t\r\nX-Pa", false},
      {"kept alive after an answer", get("/small"), true},
      {"a body that stops short", post("/echo", "abc").substr(0, post("/echo", "abc").size() - 1), true},
  };
  for (const Case& c : cases) {
    RawHttpClient conn(port(), std::chrono::seconds(5));
    // The first case sends nothing at all, so the close must come from the time-out on a
    // connection that never began a request.
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.send(c.sent)) << c.name;
    }
    if (c.answered) {
      EXPECT_TRUE(conn.read().ok) << c.name;
    }
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
  }
}

TEST_F(TimeoutTest, AHeaderTrickledByteByByteIsClosed) {
  RawHttpClient conn(port(), std::chrono::seconds(5));
  // 437 bytes without the closing blank line, so no answer can come. At 20 ms each they would take
  // almost 9 seconds, against a header time-out of 200 ms.
  std::string header = "GET /small HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(400, 'a');
  // Each byte comes sooner than the time-out; the header as a whole does not.
  size_t sent = 0;
  // Ends when a send fails, which can be a byte or more after the server closed. The check below
  // therefore asks only that the header was not sent whole.
  while (sent < header.size() && conn.send(header.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(sent, header.size());
}

// Time-outs well above the test's pauses, so that a loaded machine's late
// wake-ups stay inside them; the transfers still last longer than one.
class SlowTransferTest : public ServerTest {
 protected:
  // Static because it is called to build the base class's argument, before any part of the object
  // exists. The header and idle time-outs stay at 200 ms.
  static ServerOptions options() {
    ServerOptions o = shortTimeouts();
    o.bodyReadTimeout = std::chrono::milliseconds(1000);
    o.writeTimeout = std::chrono::milliseconds(1000);
    return o;
  }
  SlowTransferTest() : ServerTest(options()) {}
};

TEST_F(SlowTransferTest, SlowButMovingTransfersAreNeverCut) {
  // An upload whose pieces each come within the time-out, longer in all.
  {
    RawHttpClient conn(port());
    std::string body = pattern(2000);
    ASSERT_TRUE(conn.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n"));
    // 20 pieces, 80 ms apart, take at least 1.6 seconds. That is longer than the 1000 ms body
    // time-out, so the test passes only if the time-out starts anew as data arrives.
    for (size_t i = 0; i < body.size(); i += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      ASSERT_TRUE(conn.send(std::string_view(body).substr(i, 100)));
    }
    RawReply r = conn.read();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "2000:" + std::to_string(checksum(body)));
  }
  // A large answer read in bursts with pauses shorter than the time-out.
  {
    RawHttpClient conn(port());
    ASSERT_TRUE(conn.send(get("/huge")));
    std::string got;
    // 40 pauses of 60 ms add up to 2.4 seconds, past the write time-out, while no single pause
    // comes near it. A burst may return less than it asks for, so readToEnd collects whatever is
    // left.
    for (int burst = 0; burst < 40; ++burst) {
      got += conn.readSome(256 << 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    got += conn.readToEnd();
    // The body holds only letters, so the first blank line is the end of the header. The 4
    // subtracted below are the bytes of that separator.
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.size() - end - 4, size_t{8} << 20);
    EXPECT_TRUE(got.substr(end + 4) == pattern(8 << 20));
  }
}

TEST(HttpServerTimeouts, AHandlerSlowerThanTheTimeoutsStillStreamsItsAnswer) {
  BackgroundServer s(
      [](Request&, ResponseWriter& w) {
        w.header().set("Connection", "close");
        for (int i = 0; i < 3; ++i) {
          // The handler's own pace, past every time-out of the connection.
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          w.write(pattern(10000));
        }
      },
      shortTimeouts());
  RawHttpClient conn(s.port());
  ASSERT_TRUE(conn.send(get("/")));
  RawReply r = conn.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, pattern(10000) + pattern(10000) + pattern(10000));
}

TEST(HttpServerTimeouts, AReaderThatStopsReadingEndsTheAnswer) {
  std::promise<bool> writeFailed;
  BackgroundServer s(
      [&](Request&, ResponseWriter& w) {
        std::string piece(64 << 10, 'x');
        bool failed = false;
        // The client is still connected, so no reset ends the loop. Writes succeed until the
        // socket buffers are full, then one waits out the write time-out and must report failure.
        for (int i = 0; i < 1 << 16 && !failed; ++i) failed = !w.write(piece);  // at most 4 GiB
        writeFailed.set_value(failed);
      },
      shortTimeouts());
  RawHttpClient conn(s.port());  // stays connected and never reads
  ASSERT_TRUE(conn.send(get("/")));
  auto fut = writeFailed.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

// Handlers of "/hold" wait until the test lets them go.
struct Holder {
  // Guards both fields. The one condition variable serves held handlers and the waiting test
  // alike, so each side wakes with notify_all and rechecks its own predicate.
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals and never goes down, so waitHolding(n) means that n requests have reached
  // "/hold", not that n are still there.
  int holding = 0;    // GUARDED_BY(mu)
  bool open = false;  // GUARDED_BY(mu)

  void operator()(Request& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      std::unique_lock<std::mutex> lock(mu);
      ++holding;
      cv.notify_all();
      // Waiting gives up the mutex, so further handlers can enter and the test can count them.
      // Once open is true it stays so, and later "/hold" requests pass straight through.
      cv.wait(lock, [&] { return open; });
    }
    w.write("ok");
  }
  bool waitHolding(int n) {
    std::unique_lock<std::mutex> lock(mu);
    // Returns false after 30 seconds, so a request that never reaches its handler fails the test
    // instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

ServerOptions twoConnections() {
  ServerOptions o;
  o.maxConnections = 2;
  return o;
}

TEST(HttpServerLimits, PastTheCapWithEveryConnectionBusyANewOneGets503) {
  Holder h;
  BackgroundServer s([&](Request& r, ResponseWriter& w) { h(r, w); }, twoConnections());
  RawHttpClient a(s.port()), b(s.port());
  ASSERT_TRUE(a.send(get("/hold")));
  ASSERT_TRUE(b.send(get("/hold")));
  // Both handlers must be running before the third client connects. A connection still waiting for
  // its request could be closed to make room, and the newcomer would then not be refused.
  ASSERT_TRUE(h.waitHolding(2));

  RawHttpClient c(s.port(), std::chrono::seconds(5));
  ASSERT_TRUE(c.send(get("/")));
  RawReply refused = c.read();
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, R"({"error":"服务器连接数已满，请稍后重试"})");
  EXPECT_TRUE(c.closedByPeer());

  // The held answers are written only after this, so it has to come before the two reads below.
  h.release();
  EXPECT_EQ(a.read().body, "ok");
  EXPECT_EQ(b.read().body, "ok");
  // Room again once a busy one is done.
  RawHttpClient d(s.port());
  ASSERT_TRUE(d.send(get("/")));
  EXPECT_EQ(d.read().status, 200);
}

TEST(HttpServerLimits, PastTheCapTheLongestIdleConnectionMakesRoom) {
  Holder h;
  BackgroundServer s([&](Request& r, ResponseWriter& w) { h(r, w); }, twoConnections());
  RawHttpClient idle(s.port(), std::chrono::seconds(5));
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read().ok);  // now waiting for its next request
  // The server marks the connection waiting once its thread is back to
  // reading, which a loaded machine can delay past the next connect; the
  // order of the two waits is what this test is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Fills the second and last place. Its wait began after that of idle, so the next connection
  // must push out idle and leave this one alone.
  RawHttpClient silent(s.port());  // connected later, sends nothing yet

  RawHttpClient fresh(s.port());
  ASSERT_TRUE(fresh.send(get("/")));
  RawReply r = fresh.read();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(idle.closedByPeer());
  // The spared connection must still work: it gets its answer although its request comes only now.
  ASSERT_TRUE(silent.send(get("/")));
  EXPECT_EQ(silent.read().status, 200);
}

}  // namespace
}  // namespace kelo::http
