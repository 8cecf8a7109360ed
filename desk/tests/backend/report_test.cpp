// Diagnostic reports: what the fake cloud receives, the connection limiter,
// the bounded sender queue, and the page's two report methods and its log.
#include "desk/backend/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desk/tests/client_test_support.h"

namespace kelo::desk::report_test {
namespace {

using kelo::testing::FakePeer;
using testing::DeskClient;

// A clock the test moves by hand.
struct ManualClock {
  // Atomic, so that a thread of the reporter may read the time while the test moves it.
  std::atomic<int64_t> ms{0};
  SteadyClock fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

TEST(Report, ABodyCarriesTheAccountTheTaggedTextAndTheTime) {
  DeskClient c("http://127.0.0.1:1");
  // Taken before the first report, this is the lower bound for both times checked below: ts in
  // milliseconds and the number in the query.
  int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Sent while no user name is set, so its account has to be empty and not left out.
  c.call("ReportError", json::Value::array({"nobody yet"}));
  c.app.changeConfig([](AppConfig& cfg) { cfg.username = "alice"; });
  c.call("ReportError", json::Value::array({"with <tags> & more"}));
  // The reports go out on sender threads; without this wait the requests could be read before both
  // have arrived.
  c.app.reporter()->drain();
  std::vector<FakePeer::Received> got = c.cloud.requests();
  ASSERT_EQ(got.size(), 2u);
  // The order of two senders is not fixed: match by text.
  if (got[0].body.find("nobody") == std::string::npos) std::swap(got[0], got[1]);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, kDebugReportPath);
    EXPECT_EQ(got[i].headers.get("Content-Type"), "application/json");
    ASSERT_EQ(got[i].rawQuery.rfind("_=", 0), 0u) << got[i].rawQuery;
    // The number after "_=" is in nanoseconds: the millisecond bound times 1000000. The minus one
    // turns "greater than" into "at least", for a report made in the very same millisecond.
    EXPECT_GT(std::stoll(got[i].rawQuery.substr(2)), before * 1000000 - 1);
  }
  Result<json::Value> first = json::parse(got[0].body);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["account"], "");
  EXPECT_EQ((*first)["msg"], "[470] nobody yet");
  EXPECT_GE((*first)["ts"].get<int64_t>(), before);
  EXPECT_EQ(got[1].body.find(R"({"account":"alice","msg":"[470] with \u003ctags\u003e \u0026 more","ts":)"), 0u)
      << got[1].body;
  EXPECT_TRUE(c.log.contains("[上报] nobody yet"));
}

TEST(Report, WithoutACloudAReportIsOnlyLogged) {
  kelo::testing::LogCapture log;
  ReporterOptions o;
  Reporter r(o);
  r.report("本地后端进程异常退出");
  r.drain();
  EXPECT_TRUE(log.contains("[上报] 本地后端进程异常退出"));
  // Having no cloud to send to is not counted as a drop; the count is for a full queue.
  EXPECT_EQ(r.dropped(), 0u);
}

TEST(Report, ConnectionFailuresAreReportedOncePerFifteenSeconds) {
  struct Case {
    const char* name;
    std::vector<int64_t> atMs;
    size_t reports;
  };
  // The 15 s run from the last report sent, not from the last failure. In the second row the
  // failure at 5000 is held back; at 16000 it lies 11 s in the past, but the report at 0 lies 16 s
  // back, so a second one goes out. A gap of exactly 15000 ms is enough.
  for (const Case& k : std::vector<Case>{{"5 s apart", {0, 5000}, 1},
                                         {"a third at 16 s", {0, 5000, 16000}, 2},
                                         {"exactly 15 s", {0, 15000}, 2},
                                         {"just inside", {0, 14999}, 1}}) {
    ManualClock clock;
    ReporterOptions o;
    o.clock = clock.fn();
    DeskClient c("http://127.0.0.1:1", o);
    for (int64_t t : k.atMs) {
      clock.ms = t;
      c.app.reporter()->reportConnErr("GET", "/api/v1/products", "Connection refused");
    }
    std::vector<std::string> got = c.reports();
    // Must stop the test on a mismatch, since the next line reads the first element.
    ASSERT_EQ(got.size(), k.reports) << k.name;
    EXPECT_EQ(got[0], "[470] 【连接诊断】GET /api/v1/products 失败：Connection refused") << k.name;
  }
}

