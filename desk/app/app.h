// The desktop's one application object: its configuration, the backend
// process and watchdog state behind one reader-writer lock, and the settings
// methods the page calls (bound in desk/methods.cpp).
//
// Locking: the lock is App's own. Every operation copies what it needs under
// it and lets go before any network, disk or process work; a change lets go
// before saveConfig, which takes the read lock itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "desk/chat/chat_client.h"
#include "desk/shell/app_config.h"
#include "desk/shell/paths.h"
#include "desk/shell/secret_box.h"

namespace kelo::net {
class Client;
}

namespace kelo::desk {

class BackendClient;
class BackendLauncher;
class DriverLayer;
class GenLocal;
class Process;
class ProxyResolver;
class Reporter;
class Shell;
class Updater;

// One step of the start-up or shutdown hook, filled by the subsystems that
// start something with the window (image server, backend, watchdog, updates,
// drivers) in the order they must run.
struct LifecycleStep {
  std::string name;
  std::function<void()> run;
};

struct Lifecycle {
  // Run in order by the start-up hook, after the image-server line.
  std::vector<LifecycleStep> imageServer;
  // Run in order by the start-up hook after the image server (the backend).
  std::vector<LifecycleStep> onStart;
  // Each on a background task of its own (watchdog, update loop, shortcut).
  std::vector<LifecycleStep> inBackground;
  // Run in order by the shutdown hook once stopping is set, without the lock
  // (stop the backend, then the drivers).
  std::vector<LifecycleStep> onStop;
};

// Who is logged in, and where: what Session answers and every backend call
// sends.
struct AppSession {
  std::string serverUrl;
  std::string username;
  bool isAdmin = false;
  std::string token;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("serverUrl", s.serverUrl);
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
  }
};

