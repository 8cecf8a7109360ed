// The Shopee driver against a fake local backend (its collect tasks), the fake
// "chromium" and "node" first on PATH: the shop link, the flags, resume or a
// fresh run, the credential files that exist only while a driver is recorded,
// and the sealed cookie.
#include "desk/shopee_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "desk/serverapi.h"
#include "desk/tests/driver_test_support.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;
using testing::DriverRig;
using testing::eventually;
using testing::fileText;

// Only a shop link is cut: /shop/123/search?x=1#f loses "/search" and the fragment but keeps the
// query. A product link keeps even its fragment, and a link without a scheme or on another host
// comes back unchanged.
TEST(ShopeeLinks, ShopLinksAreCutToTheShopAndOthersStayAsTheyAre) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://shopee.tw/shop/123/search?x=1#f", "https://shopee.tw/shop/123?x=1"},
           Case{"  https://shopee.tw/shop/123  ", "https://shopee.tw/shop/123"},
           Case{"https://shopee.tw/product/5/6?x=1#f", "https://shopee.tw/product/5/6?x=1#f"},
           Case{"https://shopee.tw/杯子-i.5.6", "https://shopee.tw/杯子-i.5.6"},
           Case{"shopee.tw/shop/123/search", "shopee.tw/shop/123/search"},
           Case{"https://example.com/shop/123/search#f", "https://example.com/shop/123/search#f"},
           Case{"https://shopee.tw/shopname#top", "https://shopee.tw/shopname"},
       })
    EXPECT_EQ(normalizeShopUrl(c.in), c.want) << c.in;
}

// A task counts only if it has both a url and a shopId. The host is copied with its capitals, and
// the id may be a string or a number: in the second case two tasks are passed over and the numeric
// 7 gives /shop/7.
TEST(ShopeeLinks, TheShopComesFromTheFirstTaskOnAShopeeHost) {
  struct Case {
    const char* name;
    std::vector<json::Value> tasks;
    const char* want;
  };
  for (const Case& c : {
           Case{"host as written",
                {{{"url", "https://SHOPEE.tw/p-i.5.6"}, {"shopId", "5"}},
                 {{"url", "https://shopee.tw/x"}, {"shopId", "9"}}},
                "https://SHOPEE.tw/shop/5"},
           Case{"skips tasks without both",
                {{{"url", "https://shopee.tw/a"}}, {{"shopId", "3"}}, {{"url", "https://shopee.tw/b"}, {"shopId", 7}}},
                "https://shopee.tw/shop/7"},
           Case{"other hosts only", {{{"url", "https://example.com/a"}, {"shopId", "1"}}}, ""},
           Case{"no scheme", {{{"url", "shopee.tw/a"}, {"shopId", "1"}}}, ""},
       })
    EXPECT_EQ(deriveShopUrl(c.tasks), c.want) << c.name;
}

TEST(ShopeeFlags, FlagsInOrderWithPacingDefaultsAndScope) {
  // Each value probes one rule of the number flags: 2.0 is written without decimals, 1500000 in
  // exponent form as 1.5e+06, a collectMin of 0.5 comes out as 1 and a restEvery of 0 as 200. The
  // blanks around f1 are trimmed.
  json::Value o = {{"itemMin", 2.0},     {"itemMax", 1500000.0}, {"collectMin", 0.5},    {"restEvery", 0.0},
                   {"folderId", " f1 "}, {"folderName", "夏季"}, {"scope", "sales-only"}};
  std::vector<std::string> f = shopeeCollectFlags(o, "http://127.0.0.1:9222", "/d/shopee", "https://shopee.tw/shop/1",
                                                  "https://cloud.example", "seller");
  // Five flags for the connection and shop, six for pacing bounds, then rest-every, the two folder
  // flags and the scope make 15.
  ASSERT_EQ(f.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 5),
            (std::vector<std::string>{"--endpoint=http://127.0.0.1:9222", "--state-dir=/d/shopee",
                                      "--shop=https://shopee.tw/shop/1", "--cloud-url=https://cloud.example",
                                      "--account=seller"}));
  // The six bounds are compared as a set, so their order among themselves is free, but they must
  // sit between the fifth and the twelfth flag. The collect-max, rest-min and rest-max values are
  // defaults, as the options don't give them.
  EXPECT_EQ(std::set<std::string>(f.begin() + 5, f.begin() + 11),
            (std::set<std::string>{"--item-min=2", "--item-max=1.5e+06", "--collect-min=1", "--collect-max=2",
                                   "--rest-min=300", "--rest-max=600"}));
  EXPECT_EQ(
      std::vector<std::string>(f.begin() + 11, f.end()),
      (std::vector<std::string>{"--rest-every=200", "--folder-id=f1", "--folder-name=夏季", "--scope=sales-only"}));
  // The scope is matched by case, so "Sales-Only" falls back to both. Without the two folder
  // flags, 13 of the 15 remain. An empty cloud address still yields its flag, with nothing after
  // the equals sign.
  std::vector<std::string> plain =
      shopeeCollectFlags({{"scope", "Sales-Only"}, {"itemMax", 1.5}}, "e", "d", "s", "", "");
  EXPECT_EQ(plain.back(), "--scope=both");
  EXPECT_EQ(plain.size(), 13u) << "no folder flags when none is given";
  EXPECT_TRUE(std::find(plain.begin(), plain.end(), "--item-max=1.5") != plain.end());
  EXPECT_TRUE(std::find(plain.begin(), plain.end(), "--cloud-url=") != plain.end());
}