TEST(Report, BackendDownNamesWhoHoldsThePortAndTheLogTail) {
  struct Case {
    const char* name;
    // Either a listener, where a default one means a free port, or a failed lookup, which is
    // reported like a free port.
    Result<PortListener> owner;
    std::string log;  // "backend.log"; "-" for none
    std::string msg;
  };
  // The text is kLogTailBytes + 10 long: 10 bytes of "old-lines\n", the x run, and 6 bytes of
  // "\nlast\n". The last kLogTailBytes bytes thus begin right after the old line.
  const std::string longLog = "old-lines\n" + std::string(kLogTailBytes - 6, 'x') + "\nlast\n";
  const std::string downPrefix = "[470] 后端连不上诊断：8099 端口空闲（后端没起来或已退出） | backend.log 末尾：\n";
  // The prefix takes its share of kCloudMsgBytes first and the log gets what is left, taken from
  // its end.
  const std::string longLogMsg = downPrefix + longLog.substr(longLog.size() - (kCloudMsgBytes - downPrefix.size()));
  // Three-byte characters, one byte past a whole number of them, so the cut lands inside one.
  std::string cjkLog;
  while (cjkLog.size() < kCloudMsgBytes) cjkLog += "错";
  cjkLog += "\n";
  const size_t budget = kCloudMsgBytes - downPrefix.size();
  // A cut by bytes may leave one or two trailing bytes of a three-byte character in front. They
  // are recognised by their top bits 10 and removed below, so the message can be a little shorter
  // than the limit but stays valid UTF-8.
  std::string cjkTail = cjkLog.substr(cjkLog.size() - budget);
  while (!cjkTail.empty() && (static_cast<unsigned char>(cjkTail[0]) & 0xC0) == 0x80) cjkTail.erase(0, 1);
  const std::string cjkLogMsg = downPrefix + cjkTail;
  const std::vector<Case> cases = {
      {"free, no log", PortListener{}, "-", "[470] 后端连不上诊断：8099 端口空闲（后端没起来或已退出）"},
      {"free, empty log", PortListener{}, "", "[470] 后端连不上诊断：8099 端口空闲（后端没起来或已退出）"},
      {"lookup failed", Status(Code::kIO, "no /proc"), "", "[470] 后端连不上诊断：8099 端口空闲（后端没起来或已退出）"},
      {"foreign", PortListener{4321, "nginx"}, "panic: x\n",
       "[470] 后端连不上诊断：8099 端口被 nginx(PID 4321) 占用 | backend.log 末尾：\npanic: x\n"},
      // The tail is cut so the whole msg fits what the cloud keeps, newest lines last.
      {"long log", PortListener{}, longLog, longLogMsg},
      // A cut inside a character starts at the next whole one.
      {"cut in a character", PortListener{}, cjkLog, cjkLogMsg},
  };
  for (const Case& k : cases) {
    ReporterOptions o;
    int asked = 0;
    o.portListener = [&](int port) {
      asked = port;
      return k.owner;
    };
    // Declared after the variables the lookup function refers to, so the client is gone before
    // they are.
    DeskClient c("http://127.0.0.1:1", o);
    // "-" creates no file and an empty text creates an empty one; both must give the message
    // without a log part.
    if (k.log != "-") {
      makeDirs(c.app.paths().serverDir());
      // The unnamed stream closes at the end of this statement, so the text is on disk before the
      // report reads it.
      std::ofstream(joinPath(c.app.paths().serverDir(), "backend.log")) << k.log;
    }
    c.call("ReportBackendDown");
    EXPECT_EQ(asked, 8099) << k.name;
    EXPECT_EQ(c.reports(), std::vector<std::string>{k.msg}) << k.name;
  }
}

