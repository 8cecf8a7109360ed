/*
 * Exercises how the desktop program settles on a proxy and downloads through it. The tests follow
 * the order of the choice: a configured address, then the environment and GNOME's settings, then
 * Clash's files and probed local ports, and at the end the cache and the download client that use
 * the answer. Environment, home folder, clock and detector are passed in through option structs,
 * and loopback peers play the proxies, so the results hang on the test's own data. One test
 * changes the real process environment and has to put it back.
 */
#include "desk/backend/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/testing/fake_peer.h"
#include "common/testing/reserved_port.h"
#include "desk/app/app.h"
#include "desk/backend/proxydetect.h"
#include "desk/backend/util.h"
#include "desk/shell/build_settings.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;
using testing::ScratchDir;
using namespace std::chrono_literals;

// The check page's host never resolves: only a proxy ever sees it.
constexpr char kCheckUrl[] = "http://connectivity.test/generate_204";

int closedPort() { return kelo::testing::closedLoopbackPort(); }

std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A fake local proxy program answering the check page with the status.
std::unique_ptr<FakePeer> fakeProxy(int status) {
  auto p = std::make_unique<FakePeer>();
  // 204 and 500 peers differ in nothing but this status, so a test that tells them apart has
  // judged the answer and not the connection.
  p->on("GET", "/generate_204", FakePeer::text(status, "text/plain", ""));
  return p;
}

// The map is captured by value, so the source stays usable after the caller's map is gone. A name
// that is not in it reads as an empty string, the same as a variable set to nothing.
SystemProxySource envOnly(std::map<std::string, std::string> vars) {
  SystemProxySource s;
  s.env = [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  s.gsettings = "";
  return s;
}

// Home and ports come from the test, which keeps the Clash files and listening programs of the
// machine running it out of the result.
DetectOptions detectIn(const std::string& home, std::vector<int> ports) {
  DetectOptions o;
  o.home = home;
  o.ports = std::move(ports);
  o.checkUrl = kCheckUrl;
  return o;
}

TEST(ProxyTextTest, ConfiguredThenSystemNormalised) {
  struct Case {
    const char* configured;
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", {{"https_proxy", "http://e:1"}}, "socks5://127.0.0.1:1080"},  // kept as it is
      {" 127.0.0.1:7890 ", {}, "http://127.0.0.1:7890"},
      {"  ", {}, ""},
      {"", {{"http_proxy", "h:80"}, {"HTTPS_PROXY", "s:443"}}, "http://s:443"},          // https before http
      {"", {{"https_proxy", " "}, {"HTTP_PROXY", "http://u:p@h:8"}}, "http://u:p@h:8"},  // blank skipped
      {"", {{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}}, "http://lower:1"},
  };
  for (const auto& c : cases) {
    ProxyResolver::Options o;
    o.system = envOnly(c.env);
    // The fast answer is given where a wait is not acceptable, so a call to the detector is itself
    // the failure; the returned text just satisfies the signature.
    o.detector = [](const DetectOptions&) -> std::string {
      ADD_FAILURE() << "the fast answer never detects";
      return "";
    };
    ProxyResolver r(o);
    EXPECT_EQ(r.fast(c.configured), c.want) << "'" << c.configured << "'";
  }
}

// gsettings stood in for by a script that answers as GNOME's would.
class GnomeProxyTest : public ::testing::Test {
 protected:
  // Mode 0700 makes the file executable, which running it as a program needs. The check is EXPECT
  // and not ASSERT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_.file(name);
    EXPECT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body, 0700).ok());
    return path;
  }
  std::string ask(const std::string& program, std::chrono::milliseconds timeout = kGsettingsTimeout) {
    // No variables are set, so whatever comes back was answered by the program.
    SystemProxySource s = envOnly({});
    s.gsettings = program;
    s.gsettingsTimeout = timeout;
    return systemProxy(s);
  }
  ScratchDir dir_;
};

TEST_F(GnomeProxyTest, ManualModeGivesHttpsThenHttp) {
  // The script picks its answer by its second and third arguments, the schema and the key. Text
  // values are printed in single quotes, as gsettings does, while the expected results have none:
  // the reader has to strip them.
  const std::string answers = R"(case "$2 $3" in
  "org.gnome.system.proxy mode") echo "'$MODE'" ;;
  "org.gnome.system.proxy.https host") echo "'$HTTPS_HOST'" ;;
  "org.gnome.system.proxy.https port") echo "$HTTPS_PORT" ;;
  "org.gnome.system.proxy.http host") echo "'proxy.lan'" ;;
  "org.gnome.system.proxy.http port") echo "3128" ;;
  *) exit 1 ;;
