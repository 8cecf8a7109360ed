// The Shopee driver against a fake local backend (its collect tasks), the fake
// "chromium" and "node" first on PATH: the shop link, the flags, resume or a
// fresh run, the credential files that exist only while a driver is recorded,
// and the sealed cookie.
#include "desk/drivers/shopee_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "desk/backend/serverapi.h"
#include "desk/drivers/shopee_restore.h"
#include "desk/tests/drivers/driver_test_support.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;
using testing::DriverRig;
using testing::eventually;
using testing::fileText;
using testing::RealBackend;
using testing::ScratchDir;
using testing::ShopeeRig;

// The rows fix what normalizeShopUrl may touch. Outer blanks go, and a shop link loses its
// fragment and anything in the path after the id, while the query survives:
// "/shop/123/search?x=1#f" becomes "/shop/123?x=1". A bare name such as "/shopname" counts as a
// shop link too, so its "#top" is cut. Product links, links without a scheme and links to other
// hosts come back unchanged, fragment included.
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

// deriveShopUrl walks the tasks in order and builds the link from the first one that has both a
// shopId and a url with a scheme on a Shopee host. The shopId may be a string or a number. An
// empty string means that no task qualified, which StartShopeeCollect turns into kNoShopLink.
TEST(ShopeeLinks, TheShopComesFromTheFirstTaskOnAShopeeHost) {
  struct Case {
    const char* name;
    std::vector<json::Value> tasks;
    const char* want;
  };
  for (const Case& c : {
           // Both tasks qualify here, so the result also proves that the first wins: shop 5, not
           // 9. The host keeps the capitals it was written with, although it is matched without
           // regard to them.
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

// The driver's command line has a fixed shape: five leading flags, six pacing flags, then
// --rest-every, the optional folder flags and --scope last. The other tests index into argv by
// these positions, so moving a flag means changing them too.
TEST(ShopeeFlags, FlagsInOrderWithPacingDefaultsAndScope) {
  json::Value o = {{"itemMin", 2.0},     {"itemMax", 1500000.0}, {"collectMin", 0.5},    {"restEvery", 0.0},
                   {"folderId", " f1 "}, {"folderName", "夏季"}, {"scope", "sales-only"}};
  std::vector<std::string> f = shopeeCollectFlags(o, "http://127.0.0.1:9222", "/d/shopee", "https://shopee.tw/shop/1",
                                                  "https://cloud.example", "seller");
  // 15 is 5 leading flags, 6 pacing flags and 4 at the end: rest-every, folder-id, folder-name and
  // scope.
  ASSERT_EQ(f.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 5),
            (std::vector<std::string>{"--endpoint=http://127.0.0.1:9222", "--state-dir=/d/shopee",
                                      "--shop=https://shopee.tw/shop/1", "--cloud-url=https://cloud.example",
                                      "--account=seller"}));
  // Compared as a set, so the order among the six pacing flags is left free. The given collectMin
  // of 0.5 comes out as 1, and the large itemMax in the short exponent form 1.5e+06.
  EXPECT_EQ(std::set<std::string>(f.begin() + 5, f.begin() + 11),
            (std::set<std::string>{"--item-min=2", "--item-max=1.5e+06", "--collect-min=1", "--collect-max=2",
                                   "--rest-min=300", "--rest-max=600"}));
  // A restEvery of 0 ends up as 200, the value a run without options gets as well. The folder id
  // loses its surrounding blanks: " f1 " becomes "f1".
  EXPECT_EQ(
      std::vector<std::string>(f.begin() + 11, f.end()),
      (std::vector<std::string>{"--rest-every=200", "--folder-id=f1", "--folder-name=夏季", "--scope=sales-only"}));
  // Scope is matched with its case, so "Sales-Only" is not recognised and falls back to "both".
  // The count is 13, the 15 from above less the two folder flags.
  std::vector<std::string> plain =
      shopeeCollectFlags({{"scope", "Sales-Only"}, {"itemMax", 1.5}}, "e", "d", "s", "", "");
  EXPECT_EQ(plain.back(), "--scope=both");
  EXPECT_EQ(plain.size(), 13u) << "no folder flags when none is given";
  EXPECT_TRUE(std::find(plain.begin(), plain.end(), "--item-max=1.5") != plain.end());
  // An empty cloud address still yields its flag with nothing after the equals sign. Only the
  // folder flags disappear when they have no value.
  EXPECT_TRUE(std::find(plain.begin(), plain.end(), "--cloud-url=") != plain.end());
}

constexpr const char* kTwoTasks =
    R"({"tasks":[{"id":"a","url":"https://shopee.tw/p-i.5.6","shopId":"5","status":0,"extra":{"k":1}},)"
    R"({"id":"b","url":"https://shopee.tw/q-i.5.7","shopId":"5"},{"id":"c","status":1}]})";

// Follows one run from start to stop. The saved cookie and the login from the configuration become
// files in the state folder, the pending tasks become tasks.json, the driver gets its flags, and
// stopShopee takes the credential files away again.
TEST(ShopeeCollect, AStartHandsThePendingTasksAndCredentialsToTheDriver) {
  ShopeeRig rig;
  rig.tasks(kTwoTasks);
  // The cookie has to be saved before the start, because the start is what writes the plain
  // cookie.txt for the driver.
  EXPECT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", "SPC_EC=abc; SPC_U=1"}}), (json::Value{{"ok", true}}));
  json::Value out =
      rig.drivers().StartShopeeCollect({{"folderId", "f1"}, {"folderName", "夏季"}, {"scope", "sales-only"}});
  // An ASSERT rather than an EXPECT, since everything below reads files and a process that exist
  // only after a successful start.
  ASSERT_EQ(out, (json::Value{{"ok", true}, {"taskCount", 2}})) << rig.log.all();
  // The driver is a separate process that leaves its record in its own time, so the test polls
  // until the record can be read as an object.
  ASSERT_TRUE(eventually([&] { return rig.nodeRun().is_object(); }));
  std::vector<std::string> argv = rig.nodeRun()["argv"];
  // The script path plus the 15 flags counted in the flags test, so flag n sits at argv[n + 1]:
  // --shop is flag 2 and is found at argv[3].
  ASSERT_EQ(argv.size(), 16u);
  EXPECT_EQ(argv[0], rig.app.paths().under("pddsupport") + "/shopee_driver.js");
  EXPECT_EQ(argv[3], "--shop=https://shopee.tw/shop/5");
  EXPECT_EQ(argv[5], "--account=seller");
  EXPECT_EQ(argv.back(), "--scope=sales-only");

  Result<json::Value> tasks = json::parse(fileText(rig.shopee("tasks.json")));
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ((*tasks)["tasks"].size(), 2u);
  EXPECT_EQ((*tasks)["tasks"][0]["extra"]["k"], 1) << "every member is passed on";
  Result<json::Value> auth = json::parse(fileText(rig.shopee("auth.json")));
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(*auth, (json::Value{{"backendUrl", "http://127.0.0.1:8099"}, {"token", "tok-123"}}));
  EXPECT_EQ(fileText(rig.shopee("cookie.txt")), "SPC_EC=abc; SPC_U=1");
  // All three files must be readable and writable by their owner only. The mask 0777 drops the
  // file type bits that st_mode carries as well, so that the comparison with 0600 is exact.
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
  // Pins the number of members in the status answer. Adding or removing one has to be matched here
  // on purpose.
  EXPECT_EQ(st.size(), 17u) << st.dump();
  EXPECT_EQ(st["nodeRun"], true);
  // The count uses the same pending rule as the start: "a" and "b", not "c".
  EXPECT_EQ(rig.drivers().ShopeePendingCount(), (json::Value{{"ok", true}, {"count", 2}}));

  // Shutdown kills it and takes the credential files away.
  rig.drivers().stopShopee();
  // Nothing is polled from here on: when stopShopee returns, the log line must be written, both
  // credential files gone and the run no longer reported.
  EXPECT_TRUE(rig.log.contains("【虾皮】已停掉 Node 驱动器 pid=")) << rig.log.all();
  EXPECT_FALSE(fileExists(rig.shopee("auth.json")));
  EXPECT_FALSE(fileExists(rig.shopee("cookie.txt")));
  EXPECT_EQ(rig.drivers().ShopeeStatus()["nodeRun"], false);
}

// The other way a run ends: the driver exits by itself, without stopShopee. The cleanup must then
// come from whatever notices the exit.
TEST(ShopeeCollect, TheDriversEndTakesItsCredentialFilesAlong) {
  ShopeeRig rig;
  rig.tasks(kTwoTasks);
  // Set before the start, because a process takes its environment over when it is launched.
  rig.env.set("FAKE_NODE_MODE", "exit");
  ASSERT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", "SPC_EC=abc"}})["ok"], true);
  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true);
  // The two file checks that follow do not wait. The credential files therefore have to be gone by
  // the time shopeeDriverRunning() turns false, or a caller could see "not running" while they
  // still lie there.
  ASSERT_TRUE(eventually([&] { return !rig.drivers().shopeeDriverRunning(); }));
  EXPECT_FALSE(fileExists(rig.shopee("auth.json")));
  EXPECT_FALSE(fileExists(rig.shopee("cookie.txt")));
  EXPECT_TRUE(eventually([&] { return rig.log.contains("【虾皮】Node 驱动器 pid="); })) << rig.log.all();
}

// One row for each refusal: nothing pending, pending tasks that yield no shop, a given link on
// another host, and a task fetch that fails. None of them may leave a driver recorded.
TEST(ShopeeCollect, RefusalsSayWhatIsMissing) {
  struct Case {
    const char* name;
    std::string tasks;
    int status;
    json::Value options;
    std::string wantPrefix;
  };
  // In "not shopee" the tasks alone would give a good shop, so the row shows that a wrong shopUrl
  // is refused and not quietly replaced by the derived one. Answers are compared by prefix because
  // the fetch failure goes on with details after its fixed words.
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

// A run resumes only if state.json names the same shop and its status is not an ended one. The
// tasks give shop 5, so "paused" for shop 5 keeps the files, while "completed", "stopped" or shop
// 6 clears state.json and events.jsonl for a fresh run.
TEST(ShopeeCollect, TheSameShopNotEndedResumesAndAnythingElseStartsAfresh) {
  struct Case {
    const char* name;
    const char* shop;
    const char* status;
    bool keeps;
  };
  for (const Case& c : {Case{"paused", "https://shopee.tw/shop/5", "paused", true},
                        Case{"completed", "https://shopee.tw/shop/5", "completed", false},
                        Case{"stopped", "https://shopee.tw/shop/5", "stopped", false},
                        Case{"another shop", "https://shopee.tw/shop/6", "paused", false}}) {
    ShopeeRig rig;
    rig.tasks(kTwoTasks);
    rig.env.set("FAKE_NODE_MODE", "exit");
    // The state folder is made by hand, since the files of the earlier run have to be in place
    // before the start looks at them.
    ASSERT_TRUE(makeDirs(rig.app.paths().under("shopee")).ok());
    const std::string state = json::Value{{"shopUrl", c.shop}, {"status", c.status}}.dump();
    ASSERT_TRUE(replaceFile(rig.shopee("state.json"), state).ok());
    ASSERT_TRUE(replaceFile(rig.shopee("events.jsonl"), "{}\n").ok());
    ASSERT_TRUE(replaceFile(rig.shopee("control.json"), "{}").ok());
    ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true) << c.name;
    // control.json goes whether the run resumes or not. A command left over from the earlier run,
    // such as a stop, would otherwise be waiting for the new driver.
    EXPECT_FALSE(fileExists(rig.shopee("control.json"))) << c.name;
    EXPECT_EQ(fileExists(rig.shopee("state.json")), c.keeps) << c.name;
    EXPECT_EQ(fileExists(rig.shopee("events.jsonl")), c.keeps) << c.name;
  }
}

// Chrome is started first, so that the collect start finds a running one and has to choose between
// keeping and restarting it. The choice hangs on the stamp file in the profile: a different
// version restarts Chrome, while no stamp leaves it alone.
TEST(ShopeeCollect, AStaleExtensionStampRestartsChromeAndAMissingOneDoesNot) {
  for (bool stale : {false, true}) {
    ShopeeRig rig;
    rig.tasks(kTwoTasks);
    rig.env.set("FAKE_NODE_MODE", "exit");
    ASSERT_EQ(rig.drivers().StartPddChrome()["ok"], true);
    const std::string stamp = rig.options.profileDir + "/extension-version.txt";
    if (stale) {
      // "1.8.1" is also the beginning of the current "1.8.103", so a comparison by prefix would
      // wrongly take this stamp as up to date.
      ASSERT_TRUE(replaceFile(stamp, "1.8.1").ok());
    } else {
      std::filesystem::remove(stamp);
    }
    ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true) << rig.log.all();
    // StartPddChrome accounts for one launch. The second exists only when the stale stamp forced a
    // restart, which then writes the current version into the stamp, so the next start does not
    // restart again.
    EXPECT_EQ(rig.chromeLaunches().size(), stale ? 2u : 1u) << stale;
    EXPECT_EQ(rig.log.contains("【虾皮】内置采集插件版本已更新，重启专用 Chrome 加载最新插件"), stale);
    if (stale) {
      EXPECT_EQ(fileText(stamp), "1.8.103");
    }
  }
}

