// The manifest, the automatic round, the question box and handing over to
// the update helper; the download itself is update_download.cpp.
#include "desk/updates/update.h"

#include <sys/stat.h>

#include <cctype>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "desk/app/app.h"
#include "desk/backend/report.h"
#include "desk/backend/version.h"
#include "desk/shell/cloud_base.h"
#include "desk/shell/fixedlocation.h"
#include "desk/shell/platform/shell.h"
#include "desk/shell/spawn.h"

namespace kelo::desk {
namespace {

constexpr auto kFirstRound = std::chrono::seconds(3);
constexpr auto kRoundEvery = std::chrono::minutes(10);
constexpr auto kPollEvery = std::chrono::milliseconds(500);
// At 500 ms a poll, 600 polls follow one download for about five minutes, well short of
// kPackageTimeout, so a slow transfer can outlast the round.
constexpr int kPollLimit = 600;
constexpr int kCopyTries = 5;
constexpr int kStartTries = 15;
constexpr auto kRetryPause = std::chrono::seconds(1);

// Checks the form only, 64 hex digits in either case; verifyUpdate lowercases the digest before
// comparing.
bool hexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<net::Response> getManifest(const std::string& base, int64_t nanos,
                                  const std::function<void(net::ClientOptions&)>& tune) {
  if (Status st = secureDownloadUrl(base); !st.ok()) return st;
  net::ClientOptions o;
  o.timeout = kManifestTimeout;
  if (tune) tune(o);
  // Set after tune has run, so tune cannot replace the rule that base itself has just passed.
  o.checkRedirect = secureDownloadUrl;
  // A changing nanos value makes each address differ, so a cache keyed by address cannot answer
  // with an older manifest.
  return net::Client(o).get(base + kUpdateManifestPath + "?_=" + std::to_string(nanos), kManifestCap);
}

}  // namespace

Result<DesktopVersion> fetchDesktopVersion(const std::string& base, int64_t nanos,
                                           const std::function<void(net::ClientOptions&)>& tune) {
  Result<net::Response> r = getManifest(base, nanos, tune);
  if (!r.ok()) return r.status();
  if (r->status != 200) return Invalid("获取更新信息失败");
  DesktopVersion v;
  if (Status st = json::unmarshal(r->body, v); !st.ok()) return st;
  return v;
}

Updater::Updater(UpdaterDeps deps) : deps_(std::move(deps)) {}

// Stopping first lets waits and transfers end early. The threads are swapped out under the lock
// but joined outside it, when the local vector is destroyed.
Updater::~Updater() {
  stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
}

void Updater::stop() {
  {
    // The flag changes under stopMu_ so that a waiter that has tested it but is not yet asleep
    // cannot miss the notification.
    std::lock_guard lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notify_all();
}

bool Updater::wait(std::chrono::milliseconds d) {
  if (deps_.sleep) return deps_.sleep(d) && !stopped();
  std::unique_lock lock(stopMu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopped_.load(); });
}

// Tries loopSleep, then sleep, and last the condition variable; stopped() overrides a true answer
// from either function.
bool Updater::waitLoop(std::chrono::milliseconds d) {
  if (deps_.loopSleep) return deps_.loopSleep(d) && !stopped();
  if (deps_.sleep) return wait(d);
  std::unique_lock lock(stopMu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopped_.load(); });
}

DownloadState Updater::state() const {
  std::lock_guard lock(dlMu_);
  return dl_;
}

DownloadState Updater::GetUpdateProgress() const {
  DownloadState s = state();
  s.digest.clear();
  return s;
}

UpdateCheck Updater::CheckUpdate() {
  UpdateCheck out;
  if (deps_.cloudBaseUrl.empty()) {
    out.err = kNoCloudServer;
    return out;
  }
  Result<net::Response> r = getManifest(deps_.cloudBaseUrl, deps_.nowNanos ? deps_.nowNanos() : 0, deps_.tuneClient);
  if (!r.ok()) {
    out.err = r.status().code() == Code::kNetwork ? "无法连接服务器" : r.status().message();
    return out;
  }
  DesktopVersion v;
  // A bad status or an unreadable manifest answers a plain "no update" without an error, unlike
  // fetchDesktopVersion, which returns one.
  if (r->status != 200 || !json::unmarshal(r->body, v).ok()) return out;
  out.known = true;
  out.current = kAppVersion;
  out.latest = trim(v.version);
  // Versions are compared for equality, not order: while "2.1" runs, a manifest naming "2.0"
  // counts as an update just as "2.2" does.
  if (out.latest.empty() || out.latest == kAppVersion) return out;
  out.hasUpdate = true;
  out.note = v.note;
  out.url = trim(v.url);
  return out;
}

