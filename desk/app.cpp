// App: construction, the configuration in memory and on disk, and the table
// of bound methods. The settings methods are in settings_methods.cpp.
#include "desk/app.h"

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/jsonfile.h"
#include "desk/backend_launch.h"
#include "desk/bridge.h"
#include "desk/category/catalog.h"
#include "desk/category/classify.h"
#include "desk/serverapi.h"

namespace kelo::desk {

namespace {

// The key names double as the associated data of their sealed values.
constexpr const char* kTokenKey = "token";
constexpr const char* kTitleKeyKey = "titleKey";

}  // namespace

// secrets_ takes its path from the member paths_, since the parameter has been moved from by then;
// paths_ must stay declared before secrets_.
App::App(DataPaths paths, std::string cloudBaseUrl)
    : paths_(std::move(paths)), cloudBaseUrl_(std::move(cloudBaseUrl)), secrets_(paths_.secretKeyPath()) {
  loadAppConfig();
}
App::~App() = default;

// Fills a local AppConfig and publishes it in one step at the end. No failure is returned: a file
// that cannot be read or parsed, or a secret that will not open, leaves defaults or empty values
// and the constructor goes on.
void App::loadAppConfig() {
  AppConfig c;
  const std::string path = paths_.appConfigPath();
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok()) {
    // A missing file is the ordinary first start and is not logged.
    if (bytes.status().code() != Code::kNotFound) logf("【配置】读取 {} 失败：{}", path, bytes.status().message());
  } else {
    // Members that do not fit keep their defaults; a file that does not parse
    // is kept aside before the first save replaces it with the defaults.
    Status st = decodeEachMember(*bytes, c);
    if (st.code() == Code::kCorrupt) backupDamaged(path, *bytes, st);
  }
  for (auto [name, value] : {std::pair{kTokenKey, &c.token}, std::pair{kTitleKeyKey, &c.titleKey}}) {
    // Noted before open overwrites the value: afterwards an empty result could not be told from a
    // secret that was never set.
    bool sealed = SecretBox::isSealed(*value);
    *value = secrets_.open(name, *value);
    if (sealed && value->empty()) logf("【配置】{} 无法解密，按未设置处理", name);
  }
  // Changes memory only; the file keeps the old address until the next saveConfig.
  if (namesCloudHost(c.serverUrl, cloudBaseUrl_)) c.serverUrl = kDefaultServerUrl;
  c.serverUrl = normalizeServerURL(c.serverUrl);
  std::unique_lock lock(mu_);
  config_ = std::move(c);
}

// The caller must not hold mu_, as configSnapshot locks it again. Secrets are sealed in the copy
// c, so config_ keeps the opened ones for use; a failure before the final write leaves the old
// configuration file as it was.
Status App::saveConfig() {
  std::lock_guard saving(saveMu_);
  AppConfig c = configSnapshot();
  // First: the key file lives in the same folder.
  if (Status st = makeDirs(paths_.root, 0700); !st.ok()) return st.wrap("保存配置失败：");
  for (auto [name, value] : {std::pair{kTokenKey, &c.token}, std::pair{kTitleKeyKey, &c.titleKey}}) {
    Result<std::string> sealed = secrets_.seal(name, *value);
    if (!sealed.ok()) return sealed.status().wrap("保存配置失败：");
    *value = std::move(*sealed);
  }
  Result<std::string> text = json::marshalIndent(c);
  if (!text.ok()) return text.status().wrap("保存配置失败：");
  return writeFileAtomic(paths_.appConfigPath(), *text, 0600).wrap("保存配置失败：");
}

AppConfig App::configSnapshot() const {
  std::shared_lock lock(mu_);
  return config_;
}

// A setting of spaces alone trims to empty and counts as unset, giving the default folder.
std::string App::currentGenDir() const {
  std::string dir;
  {
    std::shared_lock lock(mu_);
    dir = trim(config_.genDir);
  }
  return dir.empty() ? paths_.generatedDir() : dir;
}

bool App::stopping() const {
  std::shared_lock lock(mu_);
  return stopping_;
}

void App::setImgSrvErr(const std::string& err) {
  std::unique_lock lock(mu_);
  imgSrvErr_ = err;
}

// Handlers keep a bare this, so the App must outlive their use by the bridge. They capture the
// local status helper by copy because it is gone once bind returns.
void App::bind(Bridge& bridge) {
  auto status = [](const Status& st) -> MethodResult {
    if (!st.ok()) return st;
    return nullResult();
  };
  bridge.add("GetConfig", Lane::kQuick, [this](const json::Value&) -> MethodResult { return GetConfig(); });
  bridge.add("SetServerURL", Lane::kQuick,
             [this, status](const json::Value& a) { return status(SetServerURL(argText(a, 0))); });
  bridge.add("GetGenDir", Lane::kQuick, [this](const json::Value&) -> MethodResult { return GetGenDir(); });
  bridge.add("SetGenDir", Lane::kQuick,
             [this, status](const json::Value& a) { return status(SetGenDir(argText(a, 0))); });
  // Waits for a person at the dialog: never on the quick lane.
  bridge.add("ChooseGenDir", Lane::kLong, [this](const json::Value&) -> MethodResult {
    // The path goes through resultOf, unlike the getters above, whose text is handed on as it is.
    Result<std::string> dir = ChooseGenDir();
    if (!dir.ok()) return dir.status();
    return resultOf(*dir);
  });
  bridge.add("OpenGenDir", Lane::kQuick, [this, status](const json::Value&) { return status(OpenGenDir()); });
  bridge.add("GetTitleConfig", Lane::kQuick, [this](const json::Value&) -> MethodResult { return GetTitleConfig(); });
  // Positions are the contract with the page: 0 is the base address, 1 the model, 2 the key.
  bridge.add("SaveTitleConfig", Lane::kQuick, [this, status](const json::Value& a) {
    return status(SaveTitleConfig(argText(a, 0), argText(a, 1), argText(a, 2)));
  });
  bridge.add("OpenBrowser", Lane::kQuick,
             [this, status](const json::Value& a) { return status(OpenBrowser(argText(a, 0))); });
  bridge.add("GetImgServerStatus", Lane::kQuick,
             [this](const json::Value&) -> MethodResult { return GetImgServerStatus(); });
  bindBackendMethods(*this, bridge);
  bindLaunchMethods(*this, bridge);
  bindCategoryMethods(bridge);
  bindClassifyMethods(*this, bridge);
}

}  // namespace kelo::desk