// The "node" put on PATH here is executable, so it is found, but its interpreter does not exist
// and launching it fails. This reaches the error path after the lookup, which a missing "node"
// would not.
TEST(ShopeeCollect, AFailedDriverStartIsReportedAndLeavesNoCredentials) {
  ShopeeRig rig;
  rig.tasks(kTwoTasks);
  ASSERT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", "SPC_EC=abc"}})["ok"], true);
  // Found on PATH, yet it cannot be started.
  ASSERT_TRUE(replaceFile(rig.bin + "/node", "#!/nonexistent/interpreter\n", {.mode = 0755}).ok());
  json::Value out = rig.drivers().StartShopeeCollect(json::Value::object());
  EXPECT_EQ(out["ok"], false);
  const std::string err = out.value("err", "");
  EXPECT_TRUE(err.starts_with("启动虾皮 Node 驱动器失败：")) << err;
  // The log repeats the whole error returned to the caller behind its own prefix, so the two can
  // be matched word for word.
  EXPECT_TRUE(rig.log.contains("虾皮采集驱动器启动失败：" + err)) << rig.log.all();
  // The driver never ran, so no exit will ever trigger the cleanup. The failing start itself has
  // to leave no credential files behind.
  EXPECT_FALSE(fileExists(rig.shopee("auth.json")));
  EXPECT_FALSE(fileExists(rig.shopee("cookie.txt")));
  EXPECT_FALSE(rig.drivers().shopeeDriverRunning());
}