esac
)";
  struct Case {
    const char* env;
    const char* want;
  };
  // Host and port are judged as a pair. In the third row secure.lan is named but its port is 0, so
  // the https pair is passed over and the http pair gives proxy.lan:3128. With mode none or auto
  // the same filled-in hosts count for nothing.
  const Case cases[] = {
      {"MODE=manual HTTPS_HOST=secure.lan HTTPS_PORT=8443", "secure.lan:8443"},
      {"MODE=manual HTTPS_HOST= HTTPS_PORT=0", "proxy.lan:3128"},
      {"MODE=manual HTTPS_HOST=secure.lan HTTPS_PORT=0", "proxy.lan:3128"},  // no port: not usable
      {"MODE=none HTTPS_HOST=secure.lan HTTPS_PORT=8443", ""},
      {"MODE=auto HTTPS_HOST=secure.lan HTTPS_PORT=8443", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The assignments become the script's second line, right after the #! line, so the case
    // statement below sees them as shell variables. The counter gives each row a program file of
    // its own.
    std::string program = script("gsettings" + std::to_string(n++), std::string(c.env) + "\n" + answers);
    EXPECT_EQ(ask(program), c.want) << c.env;
  }
}

TEST_F(GnomeProxyTest, MissingFailingOrHungProgramIsNone) {
  EXPECT_EQ(ask(dir_.file("no-such-program")), "");
  // The output alone would read as manual mode; the exit status 3 has to overrule it.
  EXPECT_EQ(ask(script("fails", "echo \"'manual'\"; exit 3\n")), "");
  // Killed at the time-out: exec leaves no shell between us and the sleeper.
  EXPECT_EQ(ask(script("hangs", "exec sleep 60\n"), 200ms), "");
}

TEST(ClashConfigTest, PortLinesByPreference) {
  struct Case {
    const char* name;
    const char* text;
    const char* port;
  };
  // Preference goes by key, not by position: mixed-port, then port, then socks-port. Within one
  // key the first line counts, so "port: 1" then "port: 2" gives 1. Quotes, blanks and a carriage
  // return around the number are dropped, but "7890 # main" is not a number and the line is passed
  // over.
  const Case cases[] = {
      {"mixed-port over an earlier port", "port: 7890\nsocks-port: 7891\nmixed-port: 7897\n", "7897"},
      {"port over socks-port", "socks-port: 7891\nport: 7890\n", "7890"},
      {"socks-port alone", "socks-port: 7891\n", "7891"},
      {"comments ignored", "# mixed-port: 1111\n  #port: 2222\nport: \"7890\"\n", "7890"},
      {"first of a key kept", "port: 1\r\nport: 2\r\n", "1"},
      {"indented and spaced", "   mixed-port  :  7897   \n", "7897"},
      {"no number, trailing text", "port: abc\nport: 7890 # main\nmixed-port:\n", ""},
      {"nothing", "", ""},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    ASSERT_TRUE(dir.write("config.yaml", c.text).ok());
    EXPECT_EQ(parseClashPort(dir.file("config.yaml")), c.port) << c.name;
  }
  // A line over 64 KiB ends the reading; what came before counts.
  ASSERT_TRUE(dir.write("long.yaml", "socks-port: 1\n" + std::string(70000, 'x') + "\nport: 2\n").ok());
  // The x line is 70000 bytes, above 65536, so "port: 2" after it is not reached. Had it been
  // read, port would have beaten socks-port and the answer would be 2.
  EXPECT_EQ(parseClashPort(dir.file("long.yaml")), "1");
  EXPECT_EQ(parseClashPort(dir.file("missing.yaml")), "");
}

TEST(ClashConfigTest, FilesReadInOrderProfilesByName) {
  ScratchDir home;
  ASSERT_TRUE(home.write(".config/clash/profiles/b.YML", "port: 2\n").ok());
  ASSERT_TRUE(home.write(".config/clash/profiles/a.yaml", "port: 1\n").ok());
  ASSERT_TRUE(home.write(".config/clash/profiles/c.txt", "port: 3\n").ok());
  // Writing a file below it creates d.yaml as a folder, whose name fits the pattern but which must
  // not be listed.
  ASSERT_TRUE(home.write(".config/clash/profiles/d.yaml/x", "").ok());  // a folder
  ASSERT_TRUE(home.write(".clash/config.yml", "# nothing here\n").ok());
  EXPECT_EQ(clashConfigPort(home.path()), "1");
  std::vector<std::string> files = clashConfigFiles(home.path());
  // Six fixed places come first, then the two profiles: b.YML shows that the ending is matched in
  // either case, while c.txt and the folder d.yaml are left out. The profiles are sorted, although
  // b was written before a.
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0], home.file(".config/clash/config.yaml"));
  EXPECT_EQ(files[6], home.file(".config/clash/profiles/a.yaml"));
  EXPECT_EQ(files[7], home.file(".config/clash/profiles/b.YML"));

  ASSERT_TRUE(home.write(".config/mihomo/config.yaml", "mixed-port: 7897\n").ok());
  // The mihomo file is one of the fixed places, so its port now beats the 1 that a.yaml gave
  // above.
  EXPECT_EQ(clashConfigPort(home.path()), "7897");
  EXPECT_EQ(clashConfigPort(""), "");
}

