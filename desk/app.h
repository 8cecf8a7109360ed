// The desktop's one application object: its configuration, the backend
// process and watchdog state behind one reader-writer lock, and the methods
// bound to the page.
//
// Locking: readers copy what they need and let go before any network, disk or
// process work; writers change fields and let go before saveConfig, which
// takes the read lock itself. dlMu is never held together with mu.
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
#include "desk/app_config.h"
#include "desk/chat_client.h"
#include "desk/paths.h"
#include "desk/secret_box.h"

namespace kelo::net {
class Client;
}

namespace kelo::desk {

class BackendClient;
class BackendLauncher;
class Process;
class Bridge;
class ProxyResolver;
class Reporter;
class Shell;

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
  // Run by the shutdown hook under the write lock, right after stopping is
  // set (take the backend process).
  std::vector<LifecycleStep> onStopLocked;
  // Run in order by the shutdown hook after the lock is released (stop the
  // backend, then the drivers).
  std::vector<LifecycleStep> onStop;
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

  // Binds every method built so far.
  void bind(Bridge& bridge);

  // Configuration (not bound).
  AppConfig configSnapshot() const;
  Status saveConfig();
  std::string currentGenDir() const;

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

  bool stopping() const;

  // AI chat (desk/chat_client.h): the title settings are copied under mu_ and
  // the lock let go before the request. Thread-safe.
  Result<std::string> sendChatCompletion(const std::string& system, const std::string& user, bool thinkingOff) const;
  // The category work's chat function: thinking off, one retry after a
  // failure that wraps errAIUnavailable.
  Result<std::string> categoryChatComplete(const std::string& system, const std::string& user) const;
  ChatFunction categoryChat() const;  // categoryChatComplete bound to this App
  // Test seam, set before use: default base, time-out, retry pause.
  ChatOptions chatOptions_;

  // Proxy resolution (desk/proxy.cpp); the configured proxy is read under
  // mu_, released before any probing.
  std::string resolveFastProxy() const;    // downloads and the backend's -proxy
  std::string resolveProxyServer() const;  // image generation: detects a local proxy too
  net::Client proxyDownloadClient(std::chrono::milliseconds timeout) const;
  ProxyResolver& proxyResolver() const;
  // Test seam, set before use: the resolver asked; null is the process's own.
  ProxyResolver* proxyResolver_ = nullptr;

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  AppConfig config_;
  std::string imgSrvErr_;
  bool stopping_ = false;
  int crashCount_ = 0;
  // The running backend (desk/backend_launch.h), or none.
  std::shared_ptr<Process> serverCmd_;

  std::once_flag imgSrvOnce_;
  std::mutex dlMu_;

  // ---- Backend client and reports (desk/serverapi.h, desk/report.h) ----
  // Set by installBackendClient before the page can call, constant afterwards.
  // The reporter is declared first so that it outlives the client using it.
  std::shared_ptr<Reporter> reporter_;
  std::shared_ptr<BackendClient> backend_;
  // Set by installBackendLifecycle (the real program); null in most tests.
  std::shared_ptr<BackendLauncher> launcher_;

 private:
  void loadAppConfig();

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
