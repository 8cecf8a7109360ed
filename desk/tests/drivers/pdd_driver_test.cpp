// The dedicated Chrome and the PDD driver against a fake "chromium" and a
// fake "node" first on PATH, on an ephemeral DevTools port: the browser's
// arguments, readiness and failures, the restart that only stops our own
// browser, the driver's flags and run files, the control and state files, the
// exit watcher and the shutdown order.
#include "desk/drivers/pdd_driver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "desk/backend/util.h"
#include "desk/shell/process.h"
#include "desk/tests/drivers/driver_test_support.h"

namespace kelo::desk {
namespace {

using kelo::testing::FakePeer;
using testing::DriverRig;
using testing::eventually;
using testing::fileText;
using testing::TempDir;

// Uses a fixed endpoint and state folder so that expected flags can be written out in full. A
// refused config is recorded as a failure and gives an empty list, which keeps the callers
// running.
std::vector<std::string> flagsOf(const json::Value& config) {
  Result<std::vector<std::string>> f = pddCollectFlags(config, "http://127.0.0.1:9222", "/d/pdd");
  EXPECT_TRUE(f.ok()) << f.status().message();
  return f.ok() ? *f : std::vector<std::string>{};
}

// Cuts off the two dashes, the name and "=": for "item-min" that is 8 + 3 = 11 characters, leaving
// "4" of "--item-min=4". The marker for a missing flag differs from an empty value, so the two
// cannot be confused.
std::string flagValue(const std::vector<std::string>& flags, const std::string& name) {
  for (const std::string& f : flags)
    if (f.starts_with("--" + name + "=")) return f.substr(name.size() + 3);
  return "<absent>";
}

TEST(PddFlags, TheFixedFlagsComeFirstThenPacingThenTheOptionalOnes) {
  // Numbers arrive as doubles or as text, and the store address has blanks around it. The collect
  // and rest bounds are left out, so their defaults must show up below.
  json::Value config = {{"mode", "store"},   {"store", " https://mobile.yangkeduo.com/mall_page.html?mall_id=9 "},
                        {"itemMin", 3.0},    {"itemMax", "12"},
                        {"restEvery", 20.0}, {"keywordTarget", 50.0},
                        {"priceMin", 0.0},   {"priceMax", 12.5}};
  std::vector<std::string> f = flagsOf(config);
  // Four fixed flags, six pacing flags and four optional ones. This must stop the test on a
  // mismatch, because the slices below index up to position 10.
  ASSERT_EQ(f.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 4),
            (std::vector<std::string>{"--endpoint=http://127.0.0.1:9222", "--mode=store", "--state-dir=/d/pdd",
                                      "--store=https://mobile.yangkeduo.com/mall_page.html?mall_id=9"}));
  // Compared as a set: the pacing flags must stand between the fixed and the optional ones, but
  // their order among themselves is free.
  EXPECT_EQ(std::set<std::string>(f.begin() + 4, f.begin() + 10),
            (std::set<std::string>{"--item-min=3", "--item-max=12", "--collect-min=2", "--collect-max=5",
                                   "--rest-min=30", "--rest-max=60"}));
  // These have a fixed order. A whole number loses its decimal part (20.0 gives 20), 12.5 keeps
  // it, and a lowest price of 0 is passed on rather than treated as unset.
  EXPECT_EQ(std::vector<std::string>(f.begin() + 10, f.end()),
            (std::vector<std::string>{"--keyword-target=50", "--rest-every=20", "--price-min=0", "--price-max=12.5"}));
}

TEST(PddFlags, EachSettingReadsAsThePanelMeansIt) {
  struct Case {
    const char* name;
    json::Value config;
    const char* flag;
    const char* want;
  };
  const json::Value kw = {{"keywords", "连衣裙"}};
  // Works on a copy of the keyword config, so settings do not pile up from case to case. The
  // keyword has to be there, or the config would be refused before the setting is read.
  auto with = [&](const char* key, json::Value v) {
    json::Value c = kw;
    c[key] = std::move(v);
    return c;
  };
  // Zero means different things by setting: for itemMin it falls back to the default 4, for
  // keywordTarget it drops the flag, and for priceMin it is a real value, while a negative price
  // drops the flag. Large prices are written as plain digits, 10000000, not with an exponent. A
  // mode is trimmed but case counts, so "Store" ends up as keyword mode.
  for (const Case& c : {
           Case{"mode with blanks", {{"mode", " store "}, {"store", "s"}}, "mode", "store"},
           Case{"mode in capitals", {{"mode", "Store"}, {"store", "s"}, {"keyword", "k"}}, "mode", "keyword"},
           Case{"mode absent", kw, "mode", "keyword"},
           Case{"itemMin 0", with("itemMin", 0.0), "item-min", "4"},
           Case{"itemMin negative", with("itemMin", -3.0), "item-min", "4"},
           Case{"itemMin absent", kw, "item-min", "4"},
           Case{"itemMin text", with("itemMin", "soon"), "item-min", "4"},
           Case{"itemMin 4.9", with("itemMin", 4.9), "item-min", "4"},
           Case{"itemMin text 7", with("itemMin", " 7 "), "item-min", "7"},
           Case{"restMax", with("restMax", 90.0), "rest-max", "90"},
           Case{"priceMin 0", with("priceMin", 0.0), "price-min", "0"},
           Case{"priceMin negative", with("priceMin", -1.0), "price-min", "<absent>"},
           Case{"priceMin absent", kw, "price-min", "<absent>"},
           Case{"priceMax large", with("priceMax", 1e7), "price-max", "10000000"},
           Case{"priceMax text", with("priceMax", "100"), "price-max", "100"},
           Case{"keywordTarget 0", with("keywordTarget", 0.0), "keyword-target", "<absent>"},
           Case{"restEvery absent", kw, "rest-every", "<absent>"},
           Case{"keywords kept with line breaks", {{"keywords", "  连衣裙\n半身裙  "}}, "keywords", "连衣裙\n半身裙"},
           Case{"keyword when keywords empty", {{"keywords", ""}, {"keyword", "连衣裙"}}, "keywords", "连衣裙"},
       })
    EXPECT_EQ(flagValue(flagsOf(c.config), c.flag), c.want) << c.name;
}

TEST(PddFlags, AMissingStoreOrKeywordIsRefused) {
  struct Case {
    json::Value config;
    const char* want;
  };
  // Blanks alone count as missing, and a keyword does not make up for a missing store in store
  // mode. Keyword mode is the default, so an empty config fails for want of a keyword.
  for (const Case& c : {Case{{{"mode", "store"}, {"keywords", "k"}}, kStoreModeNeedsStore},
                        Case{{{"mode", "store"}, {"store", "  "}}, kStoreModeNeedsStore},
                        Case{{{"keywords", ""}, {"keyword", " "}}, kKeywordModeNeedsKeyword},
                        Case{json::Value::object(), kKeywordModeNeedsKeyword}}) {
    Result<std::vector<std::string>> f = pddCollectFlags(c.config, "e", "d");
    ASSERT_FALSE(f.ok()) << c.config.dump();
    EXPECT_EQ(f.status().message(), c.want);
  }
}

TEST(PddControl, CommandsAreWrittenWholeCompactAndPrivateWithRisingSequences) {
  TempDir d;
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1747000000));
  // The same instant twice: the second still sorts after the first.
  ASSERT_TRUE(writeControlFile(d.file("pdd"), "pause", t).ok());
  // Parsed before the second write, which replaces the same file.
  Result<json::Value> first = json::parse(fileText(d.file("pdd/control.json")));
  ASSERT_TRUE(writeControlFile(d.file("pdd"), "continue", t).ok());
  const std::string text = fileText(d.file("pdd/control.json"));
  Result<json::Value> second = json::parse(text);
  ASSERT_TRUE(first.ok() && second.ok()) << text;
  // The sequence counts nanoseconds: 1747000000 seconds times 10^9 is about 1.7 * 10^18, which
  // fits in a signed 64-bit integer. It is a lower bound because the counter may move past the
  // clock to keep rising.
  EXPECT_GE((*first)["sequence"].get<int64_t>(), int64_t{1747000000} * 1000000000);
  // The clock gave the same instant twice, so the time alone cannot order the commands; the second
  // needs a larger number all the same.
  EXPECT_GT((*second)["sequence"].get<int64_t>(), (*first)["sequence"].get<int64_t>());
  EXPECT_EQ((*second)["command"], "continue");
  EXPECT_EQ((*second)["source"], "desktop");
  // No blank may stand anywhere, not even in the time, so date and time must be joined by a
  // letter.
  EXPECT_EQ(text.find(' '), std::string::npos) << "not compact: " << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // RFC 3339 with seconds and an offset.
  const std::string at = (*second)["requestedAt"];
  // Date and time take 19 characters. What follows is either "Z", 20 in all, or an offset such as
  // "+08:00", 25 in all with the sign at index 19 and the colon at 22.
  EXPECT_EQ(at.size() == 20 ? at.back() : at[19], at.size() == 20 ? 'Z' : at[19]) << at;
  EXPECT_TRUE(at.size() == 20 || (at.size() == 25 && (at[19] == '+' || at[19] == '-') && at[22] == ':')) << at;
  struct stat sb {};
  ASSERT_EQ(::stat(d.file("pdd/control.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(controlReply(Status::OK()), (json::Value{{"ok", true}}));

  // A folder that cannot be made is reported, not answered as done.
  ASSERT_TRUE(d.write("blocked", "a file").ok());
  // The parent is a regular file, so making the folder fails whatever rights the test runs with,
  // even as root.
  json::Value failed = controlReply(writeControlFile(d.file("blocked/pdd"), "stop", t));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["err"].get<std::string>().starts_with("写入控制文件失败：")) << failed.dump();
}

TEST(PddState, TheStateFileReadsAsAnObjectOrNothing) {
  TempDir d;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    json::Value want;
  };
  // A file caught in the middle of a write, or one holding another JSON type, reads like a missing
  // one. Callers therefore get an object they can look keys up in and need no separate error path.
  for (const Case& c : {
           Case{"whole", R"({"status":"running","successCount":3})", {{"status", "running"}, {"successCount", 3}}},
           Case{"half written", R"({"status":"runn)", json::Value::object()},
           Case{"not an object", "[1,2]", json::Value::object()},
           Case{"missing", std::nullopt, json::Value::object()},
       }) {
    // Clears what the previous case wrote, so that the last case really finds no file. Removing a
    // file that does not exist is not an error here.
    std::filesystem::remove(d.file("state.json"));
    if (c.text) {
      ASSERT_TRUE(d.write("state.json", *c.text).ok());
    }
    EXPECT_EQ(readStateFile(d.file("state.json")), c.want) << c.name;
  }
}

