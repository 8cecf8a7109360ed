// App: construction, the configuration in memory and on disk, the operations
// on the state behind its lock, and the chat calls with the stored AI
// settings. The settings methods are in settings_methods.cpp.
#include "desk/app/app.h"

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/jsonfile.h"
#include "desk/shell/process.h"

namespace kelo::desk {

namespace {

// The key names double as the associated data of their sealed values.
constexpr const char* kTokenKey = "token";
constexpr const char* kTitleKeyKey = "titleKey";

}  // namespace

App::App(DataPaths paths, std::string cloudBaseUrl)
    : paths_(std::move(paths)), cloudBaseUrl_(std::move(cloudBaseUrl)), secrets_(paths_.secretKeyPath()) {
  loadAppConfig();
}
App::~App() = default;

void App::loadAppConfig() {
  AppConfig c;
  const std::string path = paths_.appConfigPath();
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok()) {
    if (bytes.status().code() != Code::kNotFound) logf("【配置】读取 {} 失败：{}", path, bytes.status().message());
  } else {
    // Members that do not fit keep their defaults; a file that does not parse
    // is kept aside before the first save replaces it with the defaults.
    Status st = decodeEachMember(*bytes, c);
    if (st.code() == Code::kCorrupt) backupDamaged(path, *bytes, st);
  }
  for (auto [name, value] : {std::pair{kTokenKey, &c.token}, std::pair{kTitleKeyKey, &c.titleKey}}) {
    bool sealed = SecretBox::isSealed(*value);
    *value = secrets_.open(name, *value);
    if (sealed && value->empty()) logf("【配置】{} 无法解密，按未设置处理", name);
  }
  if (namesCloudHost(c.serverUrl, cloudBaseUrl_)) c.serverUrl = kDefaultServerUrl;
  c.serverUrl = normalizeServerURL(c.serverUrl);
  // Taken only for the final move, so file reading and decryption run unlocked.
  std::unique_lock lock(mu_);
  config_ = std::move(c);
}

Status App::saveConfig() {
  std::lock_guard saving(saveMu_);
  // Copied only once saveMu_ is held. Otherwise one call could copy state 1, another save state 2,
  // and the first then overwrite it with state 1.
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

std::string App::imgSrvErr() const {
  std::shared_lock lock(mu_);
  return imgSrvErr_;
}

// One lock covers all four fields, so a token is not paired with the name of another login;
// setLogin writes its three under one lock too.
AppSession App::session() const {
  std::shared_lock lock(mu_);
  return AppSession{config_.serverUrl, config_.username, config_.isAdmin, config_.token};
}

// The inner block frees mu_ before saveConfig, which locks it again for its snapshot and would
// otherwise block on its own caller. When saving fails the new login still holds in memory; the
// Status tells only of the save.
Status App::setLogin(const std::string& token, const std::string& username, bool isAdmin) {
  {
    std::unique_lock lock(mu_);
    config_.token = token;
    config_.username = username;
    config_.isAdmin = isAdmin;
  }
  return saveConfig();
}

Status App::clearLogin() { return setLogin("", "", false); }

// change runs under the exclusive lock, so it must not call App methods that take mu_. Nothing is
// written to disk; that takes a separate saveConfig.
void App::changeConfig(const std::function<void(AppConfig&)>& change) {
  std::unique_lock lock(mu_);
  change(config_);
}

// Testing stopping_ and storing proc under one lock leaves no gap in which the flag could turn. On
// true the App holds the process; on false it has been stopped here, outside the lock.
bool App::adoptServer(std::shared_ptr<Process> proc) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      serverCmd_ = std::move(proc);
      return true;
    }
  }
  if (proc) proc->stop();  // started while the window closed
  return false;
}

std::shared_ptr<Process> App::server() const {
  std::shared_lock lock(mu_);
  return serverCmd_;
}

// The move leaves serverCmd_ null, so of several callers one gets the process and the rest get
// null.
std::shared_ptr<Process> App::takeServer() {
  std::unique_lock lock(mu_);
  return std::move(serverCmd_);
}

// A late report for an old process must not drop its successor: if A's exit arrives after B was
// adopted, serverCmd_ stays B, yet the count still rises. Two exits return 1 and 2; after
// serverAnswered the next returns 1 again.
int App::serverExited(const std::shared_ptr<Process>& proc) {
  std::unique_lock lock(mu_);
  if (serverCmd_ == proc) serverCmd_.reset();
  return ++crashCount_;
}

int App::crashCount() const {
  std::shared_lock lock(mu_);
  return crashCount_;
}

void App::serverAnswered() {
  std::unique_lock lock(mu_);
  crashCount_ = 0;
}

// Takes no lock, so call it before other threads read either pointer.
void App::setBackendClient(std::shared_ptr<Reporter> reporter, std::shared_ptr<BackendClient> client) {
  reporter_ = std::move(reporter);
  backend_ = std::move(client);
}

Result<std::string> App::sendChatCompletion(const std::string& system, const std::string& user,
                                            bool thinkingOff) const {
  AppConfig c = configSnapshot();
  const ChatSettings settings{c.titleKey, c.titleBaseUrl, c.titleModel};
  // The desk:: prefix names the free function; unqualified, the name would find this member.
  return desk::sendChatCompletion(settings, system, user, thinkingOff, chatOptions_);
}

Result<std::string> App::categoryChatComplete(const std::string& system, const std::string& user) const {
  // Each attempt copies the settings anew, so a key changed in between counts for the retry.
  return retryOnceWhenUnavailable([&] { return sendChatCompletion(system, user, true); }, chatOptions_);
}

// Holds a bare this: the App must outlive the returned function.
ChatFunction App::categoryChat() const {
  return [this](const std::string& system, const std::string& user) { return categoryChatComplete(system, user); };
}

}  // namespace kelo::desk