// A rig whose local backend is a fake answering the task list.
struct ShopeeRig : DriverRig {
  // The app's server address and the reporter both point at the fake backend, and any POST is
  // answered with ok, so a test only has to supply the task list. The driver script is written
  // after preparePackage, so this version line is what the file ends up holding.
  ShopeeRig() {
    app.changeConfig([&](AppConfig& c) {
      c.serverUrl = backend.url();
      c.username = "seller";
      c.token = "tok-123";
    });
    ReporterOptions r;
    r.cloudBaseUrl = backend.url();
    installBackendClient(app, r, {});
    backend.on("POST", "*", FakePeer::json(200, R"({"ok":true})"));
    preparePackage();
    EXPECT_TRUE(
        replaceFile(app.paths().under("pddsupport/shopee_driver.js"), "const SHOPEE_DRIVER_VERSION = 47;\n").ok());
  }
  // Sets the answer to the task list request. Call it before StartShopeeCollect, which fetches the
  // list.
  void tasks(const std::string& body, int status = 200) {
    backend.on("GET", "/api/v1/collect/tasks", FakePeer::json(status, body));
  }
  std::string shopee(const char* name) const { return app.paths().under(std::string("shopee/") + name); }
  // Built after the DriverRig base but before the constructor body, so its url is ready when the
  // config is written.
  FakePeer backend;
};

// Two of the three tasks are pending: "a" has status 0 and "b" has none, which counts the same,
// while "c" has status 1 and is dropped. Both pending ones name shop 5, which fixes the shop link
// the tests expect.
constexpr const char* kTwoTasks =
    R"({"tasks":[{"id":"a","url":"https://shopee.tw/p-i.5.6","shopId":"5","status":0,"extra":{"k":1}},)"
    R"({"id":"b","url":"https://shopee.tw/q-i.5.7","shopId":"5"},{"id":"c","status":1}]})";

