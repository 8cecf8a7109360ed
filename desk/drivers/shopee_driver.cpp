// The Shopee driver: pending tasks from the local backend, the shop link,
// the flags, the run files, the credential files that exist only while a
// driver is recorded, and the cookie kept sealed between runs.
#include "desk/drivers/shopee_driver.h"

#include <curl/curl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <regex>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "desk/app/app.h"
#include "desk/backend/backend_launch.h"
#include "desk/backend/report.h"
#include "desk/backend/serverapi.h"
#include "desk/drivers/pdd_driver.h"
#include "desk/drivers/shopee_restore.h"
#include "desk/shell/loose_map.h"
#include "desk/shell/process.h"
#include "desk/shell/secret_box.h"

namespace kelo::desk {
namespace {

// Runs the Shopee driver in three modes (collect, prepare, record) and keeps its login cookie. A
// collection fetches pending tasks from the local backend, settles on one shop link, writes
// tasks.json, decides between resuming and a fresh run, and starts the process through the shared
// spawnDriver. The cookie rests sealed on disk; spawnShopeeDriver opens it and writes it with the
// backend token into plain files for the driver. Those files belong to the recorded driver, so
// they are written and removed under the Shopee record's mutex.
constexpr const char* kTasksPath = "/api/v1/collect/tasks?platform=shopee";
// Passed to both seal and open, so changing it affects cookies that are already stored.
constexpr const char* kCookieKey = "shopeeCookie";
constexpr const char* kSealedCookieName = "cookie.sealed";

using Url = std::unique_ptr<CURLU, void (*)(CURLU*)>;

Url parseUrl(const std::string& text) {
  Url u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return Url(nullptr, curl_url_cleanup);
  return u;
}

// libcurl returns an allocated string, which is copied and then freed with curl_free. A part the
// link does not have comes back as "".
std::string part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return "";
  std::string s = out;
  curl_free(out);
  return s;
}

// The text is lowered first, so the search word must stay in lower case.
bool shopeeHost(const std::string& host) { return asciiLower(host).find("shopee.") != std::string::npos; }

// Content of cookie.sealed. The cookie member holds the sealed text, not the plain one, and
// savedAt is in Unix milliseconds.
struct SealedCookie {
  std::string cookie;
  int64_t savedAt = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("cookie", s.cookie);
    f("savedAt", s.savedAt);
  }
};

// Gives tasks.json its outer object, so the file reads {"tasks": [...]} and not a bare array.
struct TaskList {
  std::vector<json::Value> tasks;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("tasks", s.tasks);
  }
};

struct AuthFile {
  std::string backendUrl;
  std::string token;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("backendUrl", s.backendUrl);
    f("token", s.token);
  }
};

Status writePrivate(const std::string& path, std::string_view bytes) {
  return replaceFile(path, bytes, {.mode = 0600, .temp = TempName::kUnique});
}

json::Value fail(const std::string& err) { return json::Value{{"ok", false}, {"err", err}}; }

}  // namespace

// Shortens a shop link to its root and otherwise hands the trimmed text back. "/shop/88/search"
// becomes "/shop/88"; the query stays and the fragment goes. Text that does not parse, has another
// host or names a product is returned as typed, so callers must still check the result.
std::string normalizeShopUrl(const std::string& text) {
  const std::string t = trim(text);
  Url u = parseUrl(t);
  if (!u) return t;
  const std::string host = part(u.get(), CURLUPART_HOST);
  if (host.empty() || !shopeeHost(host)) return t;
  const std::string path = part(u.get(), CURLUPART_PATH);
  // Two product forms are recognised, "/product/12/345" and a path containing "-i.12.345".
  static const std::regex kProduct(R"(/product/\d+/\d+|-i\.\d+\.\d+)");
  if (std::regex_search(path, kProduct)) return t;
  static const std::regex kShop(R"(^/shop/(\d+)(/.*)?$)");
  std::smatch m;
  if (std::regex_match(path, m, kShop)) curl_url_set(u.get(), CURLUPART_PATH, ("/shop/" + m[1].str()).c_str(), 0);
  // A null value clears the part in libcurl.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const std::string out = part(u.get(), CURLUPART_URL);
  return out.empty() ? t : out;
}