// A second start replaces the driver that is running. The first one's exit is noticed later, when
// auth.json and cookie.txt already belong to the second, so the cleanup must check that the ended
// process is still the recorded one before it deletes them.
TEST(ShopeeCollect, ADriverStartedWhileAnotherRunsKeepsItsCredentials) {
  ShopeeRig rig;
  rig.tasks(kTwoTasks);
  ASSERT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", "SPC_EC=abc"}})["ok"], true);
  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true);
  std::vector<std::string> started = rig.log.matching("【虾皮】已启动 Node 驱动器 pid=");
  ASSERT_EQ(started.size(), 1u) << rig.log.all();
  // Takes everything after "pid=" (four characters), which works only as long as the pid is the
  // last thing in that log message. The pid is needed to wait for the exit of exactly the first
  // driver.
  const std::string firstPid = started[0].substr(started[0].find("pid=") + 4);
  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true);
  ASSERT_TRUE(eventually([&] { return rig.log.has("【虾皮】Node 驱动器 pid=" + firstPid + " 已退出"); }))
      << rig.log.all();
  // The older one's watcher logs before it looks at the record: let it finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // What still runs is the second driver, and its files must have survived the end of the first.
  EXPECT_TRUE(rig.drivers().shopeeDriverRunning());
  EXPECT_TRUE(fileExists(rig.shopee("auth.json")));
  EXPECT_EQ(fileText(rig.shopee("cookie.txt")), "SPC_EC=abc");
  rig.drivers().stopShopee();
  EXPECT_FALSE(fileExists(rig.shopee("auth.json")));
  EXPECT_FALSE(fileExists(rig.shopee("cookie.txt")));
}

// Each command overwrites control.json with the command, its source and a sequence number. The
// loop writes three in quick succession and wants each number strictly greater than the last, so a
// clock value that can repeat would not do by itself.
TEST(ShopeeCollect, CommandsAreWrittenOrTheirFailureSaidAndACountFailureToo) {
  ShopeeRig rig;
  int64_t last = 0;
  for (const char* command : {"pause", "continue", "stop"}) {
    EXPECT_EQ(rig.drivers().ShopeeCommand(command), (json::Value{{"ok", true}})) << command;
    Result<json::Value> c = json::parse(fileText(rig.shopee("control.json")));
    ASSERT_TRUE(c.ok()) << command;
    EXPECT_EQ((*c)["command"], command);
    EXPECT_EQ((*c)["source"], "desktop");
    EXPECT_GT((*c)["sequence"].get<int64_t>(), last) << command;
    last = (*c)["sequence"].get<int64_t>();
  }
  // A plain file in place of the folder makes the write fail for any user. Taking write permission
  // away would not stop a test that runs as root.
  std::filesystem::remove_all(rig.app.paths().under("shopee"));
  ASSERT_TRUE(replaceFile(rig.app.paths().under("shopee"), "a file where the state folder goes").ok());
  json::Value failed = rig.drivers().ShopeeCommand("stop");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed.value("err", "").starts_with("写入控制文件失败：")) << failed.dump();

  rig.tasks(R"({"error":"坏了"})", 500);
  json::Value count = rig.drivers().ShopeePendingCount();
  EXPECT_EQ(count["ok"], false);
  // A failed fetch reports a count of 0 as well, so only "ok" tells "nothing pending" from "not
  // known".
  EXPECT_EQ(count["count"], 0);
  EXPECT_FALSE(count.value("err", "").empty()) << count.dump();
}