TEST(PddProfile, TheProfileLivesUnderLocalAppDataElseTheCacheFolder) {
  struct Case {
    std::optional<std::string> localAppData, xdgCache, home;
    std::string want;
  };
  testing::EnvGuard env;
  // LOCALAPPDATA wins, then XDG_CACHE_HOME, then .cache under HOME. A variable set to an empty
  // text counts as unset, both for LOCALAPPDATA (second case) and for XDG_CACHE_HOME (fourth).
  for (const Case& c :
       {Case{"/l", "/c", "/h", "/l/kelo-desktop/pdd-chrome"}, Case{"", "/c", "/h", "/c/kelo-desktop/pdd-chrome"},
        Case{std::nullopt, std::nullopt, "/h", "/h/.cache/kelo-desktop/pdd-chrome"},
        Case{std::nullopt, "", "/h", "/h/.cache/kelo-desktop/pdd-chrome"}}) {
    env.set("LOCALAPPDATA", c.localAppData);
    env.set("XDG_CACHE_HOME", c.xdgCache);
    env.set("HOME", c.home);
    EXPECT_EQ(pddProfileDir(), c.want);
  }
}

TEST(PddChrome, AStartGivesTheBrowserItsArgumentsAndWaitsForTheExtension) {
  DriverRig rig;
  // The first use of drivers() builds the layer from rig.options, so a test has to change the
  // options before this point.
  json::Value out = rig.drivers().StartPddChrome();
  ASSERT_EQ(out["ok"], true) << out.dump() << fileText(rig.app.paths().under("pdd-chrome.log"));
  const std::string ext = rig.app.paths().extensionDir();
  EXPECT_EQ(out, (json::Value{{"ok", true},
                              {"chromeFound", true},
                              {"chromePath", rig.bin + "/chromium"},
                              {"running", true},
                              {"userDataDir", rig.options.profileDir},
                              {"endpoint", rig.drivers().endpoint()},
                              {"err", ""}}));
  auto launches = rig.chromeLaunches();
  // Checked with a stop, since launches[0] is read next.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0],
            (std::vector<std::string>{"--remote-debugging-port=" + std::to_string(rig.port.port()),
                                      "--remote-debugging-address=127.0.0.1",
                                      "--user-data-dir=" + rig.options.profileDir, "--no-first-run",
                                      "--no-default-browser-check", "--start-maximized", "--disable-features=Translate",
                                      "--disable-extensions-except=" + ext, "--load-extension=" + ext, "about:blank"}));
  // The stamp holds the version from the fake extension's manifest. extensionStale later compares
  // it with the extension folder.
  EXPECT_EQ(fileText(rig.options.profileDir + "/extension-version.txt"), "1.8.103");
  struct stat sb {};
  ASSERT_EQ(::stat((rig.options.profileDir + "/extension-version.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(rig.options.profileDir.c_str(), &sb), 0);
  // The profile folder is closed to other users of the machine.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_TRUE(rig.log.contains("【PDD】已启动专用 Chrome pid=")) << rig.log.all();
  EXPECT_TRUE(rig.log.contains("userDataDir=" + rig.options.profileDir));
  EXPECT_TRUE(rig.log.has("【PDD】专用 Chrome 调试端口 " + std::to_string(rig.port.port()) + " 已就绪"))
      << rig.log.all();
  EXPECT_FALSE(rig.drivers().extensionStale());

  // A second start stops the first (ours: its command line names our
  // profile) before the new one can take the port.
  json::Value again = rig.drivers().StartPddChrome();
  ASSERT_EQ(again["ok"], true) << again.dump();
  // The fake's record is read as one line per launch, so two entries mean the restart launched
  // exactly one more browser.
  EXPECT_EQ(rig.chromeLaunches().size(), 2u);
  std::vector<std::string> kills = rig.log.matching("【PDD】重启专用 Chrome：杀掉旧实例 pid=");
  // One line in all: the first start found no old browser to stop, the second found one.
  ASSERT_EQ(kills.size(), 1u) << rig.log.all();
  EXPECT_TRUE(kills[0].ends_with(" name=chromium（加载最新插件）")) << kills[0];

  // Shutdown stops it and says so.
  rig.drivers().stopPdd();
  EXPECT_TRUE(rig.log.contains("【PDD】已停掉专用 Chrome pid=")) << rig.log.all();
  EXPECT_FALSE(rig.drivers().endpointAlive());
  // The status must follow the stop, not repeat what the last start answered.
  EXPECT_EQ(rig.drivers().PddChromeStatus()["running"], false);
}

TEST(PddChrome, WithoutTheExtensionTheBrowserStartsWithEightArguments) {
  DriverRig rig;
  // The extension folder cannot be made: a file stands in its place.
  ASSERT_TRUE(makeDirs(rig.app.paths().root).ok());
  // A regular file where the folder belongs makes the unpack of the extension fail.
  ASSERT_TRUE(replaceFile(rig.app.paths().extensionDir(), "x").ok());
  json::Value out = rig.drivers().StartPddChrome();
  // A missing extension does not fail the start: the problem goes to the log, and the browser
  // comes up without it.
  ASSERT_EQ(out["ok"], true) << out.dump();
  auto launches = rig.chromeLaunches();
  ASSERT_EQ(launches.size(), 1u);
  // The ten arguments of the full start less the two that name the extension folder.
  ASSERT_EQ(launches[0].size(), 8u);
  EXPECT_EQ(launches[0].back(), "about:blank");
  EXPECT_TRUE(rig.log.contains("【PDD】解压内置插件失败：")) << rig.log.all();
}

TEST(PddChrome, EachFailureIsAnsweredWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<void(DriverRig&)> arrange;
    std::string wantPrefix;
    // Whether the failure is also written to the log as a failed start. A missing browser is
    // answered to the caller but not reported.
    bool reported;
    bool launched = false;  // and so stopped at shutdown
  };
  // Every case arranges its fault on a fresh rig before drivers() is first called, because the
  // layer is made from the options at that moment.
  for (const Case& c : {
           Case{"no browser",
                [](DriverRig& r) {
                  r.removeFake("chromium");
                  // One name to look for and one folder on PATH, so a browser installed on the
                  // machine is not picked up instead.
                  r.options.chromeNames = {"chromium"};
                  r.env.set("PATH", r.bin);
                },
                kChromeNotFound, false},
           Case{"launch error",
                [](DriverRig& r) {
                  // The file is found and executable, but the interpreter in its first line does
                  // not exist, so the lookup succeeds and the launch fails.
                  ASSERT_TRUE(replaceFile(r.bin + "/chromium", "#!/nonexistent/interpreter\n", {.mode = 0755}).ok());
                },
                "启动 Chrome 失败：", true},
           Case{"profile not creatable",
                [](DriverRig& r) {
                  ASSERT_TRUE(r.dir.write("blocked", "file").ok());
                  // A path below a regular file can never become a folder.
                  r.options.profileDir = r.dir.file("blocked/profile");
                },
                "创建 Chrome 资料目录失败：", true},
           Case{"no worker", [](DriverRig& r) { r.env.set("FAKE_CHROME_MODE", "noworker"); }, kNoExtensionWorker, true,
                true},
       }) {
    DriverRig rig;
    c.arrange(rig);
    json::Value out = rig.drivers().StartPddChrome();
    EXPECT_EQ(out["ok"], false) << c.name;
    const std::string err = out.value("err", "");
    EXPECT_TRUE(err.starts_with(c.wantPrefix)) << c.name << ": " << err;
    // The log line carries the same text as the answer, which is why it is built from err and not
    // from the expected prefix.
    EXPECT_EQ(rig.log.contains("拼多多专用 Chrome 启动失败：" + err), c.reported) << c.name << rig.log.all();
    EXPECT_EQ(rig.drivers().PddChromeStatus()["running"], false) << c.name;
    rig.drivers().stopPdd();
    // Only the case without a worker got as far as a running browser. In the others stopPdd has
    // nothing to stop and must not claim that it did.
    EXPECT_EQ(rig.log.contains("【PDD】已停掉专用 Chrome pid="), c.launched) << c.name;
    EXPECT_FALSE(rig.drivers().endpointAlive()) << c.name;
  }
}

TEST(PddChrome, ABrowserThatNeverListensIsReportedWithItsLogAndStillStoppedAtShutdown) {
  DriverRig rig;
  rig.env.set("FAKE_CHROME_MODE", "silent");
  // Long enough for the fake to have written its two lines.
  rig.options.readyRounds = 150;
  json::Value out = rig.drivers().StartPddChrome();
  EXPECT_EQ(out["ok"], false);
  const std::string prefix = "Chrome 已启动但调试端口 " + std::to_string(rig.port.port()) + " 未就绪：";
  // The line break inside the log is kept, the one at its end is trimmed.
  EXPECT_EQ(out["err"], prefix + "fake chromium starting\nfake chromium: no DevTools here");
  rig.drivers().stopPdd();
  EXPECT_TRUE(rig.log.contains("【PDD】已停掉专用 Chrome pid=")) << rig.log.all();

  // A long log gives its last 2048 bytes only.
  ASSERT_TRUE(replaceFile(rig.app.paths().under("pdd-chrome.log"), std::string(5000, 'x') + "\n").ok());
  // The launch appends to the log rather than emptying it. The fake's two lines take about 55
  // bytes, so the 2048-byte tail still begins among the x's.
  const std::string err = rig.drivers().StartPddChrome().value("err", "");
  ASSERT_TRUE(err.starts_with(prefix + "x")) << err.substr(0, 200);
  // At most 2048, since trimming the end can make the tail shorter.
  EXPECT_LE(err.size() - prefix.size(), 2048u);
  EXPECT_TRUE(err.ends_with("fake chromium: no DevTools here")) << err.substr(err.size() - 100);
}

TEST(PddChrome, ABrowserThatNeverGotReadyLeavesBeforeTheNextOneTakesItsProfile) {
  DriverRig rig;
  rig.env.set("FAKE_CHROME_MODE", "silent");
  // Slow to end, as a browser saving its profile is.
  rig.env.set("FAKE_CHROME_TERM_DELAY", "5");
  // 250 rounds of 20 ms give the silent browser about five seconds before the start gives up.
  rig.options.readyRounds = 250;
  // The start fails but leaves its browser running on the profile. This is the old instance the
  // next start has to deal with.
  ASSERT_EQ(rig.drivers().StartPddChrome()["ok"], false);
  rig.env.set("FAKE_CHROME_MODE", "serve");
  json::Value out = rig.drivers().StartPddChrome();
  // The new browser answers only if the old one was gone in time; its log is printed on failure to
  // show which of them held on.
  EXPECT_EQ(out["ok"], true) << out.dump() << "\n" << fileText(rig.app.paths().under("pdd-chrome.log"));
  EXPECT_EQ(rig.log.matching("【PDD】重启专用 Chrome：杀掉旧实例 pid=").size(), 1u) << rig.log.all();
  // Both launches are recorded, so the first browser had really started before it was stopped.
  EXPECT_EQ(rig.chromeLaunches().size(), 2u);
}

TEST(PddChrome, APortHeldByAnotherProgramIsNeverStopped) {
  DriverRig rig;
  // Another program on the port: a DevTools-like server without our profile.
  ProcessOptions po;
  // An ordinary web server whose command line does not name our profile, which is what marks a
  // browser as ours.
  po.argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(rig.port.port())};
  po.workDir = rig.dir.path();
  Result<std::shared_ptr<Process>> other = Process::start(po);
  ASSERT_TRUE(other.ok());
  // Starting earlier could find the port still free, and the browser would then race the server
  // for it.
  ASSERT_TRUE(eventually([&] { return portOpen("127.0.0.1:" + std::to_string(rig.port.port())); }));
  json::Value out = rig.drivers().StartPddChrome();
  EXPECT_EQ(out["ok"], false);
  // The answer names the program and its PID, so the user can tell what to close.
  EXPECT_EQ(out["err"], "调试端口 " + std::to_string(rig.port.port()) + " 已被其他程序占用：python3（PID " +
                            std::to_string((*other)->pid()) + "）");
  // The other program must survive the refusal, and no browser may be launched next to it.
  EXPECT_TRUE((*other)->running());
  EXPECT_TRUE(rig.chromeLaunches().empty());
  (*other)->stop();
}

