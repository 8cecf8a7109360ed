// config.json: defaults, lenient reading, the damaged file kept aside before
// the first save, the saved form (order, indent, modes, sealed secrets), the
// cloud-host rule at load, and normalizeServerURL.
#include "desk/shell/app_config.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/json.h"
#include "common/testing/log_capture.h"
#include "desk/app/app.h"
#include "desk/shell/secret_box.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using testing::modeOf;
using testing::ScratchDir;
using testing::textOf;

using kelo::testing::LogCapture;

// Each test gets its own ScratchDir, and the data root is a "data" subfolder in it that does not
// exist until something makes it. That lets a test tell whether App created the folder, or put
// something else in its place first.
class AppConfigTest : public ::testing::Test {
 protected:
  DataPaths paths() const { return DataPaths{dir_.file("data")}; }
  std::string configPath() const { return paths().appConfigPath(); }
  // Makes the root before the file, since nothing else has created it yet. A failed ASSERT in this
  // helper ends only the helper; the calling test goes on with the failure recorded.
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(makeDirs(paths().root, 0700).ok());
    ASSERT_TRUE(writeFileAtomic(configPath(), text, 0600).ok());
  }
  // Parses with exceptions off, so text that is not JSON, such as the "<missing>" that textOf
  // gives for an absent file, yields a discarded value instead of a throw.
  json::Value onDisk() const { return json::Value::parse(textOf(configPath()), nullptr, false); }

  ScratchDir dir_;
};

TEST_F(AppConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  App app(paths(), "");
  AppConfig c = app.configSnapshot();
  EXPECT_EQ(c.serverUrl, "http://127.0.0.1:8099");
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.username, "");
  EXPECT_FALSE(c.isAdmin);
  EXPECT_EQ(app.currentGenDir(), paths().generatedDir());
  // -1 means the stat failed: building an App and reading its settings did not even make the data
  // folder.
  EXPECT_EQ(modeOf(paths().root), -1);
}

TEST_F(AppConfigTest, MembersThatDoNotFitKeepTheirDefaultsAndTheRestApply) {
  // The number in serverUrl and the text in isAdmin have the wrong type, so those two stay at
  // their defaults. TITLEMODEL matches titleModel whatever its letter case, genDir loses its outer
  // blanks, and the unknown member does no harm to the rest.
  writeConfig(R"({"serverUrl": 8099, "username": "amy", "isAdmin": "yes", "genDir": " /tmp/imgs ",
                  "TITLEMODEL": "m1", "unknown": [1]})");
  App app(paths(), "");
  AppConfig c = app.configSnapshot();
  EXPECT_EQ(c.serverUrl, "http://127.0.0.1:8099");
  EXPECT_EQ(c.username, "amy");
  EXPECT_FALSE(c.isAdmin);
  EXPECT_EQ(c.titleModel, "m1");
  EXPECT_EQ(app.currentGenDir(), "/tmp/imgs");
  EXPECT_EQ(modeOf(configPath() + ".bak"), -1) << "a file that parses is not damaged";
}

TEST_F(AppConfigTest, FileThatDoesNotParseIsKeptAsideBeforeTheFirstSave) {
  // The closing brace is missing, so the text as a whole does not parse although each member in it
  // looks complete.
  const std::string damaged = R"({"token": "tok-keep", "titleKey": "sk-keep", "username": "amy")";
  writeConfig(damaged);
  // Must exist before the App, because the damage is logged while the constructor loads the file.
  LogCapture log;
  App app(paths(), "");
  EXPECT_EQ(app.configSnapshot().username, "") << "nothing of a damaged file applies";
  EXPECT_NE(log.all().find("【数据损坏】"), std::string::npos) << log.all();

  // The first save replaces config.json. The .bak must then hold the damaged bytes unchanged, so
  // the token and key in it can still be recovered by hand.
  ASSERT_TRUE(app.SetServerURL("http://127.0.0.1:9001").ok());
  EXPECT_EQ(textOf(configPath() + ".bak"), damaged);
  EXPECT_EQ(onDisk()["serverUrl"], "http://127.0.0.1:9001");
}