// Covers the cookie's way in and out: blank input is refused, good input is stored with its time
// and handed on unchanged, and a failing write is reported instead of being lost.
TEST(ShopeeCookie, AnEmptyCookieOrAnUnwritableFolderIsRefused) {
  ShopeeRig rig;
  // A fixed clock makes savedAt predictable. The 123 milliseconds at the end show that the time is
  // not rounded to seconds.
  rig.options.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1746064800123)); };
  // Text made only of blanks and line breaks counts as empty. Nothing is stored by the refusal, so
  // the status that follows has no savedAt member at all.
  EXPECT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", "  \n"}}), (json::Value{{"ok", false}, {"err", kEmptyCookie}}));
  EXPECT_EQ(rig.drivers().ShopeeCookieStatus(), (json::Value{{"ok", true}, {"hasCookie", false}}));
  // The cookie text goes to the driver byte for byte, a JSON array too.
  const std::string array = R"([{"name":"SPC_EC","value":"x","domain":".shopee.tw"}])";
  ASSERT_EQ(rig.drivers().SaveShopeeCookie({{"cookie", array}})["ok"], true);
  EXPECT_EQ(rig.drivers().ShopeeCookieStatus(),
            (json::Value{{"ok", true}, {"hasCookie", true}, {"savedAt", int64_t{1746064800123}}}));
  rig.tasks(kTwoTasks);
  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object())["ok"], true);
  EXPECT_EQ(fileText(rig.shopee("cookie.txt")), array);
  rig.drivers().stopShopee();

  ASSERT_TRUE(replaceFile(rig.app.paths().under("blocked"), "file").ok());
  DriverRig other;
  // The data folder itself is replaced by a plain file, so no folder can be created below it and
  // the sealed cookie has nowhere to go.
  std::filesystem::remove_all(other.app.paths().root);
  ASSERT_TRUE(replaceFile(other.dir.file("data"), "a file where the data folder goes").ok());
  json::Value out = other.drivers().SaveShopeeCookie({{"cookie", "a=b"}});
  EXPECT_EQ(out["ok"], false);
  EXPECT_TRUE(out.value("err", "").starts_with("保存失败：")) << out.dump();
}

// Both modes look for a shop in steps: the shopUrl argument, then shop, then for recording the
// pending tasks, and last the shopUrl in state.json. A given link on another host ends the search
// with a refusal. One rig serves the whole test, so each successful start has to be stopped before
// the next.
TEST(ShopeeModes, PrepareAndRecordFindTheirShopAndRefuseWhileADriverRuns) {
  ShopeeRig rig;
  rig.tasks(R"({"error":"坏了"})", 500);
  // No argument, a failing task fetch and no state.json yet: every source is empty, and the answer
  // asks for a link.
  EXPECT_EQ(rig.drivers().ShopeePrepare(json::Value::object()), (json::Value{{"ok", false}, {"err", kNeedShopLink}}));
  EXPECT_EQ(rig.drivers().ShopeeRecord(json::Value::object()), (json::Value{{"ok", false}, {"err", kNeedShopLink}}))
      << "a failed task fetch leaves no shop";
  EXPECT_EQ(rig.drivers().ShopeePrepare({{"shop", "https://example.com/shop/1"}}),
            (json::Value{{"ok", false}, {"err", kNotShopeeLink}}));

  // Both arguments are given to show that shopUrl comes before shop, so shop 9 and not 8. The link
  // is also cut like any other: "/shop/9/search#x" becomes "/shop/9".
  ASSERT_EQ(rig.drivers().ShopeePrepare(
                {{"shopUrl", "https://shopee.tw/shop/9/search#x"}, {"shop", "https://shopee.tw/shop/8"}}),
            (json::Value{{"ok", true}}))
      << rig.log.all();
  ASSERT_TRUE(eventually([&] { return rig.nodeRun().is_object(); }));
  std::vector<std::string> argv = rig.nodeRun()["argv"];
  // 14 is the script path, six leading arguments, six pacing flags and --rest-every. There is no
  // --scope and no folder flag in this mode.
  ASSERT_EQ(argv.size(), 14u);
  // The mode flag stands right behind --shop, which moves --cloud-url and --account one place
  // further than in a collect run. Without a cloud configured, --cloud-url is still passed, with
  // an empty value.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 7),
            (std::vector<std::string>{
                "--endpoint=" + rig.drivers().endpoint(), "--state-dir=" + rig.app.paths().under("shopee"),
                "--shop=https://shopee.tw/shop/9", "--prepare", "--cloud-url=", "--account=seller"}));
  EXPECT_EQ(std::set<std::string>(argv.begin() + 7, argv.begin() + 13),
            (std::set<std::string>{"--item-min=1", "--item-max=1.5", "--collect-min=1", "--collect-max=2",
                                   "--rest-min=300", "--rest-max=600"}));
  EXPECT_EQ(argv.back(), "--rest-every=200");
  EXPECT_TRUE(fileExists(rig.shopee("auth.json")));
  EXPECT_FALSE(fileExists(rig.shopee("tasks.json"))) << "no task list for a prepare run";

  // The prepare run from above is still alive. Unlike a second collect start, which replaces the
  // running driver, these two modes refuse and each names itself in the message.
  EXPECT_EQ(rig.drivers().ShopeePrepare({{"shop", "https://shopee.tw/shop/9"}}),
            (json::Value{{"ok", false}, {"err", "虾皮采集驱动正在运行，请先停止再重新准备"}}));
  EXPECT_EQ(rig.drivers().ShopeeRecord({{"shop", "https://shopee.tw/shop/9"}}),
            (json::Value{{"ok", false}, {"err", "虾皮采集驱动正在运行，请先停止再录制"}}));
  rig.drivers().stopShopee();
  EXPECT_FALSE(fileExists(rig.shopee("auth.json")));

  // Record: the tasks' shop before the last run's; prepare goes straight to the last run's.
  struct Case {
    const char* name;
    bool record;
    bool tasksAnswer;
    const char* wantShop;
  };
  // The tasks point to shop 5 and state.json to shop 77, so the shop in argv tells which source
  // was used. Recording falls back to 77 only when the fetch fails.
  for (const Case& c : {Case{"record from the tasks", true, true, "https://shopee.tw/shop/5"},
                        Case{"record, fetch failing", true, false, "https://shopee.tw/shop/77"},
                        Case{"prepare ignores the tasks", false, true, "https://shopee.tw/shop/77"}}) {
    rig.tasks(c.tasksAnswer ? kTwoTasks : R"({"error":"坏了"})", c.tasksAnswer ? 200 : 500);
    // Without this, the wait below would be satisfied at once by the record of the previous run
    // and the test would compare old arguments.
    std::filesystem::remove(rig.dir.file("node-run.json"));
    // The test driver writes its own state at each start.
    ASSERT_TRUE(replaceFile(rig.shopee("state.json"), R"({"shopUrl":"https://shopee.tw/shop/77"})").ok());
    json::Value out = c.record ? rig.drivers().ShopeeRecord(json::Value::object())
                               : rig.drivers().ShopeePrepare(json::Value::object());
    ASSERT_EQ(out, (json::Value{{"ok", true}})) << c.name;
    ASSERT_TRUE(eventually([&] { return rig.nodeRun().is_object(); })) << c.name;
    std::vector<std::string> got = rig.nodeRun()["argv"];
    EXPECT_EQ(got[3], std::string("--shop=") + c.wantShop) << c.name;
    EXPECT_EQ(got[4], c.record ? "--record" : "--prepare") << c.name;
    // Needed between the rows, because a driver still running would make the next one be refused.
    rig.drivers().stopShopee();
  }
}

// The returned error is the same in both modes; only the log puts the mode's own words in front of
// it. The text also shows that writing the login file is the step that fails.
TEST(ShopeeModes, AFailedStartIsReportedWithTheModesWords) {
  for (bool record : {false, true}) {
    ShopeeRig rig;
    rig.tasks(kTwoTasks);
    // With a plain file where the state folder belongs, nothing can be written into it.
    ASSERT_TRUE(replaceFile(rig.app.paths().under("shopee"), "a file where the state folder goes").ok());
    json::Value args = {{"shop", "https://shopee.tw/shop/5"}};
    json::Value out = record ? rig.drivers().ShopeeRecord(args) : rig.drivers().ShopeePrepare(args);
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out.value("err", "").starts_with("写插件登录态失败：")) << out.dump();
    EXPECT_TRUE(rig.log.contains(record ? "虾皮录制模式启动失败：写插件登录态失败："
                                        : "虾皮采集页准备失败：写插件登录态失败："))
        << rig.log.all();
    EXPECT_FALSE(rig.drivers().shopeeDriverRunning());
  }
}