TEST(PddChrome, APortHeldByThisProgramIsLeftAlone) {
  DriverRig rig;
  // Our listener takes connections and never answers: short probes.
  rig.options.readyRounds = 3;
  // The listener accepts connections without replying, so a probe ends only by its timeout; with
  // three rounds the test stays short.
  rig.options.probeTimeout = std::chrono::milliseconds(200);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(rig.port.port()));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);
  json::Value out = rig.drivers().StartPddChrome();
  ::close(fd);
  EXPECT_EQ(out["ok"], false);
  // A port held by this very process does not count as another program's: the start goes on and
  // ends with the not-ready answer.
  EXPECT_TRUE(out.value("err", "").starts_with("Chrome 已启动但调试端口 ")) << out.dump();
  // The holder of the port is the test itself, so a restart that killed it would end the test run.
  EXPECT_FALSE(rig.log.contains("杀掉旧实例")) << rig.log.all();
}

TEST(PddChrome, TheStampIsStaleOnlyWhenItNamesAnotherVersion) {
  struct Case {
    std::optional<std::string> stamp;
    bool stale;
  };
  // A missing stamp does not count as stale, and the line break after the version is ignored. Only
  // a stamp that differs from the folder's 1.8.103 does.
  for (const Case& c : {Case{std::nullopt, false}, Case{"1.8.103\n", false}, Case{"1.8.102", true}}) {
    DriverRig rig;
    // Puts the embedded extension on disk first, because the stamp is compared with the version in
    // that folder.
    ASSERT_TRUE(ensureExtensionDir(rig.app.paths().extensionDir(), rig.options.payloads).ok());
    makeDirs(rig.options.profileDir);
    if (c.stamp) {
      ASSERT_TRUE(replaceFile(rig.options.profileDir + "/extension-version.txt", *c.stamp).ok());
    }
    EXPECT_EQ(rig.drivers().extensionStale(), c.stale) << c.stamp.value_or("none");
  }
}

