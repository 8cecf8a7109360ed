// The address guard: the blocked ranges, the name checks, and the guarded
// clients against loopback fakes reached through public-looking addresses.
#include <gtest/gtest.h>

#include <map>

#include "common/net/addr_guard.h"
#include "common/testing/fake_peer.h"

namespace kelo {
namespace {

using testing::FakePeer;

TEST(AddrGuardTest, BlockedAddressTable) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  // The ::ffff: rows must give the same verdict as the IPv4 address they wrap, in both directions.
  // For IPv6, febf::1 is the last block of fe80::/10 and fec0::1 lies just past it.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.5", true},
      {"192.169.0.1", false},
      {"169.254.1.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.0.3.1", false},
      {"198.18.0.7", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.17.255.255", false},
      {"198.51.100.2", true},
      {"203.0.113.9", true},
      {"203.0.114.1", false},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"223.255.255.255", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:198.18.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"2001:4860:4860::8888", false},
      {"", true},
      {"example.com", true},
      {"1.2.3", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isBlockedProxyIP(c.ip), c.blocked) << c.ip;
}

// IPv6 forms that carry an IPv4 address to a translator or tunnel are judged
// by that address, so none of them is a way around the IPv4 ranges.
TEST(AddrGuardTest, IPv4InsideIPv6IsJudgedByTheIPv4Rules) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  const Case cases[] = {
      // NAT64 well-known prefix 64:ff9b::/96.
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::a9fe:a9fe", true},  // 169.254.169.254
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b::1:808:808", false},  // outside the /96: plain IPv6
      // Local-use NAT64 64:ff9b:1::/48: never routed outside a site.
      {"64:ff9b:1::8.8.8.8", true},
      {"64:ff9b:1:808:8:800::", true},
      // IPv4-compatible ::a.b.c.d.
      {"::127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::192.168.1.5", true},
      {"::8.8.8.8", false},
      // 6to4 2002::/16: the IPv4 address in bits 16-47.
      {"2002:7f00:1::1", true},
      {"2002:c0a8:105::", true},
      {"2002:a9fe:a9fe::1", true},
      {"2002:808:808::1", false},
      // Teredo 2001::/32: server in bits 32-63, client inverted in the last 32.
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},  // client 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},  // client 127.0.0.1
      {"2001:0:a00:1:8000:63bf:f7f7:f7f7", true},      // server 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},
      {"2001:1::a00:1", false},  // outside Teredo
  };
  for (const Case& c : cases) EXPECT_EQ(isBlockedProxyIP(c.ip), c.blocked) << c.ip;
}

// The range covers 198.18 and 198.19, also when wrapped as ::ffff:. These addresses are blocked by
// isBlockedProxyIP as well; this second question lets callers treat them differently from a real
// internal address. The two disagree on empty text, which is blocked but is not a proxy-tool
// address.
TEST(AddrGuardTest, ProxyToolAddressesAreOnly198Dot18Slash15) {
  for (const char* ip : {"198.18.0.7", "198.19.255.254", "::ffff:198.18.3.4"}) EXPECT_TRUE(isProxyFakeIP(ip)) << ip;
  for (const char* ip : {"198.17.0.1", "198.20.0.1", "10.0.0.1", "::1", "2001:db8::1", ""})
    EXPECT_FALSE(isProxyFakeIP(ip)) << ip;
}

TEST(AddrGuardTest, OutsideURLNeedsHttpSchemeAndHost) {
  // The brackets belong to the URL syntax and not to the host, so they are removed; that leaves
  // ::1 in the form the address check accepts.
  Result<OutsideURL> u = parseOutsideURL("https://[::1]:8443/a.png");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  // The scheme is matched without regard to case and returned in lower case, and a missing port is
  // filled in from it.
  Result<OutsideURL> plain = parseOutsideURL("HTTP://Img.Example/x");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->scheme, "http");
  EXPECT_EQ(plain->port, 80);
  // The inputs fail for different reasons: a foreign scheme, no scheme at all, or a scheme without
  // a host.
  for (const char* bad : {"ftp://img.example/a.png", "file:///etc/passwd", "img.example/a.png", "http://", "", "::"})
    EXPECT_FALSE(parseOutsideURL(bad).ok()) << bad;
}