TEST(DetectProxyTest, ClashFileFirstThenProbedPortsInOrder) {
  auto good = fakeProxy(204);
  auto failing = fakeProxy(500);
  auto later = fakeProxy(204);
  const int closed = closedPort();

  // The Clash file's port wins over every probed one.
  ScratchDir home;
  ASSERT_TRUE(home.write(".config/clash/config.yaml", "mixed-port: " + std::to_string(good->port()) + "\n").ok());
  // The probed port would work too, so getting good's address proves the order and not just that
  // something was found.
  EXPECT_EQ(autoDetectProxy(detectIn(home.path(), {later->port()})), local(good->port()));
  ASSERT_GE(good->requestCount(), 1u);
  // The Host header names the check page although its name has no address: the request was handed
  // to the proxy unresolved.
  FakePeer::Received seen = good->requests()[0];
  EXPECT_EQ(seen.rawPath, "/generate_204");
  EXPECT_EQ(seen.headers.get("Host"), "connectivity.test");

  // A Clash port that fails its test falls back to the probes; a refusing
  // and a failing port are passed over for the first that works.
  ASSERT_TRUE(home.write(".config/clash/config.yaml", "port: " + std::to_string(failing->port()) + "\n").ok());
  std::vector<int> ports = {closed, failing->port(), later->port(), good->port()};
  EXPECT_EQ(autoDetectProxy(detectIn(home.path(), ports)), local(later->port()));

  EXPECT_EQ(autoDetectProxy(detectIn("", {closed, failing->port()})), "");
}

TEST(DetectProxyTest, TestProxyPassesOnlyWorkingProxies) {
  auto ok = fakeProxy(204);
  auto redirect = fakeProxy(302);
  auto broken = fakeProxy(500);
  EXPECT_TRUE(testProxy(local(ok->port()), kCheckUrl));
  // A redirect counts as a working proxy, a 500 does not.
  EXPECT_TRUE(testProxy(local(redirect->port()), kCheckUrl));
  EXPECT_FALSE(testProxy(local(broken->port()), kCheckUrl));
  EXPECT_FALSE(testProxy(local(closedPort()), kCheckUrl));
  EXPECT_FALSE(testProxy("http://127.0.0.1:99999", kCheckUrl));  // does not parse
  EXPECT_FALSE(testProxy("", kCheckUrl));
}

TEST(DetectProxyTest, CheckPageHostIsABuildSettingTestsMayOverride) {
  // Cleared first, because a value inherited from the shell would spoil the default checked next,
  // and cleared again at the end so that later tests in this process don't see check.test. Each
  // DetectOptions is built after the change, since the variable is read on construction.
  unsetenv("KELO_DESK_PROXY_CHECK_HOST");
  EXPECT_EQ(DetectOptions().checkUrl, std::string("http://") + build::kProxyCheckHost + "/generate_204");
  setenv("KELO_DESK_PROXY_CHECK_HOST", "check.test", 1);
  EXPECT_EQ(DetectOptions().checkUrl, "http://check.test/generate_204");
  unsetenv("KELO_DESK_PROXY_CHECK_HOST");
}

TEST(PortOpenTest, OpenAndClosedPortsInOrder) {
  FakePeer open;
  const int closed = closedPort();
  EXPECT_TRUE(portOpen("127.0.0.1:" + std::to_string(open.port())));
  EXPECT_TRUE(portOpen("localhost:" + std::to_string(open.port())));
  EXPECT_FALSE(portOpen("127.0.0.1:" + std::to_string(closed)));
  EXPECT_FALSE(portOpen("127.0.0.1"));
  // Answers stand at the index of their address. The closed one is listed twice and gets two
  // entries, and "bad", which has no port, is false without upsetting its neighbours.
  std::vector<bool> got = portsOpen({"127.0.0.1:" + std::to_string(closed), "127.0.0.1:" + std::to_string(open.port()),
                                     "bad", "127.0.0.1:" + std::to_string(closed)});
  EXPECT_EQ(got, (std::vector<bool>{false, true, false, false}));
}

// A clock a test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  // The returned function points back at this object, so the clock must outlive the resolver that
  // holds it and must not be moved.
  ProxyResolver::Clock fn() {
    return [this] { return t; };
  }
};