TEST(PddChrome, TheStampNamesTheExtensionChromeLoadedNotTheEmbeddedOne) {
  DriverRig rig;
  // The extension update made the folder newer than the embedded copy.
  const std::string ext = rig.app.paths().extensionDir();
  ASSERT_TRUE(makeDirs(ext).ok());
  // 1.9.0 is newer than the embedded 1.8.103, so the start must keep this folder and not unpack
  // over it.
  ASSERT_TRUE(replaceFile(ext + "/manifest.json", R"({"manifest_version":3,"version":"1.9.0"})").ok());
  ASSERT_TRUE(replaceFile(ext + "/background.js", "// newer\n").ok());
  ASSERT_EQ(rig.drivers().StartPddChrome()["ok"], true);
  EXPECT_EQ(fileText(rig.options.profileDir + "/extension-version.txt"), "1.9.0");
  EXPECT_EQ(fileText(ext + "/background.js"), "// newer\n");
  EXPECT_FALSE(rig.drivers().extensionStale());
  // Goes back to the embedded version to show which side counts: against the embedded copy the
  // stamp would match, against the folder's 1.9.0 it does not.
  ASSERT_TRUE(replaceFile(rig.options.profileDir + "/extension-version.txt", "1.8.103").ok());
  EXPECT_TRUE(rig.drivers().extensionStale()) << "a stamp of the embedded version is behind the folder";
}

