// settings.json and the default shipping channels routes.
#include "back/frame/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/log.h"

namespace kelo {
namespace {

using testing::kAdminToken;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::writeFile;

const std::vector<std::string> kDefaultNames = {"蝦皮店到店", "7-ELEVEN", "全家",     "萊爾富",
                                                "黑貓宅急便", "宅配通",   "嘉里快遞", "新竹物流"};

std::vector<std::string> names(const std::vector<LogisticsChannel>& list) {
  std::vector<std::string> out;
  for (const LogisticsChannel& c : list) out.push_back(c.name);
  return out;
}

TEST(DefaultLogistics, TheTaiwanChannelsInOrderEnabledAndUnpriced) {
  const std::vector<LogisticsChannel>& d = defaultLogisticsTW();
  EXPECT_EQ(names(d), kDefaultNames);
  for (const LogisticsChannel& c : d) {
    EXPECT_EQ(c.channelId, 0);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.price, 0);
    EXPECT_FALSE(c.coverShippingFee);
  }
  EXPECT_EQ(json::marshalOrEmpty(d[1]),
            R"({"channelId":0,"name":"7-ELEVEN","enabled":true,"price":0,"coverShippingFee":false})");
}

TEST(Settings, ANewDataFolderHasTheDefaultsAndNoFile) {
  TempDir d;
  auto s = Settings::NewSettings(d.path());
  EXPECT_EQ(names(s->DefaultLogisticsCopy()), kDefaultNames);
  EXPECT_FALSE(std::filesystem::exists(d.file("settings.json")));
}

TEST(Settings, WhatEachFileGivesAtOpen) {
  struct Case {
    const char* bytes;
    std::vector<std::string> names;
    bool backedUp;
  } cases[] = {
      {R"({"defaultLogistics":null})", kDefaultNames, false},
      {R"({})", kDefaultNames, false},
      {R"({"defaultLogistics":[]})", {}, false},
      {R"({"defaultLogistics":[{"channelId":7,"name":"x","enabled":true}]})", {"x"}, false},
      {"{ not json", kDefaultNames, true},
      // A row that does not fit drops the whole record, not just that row.
      {R"({"defaultLogistics":[{"name":"x"},{"name":5}]})", kDefaultNames, true},
  };
  setLogSink([](std::string_view) {});
  for (const Case& c : cases) {
    TempDir d;
    writeFile(d.file("settings.json"), c.bytes);
    auto s = Settings::NewSettings(d.path());
    EXPECT_EQ(names(s->DefaultLogisticsCopy()), c.names) << c.bytes;
    EXPECT_EQ(std::filesystem::exists(d.file("settings.json.bak")), c.backedUp) << c.bytes;
    Result<std::string> kept = readFile(d.file("settings.json"));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, c.bytes) << "opening must not rewrite the file";
  }
  setLogSink(nullptr);
}