class App {
 public:
  // Loads the configuration. cloudBaseUrl: the cloud server's base address
  // without a trailing "/", empty when the build names none.
  App(DataPaths paths, std::string cloudBaseUrl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const DataPaths& paths() const { return paths_; }
  const std::string& cloudBaseUrl() const { return cloudBaseUrl_; }

  // The window context: set once by the start-up hook.
  Shell* shell() const { return shell_; }
  // Sets the window context without the start-up hook (tests).
  void setShell(Shell& shell) { shell_ = &shell; }

  // Hooks called by the window shell.
  void startup(Shell& shell);
  void shutdown();
  Lifecycle& lifecycle() { return lifecycle_; }

  // Configuration (not bound).
  AppConfig configSnapshot() const;
  Status saveConfig();
  std::string currentGenDir() const;
  AppSession session() const;
  // The login: stored, then saved; the save's error is answered, the change
  // in memory stays either way.
  Status setLogin(const std::string& token, const std::string& username, bool isAdmin);
  Status clearLogin();
  // Test seam: changes the configuration in memory under the write lock,
  // without a save.
  void changeConfig(const std::function<void(AppConfig&)>& change);

  // Settings methods (bound).
  std::string GetConfig() const;  // {serverUrl}
  Status SetServerURL(const std::string& url);
  std::string GetGenDir() const;  // {dir, defaultDir}
  Status SetGenDir(const std::string& dir);
  Result<std::string> ChooseGenDir();
  Status OpenGenDir();
  std::string GetTitleConfig() const;  // {baseUrl, model, hasKey}
  Status SaveTitleConfig(const std::string& baseUrl, const std::string& model, const std::string& key);
  Status OpenBrowser(const std::string& url);
  std::string GetImgServerStatus() const;  // {ok, err}

  // The image server's state for GetImgServerStatus; empty = serving.
  void setImgSrvErr(const std::string& err);
  std::string imgSrvErr() const;

  // The local image worker (desk/images/gen_local.h), made on first use.
  GenLocal& genLocal();
  // Self-update (desk/updates/update.h), made on first use; it keeps the download
  // record under a mutex of its own, never held with mu_.
  Updater& updates();

  bool stopping() const;

  // The running backend (desk/backend/backend_launch.h). adoptServer keeps proc
  // unless the window is closing; then it stops proc, outside the lock, and
  // answers false. takeServer hands the backend over for stopping.
  bool adoptServer(std::shared_ptr<Process> proc);
  std::shared_ptr<Process> server() const;
  std::shared_ptr<Process> takeServer();
  // The backend proc ended: forgotten when it is the running one. Answers the
  // exits in a row, counted until the backend answers again (serverAnswered).
  int serverExited(const std::shared_ptr<Process>& proc);
  void serverAnswered();
  int crashCount() const;  // exits in a row so far

  // The backend client, its reporter and the launcher: set before the page
  // can call (desk/backend/serverapi.h, desk/backend/backend_launch.h), constant afterwards;
  // null when not installed.
  BackendClient* backendClient() const { return backend_.get(); }
  Reporter* reporter() const { return reporter_.get(); }
  BackendLauncher* launcher() const { return launcher_.get(); }
  void setBackendClient(std::shared_ptr<Reporter> reporter, std::shared_ptr<BackendClient> client);
  void setLauncher(std::shared_ptr<BackendLauncher> launcher) { launcher_ = std::move(launcher); }
  // The dedicated Chrome and the collection drivers (desk/drivers/pdd_driver.h): set
  // before the page can call, constant afterwards; null when not installed.
  DriverLayer* drivers() const { return drivers_.get(); }
  void setDrivers(std::shared_ptr<DriverLayer> drivers) { drivers_ = std::move(drivers); }

  // AI chat (desk/chat/chat_client.h): the title settings are copied under mu_ and
  // the lock let go before the request. Thread-safe.
  Result<std::string> sendChatCompletion(const std::string& system, const std::string& user, bool thinkingOff) const;
  // The category work's chat function: thinking off, one retry after a
  // failure that wraps errAIUnavailable.
  Result<std::string> categoryChatComplete(const std::string& system, const std::string& user) const;
  ChatFunction categoryChat() const;  // categoryChatComplete bound to this App
  // Test seam, set before use: default base, time-out, retry pause.
  ChatOptions chatOptions_;

  // Proxy resolution (desk/backend/proxy.cpp); the configured proxy is read under
  // mu_, released before any probing.
  std::string resolveFastProxy() const;    // downloads and the backend's -proxy
  std::string resolveProxyServer() const;  // image generation: detects a local proxy too
  net::Client proxyDownloadClient(std::chrono::milliseconds timeout) const;
  ProxyResolver& proxyResolver() const;
  // Test seam, set before use: the resolver asked; null is the process's own.
  ProxyResolver* proxyResolver_ = nullptr;

 private:
  void loadAppConfig();

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  AppConfig config_;
  std::string imgSrvErr_;
  bool stopping_ = false;
  int crashCount_ = 0;
  std::shared_ptr<Process> serverCmd_;  // the running backend, or none

  std::once_flag imgSrvOnce_;
  // Shared, not unique: the deleter is made where the worker and the updater
  // are, so ~App needs neither header (both lie above app/).
  std::once_flag genLocalOnce_;
  std::shared_ptr<GenLocal> genLocal_;
  std::once_flag updaterOnce_;
  std::shared_ptr<Updater> updater_;

  // The reporter is declared first so that it outlives the client using it.
  std::shared_ptr<Reporter> reporter_;
  std::shared_ptr<BackendClient> backend_;
  std::shared_ptr<BackendLauncher> launcher_;
  std::shared_ptr<DriverLayer> drivers_;

  const DataPaths paths_;
  const std::string cloudBaseUrl_;
  SecretBox secrets_;  // thread-safe itself
  // Serialises saveConfig from snapshot to rename, so a later change never
  // lands on disk before an earlier one. Taken before mu_, never inside it.
  std::mutex saveMu_;
  Shell* shell_ = nullptr;
  Lifecycle lifecycle_;
  // The start-up hook's background tasks; only that hook adds to it. Last
  // member, so its threads are joined before anything they use goes: a task
  // that loops until stopping() ends once shutdown() has run.
  std::vector<std::jthread> background_;
};

}  // namespace kelo::desk