TEST(PddCollect, AStartRunsTheDriverWithItsFlagsAfterClearingTheLastRun) {
  DriverRig rig;
  // With the script already in place the preparation needs no download, which matters because this
  // rig has no cloud address.
  rig.preparePackage();
  const std::string pdd = rig.app.paths().under("pdd");
  // Left by the last run; a pause with no driver is still answered ok.
  EXPECT_EQ(rig.drivers().PddCommand("pause"), (json::Value{{"ok", true}}));
  // The pause above has already left a control.json, so it is not in this list although its
  // removal is checked below.
  for (const char* f : {"state.json", "events.jsonl", "results.csv", "active.lock.json"})
    ASSERT_TRUE(replaceFile(pdd + "/" + f, "old").ok());

  // The endpoint does not answer: Chrome is started first.
  json::Value out = rig.drivers().StartPddCollect({{"keywords", "连衣裙"}, {"restEvery", 10.0}});
  ASSERT_EQ(out, (json::Value{{"ok", true}})) << rig.log.all();
  EXPECT_EQ(rig.chromeLaunches().size(), 1u);
  // The start answers before the driver has written its record, so the record is waited for.
  ASSERT_TRUE(eventually([&] { return rig.nodeRun().is_object(); }));
  json::Value run = rig.nodeRun();
  std::vector<std::string> argv = run["argv"];
  // Guards the slice below, which reads up to argv[4]. argv[0] is the script, since the node
  // program itself is not recorded.
  ASSERT_GE(argv.size(), 5u);
  EXPECT_EQ(argv[0], rig.app.paths().under("pddsupport") + "/pdd_driver.js");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 5),
            (std::vector<std::string>{"--endpoint=" + rig.drivers().endpoint(), "--mode=keyword", "--state-dir=" + pdd,
                                      "--keywords=连衣裙"}));
  // Optional flags come after the pacing flags, so the one given here is last.
  EXPECT_EQ(argv.back(), "--rest-every=10");
  EXPECT_EQ(run["cwd"], rig.app.paths().under("pddsupport"));
  // The run files of the last run went before the driver wrote its own.
  for (const char* f : {"control.json", "events.jsonl", "results.csv", "active.lock.json"})
    EXPECT_FALSE(fileExists(pdd + "/" + f)) << f;
  // state.json is left out of the check above because the driver writes a new one. The old text
  // cannot pass for it: it is not JSON and would read as an empty object.
  ASSERT_TRUE(eventually([&] { return rig.drivers().PddStatus()["status"] == "running"; }));
  EXPECT_TRUE(rig.log.contains("【PDD】已启动 Node 驱动器 pid="));

  // Commands reach the driver through the control file.
  json::Value st = rig.drivers().PddStatus();
  EXPECT_EQ(st["nodeRun"], true);
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(rig.drivers().PddCommand("pause"), (json::Value{{"ok", true}}));
  // Shows the whole round trip: the command goes out through control.json, and the answer comes
  // back through state.json.
  ASSERT_TRUE(eventually([&] { return rig.drivers().PddStatus()["status"] == "paused"; }));
  EXPECT_EQ(rig.drivers().PddCommand("stop"), (json::Value{{"ok", true}}));
  // The driver ends itself; its watcher clears the record.
  ASSERT_TRUE(eventually([&] { return rig.drivers().PddStatus()["nodeRun"] == false; }));
  EXPECT_TRUE(rig.log.contains("【PDD】Node 驱动器 pid=")) << rig.log.all();
  // The last state stays readable after the driver has ended, so the caller can still see how the
  // run finished.
  EXPECT_EQ(rig.drivers().PddStatus()["status"], "stopped");
}