// A second kelo-erp as the cloud: the member "seller", whose token the
// desktop holds, and the progress stored through the cloud's own route.
struct ShopeeCloud {
  // Members are constructed before this body runs, so the backend already answers even though it
  // is declared last in the struct. The first account is the administrator, whose token is needed
  // to create "seller"; the answer to that second request carries the member's own token. The
  // check is an EXPECT because an ASSERT returns a value and cannot be used in a constructor.
  ShopeeCloud() {
    json::Value admin = post("/api/v1/auth/setup", {{"username", "boss"}, {"password", "secret1"}}, "");
    json::Value member =
        post("/api/v1/users", {{"username", "seller"}, {"password", "secret2"}}, admin.value("token", ""));
    token = member.value("token", "");
    EXPECT_FALSE(token.empty()) << member.dump();
  }
  json::Value post(const std::string& path, const json::Value& body, const std::string& bearer) {
    return call("POST", path, body, bearer);
  }
  // Sends one JSON request and returns the parsed answer. A transport error or a status other than
  // 200 marks the test as failed but does not stop it, and a body that cannot be parsed comes back
  // as a null value.
  json::Value call(const std::string& method, const std::string& path, const json::Value& body,
                   const std::string& bearer) {
    net::Request req;
    req.method = method;
    req.url = backend.url() + path;
    req.body = body.dump();
    req.headers.set("Content-Type", "application/json");
    // The setup request is made before any token exists, so an empty bearer sends no Authorization
    // header at all.
    if (!bearer.empty()) req.headers.set("Authorization", "Bearer " + bearer);
    Result<net::Response> r = net::Client().send(req);
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.status().message());
    Result<json::Value> v = r.ok() ? json::parse(r->body) : Result<json::Value>(r.status());
    return v.ok() ? *v : json::Value();
  }
  // State and memory travel together in one request. A test that needs only one of them passes an
  // empty object for the other.
  void store(const json::Value& state, const json::Value& memory) {
    post("/api/v1/collect/state", {{"account", "seller"}, {"state", state}, {"memory", memory}}, token);
  }
  ShopeeCloudAccess access() const { return {backend.url(), "seller", token}; }
  RealBackend backend;
  std::string token;
};