TEST(Report, RelayReportsShowTheProxyWithoutItsCredentials) {
  struct Case {
    std::string proxy, err, msg;
  };
  // The credentials have to vanish in two places, the proxy shown in brackets and the error text
  // that quotes it. A blank proxy is shown as 无, and one without credentials stays as it is.
  for (const Case& k : std::vector<Case>{
           {"  ", "timeout", "[470] 【生图诊断】连接中转站 https://relay.example 失败：timeout（本机梯子=无）"},
           {" http://u:p@127.0.0.1:7890 ", "proxy http://u:p@127.0.0.1:7890 refused",
            "[470] 【生图诊断】连接中转站 https://relay.example 失败：proxy http://***@127.0.0.1:7890 "
            "refused（本机梯子=http://***@127.0.0.1:7890）"},
           {"socks5://127.0.0.1:7891", "reset",
            "[470] 【生图诊断】连接中转站 https://relay.example 失败：reset（本机梯子=socks5://127.0.0.1:7891）"}}) {
    DeskClient c("http://127.0.0.1:1");
    c.app.reporter()->reportGenConn("https://relay.example", k.proxy, k.err);
    EXPECT_EQ(c.reports(), std::vector<std::string>{k.msg}) << k.proxy;
  }
}

TEST(Report, AFullQueueDropsReportsInsteadOfGrowing) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ReporterOptions o;
  o.senders = 1;
  o.queueCapacity = 2;
  DeskClient c("http://127.0.0.1:1", o);
  // The cloud holds every answer until released, so the one sender stays busy.
  c.cloud.on("POST", kDebugReportPath, [&](http::Request&, http::ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    w.writeHeader(200);
  });
  c.app.reporter()->report("first");
  // The sender must have taken "first" out of the queue before the rest are added. Otherwise it
  // would still fill one of the two places, and three reports would be dropped instead of two.
  ASSERT_TRUE(c.cloud.waitForRequests(1));
  for (const char* m : {"second", "third", "fourth", "fifth"}) c.app.reporter()->report(m);
  // "second" and "third" fill the queue; "fourth" and "fifth" find it full. The newest are lost,
  // not the oldest.
  EXPECT_EQ(c.app.reporter()->dropped(), 2u);
  {
    // Set under the mutex the handler waits with, so the change can't slip in between its check
    // and its sleep and leave it waiting.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(c.reports(), (std::vector<std::string>{"[470] first", "[470] second", "[470] third"}));
}

TEST(Report, ThePageLogsWithItsOwnTag) {
  DeskClient c("http://127.0.0.1:1");
  EXPECT_TRUE(c.call("Log", json::Value::array({"登录框已显示\nline two"})).is_null());
  // The line break is written as a backslash and an n, so a page can't start a log line of its own
  // making.
  EXPECT_EQ(c.log.matching("[前端] ").size(), 1u);
  EXPECT_TRUE(c.log.contains("[前端] 登录框已显示\\nline two"));
}

TEST(Report, ReadFileTailOfShortLongAndMissingFiles) {
  testing::TempDir d;
  std::ofstream(d.file("short")) << "abc";
  std::ofstream(d.file("long")) << "0123456789";
  // Asking for more than the file holds gives the whole file, and a missing file reads as empty,
  // not as an error.
  EXPECT_EQ(readFileTail(d.file("short"), 5), "abc");
  EXPECT_EQ(readFileTail(d.file("long"), 4), "6789");
  EXPECT_EQ(readFileTail(d.file("missing"), 4), "");
}

}  // namespace
}  // namespace kelo::desk::report_test
