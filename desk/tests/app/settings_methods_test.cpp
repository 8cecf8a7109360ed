// The settings methods as the page calls them: through the bridge, with a
// fake shell for dialogs and opening.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/files.h"
#include "common/json/json.h"
#include "desk/app/app.h"
#include "desk/methods.h"
#include "desk/shell/bridge.h"
#include "desk/shell/cloud_base.h"
#include "desk/tests/fake_shell.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using testing::FakeShell;
using testing::modeOf;
using testing::ScratchDir;
using testing::textOf;

class SettingsMethodsTest : public ::testing::Test {
 protected:
  SettingsMethodsTest() : app_(DataPaths{dir_.file("data")}, ""), bridge_([](std::function<void()> f) { f(); }) {
    app_.setShell(shell_);
    EXPECT_TRUE(bindMethods(app_, bridge_).ok());
  }

  // The answer's JSON; a rejection fails the test.
  json::Value call(const std::string& name, json::Value args = json::Value::array()) {
    MethodResult r = bridge_.callNow(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.status().message();
    return r.ok() ? json::Value::parse(*r, nullptr, false) : json::Value();
  }
  // The rejection's text; "" when the call resolved.
  std::string rejection(const std::string& name, json::Value args) {
    MethodResult r = bridge_.callNow(name, args);
    return r.ok() ? std::string() : r.status().message();
  }
  json::Value onDisk() const { return json::Value::parse(textOf(app_.paths().appConfigPath()), nullptr, false); }

  ScratchDir dir_;
  FakeShell shell_;
  App app_;
  Bridge bridge_;
};

TEST_F(SettingsMethodsTest, SetServerURLStoresTheNormalisedFormAndGetConfigAnswersIt) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.168.1.5:8099/", "https://192.168.1.5:8099"},
      {"   ", "http://127.0.0.1:8099"},
      {"HTTP://Host:8099", "http://Host:8099"},
      {"http://10.0.0.2:8099//", "http://10.0.0.2:8099"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("SetServerURL", {c.in}), nullptr) << c.in;
    EXPECT_EQ(call("GetConfig"), (json::Value{{"serverUrl", c.want}, {"cloudBaseUrl", ""}})) << c.in;
    EXPECT_EQ(onDisk()["serverUrl"], c.want) << c.in;
  }
}

TEST_F(SettingsMethodsTest, TitleConfigStripsSlashesTrimsAndKeepsTheOldKeyWhenBlank) {
  EXPECT_EQ(call("GetTitleConfig"),
            (json::Value{{"baseUrl", kChatDefaultBaseUrl}, {"model", kChatDefaultModel}, {"hasKey", false}}));

  EXPECT_EQ(call("SaveTitleConfig", {"https://chat.local/v1", "m1", "sk-first"}), nullptr);
  EXPECT_EQ(call("SaveTitleConfig", {"  https://chat.local/v2//  ", "  m2  ", "   "}), nullptr);
  AppConfig c = app_.configSnapshot();
  EXPECT_EQ(c.titleBaseUrl, "https://chat.local/v2");
  EXPECT_EQ(c.titleModel, "m2");
  EXPECT_EQ(c.titleKey, "sk-first");
  const std::string answer = *bridge_.callNow("GetTitleConfig", json::Value::array());
  EXPECT_EQ(json::Value::parse(answer),
            (json::Value{{"baseUrl", "https://chat.local/v2"}, {"model", "m2"}, {"hasKey", true}}));
  EXPECT_EQ(answer.find("sk-first"), std::string::npos);

  // Blanks give the defaults back; a new key replaces the old one.
  EXPECT_EQ(call("SaveTitleConfig", {" ", "", "sk-second"}), nullptr);
  EXPECT_EQ(call("GetTitleConfig"),
            (json::Value{{"baseUrl", kChatDefaultBaseUrl}, {"model", kChatDefaultModel}, {"hasKey", true}}));
  EXPECT_EQ(app_.configSnapshot().titleKey, "sk-second");
  EXPECT_EQ(App(app_.paths(), "").configSnapshot().titleKey, "sk-second");
}

