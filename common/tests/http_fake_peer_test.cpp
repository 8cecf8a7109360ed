#include <gtest/gtest.h>

#include "common/testing/fake_peer.h"
#include "common/testing/raw_http.h"

namespace kelo::testing {
namespace {

TEST(FakePeer, ScriptsRecordsAndWaits) {
  FakePeer peer;
  ASSERT_TRUE(peer.status().ok());
  EXPECT_EQ(peer.url(), "http://127.0.0.1:" + std::to_string(peer.port()));
  peer.on("POST", "/v1/items", FakePeer::json(201, R"({"id":1})"));
  peer.on("GET", "/files/*", FakePeer::text(200, "text/plain", "prefix"));
  peer.on("*", "/any", FakePeer::json(200, "{}"));

  RawHttpClient c(peer.port());
  // The query takes no part in matching: the script for /v1/items answers although ?x=%20 follows
  // the path.
  ASSERT_TRUE(c.send("POST /v1/items?x=%20 HTTP/1.1\r\nHost: t\r\nX-Key: k\r\nContent-Length: 5\r\n\r\nhello"));
  auto a = c.read();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(a.body, R"({"id":1})");
  ASSERT_TRUE(c.send("GET /files/a%20b HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.read().body, "prefix");
  ASSERT_TRUE(c.send("DELETE /any HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.read().status, 200);
  ASSERT_TRUE(c.send("GET /v1/items HTTP/1.1\r\nHost: t\r\n\r\n"));  // method differs
  EXPECT_EQ(c.read().status, 404);

  // The request answered with 404 is recorded too, which makes four. The fifth never comes, so the
  // next line runs into its timeout, kept at 50 ms.
  ASSERT_TRUE(peer.waitForRequests(4));
  EXPECT_FALSE(peer.waitForRequests(5, std::chrono::milliseconds(50)));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/items");
  EXPECT_EQ(reqs[0].rawQuery, "x=%20");
  EXPECT_EQ(reqs[0].headers.get("x-key"), "k");
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[1].path, "/files/a b");
  EXPECT_EQ(reqs[1].rawPath, "/files/a%20b");

  // The latest script wins.
  peer.on("POST", "/v1/items", FakePeer::json(500, R"({"error":"x"})"));
  ASSERT_TRUE(c.send("POST /v1/items HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(c.read().status, 500);
  peer.clearRequests();
  EXPECT_EQ(peer.requestCount(), 0u);
}

TEST(FakePeer, WaitsAcrossThreadsAndShutsDownWithOpenConnections) {
  auto peer = std::make_unique<FakePeer>();
  // The port is copied into the closure, so the thread does not touch the peer pointer.
  std::thread t([port = peer->port()] {
    RawHttpClient c(port);
    c.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
    c.read();
  });
  EXPECT_TRUE(peer->waitForRequests(1));
  t.join();
  // This client sends nothing. Destroying the peer must still close its connection and not wait
  // for a request.
  RawHttpClient idle(peer->port());
  peer.reset();
  EXPECT_TRUE(idle.closedByPeer());
}

}  // namespace
}  // namespace kelo::testing
