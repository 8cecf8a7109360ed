// config.json and the two configuration routes.
#include "back/frame/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "back/testing/test_backend.h"
#include "common/base/file_write.h"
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

// With no file to read, the text fields take their defaults and relays stays absent, which is not
// the same as an empty list. No backup appears, because there were no bytes to save.
TEST(LoadServerConfig, MissingFileGivesTheDefaults) {
  TempDir d;
  ServerConfig c = loadServerConfig(d.file("config.json"));
  EXPECT_EQ(c.addr, "0.0.0.0");
  EXPECT_EQ(c.port, "8080");
  EXPECT_EQ(c.baseUrl, kDefaultImageBaseURL);
  EXPECT_EQ(c.model, "gpt-image-2");
  EXPECT_EQ(c.size, "1024x1024");
  EXPECT_EQ(c.quality, "auto");
  EXPECT_EQ(c.ratio, "");
  EXPECT_FALSE(c.relays.has_value());
  EXPECT_FALSE(std::filesystem::exists(d.file("config.json.bak")));
}

TEST(LoadServerConfig, ReadsLenientlyAndRefillsEmptyFields) {
  TempDir d;
  // Keys match in any case: "Model" sets model and "PORT" is read as port, whose empty value is
  // then refilled with 8080. The unknown member is ignored without an error.
  writeFile(d.file("config.json"), R"({"PORT":"","Model":"m1","ratio":"3:4","unknown":1,
    "relays":[{"name":"a","baseUrl":"http://r","apiKey":"k"}]})");
  ServerConfig c = loadServerConfig(d.file("config.json"));
  EXPECT_EQ(c.port, "8080");
  EXPECT_EQ(c.model, "m1");
  EXPECT_EQ(c.ratio, "3:4");
  ASSERT_TRUE(c.relays.has_value());
  ASSERT_EQ(c.relays->size(), 1u);
  EXPECT_EQ((*c.relays)[0].apiKey, "k");
}

TEST(LoadServerConfig, ADamagedFileIsBackedUpBeforeAnythingCanOverwriteIt) {
  // In the second case port is a number where a string is expected. The model read beside it
  // survives and port returns to 8080, yet the file still counts as damaged and is backed up
  // whole.
  struct Case {
    const char* bytes;
    const char* model;  // what survives
  } cases[] = {
      {"{ not json", "gpt-image-2"}, {R"({"model":"kept","port":8099})", "kept"},  // one member of the wrong type
  };
  for (const Case& c : cases) {
    // A new folder for each case, so a backup found below can't be left over from the case before.
    TempDir d;
    std::vector<std::string> lines;
    setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    writeFile(d.file("config.json"), c.bytes);
    ServerConfig cfg = loadServerConfig(d.file("config.json"));
    // The sink holds a reference to lines, so it is detached before lines goes out of scope, and
    // ahead of the ASSERT that may leave the test early.
    setLogSink(nullptr);
    EXPECT_EQ(cfg.model, c.model);
    EXPECT_EQ(cfg.port, "8080");
    Result<std::string> bak = readFile(d.file("config.json.bak"));
    ASSERT_TRUE(bak.ok()) << c.bytes;
    EXPECT_EQ(*bak, c.bytes);
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 is a prefix test; the backup's name, which ends the message, is left
    // open.
    EXPECT_EQ(lines[0].rfind("【数据损坏】" + d.file("config.json") + " 解析失败，已备份到 ", 0), 0u) << lines[0];
  }
}