// The same hand-over as with the fake backend, but here the real one decides what a stored task
// looks like. Of three tasks, t1 without a status and t2 with status 0 are pending, and t3 with
// status 1 is not.
TEST(ShopeeCollect, TheRealBackendsPendingTasksAreHandedOnWhole) {
  ShopeeCloud local;  // the local backend: a real kelo-erp, the member "seller"
  DriverRig rig;
  FakePeer reports;
  // Takes any POST, so that whatever the installed client reports has somewhere to go and does not
  // reach the backend under test.
  reports.on("POST", "*", FakePeer::json(200, R"({"ok":true})"));
  rig.app.changeConfig([&](AppConfig& c) {
    c.serverUrl = local.backend.url();
    c.username = "seller";
    c.token = local.token;
  });
  ReporterOptions r;
  r.cloudBaseUrl = reports.url();
  installBackendClient(rig.app, r, {});
  rig.preparePackage();
  ASSERT_TRUE(
      replaceFile(rig.app.paths().under("pddsupport/shopee_driver.js"), "const SHOPEE_DRIVER_VERSION = 47;\n").ok());
  rig.env.set("FAKE_NODE_MODE", "exit");
  const json::Value tasks = json::parse(R"([
    {"id":"t1","platform":"shopee","sourceId":"5.61","shopId":"5","url":"https://shopee.tw/a-i.5.61"},
    {"id":"t2","platform":"shopee","sourceId":"5.62","shopId":"5","url":"https://shopee.tw/b-i.5.62","status":0},
    {"id":"t3","platform":"shopee","sourceId":"5.63","shopId":"5","url":"https://shopee.tw/c-i.5.63","status":1}])")
                                .value();
  local.call("PUT", "/api/v1/collect/tasks", {{"platform", "shopee"}, {"tasks", tasks}}, local.token);

  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object()), (json::Value{{"ok", true}, {"taskCount", 2}}))
      << rig.log.all();
  Result<json::Value> written = json::parse(fileText(rig.app.paths().under("shopee/tasks.json")));
  ASSERT_TRUE(written.ok());
  ASSERT_EQ((*written)["tasks"].size(), 2u);
  // The tasks keep the order in which they were stored: t1, then t2.
  for (size_t i = 0; i < 2; ++i) {
    const json::Value& t = (*written)["tasks"][i];
    EXPECT_EQ(t["id"], i == 0 ? "t1" : "t2");
    // What the backend adds is passed on too.
    EXPECT_TRUE(t.contains("createTime") && t.contains("sourceId")) << t.dump();
  }
  ASSERT_TRUE(eventually([&] { return rig.nodeRun().is_object(); }));
  EXPECT_EQ(rig.nodeRun()["argv"][3], "--shop=https://shopee.tw/shop/5");
  EXPECT_EQ(rig.drivers().ShopeePendingCount(), (json::Value{{"ok", true}, {"count", 2}}));

  // A login the backend no longer takes.
  rig.app.changeConfig([](AppConfig& c) { c.token = "expired"; });
  // Only the token changes, so the failure comes from the backend refusing the login. It must
  // surface as a failed task fetch, not as an empty task list.
  json::Value out = rig.drivers().StartShopeeCollect(json::Value::object());
  EXPECT_EQ(out["ok"], false);
  const std::string err = out.value("err", "");
  ASSERT_TRUE(err.starts_with("拉取采集任务失败：")) << err;
  // Cuts the caller's prefix off the error and expects the rest behind the log's own prefix, so
  // the same details appear in both places.
  EXPECT_TRUE(rig.log.contains("拉取虾皮采集任务清单失败：" + err.substr(std::string("拉取采集任务失败：").size())))
      << rig.log.all();
}