std::string deriveShopUrl(const std::vector<json::Value>& tasks) {
  for (const json::Value& t : tasks) {
    const std::string url = mapStr(t, "url");
    const std::string shopId = mapStr(t, "shopId");
    if (url.empty() || shopId.empty()) continue;
    Url u = parseUrl(url);
    if (!u) continue;
    const std::string host = part(u.get(), CURLUPART_HOST);
    if (host.empty() || !shopeeHost(host)) continue;
    return "https://" + host + "/shop/" + shopId;
  }
  return "";
}

std::string shortestNumber(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Plain decimals from 0.0001 up to just under a million, an exponent outside that: 1.5 gives
  // "1.5", 300 gives "300", 1000000 gives "1e+06". Zero is tested separately so that it stays "0".
  // The limits also keep the text well within the 64 bytes.
  const auto format = (a >= 1e6 || (a != 0 && a < 1e-4)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// The order is part of the contract, because shopeeModeFlags cuts this list by position. The first
// twelve entries are present on every call: five fixed flags, six pacing values and rest-every.
// Optional flags must come after them.
std::vector<std::string> shopeeCollectFlags(const json::Value& options, const std::string& endpoint,
                                            const std::string& stateDir, const std::string& shop,
                                            const std::string& cloudUrl, const std::string& account) {
  std::vector<std::string> flags = {"--endpoint=" + endpoint, "--state-dir=" + stateDir, "--shop=" + shop,
                                    "--cloud-url=" + cloudUrl, "--account=" + account};
  static const std::pair<const char*, double> kPacing[] = {{"itemMin", 1},    {"itemMax", 1.5}, {"collectMin", 1},
                                                           {"collectMax", 2}, {"restMin", 300}, {"restMax", 600}};
  for (const auto& [key, fallback] : kPacing) {
    Found<double> v = mapFloat(options, key);
    // Anything below 1 counts as unset: an itemMax of 0.5 is sent as 1.5, while 1.2 goes through
    // as it is.
    flags.push_back("--" + kebabArg(key) + "=" + shortestNumber(v.found && v.value >= 1 ? v.value : fallback));
  }
  Found<int64_t> every = mapInt(options, "restEvery");
  flags.push_back("--rest-every=" + std::to_string(every.found && every.value > 0 ? every.value : 200));
  for (const char* key : {"folderId", "folderName"}) {
    const std::string v = mapStr(options, key);
    if (!v.empty()) flags.push_back("--" + kebabArg(key) + "=" + v);
  }
  // Every value except the exact text "sales-only" means both, a missing one included.
  flags.push_back(std::string("--scope=") + (mapStr(options, "scope") == "sales-only" ? "sales-only" : "both"));
  return flags;
}

std::vector<std::string> shopeeModeFlags(const std::string& mode, const std::string& endpoint,
                                         const std::string& stateDir, const std::string& shop,
                                         const std::string& cloudUrl, const std::string& account) {
  // Empty options give every pacing flag its default, so a panel's settings have no effect in
  // these modes.
  std::vector<std::string> all = shopeeCollectFlags(json::Value::object(), endpoint, stateDir, shop, cloudUrl, account);
  std::vector<std::string> flags(all.begin(), all.begin() + 3);
  flags.push_back(mode);
  // Positions 3 to 11 are copied; the scope flag at position 12 is left behind. Adding a flag
  // among the first twelve means moving both bounds.
  flags.insert(flags.end(), all.begin() + 3, all.begin() + 12);  // cloud, account, pacing, rest
  return flags;
}

std::string DriverLayer::shopeeStateDir() const { return app_.paths().under("shopee"); }

bool DriverLayer::shopeeDriverRunning() const {
  std::lock_guard<std::mutex> lock(shopee_->mu);
  return shopee_->driver != nullptr;
}

Result<std::vector<json::Value>> DriverLayer::pendingShopeeTasks() {
  BackendClient* client = app_.backendClient();
  if (client == nullptr) return Internal("backend client not installed");
  json::Value answer;
  ApiStatus st = client->apiDo<json::Value, json::Value>("GET", kTasksPath, nullptr, &answer);
  if (!st.ok()) return st.error;
  std::vector<json::Value> pending;
  // An answer that is no object, or has no "tasks" array, counts as an empty list and not as an
  // error.
  auto it = answer.is_object() ? answer.find("tasks") : answer.end();
  if (it != answer.end() && it->is_array())
    for (const json::Value& t : *it)
      if (t.is_object() && mapNum(t, "status") == 0) pending.push_back(t);
  return pending;
}

// Opens the sealed cookie before any lock is taken. If the file is missing or does not parse,
// cookieText stays empty and the driver starts with auth.json alone.
Status DriverLayer::spawnShopeeDriver(const std::vector<std::string>& flags) {
  const std::string dir = shopeeStateDir();
  const std::string auth = joinPath(dir, "auth.json");
  const std::string cookie = joinPath(dir, "cookie.txt");
  AuthFile a{"http://" + localBackendAddress(app_), app_.configSnapshot().token};
  std::string cookieText;
  if (Result<std::string> stored = readFile(joinPath(dir, kSealedCookieName)); stored.ok()) {
    SealedCookie sc;
    if (json::unmarshal(*stored, sc).ok())
      cookieText = SecretBox(app_.paths().secretKeyPath()).open(kCookieKey, sc.cookie);
  }
  // The writing function may capture locals by reference because spawnDriver calls it before
  // returning. The removing one is kept by the exit watcher and outlives this call, so it holds
  // its own copies of the paths.
  DriverSpec spec{DriverKind::kShopee,
                  kShopeeDriverScript,
                  shopee_,
                  dir,
                  "准备虾皮采集运行环境失败：",
                  "启动虾皮 Node 驱动器失败：",
                  "【虾皮】",
                  [&]() -> Status {
                    // spawnDriver creates the state folder only after this function has run, so it
                    // has to be made here first.
                    Status st = makeDirs(dir, 0700);
                    Result<std::string> body = json::marshal(a);
                    if (st.ok()) st = body.ok() ? writePrivate(auth, *body) : body.status();
                    if (!st.ok()) return Status(st.code(), "写插件登录态失败：" + st.message());
                    ::unlink(cookie.c_str());
                    // The old cookie.txt is already gone at this point, so a blank cookie does not
                    // leave the previous run's file for the new driver.
                    if (trim(cookieText).empty()) return Status::OK();
                    st = writePrivate(cookie, cookieText);
                    // spawnDriver returns at once when this function fails and removes nothing, so
                    // the auth.json written above is taken back here.
                    if (!st.ok()) {
                      ::unlink(auth.c_str());
                      return Status(st.code(), "写插件登录态失败：" + st.message());
                    }
                    return st;
                  },
                  [auth, cookie] {
                    ::unlink(auth.c_str());
                    ::unlink(cookie.c_str());
                  }};
  return spawnDriver(spec, flags);
}

// Everything that can be refused without side effects, meaning tasks and shop link, is checked
// before Chrome is touched or a file is written.
json::Value DriverLayer::StartShopeeCollect(const json::Value& options) {
  Result<std::vector<json::Value>> tasks = pendingShopeeTasks();
  if (!tasks.ok()) {
    report("拉取虾皮采集任务清单失败：" + tasks.status().message());
    return fail("拉取采集任务失败：" + tasks.status().message());
  }
  if (tasks->empty()) return fail(kNoShopeeTasks);
  // The link comes from shopUrl, then shop, then the pending tasks.
  std::string shop = mapStr(options, "shopUrl");
  if (shop.empty()) shop = mapStr(options, "shop");
  if (shop.empty()) shop = deriveShopUrl(*tasks);
  if (shop.empty()) return fail(kNoShopLink);
  shop = normalizeShopUrl(shop);
  if (!shopeeHost(shop)) return fail(kNotShopeeLink);

  // true also restarts a Chrome whose extension is stale; startShopeeMode passes false and accepts
  // it.
  if (json::Value chrome = useOwnChrome(true); !mapBool(chrome, "ok")) return chrome;

  const std::string dir = shopeeStateDir();
  // Counted now because the list is moved into tasks.json's wrapper below.
  const size_t count = tasks->size();
  Status st = makeDirs(dir, 0700);
  if (st.ok()) {
    TaskList list{std::move(*tasks)};
    Result<std::string> body = json::marshal(list);
    st = body.ok() ? writePrivate(joinPath(dir, "tasks.json"), *body) : body.status();
  }
  if (!st.ok()) return fail("写任务清单失败：" + st.message());

  const AppConfig config = app_.configSnapshot();
  const std::vector<std::string> flags =
      shopeeCollectFlags(options, endpoint(), dir, shop, app_.cloudBaseUrl(), config.username);
  // Has to run before state.json is read, so that the resume decision is based on the files as
  // this call leaves them.
  restoreShopeeProgress(dir, {app_.cloudBaseUrl(), config.username, config.token});

  // The same shop, not ended: the driver resumes from its files.
  const json::Value last = readStateFile(joinPath(dir, "state.json"));
  const std::string lastStatus = mapStr(last, "status");
  // Compares the normalized link exactly. With no state file the stored link is "", which differs
  // from any shop here, so the run starts fresh. The same shop with a status such as "paused"
  // resumes, while "completed" or "stopped" does not.
  const bool resume = mapStr(last, "shopUrl") == shop && lastStatus != "completed" && lastStatus != "stopped";
  ::unlink(joinPath(dir, "control.json").c_str());
  // control.json is removed in both cases, so a leftover command does not greet the new driver;
  // the state and event files go only for a fresh run.
  if (!resume) {
    ::unlink(joinPath(dir, "state.json").c_str());
    ::unlink(joinPath(dir, "events.jsonl").c_str());
  }

  st = spawnShopeeDriver(flags);
  if (!st.ok()) {
    report("虾皮采集驱动器启动失败：" + st.message());
    return fail(st.message());
  }
  return json::Value{{"ok", true}, {"taskCount", count}};
}

// Finds the shop in the arguments, then for a recording in the pending tasks, and last in the
// previous run's state.json. That file is only read here, never removed.
json::Value DriverLayer::startShopeeMode(const json::Value& args, bool record) {
  const std::string dir = shopeeStateDir();
  std::string shop = mapStr(args, "shopUrl");
  if (shop.empty()) shop = mapStr(args, "shop");
  if (shop.empty() && record) {
    // A task fetch that fails only leaves the last run's shop.
    if (Result<std::vector<json::Value>> tasks = pendingShopeeTasks(); tasks.ok()) shop = deriveShopUrl(*tasks);
  }
  if (shop.empty()) shop = mapStr(readStateFile(joinPath(dir, "state.json")), "shopUrl");
  if (shop.empty()) return fail(kNeedShopLink);
  shop = normalizeShopUrl(shop);
  if (!shopeeHost(shop)) return fail(kNotShopeeLink);
  // Refused and not replaced, since spawnDriver would kill the running collection.
  if (shopeeDriverRunning())
    return fail(record ? "虾皮采集驱动正在运行，请先停止再录制" : "虾皮采集驱动正在运行，请先停止再重新准备");
  if (json::Value chrome = useOwnChrome(false); !mapBool(chrome, "ok")) return chrome;
  const std::string account = app_.configSnapshot().username;
  Status st = spawnShopeeDriver(
      shopeeModeFlags(record ? "--record" : "--prepare", endpoint(), dir, shop, app_.cloudBaseUrl(), account));
  if (!st.ok()) {
    report((record ? "虾皮录制模式启动失败：" : "虾皮采集页准备失败：") + st.message());
    return fail(st.message());
  }
  return json::Value{{"ok", true}};
}

json::Value DriverLayer::ShopeePrepare(const json::Value& args) { return startShopeeMode(args, false); }

json::Value DriverLayer::ShopeeRecord(const json::Value& args) { return startShopeeMode(args, true); }

json::Value DriverLayer::ShopeeCommand(const std::string& command) {
  return controlReply(writeControlFile(shopeeStateDir(), command, options_.now()));
}

json::Value DriverLayer::ShopeeStatus() {
  json::Value out = snapshot();
  out["nodeRun"] = shopeeDriverRunning();
  // Not const: the passed-on members are moved out, not copied.
  json::Value state = readStateFile(joinPath(shopeeStateDir(), "state.json"));
  for (const char* key : {"status", "phase", "lastMessage", "blockReason"}) out[key] = mapStr(state, key);
  for (const char* key : {"successCount", "failedCount", "skippedCount", "taskCount"}) out[key] = mapNum(state, key);
  for (const char* key : {"logs", "items", "settings"}) {
    auto it = state.find(key);
    out[key] = it == state.end() ? json::Value() : std::move(*it);
  }
  return out;
}

json::Value DriverLayer::ShopeePendingCount() {
  Result<std::vector<json::Value>> tasks = pendingShopeeTasks();
  // count is present on failure too, so a reader of the answer finds it either way.
  if (!tasks.ok()) return json::Value{{"ok", false}, {"count", 0}, {"err", tasks.status().message()}};
  return json::Value{{"ok", true}, {"count", tasks->size()}};
}

// Stores the cookie for later starts; the cookie.txt of a driver that is already running is not
// changed.
json::Value DriverLayer::SaveShopeeCookie(const json::Value& args) {
  // When args is no object the reference binds to a temporary, whose life it extends to the end of
  // the function.
  const json::Value& a = args.is_object() ? args : json::Value::object();
  auto it = a.find("cookie");
  const std::string cookie = it != a.end() && it->is_string() ? it->get<std::string>() : mapStr(a, "cookie");
  // Trimming serves only this test; a cookie sent as a string is sealed with its spaces and line
  // ends intact.
  if (trim(cookie).empty()) return fail(kEmptyCookie);
  const std::string dir = shopeeStateDir();
  Status st = makeDirs(dir, 0700);
  SealedCookie sc;
  // From here each step runs only while st is still OK, so the message returned is that of the
  // first failure.
  if (st.ok()) {
    Result<std::string> sealed = SecretBox(app_.paths().secretKeyPath()).seal(kCookieKey, cookie);
    if (sealed.ok())
      sc.cookie = std::move(*sealed);
    else
      st = sealed.status();
  }
  sc.savedAt = std::chrono::duration_cast<std::chrono::milliseconds>(options_.now().time_since_epoch()).count();
  if (st.ok()) {
    Result<std::string> body = json::marshal(sc);
    st = body.ok() ? writePrivate(joinPath(dir, kSealedCookieName), *body) : body.status();
  }
  if (!st.ok()) return fail("保存失败：" + st.message());
  return json::Value{{"ok", true}};
}

json::Value DriverLayer::ShopeeCookieStatus() {
  SealedCookie sc;
  Result<std::string> stored = readFile(joinPath(shopeeStateDir(), kSealedCookieName));
  // A missing file, one that does not parse and a cookie that opens to blank text all answer
  // hasCookie false with ok true. The checks run left to right, so the file's text is used only if
  // it was read.
  if (!stored.ok() || !json::unmarshal(*stored, sc).ok() ||
      trim(SecretBox(app_.paths().secretKeyPath()).open(kCookieKey, sc.cookie)).empty())
    return json::Value{{"ok", true}, {"hasCookie", false}};
  return json::Value{{"ok", true}, {"hasCookie", true}, {"savedAt", sc.savedAt}};
}

// Stops the driver without the lock, because its exit watcher takes the same mutex to clear the
// record and remove the credentials.
void DriverLayer::stopShopee() {
  std::shared_ptr<Process> driver;
  {
    std::lock_guard<std::mutex> lock(shopee_->mu);
    driver = shopee_->driver;
  }
  if (driver) {
    driver->stop();
    logf("【虾皮】已停掉 Node 驱动器 pid={}", driver->pid());
  }
  const std::string dir = shopeeStateDir();
  std::lock_guard<std::mutex> lock(shopee_->mu);
  // driver still holds a reference and is destroyed after the lock, so this reset does not end a
  // Process under the mutex.
  if (shopee_->driver == driver) shopee_->driver.reset();
  // Also reached when no driver was recorded, which clears files left over from earlier. If
  // another start has recorded a driver by now, its files stay.
  if (!shopee_->driver) {
    ::unlink(joinPath(dir, "auth.json").c_str());
    ::unlink(joinPath(dir, "cookie.txt").c_str());
  }
}

}  // namespace kelo::desk
