// Every driver start that finds the DevTools endpoint answering hands it the
// seller's cookie and token only when our own dedicated Chrome holds the
// port: a stranger's listener (another program, another user's program) is
// refused before any browser or driver starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "desk/backend/serverapi.h"
#include "desk/backend/util.h"
#include "desk/drivers/shopee_driver.h"
#include "desk/shell/process.h"
#include "desk/tests/drivers/driver_test_support.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;
using testing::DriverRig;
using testing::eventually;

constexpr const char* kTasks = R"({"tasks":[{"id":"a","url":"https://shopee.tw/p-i.5.6","shopId":"5","status":0}]})";

struct OwnerRig : testing::ShopeeRig {
  OwnerRig() { tasks(kTasks); }
  // Once the options are final: the layer is made with them.
  DriverLayer& primed() {
    EXPECT_EQ(drivers().SaveShopeeCookie({{"cookie", "SPC_EC=secret"}})["ok"], true);
    return drivers();
  }
};

// The four starts that use an answering endpoint.
struct Start {
  const char* name;
  std::function<json::Value(DriverLayer&)> call;
};
const std::vector<Start>& starts() {
  static const std::vector<Start> kStarts = {
      {"StartShopeeCollect", [](DriverLayer& d) { return d.StartShopeeCollect(json::Value::object()); }},
      {"StartPddCollect",
       [](DriverLayer& d) {
         return d.StartPddCollect({{"keywords", "连衣裙"}});
       }},
      {"ShopeePrepare",
       [](DriverLayer& d) {
         return d.ShopeePrepare({{"shop", "https://shopee.tw/shop/5"}});
       }},
      {"ShopeeRecord",
       [](DriverLayer& d) {
         return d.ShopeeRecord({{"shop", "https://shopee.tw/shop/5"}});
       }},
  };
  return kStarts;
}

// A DevTools look-alike answering 200 to everything on 127.0.0.1:port; as
// root it runs as "nobody", as another local user's program would.
Result<std::shared_ptr<Process>> startStranger(int port) {
  ProcessOptions po;
  const char* server =
      "import http.server, sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        self.send_response(200); self.end_headers(); self.wfile.write(b'{}')\n"
      "    def log_message(self, *a): pass\n"
      "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
  if (::getuid() == 0) po.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a :
       {std::string("/usr/bin/python3"), std::string("-c"), std::string(server), std::to_string(port)})
    po.argv.push_back(a);
  po.workDir = "/";
  return Process::start(po);
}

void expectNothingStarted(OwnerRig& rig, const char* name) {
  EXPECT_TRUE(rig.chromeLaunches().empty()) << name;
  EXPECT_FALSE(rig.nodeRun().is_object()) << name;
  EXPECT_FALSE(rig.drivers().shopeeDriverRunning()) << name;
  EXPECT_FALSE(rig.drivers().pddDriverRunning()) << name;
  EXPECT_FALSE(fileExists(rig.app.paths().under("shopee/auth.json"))) << name;
  EXPECT_FALSE(fileExists(rig.app.paths().under("shopee/cookie.txt"))) << name;
}

TEST(EndpointOwner, AStrangersListenerOnThePortIsRefusedByEveryStart) {
  for (const Start& s : starts()) {
    OwnerRig rig;
    Result<std::shared_ptr<Process>> stranger = startStranger(rig.port.port());
    ASSERT_TRUE(stranger.ok()) << stranger.status().message();
    ASSERT_TRUE(eventually([&] { return rig.primed().endpointAlive(); })) << s.name;
    json::Value out = s.call(rig.drivers());
    EXPECT_EQ(out["ok"], false) << s.name;
    const std::string prefix = "调试端口 " + std::to_string(rig.port.port()) + " 已被其他程序占用：";
    // Root without the right to look into another user's process sees only
    // that someone holds the port.
    const std::string named = prefix + "python3（PID " + std::to_string((*stranger)->pid()) + "）";
    const std::string unseen = prefix + "其他用户的程序";
    const std::string err = out.value("err", "");
    EXPECT_TRUE(err == named || err == unseen) << s.name << ": " << err;
    expectNothingStarted(rig, s.name);
    EXPECT_TRUE((*stranger)->running()) << s.name;
    (*stranger)->stop();
  }
}