TEST(ProxyCacheTest, DetectionReusedForAMinuteEmptyToo) {
  ManualClock clock;
  std::vector<std::string> answers = {"", "http://127.0.0.1:7890"};
  size_t calls = 0;
  ProxyResolver::Options o;
  o.system = envOnly({});
  o.now = clock.fn();
  // The index stops at the last answer: the first call gives the empty one, the second and later
  // ones the address.
  o.detector = [&](const DetectOptions&) { return answers[std::min(calls++, answers.size() - 1)]; };
  ProxyResolver r(o);

  EXPECT_EQ(r.server(""), "");
  clock.t += 59s;
  EXPECT_EQ(r.server(""), "");  // nothing found, and not looked for again
  EXPECT_EQ(calls, 1u);
  // This makes the age exactly 60 s, which already counts as expired; at 59 s the empty answer was
  // still reused.
  clock.t += 1s;
  EXPECT_EQ(r.server(""), "http://127.0.0.1:7890");
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(r.server(" 10.0.0.1:3128"), "http://10.0.0.1:3128");  // a setting never detects
  clock.t += 30s;
  // The age is 30 s, counted from the second detection. The configured address asked for in
  // between has not displaced the cached one.
  EXPECT_EQ(r.server(""), "http://127.0.0.1:7890");
  EXPECT_EQ(calls, 2u);
}

TEST(ProxyCacheTest, AppReadsItsSettingAndFindsAFakeProxy) {
  auto proxy = fakeProxy(204);
  ScratchDir dir;
  ProxyResolver::Options o;
  o.system = envOnly({});
  o.detect = detectIn(dir.path(), {closedPort(), proxy->port()});
  ProxyResolver resolver(o);
  App app(DataPaths{dir.path()}, "");
  // The app holds a plain pointer, so the resolver is declared before it and is destroyed after
  // it.
  app.proxyResolver_ = &resolver;

  // The fast answer stays empty although a working proxy is listening, because finding it takes
  // detection, which is left to the next call.
  EXPECT_EQ(app.resolveFastProxy(), "");
  EXPECT_EQ(app.resolveProxyServer(), local(proxy->port()));
  size_t seen = proxy->requestCount();
  EXPECT_EQ(app.resolveProxyServer(), local(proxy->port()));
  EXPECT_EQ(proxy->requestCount(), seen);  // cached: not tested again

  app.changeConfig([](AppConfig& c) { c.proxy = "socks5://127.0.0.1:1080"; });
  EXPECT_EQ(app.resolveFastProxy(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(app.resolveProxyServer(), "socks5://127.0.0.1:1080");
}

TEST(ProxyDownloadTest, DeadProxyFallsBackToDirect) {
  FakePeer origin;
  origin.on("GET", "/a.png", FakePeer::text(200, "image/png", "PNG"));
  // 192.0.2.1 is not loopback, so the client sends it to the proxy; its
  // direct connection is retargeted at the origin, so nothing leaves here.
  net::ClientOptions o = proxyDownloadOptions(" " + local(closedPort()) + " ", 10s);
  EXPECT_TRUE(o.directAfterProxyFailure);
  o.allowAddress = [](const std::string&, int) { return true; };
  o.retarget = [&](std::string& ip, int& port) {
    if (ip == "192.0.2.1") ip = "127.0.0.1", port = origin.port();
  };
  Result<net::Downloaded> d =
      net::download("http://192.0.2.1:" + std::to_string(origin.port()) + "/a.png", net::Client(o));
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->bytes, "PNG");
  EXPECT_EQ(d->contentType, "image/png");

  // Neither a blank proxy nor one that is not a URL is tried.
  for (const char* p : {"", "  ", "http://127.0.0.1:99999"}) {
    net::ClientOptions direct = proxyDownloadOptions(p, 10s);
    EXPECT_TRUE(direct.direct) << p;
    EXPECT_EQ(direct.proxy, "") << p;
  }
}

TEST(ProxyDownloadTest, BodyOverThirtyMebibytesIsRefused) {
  FakePeer origin;
  // One byte above the cap, the smallest body that has to be refused.
  origin.on("GET", "/big", FakePeer::text(200, "image/png", std::string(net::kDownloadCap + 1, 'x')));
  origin.on("GET", "/gone", FakePeer::json(404, R"({"error":"图片不存在"})"));
  net::Client client = newProxyDownloadClient("", 30s);
  Result<net::Downloaded> big = net::download(origin.url() + "/big", client);
  EXPECT_EQ(big.status().code(), Code::kTooLarge);
  Result<net::Downloaded> gone = net::download(origin.url() + "/gone", client);
  // The error text of the JSON body is joined to the status, so the user reads the server's own
  // reason.
  EXPECT_EQ(gone.status().message(), "HTTP 404：图片不存在");
}

}  // namespace
}  // namespace kelo::desk