TEST(ResolvedRelays, LegacyKeyBecomesTheDefaultRelay) {
  ServerConfig c;
  EXPECT_TRUE(c.resolvedRelays().empty());
  // An address of spaces alone counts as no address and yields no relay.
  c.baseUrl = "  ";
  EXPECT_TRUE(c.resolvedRelays().empty());
  c.openaiKey = "sk";
  c.baseUrl = "http://b";
  auto r = c.resolvedRelays();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "默认");
  EXPECT_EQ(r[0].baseUrl, "http://b");
  EXPECT_EQ(r[0].apiKey, "sk");
  // An explicit list wins over the legacy key and address, which are both still set here.
  c.relays = std::vector<RelayConfig>{{"x", "http://x", ""}};
  EXPECT_EQ(c.resolvedRelays()[0].name, "x");
  EXPECT_EQ(json::marshalOrEmpty(maskRelays(c.resolvedRelays())),
            R"([{"name":"x","baseUrl":"http://x","hasKey":false}])");
  // No relays must be written as an empty array, not as null, so a page can walk the list without
  // a check.
  EXPECT_EQ(json::marshalOrEmpty(maskRelays({})), "[]");
}

TEST(ConfigRoutes, GetShowsNoSecretsAndNeedsNoToken) {
  TestBackend b;
  {
    // The lock ends with this block, before the call below reads the same configuration;
    // std::mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> lock(b.server().cfgMu);
    b.server().cfg.openaiKey = "sk-secret";
    b.server().cfg.shopeePartnerId = "p";
    b.server().cfg.shopeePartnerKey = "pk-secret";
    b.server().cfg.shopeeRefreshToken = "rt-secret";
  }
  net::Response r = b.call("GET", "/api/v1/config");
  ASSERT_EQ(r.status, 200);
  // The three planted secrets all contain the word "secret", so one search covers the key, the
  // partner key and the refresh token.
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  json::Value v = parsed(r.body);
  EXPECT_EQ(v["requireAuth"], true);
  EXPECT_EQ(v["ai"]["hasKey"], true);
  EXPECT_EQ(v["ai"]["model"], "gpt-image-2");
  EXPECT_EQ(v["ai"]["relays"][0]["name"], "默认");
  EXPECT_EQ(v["ai"]["relays"][0]["hasKey"], true);
  EXPECT_EQ(v["shopee"]["hasPartner"], true);
  EXPECT_EQ(v["shopee"]["hasShop"], false);
  EXPECT_EQ(v["shopee"]["hasToken"], false);
  EXPECT_EQ(v["shopee"]["hasRefresh"], true);
}

TEST(ConfigRoutes, WithoutAccountsNoLoginIsRequired) {
  TestBackend b({.withAccounts = false});
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/config").body)["requireAuth"], false);
}

TEST(ConfigRoutes, PutIsForAdministratorsOnly) {
  TestBackend b;
  net::Response r = b.call("PUT", "/api/v1/config", R"({"model":"x"})", kMemberToken);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"仅管理员可操作\"}\n");
  // No token gives 401, while a valid token without the administrator role gives 403. Neither
  // request gets as far as creating the file.
  EXPECT_EQ(b.call("PUT", "/api/v1/config", R"({"model":"x"})").status, 401);
  EXPECT_FALSE(std::filesystem::exists(b.dataFile("config.json")));
}

TEST(ConfigRoutes, PutAppliesOnlyThePresentKeysAndSurvivesARestart) {
  TestBackend b;
  // Each member tries one rule: a blank model and a null size leave the usual values, the key
  // keeps its spaces exactly, and the shop id is trimmed to "42". An empty ratio becomes 1:1,
  // although a missing file gives an empty one.
  net::Response r = b.call("PUT", "/api/v1/config",
                           R"({"model":"   ","openaiKey":"  sk  ","size":null,"ratio":"","shopeeApiBase":" ",
                               "shopeeShopId":" 42 "})",
                           kAdminToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // Loading the file again stands in for the restart, so these checks see what was saved and not
  // the server's memory.
  ServerConfig c = loadServerConfig(b.dataFile("config.json"));
  EXPECT_EQ(c.model, "gpt-image-2");
  EXPECT_EQ(c.openaiKey, "  sk  ");
  EXPECT_EQ(c.size, "1024x1024");
  EXPECT_EQ(c.ratio, "1:1");
  EXPECT_EQ(c.shopeeApiBase, kDefaultShopeeAPIBase);
  EXPECT_EQ(c.shopeeShopId, "42");
  EXPECT_EQ(c.port, "8080");

  struct stat st;
  ASSERT_EQ(stat(b.dataFile("config.json").c_str(), &st), 0);
  // The file holds keys in plain text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> bytes = readFile(b.dataFile("config.json"));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->rfind("{\n  \"token\": \"\",\n  \"addr\": \"0.0.0.0\",", 0), 0u) << *bytes;
  // An absent list is saved as null, which keeps it apart from the empty list that clears the
  // relays.
  EXPECT_NE(bytes->find("\"relays\": null"), std::string::npos);
  EXPECT_EQ(parsed(b.call("GET", "/api/v1/config").body)["ai"]["hasKey"], true);
}