// A folder laid out like /proc for the port: its LISTEN row, and, when pid is
// set, the process holding the socket with its command line.
void procFixture(const std::string& root, int port, int pid, const std::vector<std::string>& argv) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", port);
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:" +
      std::string(hex) +
      " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 777 1 0 100 0 0 10 0\n";
  ASSERT_TRUE(makeDirs(root + "/net").ok());
  ASSERT_TRUE(replaceFile(root + "/net/tcp", table).ok());
  if (pid == 0) return;
  const std::string dir = root + "/" + std::to_string(pid);
  ASSERT_TRUE(makeDirs(dir + "/fd").ok());
  ASSERT_TRUE(replaceFile(dir + "/comm", "chromium\n").ok());
  std::string cmdline;
  for (const std::string& a : argv) cmdline += a + '\0';
  ASSERT_TRUE(replaceFile(dir + "/cmdline", cmdline).ok());
  ASSERT_EQ(::symlink("socket:[777]", (dir + "/fd/3").c_str()), 0);
}

TEST(EndpointOwner, OnlyAHolderStartedWithOurProfileIsUsed) {
  struct Case {
    const char* name;
    int pid;
    std::vector<std::string> argv;  // with "$profile" for our profile folder
    std::string wantErr;            // empty: accepted
  };
  const std::vector<Case> cases = {
      {"unseen holder", 0, {}, "其他用户的程序"},
      {"another profile", 4242, {"chromium", "--user-data-dir=/home/other/profile"}, "chromium（PID 4242）"},
      {"our profile as a prefix", 4242, {"chromium", "--user-data-dir=$profile-x"}, "chromium（PID 4242）"},
      {"ours", 4242, {"chromium", "--remote-debugging-port=9222", "--user-data-dir=$profile"}, ""},
  };
  for (const Case& c : cases) {
    for (const Start& s : starts()) {
      const std::string what = std::string(c.name) + " / " + s.name;
      FakePeer devtools;
      devtools.on("GET", "/json/*", FakePeer::json(200, "[]"));
      OwnerRig rig;
      rig.options.port = devtools.port();
      rig.options.procRoot = rig.dir.file("proc");
      std::vector<std::string> argv = c.argv;
      for (std::string& a : argv)
        if (size_t at = a.find("$profile"); at != std::string::npos) a.replace(at, 8, rig.options.profileDir);
      procFixture(rig.options.procRoot, devtools.port(), c.pid, argv);
      json::Value out = s.call(rig.primed());
      if (c.wantErr.empty()) {
        EXPECT_EQ(out["ok"], true) << what << ": " << out.dump() << rig.log.all();
        EXPECT_TRUE(eventually([&] { return rig.nodeRun().is_object(); })) << what;
        EXPECT_TRUE(rig.chromeLaunches().empty()) << what;
        rig.drivers().stopShopee();
      } else {
        EXPECT_EQ(out, (json::Value{
                           {"ok", false},
                           {"err", "调试端口 " + std::to_string(devtools.port()) + " 已被其他程序占用：" + c.wantErr}}))
            << what;
        expectNothingStarted(rig, s.name);
      }
    }
  }
}

TEST(EndpointOwner, AStartedBrowserIsUsedOnlyWhenItHoldsThePort) {
  // The tables show no listener of ours after the launch (another program
  // took the port first): the browser started, yet no driver is.
  for (const Start& s : starts()) {
    OwnerRig rig;
    rig.options.procRoot = rig.dir.file("proc");
    ASSERT_TRUE(makeDirs(rig.options.procRoot + "/net").ok());
    ASSERT_TRUE(replaceFile(rig.options.procRoot + "/net/tcp", "  sl  local_address\n").ok());
    json::Value out = s.call(rig.primed());
    EXPECT_EQ(out,
              (json::Value{{"ok", false},
                           {"err", "调试端口 " + std::to_string(rig.port.port()) + " 已被其他程序占用：未知程序"}}))
        << s.name;
    EXPECT_EQ(rig.chromeLaunches().size(), 1u) << s.name;
    EXPECT_FALSE(rig.nodeRun().is_object()) << s.name;
    EXPECT_FALSE(fileExists(rig.app.paths().under("shopee/cookie.txt"))) << s.name;
  }
}

TEST(EndpointOwner, TheLaunchRefusesAListenerItCannotSee) {
  FakePeer devtools;
  devtools.on("GET", "/json/*", FakePeer::json(200, "[]"));
  DriverRig rig;
  rig.options.port = devtools.port();
  rig.options.procRoot = rig.dir.file("proc");
  procFixture(rig.options.procRoot, devtools.port(), 0, {});
  EXPECT_EQ(
      rig.drivers().StartPddChrome(),
      (json::Value{{"ok", false},
                   {"err", "调试端口 " + std::to_string(devtools.port()) + " 已被其他程序占用：其他用户的程序"}}));
  EXPECT_TRUE(rig.chromeLaunches().empty());
}

}  // namespace
}  // namespace kelo::desk