// The cloud's state.json replaces the local one as a whole when its updatedAt is later. Equal
// times keep the local file, so a restore with nothing new writes nothing. A missing file or an
// empty time loses to any cloud time.
TEST(ShopeeRestore, TheCloudStateReplacesTheLocalOneOnlyWhenNewer) {
  ShopeeCloud cloud;
  struct Case {
    const char* name;
    const char* local;  // nullptr: no local file
    const char* cloud;
    bool replaced;
  };
  // The local time has the later hour, 23:00 against 10:00, but the earlier day, so the date has
  // to decide.
  for (const Case& c : {Case{"newer", "2025-05-01T23:00:00+08:00", "2025-05-02T10:00:00+08:00", true},
                        Case{"equal", "2025-05-02T10:00:00+08:00", "2025-05-02T10:00:00+08:00", false},
                        Case{"older", "2025-05-03T00:00:00+08:00", "2025-05-02T10:00:00+08:00", false},
                        Case{"no local file", nullptr, "2025-05-02T10:00:00+08:00", true},
                        Case{"local without a time", "", "2025-05-02T10:00:00+08:00", true}}) {
    // A fresh capture for each row, since the rows that keep the local file also check that the
    // restore message was not logged.
    kelo::testing::LogCapture log;
    ScratchDir dir;
    const std::string stateDir = dir.file("shopee");
    const std::string local = json::Value{{"updatedAt", c.local ? c.local : ""}, {"from", "local"}}.dump();
    if (c.local) {
      ASSERT_TRUE(dir.write("shopee/state.json", local).ok());
    }
    cloud.store({{"updatedAt", c.cloud}, {"from", "cloud"}, {"shopUrl", "https://shopee.tw/shop/5"}},
                json::Value::object());
    restoreShopeeProgress(stateDir, cloud.access());
    Result<json::Value> now = json::parse(fileText(stateDir + "/state.json"));
    ASSERT_TRUE(now.ok()) << c.name;
    EXPECT_EQ(mapStr(*now, "from"), c.replaced ? "cloud" : "local") << c.name;
    EXPECT_EQ(log.contains(std::string("【虾皮】已从云端恢复采集进度（updatedAt=") + c.cloud + "）"), c.replaced)
        << c.name << ": " << log.all();
    // The restored file gets the same owner-only mode as the files the start writes.
    if (c.replaced) {
      struct stat sb {};
      ASSERT_EQ(::stat((stateDir + "/state.json").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0600u) << c.name;
    }
  }
}

// An entry is taken from the cloud as a whole, never mixed field by field: "v" tells which side it
// came from. The state sent along is empty, so only the memory file is looked at.
TEST(ShopeeRestore, MemoryEntriesMergeByLastSuccessfulAt) {
  ShopeeCloud cloud;
  ScratchDir dir;
  const std::string local = R"({"entries":{)"
                            R"("older":{"lastSuccessfulAt":"2025-05-02","v":"local"},)"
                            R"("newer":{"lastSuccessfulAt":"2025-05-01","v":"local"},)"
                            R"("same":{"lastSuccessfulAt":"2025-05-01","v":"local"},)"
                            R"("plainHere":7,"plainThere":{"lastSuccessfulAt":"2025-05-01","v":"local"},)"
                            R"("plainOverPlain":1},"version":3,"note":"kept"})";
  ASSERT_TRUE(dir.write("shopee/shopee-collected.json", local).ok());
  cloud.store(json::Value::object(), json::parse(R"({"entries":{)"
                                                 R"("older":{"lastSuccessfulAt":"2025-05-01","v":"cloud"},)"
                                                 R"("newer":{"lastSuccessfulAt":"2025-05-02","v":"cloud"},)"
                                                 R"("same":{"lastSuccessfulAt":"2025-05-01","v":"cloud"},)"
                                                 R"("absent":{"v":"cloud"},"absentPlain":"x",)"
                                                 R"("plainHere":{"lastSuccessfulAt":"","v":"cloud"},)"
                                                 R"("plainThere":"x","plainOverPlain":2}})")
                                         .value());
  restoreShopeeProgress(dir.file("shopee"), cloud.access());
  Result<json::Value> got = json::parse(fileText(dir.file("shopee/shopee-collected.json")));
  ASSERT_TRUE(got.ok());
  // Only "entries" is merged. The cloud's memory has no "version" or "note", and the local ones
  // must survive.
  EXPECT_EQ((*got)["version"], 3);
  EXPECT_EQ((*got)["note"], "kept");
  const json::Value& e = (*got)["entries"];
  struct Case {
    const char* key;
    json::Value want;
  };
  for (const Case& c : {
           Case{"older", "local"},       // the cloud's is older
           Case{"newer", "cloud"},       // the cloud's is newer
           Case{"same", "local"},        // not smaller stays
           Case{"absent", "cloud"},      // absent locally: always taken
           Case{"plainHere", "cloud"},   // an object over a local non-object
           Case{"plainThere", "local"},  // a non-object only fills an absent key
       })
    EXPECT_EQ(e[c.key].value("v", ""), c.want) << c.key;
  EXPECT_EQ(e["absentPlain"], "x");
  // Neither side is an object here, so there are no times to compare and the local 1 stays over
  // the cloud's 2.
  EXPECT_EQ(e["plainOverPlain"], 1);

  // A file whose entries are no object starts them afresh; a missing file too.
  ScratchDir other;
  ASSERT_TRUE(other.write("m.json", R"({"entries":[1],"k":true})").ok());
  json::Value memory = {{"entries", {{"a", {{"v", 1}}}}}};
  ASSERT_TRUE(mergeShopeeMemory(other.file("m.json"), memory).ok());
  // Compared as text, which also fixes the output as compact JSON without a line break at the end.
  // The array [1] is dropped, while "k" next to it is kept.
  EXPECT_EQ(fileText(other.file("m.json")), R"({"entries":{"a":{"v":1}},"k":true})");
  json::Value again = {{"entries", {{"b", 2}}}};
  ASSERT_TRUE(mergeShopeeMemory(other.file("none.json"), again).ok());
  EXPECT_EQ(fileText(other.file("none.json")), R"({"entries":{"b":2}})");
}

// The merge reads both memories without their trees; what it writes must be
// what the parser's view of the same texts gives: later duplicates win, keys
// and values come back in the encoder's form, text the scan cannot vouch for
// is still read.
TEST(ShopeeRestore, MergedMemoryReadsTheTextsAsTheParserDoes) {
  struct Case {
    const char* name;
    const char* local;  // nullptr: no file
    std::string cloud;  // the answer's body
    const char* want;   // compared in the encoder's form
  };
  // An empty state in every answer, so that only the memory has any effect.
  const std::string state = R"("state":{},)";
  const std::vector<Case> cases = {
      {"cloud duplicate: the later one is compared", R"({"entries":{"k":{"lastSuccessfulAt":"5"}}})",
       "{" + state + R"("memory":{"entries":{"k":{"lastSuccessfulAt":"9"},"k":{"lastSuccessfulAt":"1"}}}})",
       R"({"entries":{"k":{"lastSuccessfulAt":"5"}}})"},
      {"later memory and entries win", R"({"entries":{}})",
       "{" + state + R"("memory":{"entries":{"a":1}},"memory":{"entries":{"b":2},"entries":{"c":3}}})",
       R"({"entries":{"c":3}})"},
      {"later local entries win", R"({"entries":{"a":1},"x":0,"entries":{"b":2},"x":1})",
       "{" + state + R"("memory":{"entries":{}}})", R"({"entries":{"b":2},"x":1})"},
      {"blanks, escapes and numbers in the encoder's form",
       " {\"z\" : [1.50, 2e2], \"entries\" : { \"\\u0061\" : {\"lastSuccessfulAt\" : \"1\", \"v\" : \"x\"}, \"c\" : "
       "\"<\\u00e9>\" }, "
       "\"a\" : null } \n",
       "{" + state +
           "\"memory\":{\"entries\":{\"\\u0061\":{\"lastSuccessfulAt\":\"2\",\"n\":-0.0},\"b\\n\":true}}}\r\n",
       R"({"a":null,"entries":{"a":{"lastSuccessfulAt":"2","n":-0.0},"b\n":true,"c":"<\u00e9>"},"z":[1.5,200.0]})"},
      {"a byte-order mark is read", "\xEF\xBB\xBF{\"entries\":{\"a\":1},\"k\":2}",
       "{" + state + R"("memory":{"entries":{"b":2}}})", R"({"entries":{"a":1,"b":2},"k":2})"},
      {"a local file with text after it starts afresh", R"({"entries":{"a":1},"k":2} x)",
       "{" + state + R"("memory":{"entries":{"b":2}}})", R"({"entries":{"b":2}})"},
      {"a local file that is no object starts afresh", R"([1])", "{" + state + R"("memory":{"entries":{"b":2}}})",
       R"({"entries":{"b":2}})"},
      {"an empty memory writes nothing", nullptr, "{" + state + R"("memory":{}})", nullptr},
      {"a cloud body with text after it is refused", R"({"entries":{"a":1}})",
       "{" + state + R"("memory":{"entries":{"b":2}}} x)", R"({"entries":{"a":1}})"},
  };
  // One fake serves all rows. Each has its own base path, "/c0", "/c1" and so on, to which the
  // restore adds its route, so no row can receive another's answer.
  FakePeer fake;
  for (size_t i = 0; i < cases.size(); ++i)
    fake.on("GET", "/c" + std::to_string(i) + "/api/v1/collect/state", FakePeer::json(200, cases[i].cloud));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ScratchDir dir;
    if (c.local) {
      ASSERT_TRUE(dir.write("shopee/shopee-collected.json", c.local).ok()) << c.name;
    }
    restoreShopeeProgress(dir.file("shopee"), {fake.url() + "/c" + std::to_string(i), "seller", "t"});
    const std::string path = dir.file("shopee/shopee-collected.json");
    // A null want means that no file may appear, not even an empty one.
    if (!c.want) {
      EXPECT_FALSE(fileExists(path)) << c.name;
      continue;
    }
    Result<json::Value> want = json::parse(c.want);
    ASSERT_TRUE(want.ok()) << c.name;
    // The expected text is parsed and encoded again, so the table may be written in any spelling
    // while the file is still compared byte for byte.
    EXPECT_EQ(fileText(path), json::marshal(*want).value()) << c.name;
  }
}