// A blank key keeps the stored one only while the address names the same
// host; otherwise the key would be sent to a server it was not given for.
TEST_F(SettingsMethodsTest, BlankKeyIsKeptOnlyForTheSameHost) {
  struct Case {
    const char* name;
    const char* first;  // the address the key was saved with
    const char* then;   // saved next with a blank key
    bool kept;
  } cases[] = {
      {"another path", "https://chat.local/v1", "https://chat.local/v9", true},
      {"host in capitals", "https://chat.local/v1", "https://CHAT.local:443/v1", true},
      {"another host", "https://chat.local/v1", "https://evil.example/v1", false},
      {"a sub-domain", "https://chat.local/v1", "https://chat.local.evil.example/v1", false},
      {"default, then another host", "", "https://evil.example/v1", false},
      {"another host, then the default", "https://chat.local/v1", "", false},
      {"an address that does not parse", "https://chat.local/v1", "chat.local", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("SaveTitleConfig", {c.first, "m", "sk-given"}), nullptr);
    EXPECT_EQ(call("SaveTitleConfig", {c.then, "m", " "}), nullptr);
    EXPECT_EQ(app_.configSnapshot().titleKey, c.kept ? "sk-given" : "");
    EXPECT_EQ(call("GetTitleConfig")["hasKey"], c.kept);
    EXPECT_EQ(App(app_.paths(), "").configSnapshot().titleKey, c.kept ? "sk-given" : "");
  }
}

TEST_F(SettingsMethodsTest, SetGenDirCreatesTheFolderAndEmptyGoesBackToTheDefault) {
  const std::string custom = dir_.file("my images/2026");
  EXPECT_EQ(call("SetGenDir", {"  " + custom + "  "}), nullptr);
  EXPECT_EQ(call("GetGenDir"), (json::Value{{"dir", custom}, {"defaultDir", app_.paths().generatedDir()}}));
  EXPECT_EQ(modeOf(custom), 0700);
  EXPECT_EQ(onDisk()["genDir"], custom);

  EXPECT_EQ(call("SetGenDir", {""}), nullptr);
  json::Value v = call("GetGenDir");
  EXPECT_EQ(v["dir"], v["defaultDir"]);
  EXPECT_EQ(v["dir"], app_.paths().generatedDir());
  EXPECT_EQ(modeOf(app_.paths().generatedDir()), 0700);
  EXPECT_EQ(onDisk()["genDir"], "");
}

TEST_F(SettingsMethodsTest, SetGenDirAnswersTheFolderError) {
  ASSERT_TRUE(writeFileAtomic(dir_.file("plain-file"), "x", 0600).ok());
  std::string err = rejection("SetGenDir", {dir_.file("plain-file/sub")});
  EXPECT_EQ(err.rfind("创建生图目录失败：", 0), 0u) << err;
}

TEST_F(SettingsMethodsTest, ChooseGenDirCancelledChangesNothing) {
  const std::string before = dir_.file("before");
  call("SetGenDir", {before});
  for (const char* answer : {"", "   "}) {
    shell_.answerFolder(std::string(answer));
    EXPECT_EQ(call("ChooseGenDir"), "") << "[" << answer << "]";
    EXPECT_EQ(app_.currentGenDir(), before);
  }
  ASSERT_EQ(shell_.dialogs().size(), 2u);
  EXPECT_EQ(shell_.dialogs()[0].title, "选择 AI 生图存放文件夹");
  EXPECT_EQ(shell_.dialogs()[0].startDir, before);
}

TEST_F(SettingsMethodsTest, ChooseGenDirUsesTheChoiceOrAnswersTheDialogError) {
  const std::string chosen = dir_.file("chosen");
  shell_.answerFolder(chosen);
  EXPECT_EQ(call("ChooseGenDir"), chosen);
  EXPECT_EQ(app_.currentGenDir(), chosen);
  EXPECT_EQ(modeOf(chosen), 0700);

  shell_.answerFolder(Internal("对话框打不开"));
  EXPECT_EQ(rejection("ChooseGenDir", json::Value::array()), "对话框打不开");
  EXPECT_EQ(app_.currentGenDir(), chosen);
}

TEST_F(SettingsMethodsTest, OpenGenDirCreatesTheFolderAndOpensIt) {
  EXPECT_EQ(call("OpenGenDir"), nullptr);
  EXPECT_EQ(modeOf(app_.paths().generatedDir()), 0700);
  EXPECT_EQ(shell_.opened(), std::vector<std::string>{app_.paths().generatedDir()});
}