TEST(PddCollect, AStatusAnswersItsTwentyKeysFromTheStateFile) {
  DriverRig rig;
  const std::string pdd = rig.app.paths().under("pdd");
  ASSERT_TRUE(makeDirs(pdd).ok());
  // Mixes good values with awkward ones: a fractional count, a count as text, an explicit null, a
  // key nobody asks for, and no "settings" at all.
  ASSERT_TRUE(replaceFile(pdd + "/state.json", R"({"status":"paused","phase":"goods","sourceMode":"keyword",
    "lastMessage":"休息中","blockReason":"","successCount":12,"failedCount":1.5,"skippedCount":"3","memoryCount":40,
    "logs":[{"at":"10:00:00","level":"info","message":"开始"}],"items":[1],"storeQueue":null,
    "keywordQueue":["a"],"unknown":true})")
                  .ok());
  json::Value st = rig.drivers().PddStatus();
  // The number of keys does not depend on the file: unknown ones are dropped and absent ones are
  // filled in, "settings" with null.
  EXPECT_EQ(st.size(), 20u) << st.dump();
  EXPECT_EQ(st["status"], "paused");
  EXPECT_EQ(st["phase"], "goods");
  EXPECT_EQ(st["lastMessage"], "休息中");
  EXPECT_EQ(st["successCount"], 12);
  EXPECT_EQ(st["failedCount"], 1.5);
  EXPECT_EQ(st["skippedCount"], 0) << "a count as text is no count";
  EXPECT_EQ(st["logs"][0]["message"], "开始");
  EXPECT_EQ(st["keywordQueue"], json::Value::array({"a"}));
  EXPECT_TRUE(st["settings"].is_null());
  EXPECT_TRUE(st["storeQueue"].is_null());
  // The file says paused, yet no process runs. These two flags come from the live driver, not from
  // what a former run left in the file.
  EXPECT_EQ(st["nodeRun"], false);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["chromeFound"], true);
  EXPECT_FALSE(st.contains("unknown"));
}