TEST(Settings, SetKeepsRowsWithAnIdOrANameAndSurvivesAReopen) {
  TempDir d;
  auto s = Settings::NewSettings(d.path());
  ASSERT_TRUE(s->SetDefaultLogistics({
                                         {.channelId = 0, .name = ""},
                                         {.channelId = 0, .name = "named", .enabled = true, .price = 60.5},
                                         {.channelId = 30005, .name = ""},
                                         {.channelId = 0, .name = " "},  // not trimmed: kept
                                         {.channelId = 0, .name = "", .enabled = true, .price = 9},
                                     })
                  .ok());
  std::vector<LogisticsChannel> now = s->DefaultLogisticsCopy();
  ASSERT_EQ(names(now), (std::vector<std::string>{"named", "", " "}));
  EXPECT_EQ(now[1].channelId, 30005);

  Result<std::string> file = readFile(d.file("settings.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, json::marshalIndent(SettingsFile{now}).value());
  EXPECT_EQ(file->rfind("{\n  \"defaultLogistics\": [\n    {\n      \"channelId\": 0,\n", 0), 0u) << *file;
  struct stat st {};
  ASSERT_EQ(stat(d.file("settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Settings::NewSettings(d.path());
  std::vector<LogisticsChannel> reread = again->DefaultLogisticsCopy();
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_EQ(json::marshalOrEmpty(reread), json::marshalOrEmpty(now));
}

TEST(Settings, AnEmptyListIsStoredAndStaysEmpty) {
  TempDir d;
  auto s = Settings::NewSettings(d.path());
  ASSERT_TRUE(s->SetDefaultLogistics({{.channelId = 0, .name = ""}}).ok());
  EXPECT_TRUE(s->DefaultLogisticsCopy().empty());
  EXPECT_TRUE(Settings::NewSettings(d.path())->DefaultLogisticsCopy().empty());
}

TEST(Settings, AFailedWriteIsReturnedAndTheListStaysInForce) {
  TempDir d;
  std::filesystem::create_directory(d.file("settings.json"));  // the rename over it fails
  auto s = Settings::NewSettings(d.path());
  setLogSink([](std::string_view) {});
  Status st = s->SetDefaultLogistics({{.channelId = 1, .name = "only"}});
  setLogSink(nullptr);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(names(s->DefaultLogisticsCopy()), std::vector<std::string>{"only"});
}

TEST(SettingsRoutes, GetAnswersTheCurrentListToAnyAccount) {
  TestBackend b;
  net::Response r = b.call("GET", "/api/v1/settings/logistics", "", kMemberToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json::marshalOrEmpty(SettingsFile{defaultLogisticsTW()}) + "\n");
  EXPECT_EQ(b.call("GET", "/api/v1/settings/logistics").status, 401);
}

TEST(SettingsRoutes, PutIsForAdministratorsAndRefusesABadBody) {
  TestBackend b;
  net::Response member = b.call("PUT", "/api/v1/settings/logistics", R"({"defaultLogistics":[]})", kMemberToken);
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body, "{\"error\":\"仅管理员可操作\"}\n");

  for (const char* body : {"{ nope", R"({"defaultLogistics":[{"name":1}]})", R"({"defaultLogistics":{}})",
                           R"({"defaultLogistics":[{"channelId":1.5}]})"}) {
    net::Response r = b.call("PUT", "/api/v1/settings/logistics", body, kAdminToken);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(parsed(r.body)["error"].get<std::string>().rfind("请求体 JSON 解析失败：", 0), 0u) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(b.dataFile("settings.json")));
  EXPECT_EQ(names(b.server().settings->DefaultLogisticsCopy()), kDefaultNames);
}

TEST(SettingsRoutes, PutAnswersTheListAsStored) {
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {R"({"defaultLogistics":[{"channelId":0,"name":""},{"channelId":0},{}]})",
       R"({"ok":true,"defaultLogistics":[]})"},
      {R"({})", R"({"ok":true,"defaultLogistics":[]})"},
      {R"({"defaultLogistics":null})", R"({"ok":true,"defaultLogistics":[]})"},
      {R"({"defaultLogistics":[{"name":"自取","price":0.1},{"channelId":9223372036854775807},{"channelId":0}]})",
       R"({"ok":true,"defaultLogistics":[)"
       R"({"channelId":0,"name":"自取","enabled":false,"price":0.1,"coverShippingFee":false},)"
       R"({"channelId":9223372036854775807,"name":"","enabled":false,"price":0,"coverShippingFee":false}]})"},
  };
  for (const Case& c : cases) {
    TestBackend b;
    net::Response r = b.call("PUT", "/api/v1/settings/logistics", c.body, kAdminToken);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.body;
    // What GET and a fresh open see is the same list.
    std::string list = parsed(c.answer)["defaultLogistics"].dump();
    EXPECT_EQ(parsed(b.call("GET", "/api/v1/settings/logistics", "", kMemberToken).body)["defaultLogistics"].dump(),
              list);
    EXPECT_EQ(json::marshalOrEmpty(Settings::NewSettings(b.flags().data)->DefaultLogisticsCopy()),
              json::marshalOrEmpty(b.server().settings->DefaultLogisticsCopy()));
  }
}

TEST(SettingsRoutes, AFailedWriteAnswers500) {
  TestBackend b;
  std::filesystem::create_directory(b.dataFile("settings.json"));
  setLogSink([](std::string_view) {});
  net::Response r = b.call("PUT", "/api/v1/settings/logistics", R"({"defaultLogistics":[{"name":"x"}]})", kAdminToken);
  setLogSink(nullptr);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parsed(r.body)["error"].get<std::string>().rfind("保存默认物流渠道失败：", 0), 0u) << r.body;
  EXPECT_GT(parsed(r.body)["error"].get<std::string>().size(), std::string("保存默认物流渠道失败：").size());
}

}  // namespace
}  // namespace kelo