TEST_F(SettingsMethodsTest, OpenBrowserOpensOnlyAbsoluteHttpLinks) {
  struct Case {
    const char* url;
    const char* opened;  // nullptr: nothing opened
    bool rejected;
  } cases[] = {
      {"", nullptr, false},
      {"   ", nullptr, false},
      {"http://127.0.0.1:8099/a?b=1", "http://127.0.0.1:8099/a?b=1", false},
      {"HTTPS://localhost/x", "https://localhost/x", false},
      {"  https://localhost/y  ", "https://localhost/y", false},
      {"javascript:alert(1)", nullptr, true},
      {"file:///etc/passwd", nullptr, true},
      {"/relative/path", nullptr, true},
      {"localhost/page", nullptr, true},
      {"http://", nullptr, true},
      {"http:/localhost", nullptr, true},
      {"ftp://localhost/f", nullptr, true},
  };
  for (const Case& c : cases) {
    size_t before = shell_.opened().size();
    std::string err = rejection("OpenBrowser", {c.url});
    EXPECT_EQ(err, c.rejected ? "仅支持打开 http 或 https 链接" : "") << c.url;
    std::vector<std::string> opened = shell_.opened();
    if (c.opened) {
      ASSERT_EQ(opened.size(), before + 1) << c.url;
      EXPECT_EQ(opened.back(), c.opened);
    } else {
      EXPECT_EQ(opened.size(), before) << c.url;
    }
  }
}

TEST_F(SettingsMethodsTest, ImgServerStatusFollowsTheRecordedFailure) {
  EXPECT_EQ(call("GetImgServerStatus"), (json::Value{{"ok", true}, {"err", ""}}));
  app_.setImgSrvErr("listen 127.0.0.1:9000: address already in use");
  EXPECT_EQ(call("GetImgServerStatus"),
            (json::Value{{"ok", false}, {"err", "listen 127.0.0.1:9000: address already in use"}}));
  app_.setImgSrvErr("");
  EXPECT_EQ(call("GetImgServerStatus"), (json::Value{{"ok", true}, {"err", ""}}));
}

TEST_F(SettingsMethodsTest, EverySettingsMethodIsBound) {
  for (const char* name : {"GetConfig", "SetServerURL", "GetGenDir", "SetGenDir", "ChooseGenDir", "OpenGenDir",
                           "GetTitleConfig", "SaveTitleConfig", "OpenBrowser", "GetImgServerStatus"})
    EXPECT_TRUE(bridge_.has(name)) << name;
}

// The page opens the cloud's site from this answer, so it must name the
// cloud the desktop itself was given, not the backend address.
TEST(GetConfig, AnswersTheCloudTheDesktopTalksTo) {
  ScratchDir dir;
  App app(DataPaths{dir.file("data")}, "http://127.0.0.1:9555");
  Bridge bridge([](std::function<void()> f) { f(); });
  ASSERT_TRUE(bindMethods(app, bridge).ok());
  MethodResult r = bridge.callNow("GetConfig", json::Value::array());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(json::Value::parse(*r, nullptr, false),
            (json::Value{{"serverUrl", "http://127.0.0.1:8099"}, {"cloudBaseUrl", "http://127.0.0.1:9555"}}));
}

TEST(CloudBaseUrl, TestOverrideWinsAndLosesItsTrailingSlashes) {
  const char* old = std::getenv(kCloudBaseUrlOverrideEnv);
  std::string saved = old ? old : "";
  ::setenv(kCloudBaseUrlOverrideEnv, " http://127.0.0.1:9555// ", 1);
  EXPECT_EQ(cloudBaseUrl(), "http://127.0.0.1:9555");
  ::setenv(kCloudBaseUrlOverrideEnv, "", 1);
  EXPECT_EQ(cloudBaseUrl(), "");
  if (old)
    ::setenv(kCloudBaseUrlOverrideEnv, saved.c_str(), 1);
  else
    ::unsetenv(kCloudBaseUrlOverrideEnv);
}

}  // namespace
}  // namespace kelo::desk