TEST(PddCollect, FailuresBeforeTheDriverRunsAreAnsweredAndReported) {
  {
    // Chrome cannot start: its answer comes back as it is.
    DriverRig rig;
    rig.removeFake("chromium");
    // Keeps a browser installed on the machine from being found in place of the removed fake.
    rig.options.chromeNames = {"chromium"};
    rig.env.set("PATH", rig.bin);
    EXPECT_EQ(rig.drivers().StartPddCollect({{"keywords", "k"}}),
              (json::Value{{"ok", false}, {"err", kChromeNotFound}}));
  }
  {
    // No package and no cloud: the preparation fails.
    DriverRig rig;
    // With the browser already answering, the collect start gets past it and reaches the
    // preparation of the package.
    ASSERT_EQ(rig.drivers().StartPddChrome()["ok"], true);
    json::Value out = rig.drivers().StartPddCollect({{"keywords", "k"}});
    // Each layer puts its own prefix before the cause: the preparation, then the download, then
    // the missing cloud address.
    const std::string want = "准备拼多多采集运行环境失败：下载拼多多采集运行环境失败：未配置云端服务器";
    EXPECT_EQ(out, (json::Value{{"ok", false}, {"err", want}}));
    EXPECT_TRUE(rig.log.contains("拼多多采集驱动器启动失败：" + want)) << rig.log.all();
    // The package is still missing, yet the answer is about the store: the settings are checked
    // before the preparation.
    EXPECT_EQ(rig.drivers().StartPddCollect({{"mode", "store"}}),
              (json::Value{{"ok", false}, {"err", kStoreModeNeedsStore}}));
  }
}