Status Updater::StartUpdateDownload() {
  {
    std::lock_guard lock(dlMu_);
    // Test and claim share one lock, so of two simultaneous calls one goes on and the other
    // returns OK. From here each failure must go through fail, or the record would stay
    // "downloading" and block later calls.
    if (dl_.status == kDlDownloading) return Status::OK();
    dl_ = DownloadState{};
    dl_.status = kDlDownloading;
  }
  auto fail = [this](Status st) {
    setDlErr(st.message());
    return st;
  };
  if (deps_.cloudBaseUrl.empty()) return fail(Invalid(kNoCloudServer));
  Result<DesktopVersion> m =
      fetchDesktopVersion(deps_.cloudBaseUrl, deps_.nowNanos ? deps_.nowNanos() : 0, deps_.tuneClient);
  if (!m.ok()) return fail(m.status());
  std::string url = trim(m->url);
  if (url.empty()) url = deps_.cloudBaseUrl + kUpdateDefaultPath;
  if (Status st = secureDownloadUrl(url); !st.ok()) return fail(st);
  const std::string digest = trim(m->sha256);
  if (!hexDigest(digest)) return fail(Invalid("更新清单缺少有效的 SHA256，请稍后重试"));
  std::lock_guard lock(threadsMu_);
  // The destructor sets stopped_ before it takes threadsMu_, so a new thread is either in the
  // vector when that is swapped out or never started.
  if (stopped()) return fail(Internal("正在退出"));
  threads_.emplace_back([this, url, version = trim(m->version), digest] { doDownload(url, version, digest); });
  return Status::OK();
}

Status Updater::ApplyUpdate() {
  const DownloadState s = state();
  // Only the record doDownload writes after verification carries a digest, so a partial or failed
  // package is refused here.
  if (s.status != kDlDone || s.digest.empty()) return Invalid("请等待更新包校验完成");
  if (s.path.empty()) return Invalid("尚未下载完成");
  struct stat st {};
  if (::stat(s.path.c_str(), &st) != 0) return NotFound("更新包不存在：" + osError("stat", s.path, errno).message());
  const std::string target = deps_.ownPath ? deps_.ownPath() : "";
  if (target.empty()) return Internal("拿不到当前程序的路径");

  std::string chosen = s.path;
  std::string apply = s.path;
  // "a.exe" is copied to "a-apply.exe"; the name keeps the package prefix, so
  // cleanOldUpdatePackages removes the copy at the next download.
  if (apply.ends_with(".exe")) apply.resize(apply.size() - 4);
  apply += "-apply.exe";
  // Up to five tries a second apart. If none succeeds, chosen stays the downloaded package, which
  // is then verified and started itself.
  for (int i = 0; i < kCopyTries; ++i) {
    if (i > 0 && !wait(kRetryPause)) break;
    if (copyFile(s.path, apply).ok()) {
      chosen = apply;
      break;
    }
  }
  // The copy is what runs: a byte changed on the way must not start.
  if (Status v = verifyUpdate(chosen, s.digest); !v.ok()) return v;
  Status started;
  // Fifteen tries with fourteen pauses, about 14 s; started keeps the last failure for the caller.
  for (int i = 0; i < kStartTries; ++i) {
    if (i > 0 && !wait(kRetryPause)) break;
    started = deps_.start(chosen, {kUpdateApplyArg, target});
    if (started.ok()) break;
  }
  if (!started.ok()) return started;
  logf("【更新】已启动更新助手 {} → {}", chosen, target);
  std::lock_guard lock(threadsMu_);
  // Quitting runs on its own thread after quitDelay, so this call can return OK before the window
  // closes. If quit is unset or answers false, the process is ended directly.
  threads_.emplace_back([this] {
    std::this_thread::sleep_for(deps_.quitDelay);
    if (!deps_.quit || !deps_.quit()) {
      if (deps_.exitProcess) deps_.exitProcess(0);
    }
  });
  return Status::OK();
}

