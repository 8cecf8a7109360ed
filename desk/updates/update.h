// Self-update: the cloud's manifest, the package download in parallel ranged
// parts (or one resumable stream), its digest, the automatic round with its
// question box, and handing over to the update helper.
//
// DESIGN: one Updater per App. The download record is guarded by dlMu_,
// taken only for short copies and replacements, never during a network wait
// or together with the App lock. Each download runs on a thread of its own
// with one more per part; every thread is joined by the destructor, and a
// transfer ends early once stop() is called (the window closes).
// Thread-safe: any thread may call any method.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/status.h"
#include "common/net/client.h"

namespace kelo::desk {

class App;

inline constexpr const char* kUpdatePackagePrefix = "KELOVentu助手-v";
inline constexpr const char* kUpdateManifestPath = "/desktop-version.json";
inline constexpr const char* kUpdateDefaultPath = "/kelo-desktop.exe";
inline constexpr const char* kUpdateBoxTitle = "KELOVentu助手更新";
inline constexpr const char* kUpdateBoxText =
    "新版本已下载完成，是否立即重启更新？\n更新过程软件会自动关闭并重新打开。";
inline constexpr const char* kUpdateApplyArg = "--update-apply";
inline constexpr const char* kUpdateRestartArg = "--update-restart";
inline constexpr const char* kDlDownloading = "downloading";
inline constexpr const char* kDlDone = "done";
inline constexpr const char* kDlError = "error";

inline constexpr std::chrono::seconds kManifestTimeout{15};
inline constexpr size_t kManifestCap = 1u << 20;
inline constexpr std::chrono::minutes kPackageTimeout{30};
inline constexpr int kDownloadAttempts = 8;
inline constexpr int kProxyAttempts = 4;  // attempts 0..3 through the fast proxy
inline constexpr int kPartTries = 3;
inline constexpr int kMaxParts = 6;
inline constexpr int64_t kMinPartBytes = 1 << 20;
inline constexpr size_t kPartBlock = 64u << 10;
inline constexpr size_t kStreamBlock = 32u << 10;

// The cloud's update manifest.
struct DesktopVersion {
  std::string sha256, version, note, url;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("sha256", s.sha256);
    f("version", s.version);
    f("note", s.note);
    f("url", s.url);
  }
};

// What CheckUpdate answers: {hasUpdate, err}, {hasUpdate}, {hasUpdate,
// current, latest} or the whole record.
struct UpdateCheck {
  bool hasUpdate = false;
  bool known = false;  // the manifest was read: current and latest are answered
  std::string current, latest, note, url, err;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("hasUpdate", s.hasUpdate);
    if (!s.err.empty()) f("err", s.err);
    if (s.known) {
      f("current", s.current);
      f("latest", s.latest);
    }
    if (s.hasUpdate) {
      f("note", s.note);
      f("url", s.url);
    }
  }
};

// The download record; the digest is never answered to the page.
struct DownloadState {
  std::string digest;  // set only once the package is verified
  std::string status;  // "", downloading, done, error
  double progress = 0;
  int64_t done = 0, total = 0;
  std::string fileName, path, err;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("status", s.status);
    f("progress", s.progress);
    f("done", s.done);
    f("total", s.total);
    f("fileName", s.fileName);
    f("path", s.path);
    f("err", s.err);
  }
};

struct UpdaterDeps {
  std::string cloudBaseUrl;  // without a trailing "/"; empty: none
  std::string updateDir;     // the data folder's "update"
  // The fast proxy at the moment of asking.
  std::function<std::string()> proxy;
  // Waits of the download and the apply (2·i s, t s, 1 s, 500 ms); empty: a
  // wait that ends early once stop() is called. Answers false when stopped.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Waits of the automatic round (3 s, 500 ms polls, 10 minutes); same rule.
  std::function<bool(std::chrono::milliseconds)> loopSleep;
  // The "?_=" of cloud requests.
  std::function<int64_t()> nowNanos;
  // The running program, the target of the helper.
  std::function<std::string()> ownPath;
  std::function<Status(const std::string& exe, const std::vector<std::string>& args)> start;
  std::function<void(const std::string& text)> report;
  // The Yes/No question box; true for Yes.
  std::function<bool(const std::string& title, const std::string& text)> ask;
  // Closes the window; false when there is none.
  std::function<bool()> quit;
  std::function<void(int code)> exitProcess;
  std::function<Status(const std::string& folder)> openFolder;
  std::chrono::milliseconds quitDelay{500};
  // Test seam: applied to every client made here.
  std::function<void(net::ClientOptions&)> tuneClient;
};

// The manifest at base + "/desktop-version.json?_=<nanos>": a transport or
// decoding error as it came, another status "获取更新信息失败".
Result<DesktopVersion> fetchDesktopVersion(const std::string& base, int64_t nanos,
                                           const std::function<void(net::ClientOptions&)>& tune = {});

// The file read through SHA-256 against digest (hex, any case):
// "更新包校验失败，请重新下载" on a mismatch, open and read errors as they came.
Status verifyUpdate(const std::string& path, const std::string& digest);

// Removes the packages and apply copies in dir (files named
// "KELOVentu助手-v*.exe"), never a folder; errors ignored.
void cleanOldUpdatePackages(const std::string& dir);

// The parts of a ranged download of size bytes: [first, last] each.
std::vector<std::pair<int64_t, int64_t>> downloadParts(int64_t size);

class Updater {
 public:
  explicit Updater(UpdaterDeps deps);
  ~Updater();  // stops and joins every thread
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Bound methods.
  UpdateCheck CheckUpdate();
  Status StartUpdateDownload();
  DownloadState GetUpdateProgress() const;
  Status ApplyUpdate();
  Status OpenUpdateFolder();

  // The automatic loop: 3 s, then a round every 10 minutes until stop().
  void autoUpdateCheck();
  // One automatic round.
  void runUpdateCheck();
  // Ends waits and transfers; later waits answer false at once.
  void stop();

  // The download record as it stands, digest included (tests, ApplyUpdate).
  DownloadState state() const;

 private:
  struct Part;
  void doDownload(std::string url, std::string version, std::string digest);
  Result<int64_t> downloadMulti(const std::string& url, const std::string& path, const std::string& name,
                                const std::string& proxy);
  Result<int64_t> downloadResume(const net::Client& client, const std::string& url, const std::string& path,
                                 const std::string& name);
  Status downloadSegment(const net::Client& client, const std::string& url, Part& part);
  void setProgress(int64_t done, int64_t total, const std::string& name, const std::string& path);
  void setDlErr(const std::string& err);
  void promptInstallUpdate();
  net::Client client(const std::string& proxy, std::chrono::milliseconds timeout) const;
  bool wait(std::chrono::milliseconds d);
  bool waitLoop(std::chrono::milliseconds d);
  bool stopped() const { return stopped_.load(); }

  const UpdaterDeps deps_;

  mutable std::mutex dlMu_;
  DownloadState dl_;  // guarded by dlMu_

  std::mutex roundMu_;
  std::string offered_;  // guarded by roundMu_: the version the round last offered

  std::atomic<bool> stopped_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;  // stop() was called

  std::mutex threadsMu_;
  std::vector<std::jthread> threads_;  // guarded by threadsMu_: downloads and the window's quit
};

// The App's updater with the real program's deps (the shell's box and quit,
// posix_spawn, /proc/self/exe), and its loop and stop in the App's hooks.
void installUpdateLifecycle(App& app);

}  // namespace kelo::desk