TEST_F(AppConfigTest, SavedFileHasTheKeysInOrderIndentedWithSealedSecrets) {
  {
    App app(paths(), "");
    ASSERT_TRUE(app.SaveTitleConfig("https://chat.local/v1", "m2", "sk-secret-1").ok());
    ASSERT_TRUE(app.setLogin("tok-secret-2", "amy", true).ok());
  }
  const std::string text = textOf(configPath());
  EXPECT_EQ(modeOf(configPath()), 0600);
  EXPECT_EQ(modeOf(paths().root), 0700);
  EXPECT_EQ(text.find("sk-secret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-secret-2"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so this is a "starts with" check. It pins
  // the two-space indent, the blank after the colon and the first two members.
  EXPECT_EQ(text.rfind("{\n  \"serverUrl\": \"http://127.0.0.1:8099\",\n  \"proxy\": \"\",\n", 0), 0u) << text;

  std::vector<std::string> keys;
  size_t at = 0;
  for (const char* k :
       {"serverUrl", "proxy", "token", "username", "isAdmin", "genDir", "titleKey", "titleBaseUrl", "titleModel"}) {
    // The newline and exact indent tie the match to a top-level member, not to the same word
    // inside a value. The file opens with "{" at 0, so serverUrl is found at 1, and each later key
    // must lie beyond the one before.
    size_t p = text.find("\n  \"" + std::string(k) + "\": ");
    ASSERT_NE(p, std::string::npos) << k << "\n" << text;
    EXPECT_GT(p, at) << k << " out of order";
    at = p;
  }
  json::Value v = onDisk();
  // The loop found nine names; a size of nine rules out any further member.
  EXPECT_EQ(v.size(), 9u);
  EXPECT_TRUE(SecretBox::isSealed(v["token"].get<std::string>()));
  EXPECT_TRUE(SecretBox::isSealed(v["titleKey"].get<std::string>()));

  // A second App on the same folder did not seal these values itself, so reading them back shows
  // that they can be opened after a restart.
  App again(paths(), "");
  AppConfig c = again.configSnapshot();
  EXPECT_EQ(c.token, "tok-secret-2");
  EXPECT_EQ(c.titleKey, "sk-secret-1");
  EXPECT_EQ(c.username, "amy");
  EXPECT_TRUE(c.isAdmin);
}

TEST_F(AppConfigTest, PlainSecretsOfAnOlderFileAreReadAndSealedAtTheNextSave) {
  writeConfig(R"({"token": "tok-plain", "titleKey": "sk-plain", "username": "amy"})");
  App app(paths(), "");
  EXPECT_EQ(app.configSnapshot().token, "tok-plain");
  EXPECT_EQ(app.configSnapshot().titleKey, "sk-plain");
  // No setting was changed: saving alone is enough to replace the plain values with sealed ones.
  ASSERT_TRUE(app.saveConfig().ok());
  const std::string text = textOf(configPath());
  EXPECT_EQ(text.find("tok-plain"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-plain"), std::string::npos) << text;
  EXPECT_EQ(App(paths(), "").configSnapshot().token, "tok-plain");
}

TEST_F(AppConfigTest, SealedSecretsThatDoNotOpenReadEmpty) {
  ScratchDir elsewhere;
  // A key file in another folder gives a well-formed sealed value that this test's data folder has
  // no key for.
  std::string foreign = *SecretBox(elsewhere.file("secret.key")).seal("token", "tok-foreign");
  {
    // Saves once to get a value sealed with this folder's own key. The App below uses the same
    // folder, so the token that value is moved into can fail only because it was sealed as
    // titleKey.
    App app(paths(), "");
    ASSERT_TRUE(app.SaveTitleConfig("", "", "sk-mine").ok());
  }
  json::Value v = onDisk();
  // Copied out as a string first, because titleKey is overwritten below.
  std::string mine = v["titleKey"].get<std::string>();
  // A value sealed as titleKey moved into token, and one sealed under another key.
  v["token"] = mine;
  v["titleKey"] = foreign;
  v["username"] = "amy";
  writeConfig(v.dump());
  App app(paths(), "");
  EXPECT_EQ(app.configSnapshot().token, "");
  EXPECT_EQ(app.configSnapshot().titleKey, "");
  // The username from the same file still applies: a secret that does not open costs only itself,
  // not the whole load.
  EXPECT_EQ(app.configSnapshot().username, "amy");
}

TEST_F(AppConfigTest, SaveFailureIsReturnedAndMemoryKeepsTheChange) {
  // A file where the data folder should be.
  ASSERT_TRUE(writeFileAtomic(dir_.file("data"), "x", 0600).ok());
  // Construction succeeds even though the data root is a plain file; only the save reports the
  // trouble.
  App app(paths(), "");
  Status st = app.SetServerURL("http://127.0.0.1:9002");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("保存配置失败：", 0), 0u) << st.message();
  EXPECT_EQ(app.configSnapshot().serverUrl, "http://127.0.0.1:9002");
}

TEST_F(AppConfigTest, StoredCloudAddressIsReplacedByTheLocalBackendOnlyWhenACloudIsConfigured) {
  struct Case {
    const char* stored;
    const char* cloud;
    const char* want;
  } cases[] = {
      {"https://cloud.example.com", "https://cloud.example.com", "http://127.0.0.1:8099"},
      {"HTTPS://Cloud.Example.COM:443/api/", "https://cloud.example.com", "http://127.0.0.1:8099"},
      {"cloud.example.com", "https://CLOUD.example.com", "http://127.0.0.1:8099"},
      // Without a cloud, nothing is its host (an empty host is in every text).
      {"https://cloud.example.com", "", "https://cloud.example.com"},
      {"http://127.0.0.1:8099", "", "http://127.0.0.1:8099"},
      {"http://127.0.0.1:9001", "/", "http://127.0.0.1:9001"},
      {"http://127.0.0.1:9001", "https://", "http://127.0.0.1:9001"},
      // Only the host counts, not a text containing it.
      {"https://mycloud.example.com.evil", "https://cloud.example.com", "https://mycloud.example.com.evil"},
      {"http://192.168.1.5:8099/cloud.example.com", "https://cloud.example.com",
       "http://192.168.1.5:8099/cloud.example.com"},
      {"http://192.168.1.5:8099", "https://cloud.example.com", "http://192.168.1.5:8099"},
  };
  for (const Case& c : cases) {
    writeConfig(json::Value{{"serverUrl", c.stored}}.dump());
    EXPECT_EQ(App(paths(), c.cloud).configSnapshot().serverUrl, c.want) << c.stored << " / " << c.cloud;
  }
}

TEST(NormalizeServerURL, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "http://127.0.0.1:8099"},
      {" \t\u3000 ", "http://127.0.0.1:8099"},
      {"///", "http://127.0.0.1:8099"},
      {"192.168.1.5:8099/", "https://192.168.1.5:8099"},
      {"  example.com:8443//  ", "https://example.com:8443"},
      {"http://127.0.0.1:8099", "http://127.0.0.1:8099"},
      {"https://Host.Example/", "https://Host.Example"},
      {"HTTP://host:8099", "http://host:8099"},
      {"Https://host:8099/", "https://host:8099"},
      {"ftp://host", "https://ftp://host"},
  };
  // The brackets make leading and trailing blanks visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(normalizeServerURL(c.in), c.want) << "[" << c.in << "]";
}

}  // namespace
}  // namespace kelo::desk