TEST(ConfigRoutes, ARelaySentWithoutAKeyKeepsTheKeyInForce) {
  TestBackend b;
  ASSERT_EQ(
      b.call("PUT", "/api/v1/config", R"({"relays":[{"name":"a","baseUrl":"http://r1","apiKey":"k1"}]})", kAdminToken)
          .status,
      200);
  ASSERT_EQ(b.call("PUT", "/api/v1/config",
                   R"({"relays":[{"name":"  b ","baseUrl":" http://r1 ","apiKey":""},
                                 {"name":"c","baseUrl":"http://r2","apiKey":" "},
                                 {"name":"d","baseUrl":"  ","apiKey":"k"}],
                       "openaiKey":"sent-too","baseUrl":"http://legacy"})",
                   kAdminToken)
                .status,
            200);
  ServerConfig c = loadServerConfig(b.dataFile("config.json"));
  ASSERT_TRUE(c.relays.has_value());
  ASSERT_EQ(c.relays->size(), 2u);
  EXPECT_EQ((*c.relays)[0].name, "b");
  EXPECT_EQ((*c.relays)[0].baseUrl, "http://r1");
  EXPECT_EQ((*c.relays)[0].apiKey, "k1");
  EXPECT_EQ((*c.relays)[1].apiKey, "");
  // When a body carries relays, the list wins: the legacy key sent with it is not kept.
  EXPECT_EQ(c.openaiKey, "");
}

TEST(ConfigRoutes, AnEmptyRelayListClearsTheLegacyRelayUntilTheNextStart) {
  TestBackend b;
  {
    std::lock_guard<std::mutex> lock(b.server().cfgMu);
    b.server().cfg.openaiKey = "sk";
  }
  ASSERT_EQ(b.call("PUT", "/api/v1/config", R"({"relays":[]})", kAdminToken).status, 200);
  json::Value v = parsed(b.call("GET", "/api/v1/config").body);
  EXPECT_EQ(v["ai"]["relays"], json::Value::array());
  EXPECT_EQ(v["ai"]["hasKey"], false);
  // At the next start the empty base address is refilled: one keyless default relay.
  ServerConfig c = loadServerConfig(b.dataFile("config.json"));
  auto relays = maskRelays(c.resolvedRelays());
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].name, "默认");
  EXPECT_EQ(relays[0].baseUrl, kDefaultImageBaseURL);
  EXPECT_FALSE(relays[0].hasKey);
}

TEST(ConfigRoutes, BadBodiesAnswer400AndChangeNothing) {
  TestBackend b;
  // An empty body, a cut-off one and two with a member of the wrong type all fail as parse errors,
  // before memory or disk is touched.
  for (const char* body : {"", "{", R"({"model":5})", R"({"relays":{"a":1}})"}) {
    net::Response r = b.call("PUT", "/api/v1/config", body, kAdminToken);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body.rfind("{\"error\":\"请求体 JSON 解析失败：", 0), 0u) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(b.dataFile("config.json")));
  std::lock_guard<std::mutex> lock(b.server().cfgMu);
  EXPECT_EQ(b.server().cfg.model, "gpt-image-2");
}

// A write(2) that holds every write to a "config.json" temporary file until
// released; other files go through. The seam takes a plain function, so its
// state lives in statics.
struct HeldConfigWrite {
  // Guards both flags below.
  static inline std::mutex mu;
  // Carries both signals, entered to the test and released to the writer, so each side waits with
  // its own predicate.
  static inline std::condition_variable cv;
  static inline bool entered = false, released = false;