// Fakes on loopback reached through pretended public addresses: the guard
// judges the pretended address, the socket then goes to the fake.
class GuardedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each name stands for one kind of answer: public, public mixed with private, private,
    // proxy-tool range, a second public host and loopback.
    names_ = {{"img.example", {"93.184.216.34"}},   {"mixed.example", {"93.184.216.35", "10.9.9.9"}},
              {"lan.example", {"192.168.1.5"}},     {"tool.example", {"198.18.0.7"}},
              {"other.example", {"93.184.216.36"}}, {"loop.example", {"127.0.0.1"}}};
    GuardSeams s;
    // Reads names_ at call time and reports an unlisted name as a failed lookup, so no real DNS is
    // asked.
    s.lookup = [this](const std::string& host) -> Result<std::vector<std::string>> {
      auto it = names_.find(host);
      if (it == names_.end()) return Status(Code::kNetwork, "no such host");
      return it->second;
    };
    s.retarget = [this](std::string& ip, int& port) {
      if (ip == "93.184.216.34" || ip == "93.184.216.36" || ip == "198.18.0.7") {
        ip = "127.0.0.1";
        port = origin_.port();
      }
    };
    // The seams apply beyond this object and capture this, so TearDown has to clear them before
    // the fixture is destroyed.
    setGuardSeams(s);
    // Builds a chain in which /hop/n needs exactly n redirects to reach the final picture at
    // /hop/0. The number is captured by value because the handlers run after the loop has ended.
    for (int n = 1; n <= 6; ++n)
      origin_.on("GET", "/hop/" + std::to_string(n), [n](http::Request&, http::ResponseWriter& w) {
        w.header().set("Location", "/hop/" + std::to_string(n - 1));
        w.writeHeader(302);
      });
    origin_.on("GET", "/hop/0", FakePeer::text(200, "image/png", "final"));
    // Redirects to a literal private address, so the refusal must come without any name lookup.
    origin_.on("GET", "/to-lan", [](http::Request&, http::ResponseWriter& w) {
      w.header().set("Location", "http://10.0.0.1/x.png");
      w.writeHeader(301);
    });
    // Redirects to a different but public host, which must remain allowed.
    origin_.on("GET", "/to-other", [](http::Request&, http::ResponseWriter& w) {
      w.header().set("Location", "http://other.example/hop/0");
      w.writeHeader(307);
    });
  }
  void TearDown() override { setGuardSeams({}); }

  std::map<std::string, std::vector<std::string>> names_;
  FakePeer origin_;
};

TEST_F(GuardedClientTest, NameChecksJudgeEveryAnswer) {
  struct Case {
    const char* host;
    bool blocked;
  };
  // One bad answer is enough: mixed.example is blocked although its first address is public. The
  // literal addresses are not in names_, so they have to be judged directly and not looked up. A
  // name that fails to resolve is not called blocked; the fetch itself reports that failure.
  const Case cases[] = {{"img.example", false},
                        {"mixed.example", true},
                        {"lan.example", true},
                        {"tool.example", true},
                        {"127.0.0.1", true},
                        {"8.8.8.8", false},
                        {"", true},
                        {"unknown.example", false}};
  for (const Case& c : cases) EXPECT_EQ(proxyHostBlocked(c.host), c.blocked) << c.host;
}

TEST_F(GuardedClientTest, InternalNameIsReportedOnceWithAllItsAnswers) {
  std::vector<std::pair<std::string, std::vector<std::string>>> reported;
  auto report = [&](const std::string& host, const std::vector<std::string>& answers) {
    reported.emplace_back(host, answers);
  };
  struct Case {
    const char* host;
    bool internal;
  };
  // Differs from proxyHostBlocked in one row: tool.example is not internal, because a proxy-tool
  // address says nothing about where the host really is.
  const Case cases[] = {
      {"lan.example", true},      {"mixed.example", true}, {"tool.example", false}, {"img.example", false}, {"", true},
      {"unknown.example", false}, {"loop.example", true}};
  for (const Case& c : cases) EXPECT_EQ(resolvedInternal(c.host, report), c.internal) << c.host;
  // An empty host is refused before any lookup, so it has no answers to report.
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].first, "lan.example");
  EXPECT_EQ(reported[0].second, std::vector<std::string>{"192.168.1.5"});
  EXPECT_EQ(reported[1].first, "mixed.example");
  // The report carries all answers in lookup order, the harmless public one included, and not just
  // the address that led to the verdict.
  EXPECT_EQ(reported[1].second, (std::vector<std::string>{"93.184.216.35", "10.9.9.9"}));
  EXPECT_EQ(reported[2].first, "loop.example");
  // No report wanted: the answer alone.
  EXPECT_TRUE(resolvedInternal("lan.example", nullptr));
}

TEST_F(GuardedClientTest, DirectFetchRefusesBlockedAnswersBeforeConnecting) {
  GuardedClient c = GuardedClient::safe(std::chrono::seconds(5));
  // A successful fetch comes first to show that the path to the fake works; without it the
  // refusals below could have an unrelated cause.
  Result<net::Downloaded> ok = guardedDownload("http://img.example/hop/0", c);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->bytes, "final");

  struct Case {
    const char* url;
    Code code;
    const char* message;
  };
  const Case cases[] = {
      {"http://mixed.example/hop/0", Code::kPermission, "拒绝访问内网地址：mixed.example (10.9.9.9)"},
      {"http://loop.example/hop/0", Code::kPermission, "拒绝访问内网地址：loop.example (127.0.0.1)"},
      {"http://127.0.0.1/hop/0", Code::kPermission, "拒绝访问内网地址：127.0.0.1 (127.0.0.1)"},
      {"http://[::1]/hop/0", Code::kPermission, "拒绝访问内网地址：::1 (::1)"},
      // Only a proxy-tool answer: still refused here, but the fallback may try.
      {"http://tool.example/hop/0", Code::kNetwork, "拒绝访问内网地址：tool.example (198.18.0.7)"},
      {"http://unknown.example/hop/0", Code::kNetwork, "域名解析失败：unknown.example"},
  };
  // Taken after the successful fetch; an unchanged count after the loop shows that no refused URL
  // reached the origin.
  size_t before = origin_.requestCount();
  for (const Case& k : cases) {
    Result<net::Downloaded> r = guardedDownload(k.url, c);
    ASSERT_FALSE(r.ok()) << k.url;
    EXPECT_EQ(r.status().code(), k.code) << k.url;
    EXPECT_EQ(r.status().message(), k.message) << k.url;
  }
  EXPECT_EQ(origin_.requestCount(), before);
}