TEST(ShopeeCollect, AStartHandsThePendingTasksAndCredentialsToTheDriver) {
  ShopeeRig rig;
  rig.tasks(kTwoTasks);
  // Saved before the start, because the start is what writes the cookie out as cookie.txt for the
  // driver.
  EXPECT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", "SPC_EC=abc; SPC_U=1"}}), (json::Value{{"ok", true}}));
  json::Value out =
      rig.drivers().StartShopeeCollect({{"folderId", "f1"}, {"folderName", "夏季"}, {"scope", "sales-only"}});
  ASSERT_EQ(out, (json::Value{{"ok", true}, {"taskCount", 2}})) << rig.log.all();
  // The start returns before the fake node has recorded its arguments, so the test polls for them.
  ASSERT_TRUE(eventually([&] { return rig.nodeRun().is_object(); }));
  std::vector<std::string> argv = rig.nodeRun()["argv"];
  // The script path comes first and the 15 flags follow, so each flag sits one place further on
  // than in the flag list: the shop is the third flag and argv[3].
  ASSERT_EQ(argv.size(), 16u);
  EXPECT_EQ(argv[0], rig.app.paths().under("pddsupport") + "/shopee_driver.js");
  EXPECT_EQ(argv[3], "--shop=https://shopee.tw/shop/5");
  EXPECT_EQ(argv[5], "--account=seller");
  EXPECT_EQ(argv.back(), "--scope=sales-only");

  // The driver gets only the pending tasks, so the file holds two of the three. The nested "extra"
  // shows that members are copied whole and not picked by name.
  Result<json::Value> tasks = json::parse(fileText(rig.shopee("tasks.json")));
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ((*tasks)["tasks"].size(), 2u);
  EXPECT_EQ((*tasks)["tasks"][0]["extra"]["k"], 1) << "every member is passed on";
  Result<json::Value> auth = json::parse(fileText(rig.shopee("auth.json")));
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(*auth, (json::Value{{"backendUrl", "http://127.0.0.1:8099"}, {"token", "tok-123"}}));
  EXPECT_EQ(fileText(rig.shopee("cookie.txt")), "SPC_EC=abc; SPC_U=1");
  // The files hold the token and the cookie, so they must be readable by their owner alone. They
  // are checked while the driver runs, since auth.json and cookie.txt go when it stops.
  for (const char* f : {"tasks.json", "auth.json", "cookie.txt"}) {
    struct stat sb {};
    ASSERT_EQ(::stat(rig.shopee(f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  // The saved copy is sealed, never plain.
  EXPECT_EQ(fileText(rig.shopee("cookie.sealed")).find("SPC_EC"), std::string::npos);
  json::Value cookie = rig.drivers().ShopeeCookieStatus();
  EXPECT_EQ(cookie["hasCookie"], true);
  EXPECT_GT(cookie["savedAt"].get<int64_t>(), 0);

  json::Value st = rig.drivers().ShopeeStatus();
  // Pins the number of members, so that one added or dropped shows up here.
  EXPECT_EQ(st.size(), 17u) << st.dump();
  EXPECT_EQ(st["nodeRun"], true);
  EXPECT_EQ(rig.drivers().ShopeePendingCount(), (json::Value{{"ok", true}, {"count", 2}}));

  // Shutdown kills it and takes the credential files away.
  rig.drivers().stopShopee();
  EXPECT_TRUE(rig.log.contains("【虾皮】已停掉 Node 驱动器 pid=")) << rig.log.all();
  EXPECT_FALSE(fileExists(rig.shopee("auth.json")));
  EXPECT_FALSE(fileExists(rig.shopee("cookie.txt")));
  EXPECT_EQ(rig.drivers().ShopeeStatus()["nodeRun"], false);
}

TEST(ShopeeCollect, TheDriversEndTakesItsCredentialFilesAlong) {
  ShopeeRig rig;
  rig.tasks(kTwoTasks);
  // In this mode the fake node ends by itself, so the clean-up is tested without a call to
  // stopShopee.
  rig.env.set("FAKE_NODE_MODE", "exit");
  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true);
  // The credential file is checked once, right after this wait, so it must be gone by the time
  // shopeeDriverRunning turns false. The log line may come later and is polled for.
  ASSERT_TRUE(eventually([&] { return !rig.drivers().shopeeDriverRunning(); }));
  EXPECT_FALSE(fileExists(rig.shopee("auth.json")));
  EXPECT_TRUE(eventually([&] { return rig.log.contains("【虾皮】Node 驱动器 pid="); })) << rig.log.all();
}

TEST(ShopeeCollect, RefusalsSayWhatIsMissing) {
  struct Case {
    const char* name;
    std::string tasks;
    int status;
    json::Value options;
    std::string wantPrefix;
  };
  // The cases fail at successive points: no pending task, no task on a Shopee host, a given
  // shopUrl that is refused although the tasks would yield shop 5, and a failed fetch. Only the
  // start of the message is compared, because the fetch error has its detail appended.
  for (const Case& c : {
           Case{"all done", R"({"tasks":[{"status":1,"url":"https://shopee.tw/a","shopId":"1"}]})", 200,
                json::Value::object(), kNoShopeeTasks},
           Case{"other hosts", R"({"tasks":[{"url":"https://example.com/a","shopId":"1"}]})", 200,
                json::Value::object(), kNoShopLink},
           Case{"not shopee", kTwoTasks, 200, {{"shopUrl", "https://example.com/shop/1"}}, kNotShopeeLink},
           Case{"fetch fails", R"({"error":"坏了"})", 500, json::Value::object(), "拉取采集任务失败："},
       }) {
    ShopeeRig rig;
    rig.tasks(c.tasks, c.status);
    json::Value out = rig.drivers().StartShopeeCollect(c.options);
    EXPECT_EQ(out["ok"], false) << c.name;
    EXPECT_TRUE(out.value("err", "").starts_with(c.wantPrefix)) << c.name << ": " << out.dump();
    EXPECT_FALSE(rig.drivers().shopeeDriverRunning()) << c.name;
  }
}

TEST(ShopeeCollect, TheSameShopNotEndedResumesAndAnythingElseStartsAfresh) {
  struct Case {
    const char* name;
    const char* shop;
    const char* status;
    bool keeps;
  };
  // kTwoTasks leads to shop 5, so a saved state for shop 5 that is neither completed nor stopped
  // is resumed. A paused state for shop 6 is thrown away like an ended one.
  for (const Case& c : {Case{"paused", "https://shopee.tw/shop/5", "paused", true},
                        Case{"completed", "https://shopee.tw/shop/5", "completed", false},
                        Case{"stopped", "https://shopee.tw/shop/5", "stopped", false},
                        Case{"another shop", "https://shopee.tw/shop/6", "paused", false}}) {
    ShopeeRig rig;
    rig.tasks(kTwoTasks);
    rig.env.set("FAKE_NODE_MODE", "exit");
    ASSERT_TRUE(makeDirs(rig.app.paths().under("shopee")).ok());
    // Stands for what an earlier run left behind: the shop and status that the start compares with
    // the new request.
    const std::string state = json::Value{{"shopUrl", c.shop}, {"status", c.status}}.dump();
    ASSERT_TRUE(replaceFile(rig.shopee("state.json"), state).ok());
    ASSERT_TRUE(replaceFile(rig.shopee("events.jsonl"), "{}\n").ok());
    ASSERT_TRUE(replaceFile(rig.shopee("control.json"), "{}").ok());
    ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true) << c.name;
    // The control file goes even on a resume, so an old command can't reach the new driver. State
    // and events stay or go together.
    EXPECT_FALSE(fileExists(rig.shopee("control.json"))) << c.name;
    EXPECT_EQ(fileExists(rig.shopee("state.json")), c.keeps) << c.name;
    EXPECT_EQ(fileExists(rig.shopee("events.jsonl")), c.keeps) << c.name;
  }
}

TEST(ShopeeCookie, AnEmptyCookieOrAnUnwritableFolderIsRefused) {
  ShopeeRig rig;
  // Blanks and line breaks alone count as empty, and the status call after it shows that the
  // refusal saved nothing.
  EXPECT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", "  \n"}}), (json::Value{{"ok", false}, {"err", kEmptyCookie}}));
  EXPECT_EQ(rig.drivers().ShopeeCookieStatus(), (json::Value{{"ok", true}, {"hasCookie", false}}));
  // The cookie text goes to the driver byte for byte, a JSON array too.
  const std::string array = R"([{"name":"SPC_EC","value":"x","domain":".shopee.tw"}])";
  ASSERT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", array}})["ok"], true);
  rig.tasks(kTwoTasks);
  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true);
  // Read before stopShopee, which removes the file.
  EXPECT_EQ(fileText(rig.shopee("cookie.txt")), array);
  rig.drivers().stopShopee();

  ASSERT_TRUE(replaceFile(rig.app.paths().under("blocked"), "file").ok());
  DriverRig other;
  // With a regular file in place of the data folder, nothing can be created below it, so saving
  // must report the failure.
  std::filesystem::remove_all(other.app.paths().root);
  ASSERT_TRUE(replaceFile(other.dir.file("data"), "a file where the data folder goes").ok());
  json::Value out = other.drivers().SaveShopeeCookie({{"cookie", "a=b"}});
  EXPECT_EQ(out["ok"], false);
  EXPECT_TRUE(out.value("err", "").starts_with("保存失败：")) << out.dump();
}

}  // namespace
}  // namespace kelo::desk