// The restore reports nothing to its caller, so each failure is judged by the files: the local
// state must be untouched and no memory file created.
TEST(ShopeeRestore, AFailingOrRefusingCloudChangesNothing) {
  ShopeeCloud cloud;
  // The real cloud holds a newer state and a non-empty memory. If one of the rows using it got
  // through, both files would change, so the checks cannot pass by chance.
  cloud.store({{"updatedAt", "9"}}, {{"entries", {{"a", {{"v", 1}}}}}});
  FakePeer fake;
  // The body is well formed and newer than the local state, so the status 500 alone has to stop
  // it.
  fake.on("GET", "/broken/api/v1/collect/state", FakePeer::json(500, R"({"state":{"updatedAt":"9"},"memory":{}})"));
  // 17 << 20 is 17,825,792 bytes, above the limit of 16 MiB (16,777,216). The padded answer is
  // valid JSON with a newer state, so its size is the only ground for refusing it.
  const std::string pad(17u << 20, 'x');
  fake.on("GET", "/big/api/v1/collect/state",
          FakePeer::json(200, R"({"state":{"updatedAt":"9"},"memory":{},"pad":")" + pad + R"("})"));
  fake.on("GET", "/odd/api/v1/collect/state", FakePeer::json(200, R"({"state":[1],"memory":{}})"));
  kelo::testing::ReservedPort closed;
  struct Case {
    const char* name;
    ShopeeCloudAccess access;
  };
  for (const Case& c : {
           Case{"500", {fake.url() + "/broken", "seller", "t"}},
           Case{"over 16 MiB", {fake.url() + "/big", "seller", "t"}},
           Case{"state not an object", {fake.url() + "/odd", "seller", "t"}},
           Case{"unreachable", {"http://127.0.0.1:" + std::to_string(closed.port()), "seller", "t"}},
           Case{"no user name", {cloud.backend.url(), "", cloud.token}},
           Case{"token refused", {cloud.backend.url(), "seller", "not-a-token"}},
           Case{"no cloud", {"", "seller", cloud.token}},
       }) {
    ScratchDir dir;
    const std::string local = R"({"updatedAt":"1","k":"local"})";
    ASSERT_TRUE(dir.write("shopee/state.json", local).ok());
    restoreShopeeProgress(dir.file("shopee"), c.access);
    // Compared as text, so even writing the same content back in another form would be noticed.
    EXPECT_EQ(fileText(dir.file("shopee/state.json")), local) << c.name;
    EXPECT_FALSE(fileExists(dir.file("shopee/shopee-collected.json"))) << c.name;
  }
}

// Proves the order inside a start. There is no local state.json, only an events.jsonl, which a
// fresh run would delete. It survives only if the cloud's state is fetched first and then judged
// as resumable.
TEST(ShopeeRestore, AStartRestoresBeforeItDecidesToResume) {
  ShopeeCloud cloud;
  ShopeeRig rig(cloud.backend.url());
  rig.app.changeConfig([&](AppConfig& c) { c.token = cloud.token; });
  rig.tasks(kTwoTasks);
  rig.env.set("FAKE_NODE_MODE", "exit");
  // Both conditions for resuming are met: shop 5 is what kTwoTasks gives, and "paused" is not an
  // ended status.
  const json::Value state = {
      {"shopUrl", "https://shopee.tw/shop/5"}, {"status", "paused"}, {"updatedAt", "2025-05-02T10:00:00+08:00"}};
  cloud.store(state, json::Value::object());
  ASSERT_TRUE(makeDirs(rig.app.paths().under("shopee")).ok());
  ASSERT_TRUE(replaceFile(rig.shopee("events.jsonl"), "{}\n").ok());
  ASSERT_EQ(rig.drivers().StartShopeeCollect(json::Value::object()), (json::Value{{"ok", true}, {"taskCount", 2}}))
      << rig.log.all();
  EXPECT_EQ(fileText(rig.shopee("state.json")), state.dump()) << "the restored run resumes";
  EXPECT_TRUE(fileExists(rig.shopee("events.jsonl")));
  EXPECT_TRUE(rig.log.contains("【虾皮】已从云端恢复采集进度（updatedAt=2025-05-02T10:00:00+08:00）")) << rig.log.all();
  ASSERT_TRUE(eventually([&] { return rig.nodeRun().is_object(); }));
  std::vector<std::string> argv = rig.nodeRun()["argv"];
  // The driver is given the same cloud address that the restore used.
  EXPECT_EQ(argv[4], "--cloud-url=" + cloud.backend.url());
}

}  // namespace
}  // namespace kelo::desk