TEST_F(GuardedClientTest, RedirectPolicyOfBothClients) {
  FakePeer proxy;  // a forward proxy that reaches the same origin
  // Fetches the same path from the origin and drops the host that was asked for, so img.example
  // and other.example both end there. Redirects are not followed here: the 3xx has to travel back
  // to the guarded client, whose own policy is being tested.
  proxy.on("*", "*", [this](http::Request& r, http::ResponseWriter& w) {
    Result<net::Response> res =
        net::Client(net::ClientOptions{.followRedirects = false}).get(origin_.url() + r.rawPath);
    if (!res.ok()) return w.writeHeader(502);
    // Location must be passed on or the client would have nothing to follow; Content-Type goes
    // along for the final answer.
    for (const auto& [k, v] : res->headers.all())
      if (k == "Location" || k == "Content-Type") w.header().set(k, v);
    w.writeHeader(static_cast<int>(res->status));
    w.write(res->body);
  });
  // Both clients run through the same checks, one connecting directly and one through the proxy,
  // so their redirect rules cannot drift apart unnoticed.
  const GuardedClient clients[] = {GuardedClient::safe(std::chrono::seconds(5)),
                                   GuardedClient::proxyAware(proxy.url(), std::chrono::seconds(5))};
  for (const GuardedClient& c : clients) {
    // Four redirects are the most that pass: /hop/4 still arrives, and /hop/5 fails on its fifth.
    Result<net::Downloaded> four = guardedDownload("http://img.example/hop/4", c);
    ASSERT_TRUE(four.ok()) << four.status().message();
    EXPECT_EQ(four->bytes, "final");

    Result<net::Downloaded> five = guardedDownload("http://img.example/hop/5", c);
    ASSERT_FALSE(five.ok());
    EXPECT_EQ(five.status().message(), "重定向次数过多");

    Result<net::Downloaded> lan = guardedDownload("http://img.example/to-lan", c);
    ASSERT_FALSE(lan.ok());
    EXPECT_EQ(lan.status().code(), Code::kPermission);
    // A refused redirect has its own wording without the address, unlike the refusal of a first
    // URL.
    EXPECT_EQ(lan.status().message(), "重定向到内网地址被拒绝");

    Result<net::Downloaded> hop = guardedDownload("http://img.example/to-other", c);
    ASSERT_TRUE(hop.ok()) << hop.status().message();
    EXPECT_EQ(hop->bytes, "final");
  }
  // The fallback's requests went through the proxy, in absolute form.
  std::vector<FakePeer::Received> via = proxy.requests();
  ASSERT_FALSE(via.empty());
  // Only the second client was given the proxy URL, so this entry is its first request. Host is
  // the name that was asked for and not the loopback address of the fake.
  EXPECT_EQ(via[0].headers.get("Host"), "img.example");
}

TEST_F(GuardedClientTest, FallbackWithoutProxyLetsProxyToolAddressesThroughOnly) {
  // The text is no usable proxy URL, so this client connects directly. It then accepts
  // tool.example, which the direct client refuses, but still turns down a real private address.
  GuardedClient c = GuardedClient::proxyAware("not a proxy", std::chrono::seconds(5));
  Result<net::Downloaded> tool = guardedDownload("http://tool.example/hop/0", c);
  ASSERT_TRUE(tool.ok()) << tool.status().message();
  EXPECT_EQ(tool->bytes, "final");
  Result<net::Downloaded> lan = guardedDownload("http://lan.example/hop/0", c);
  ASSERT_FALSE(lan.ok());
  EXPECT_EQ(lan.status().code(), Code::kPermission);
  EXPECT_EQ(lan.status().message(), "拒绝访问内网地址：lan.example (192.168.1.5)");
}

TEST_F(GuardedClientTest, StreamSkipsRedirectBodiesAndPassesTheFinalHead) {
  GuardedClient c = GuardedClient::safe(std::chrono::seconds(5));
  long status = 0;
  std::string body;
  net::Request req;
  req.url = "http://img.example/hop/2";
  // Two redirects precede the answer. Since the body is appended, any bytes passed on from a 302
  // would show up in front of "final". Each callback returns true to continue.
  Result<net::Response> r = c.stream(
      req,
      [&](const net::Response& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "final");

  // A receiver that goes away stops the transfer as an error, never a result.
  Result<net::Response> gone = c.stream(
      req, [](const net::Response&) { return true; }, [](std::string_view) { return false; });
  EXPECT_FALSE(gone.ok());
}

}  // namespace
}  // namespace kelo