Status Updater::OpenUpdateFolder() {
  if (Status st = makeDirs(deps_.updateDir, 0700); !st.ok()) return st;
  if (!deps_.openFolder) return Internal("应用未就绪");
  return deps_.openFolder(deps_.updateDir);
}

void Updater::promptInstallUpdate() {
  if (!deps_.ask || !deps_.ask(kUpdateBoxTitle, kUpdateBoxText)) return;
  if (Status st = ApplyUpdate(); !st.ok() && deps_.report) deps_.report("安装更新失败：" + st.message());
}

void Updater::runUpdateCheck() {
  auto report = [this](const std::string& text) {
    if (deps_.report) deps_.report(text);
  };
  UpdateCheck c = CheckUpdate();
  if (!c.hasUpdate) return;
  {
    std::lock_guard lock(roundMu_);
    // The version last offered is not offered again, so answering "No" does not bring the box back
    // every round. A failed download leaves offered_ alone and is tried again next round.
    if (!c.latest.empty() && c.latest == offered_) return;
  }
  if (state().status == kDlDownloading) return;
  if (Status st = StartUpdateDownload(); !st.ok()) {
    report("自动更新下载失败：" + st.message());
    return;
  }
  for (int i = 0; i < kPollLimit; ++i) {
    if (!waitLoop(kPollEvery)) return;
    DownloadState s = state();
    if (s.status == kDlDone) {
      {
        std::lock_guard lock(roundMu_);
        offered_ = c.latest;
      }
      promptInstallUpdate();
      return;
    }
    if (s.status == kDlError) {
      report("自动更新下载失败：" + s.err);
      return;
    }
  }
  // The timeout ends only the polling; the download thread goes on.
  report("自动更新下载超时");
}

void Updater::autoUpdateCheck() {
  if (!waitLoop(kFirstRound)) return;
  for (;;) {
    runUpdateCheck();
    // The ten minutes count from the end of a round, including the time its question box stood
    // open.
    if (!waitLoop(kRoundEvery)) return;
  }
}

Updater& App::updates() {
  // The functions capture the App by reference, so it must outlive the updater; they look up the
  // shell and reporter at each call because either may be null. sleep and loopSleep stay empty,
  // which lets stop() cut the waits short.
  std::call_once(updaterOnce_, [this] {
    App& app = *this;
    UpdaterDeps d;
    d.cloudBaseUrl = app.cloudBaseUrl();
    d.updateDir = app.paths().updateDownloadDir();
    d.proxy = [&app] { return app.resolveFastProxy(); };
    d.nowNanos = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    d.ownPath = ownExecutablePath;
    d.start = [](const std::string& exe, const std::vector<std::string>& args) -> Status {
      Result<pid_t> pid = spawnProgram(exe, args);
      return pid.ok() ? Status::OK() : pid.status();
    };
    d.report = [&app](const std::string& text) {
      if (Reporter* r = app.reporter()) {
        r->report(text);
      } else {
        logf("【更新】{}", text);
      }
    };
    d.ask = [&app](const std::string& title, const std::string& text) {
      Shell* shell = app.shell();
      return shell && shell->askYesNo(title, text);
    };
    d.quit = [&app] {
      Shell* shell = app.shell();
      if (!shell) return false;
      shell->quit();
      return true;
    };
    // std::_Exit ends the process without running destructors or atexit handlers, so no thread is
    // joined on this path.
    d.exitProcess = [](int code) { std::_Exit(code); };
    d.openFolder = [&app](const std::string& folder) -> Status {
      Shell* shell = app.shell();
      if (!shell) return Internal("应用未就绪");
      return shell->openExternal(folder);
    };
    updater_ = std::make_shared<Updater>(std::move(d));
  });
  return *updater_;
}

void installUpdateLifecycle(App& app) {
  Lifecycle& lc = app.lifecycle();
  lc.inBackground.push_back({"update loop", [&app] { app.updates().autoUpdateCheck(); }});
  // autoUpdateCheck returns only when a wait answers false; without this hook the background loop
  // would keep running.
  lc.onStop.push_back({"stop updates", [&app] { app.updates().stop(); }});
}

}  // namespace kelo::desk