  static bool isConfigFile(int fd) {
    char link[4096];
    // On Linux this link names the file open on fd. readlink adds no terminator, so n sets the
    // length; a failure gives -1 and counts as another file.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return n > 0 && std::string_view(link, static_cast<size_t>(n)).find("config.json") != std::string_view::npos;
  }
  static ssize_t write(int fd, const void* buf, size_t n) {
    if (isConfigFile(fd)) {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      // Waiting gives up mu, so the test can take it to set released. Once that is set, later
      // writes pass straight through.
      cv.wait(lock, [] { return released; });
    }
    return ::write(fd, buf, n);
  }
};

TEST(ConfigRoutes, AStuckConfigWriteDoesNotHoldUpReadersOfTheConfiguration) {
  TestBackend b;
  // The flags are static and outlive a test, so they are reset before the seam is installed.
  HeldConfigWrite::entered = HeldConfigWrite::released = false;
  file_write_seam::WriteFn old = file_write_seam::exchangeWrite(&HeldConfigWrite::write);
  // launch::async forces a separate thread. A deferred call would start only at put.get(), and the
  // wait for entered below would never end.
  auto put = std::async(std::launch::async,
                        [&] { return b.call("PUT", "/api/v1/config", R"({"model":"m-new"})", kAdminToken).status; });
  {
    std::unique_lock<std::mutex> lock(HeldConfigWrite::mu);
    HeldConfigWrite::cv.wait(lock, [] { return HeldConfigWrite::entered; });
  }
  // The write is stuck in the middle; the configuration stays free.
  bool free = false;
  {
    // try_to_lock reports a held mutex instead of blocking. A plain lock could hang here, since
    // the write is released only further down.
    std::unique_lock<std::mutex> lock(b.server().cfgMu, std::try_to_lock);
    free = lock.owns_lock();
  }
  EXPECT_TRUE(free) << "cfgMu is held across the file write";
  // The GET needs cfgMu too, so it is skipped when the mutex is held. It already answers "m-new"
  // while the file is still unwritten.
  if (free) {
    EXPECT_EQ(parsed(b.call("GET", "/api/v1/config").body)["ai"]["model"], "m-new");
  }
  {
    std::lock_guard<std::mutex> lock(HeldConfigWrite::mu);
    HeldConfigWrite::released = true;
  }
  HeldConfigWrite::cv.notify_all();
  EXPECT_EQ(put.get(), 200);
  // Put back only after put.get(), when the request is over and no longer needs the held write.
  file_write_seam::exchangeWrite(old);
  EXPECT_EQ(loadServerConfig(b.dataFile("config.json")).model, "m-new");
}

// Writers race outside cfgMu: whichever snapshot reaches the disk last, the
// file ends as the newest one.
TEST(ConfigWriter, AnOlderSnapshotNeverReplacesANewerOne) {
  TempDir d;
  const std::string path = d.file("config.json");
  ConfigWriter w;
  ServerConfig older, newer;
  older.model = "older";
  newer.model = "newer";
  // Stamps rise in the order they are taken, and each marks the age of its snapshot.
  uint64_t first = w.Stamp(), second = w.Stamp();
  ASSERT_LT(first, second);
  ASSERT_TRUE(w.Write(path, newer, second).ok());
  EXPECT_TRUE(w.Write(path, older, first).ok());  // its changes are in the newer one
  EXPECT_EQ(loadServerConfig(path).model, "newer");

  // A failed newer write does not stop an older one landing later.
  ConfigWriter v;
  uint64_t a = v.Stamp(), b = v.Stamp();
  // The missing folder makes this write fail, so stamp b must not count as written. If it did, the
  // write with stamp a would be skipped as stale and path would still hold "newer" from above.
  EXPECT_FALSE(v.Write(d.file("no-such-folder/config.json"), newer, b).ok());
  ASSERT_TRUE(v.Write(path, older, a).ok());
  EXPECT_EQ(loadServerConfig(path).model, "older");
}

}  // namespace
}  // namespace kelo