TEST(PddCollect, ANewerDriverReplacesTheOlderAndShutdownStopsDriverThenChrome) {
  DriverRig rig;
  rig.preparePackage();
  ASSERT_EQ(rig.drivers().StartPddCollect({{"keywords", "a"}}), (json::Value{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return rig.drivers().PddStatus()["status"] == "running"; }));
  std::vector<std::string> started = rig.log.matching("【PDD】已启动 Node 驱动器 pid=");
  ASSERT_EQ(started.size(), 1u);
  // Skips the four characters of "pid=" and keeps the rest of the line, which is the number looked
  // for in the exit message below.
  const std::string firstPid = started[0].substr(started[0].find("pid=") + 4);

  ASSERT_EQ(rig.drivers().StartPddCollect({{"keywords", "b"}}), (json::Value{{"ok", true}}));
  // The older one is killed; its watcher leaves the newer record alone.
  ASSERT_TRUE(eventually([&] { return rig.log.has("【PDD】Node 驱动器 pid=" + firstPid + " 已退出"); }))
      << rig.log.all();
  // The watcher of the killed driver may clear the record only if it still names its own process;
  // otherwise the newer driver would look stopped.
  EXPECT_EQ(rig.drivers().PddStatus()["nodeRun"], true);
  // Waits until the second driver has overwritten the record. The keywords flag stands at index 4,
  // after the script, the endpoint, the mode and the state folder.
  ASSERT_TRUE(eventually(
      [&] { return rig.nodeRun()["argv"].back() == "--keywords=b" || rig.nodeRun()["argv"][4] == "--keywords=b"; }));

  rig.drivers().stopPdd();
  // Taken after the shutdown, so both stop messages are in the copy.
  std::vector<std::string> lines = rig.log.lines();
  // Gives the index of the first line with the prefix, or -1 if there is none.
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    return -1L;
  };
  const long driverStopped = at("【PDD】已停掉 Node 驱动器 pid=");
  const long chromeStopped = at("【PDD】已停掉专用 Chrome pid=");
  // Must hold before the order is compared. With the driver's index at 0 or more, a missing Chrome
  // line (-1) also fails the next check.
  ASSERT_GE(driverStopped, 0) << rig.log.all();
  EXPECT_GT(chromeStopped, driverStopped);
  EXPECT_EQ(rig.drivers().PddStatus()["nodeRun"], false);
  EXPECT_FALSE(rig.drivers().endpointAlive());
}

}  // namespace
}  // namespace kelo::desk
