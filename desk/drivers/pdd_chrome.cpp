// The dedicated Chrome: found on PATH, started with its own profile and the
// embedded extension, judged ready by its DevTools endpoint and the
// extension's service worker, and stopped only when it is ours.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/net/client.h"
#include "desk/app/app.h"
#include "desk/drivers/pdd_driver.h"
#include "desk/shell/loose_map.h"
#include "desk/shell/port_owner.h"
#include "desk/shell/process.h"

namespace kelo::desk {
namespace {

constexpr size_t kLogTail = 2048;
// Lies in the profile folder and holds the extension version last given to the dedicated Chrome;
// launchChrome writes it and extensionStale reads it.
constexpr const char* kStampName = "extension-version.txt";

// An unset variable and an empty one look the same to callers.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The arguments of /proc/<pid>/cmdline; empty when unreadable.
std::vector<std::string> commandLineOf(const std::string& procRoot, int pid) {
  Result<std::string> raw = readFile(joinPath(procRoot, std::to_string(pid) + "/cmdline"));
  std::vector<std::string> args;
  if (!raw.ok()) return args;
  // Arguments are separated by NUL bytes: "chrome\0--x\0" yields "chrome" and "--x". A last
  // argument without its NUL is still taken.
  for (size_t start = 0; start < raw->size();) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Only decorates an error message, so an unreadable log gives "" rather than a failure of its own.
std::string logTail(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text.ok()) return "";
  std::string_view tail = *text;
  if (tail.size() > kLogTail) tail.remove_prefix(tail.size() - kLogTail);
  return trim(std::string(tail));
}

// Signal 0 delivers nothing and only tests whether the process could be signalled.
bool pidAlive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace

// The first non-empty variable wins: with only HOME=/h set the result is
// /h/.cache/kelo-desktop/pdd-chrome. With none set it is "".
std::string pddProfileDir() {
  std::string base = envOr("LOCALAPPDATA");
  if (base.empty()) {
    base = envOr("XDG_CACHE_HOME");
    if (base.empty()) {
      const std::string home = envOr("HOME");
      if (home.empty()) return "";
      base = joinPath(home, ".cache");
    }
  }
  return joinPath(joinPath(base, "kelo-desktop"), "pdd-chrome");
}

// Recomputes the ID Chrome derives from the path of an unpacked extension whose manifest has no
// key: the first 32 hex digits of the path's SHA-256, with 0-f written as a-p. So "0" becomes "a",
// "9" becomes "j" and "f" becomes "p". Links are resolved first, because another spelling of the
// path gives another ID.
std::string unpackedExtensionId(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(dir, ec);
  const std::string hex = sha256Hex(ec ? dir : real.string()).substr(0, 32);
  std::string id;
  for (char c : hex) id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  return id;
}

std::string DriverLayer::endpoint() const { return "http://127.0.0.1:" + std::to_string(options_.port); }

// The order of chromeNames is the order of preference; the first one found on PATH is used.
std::string DriverLayer::findChrome() const {
  for (const std::string& name : options_.chromeNames) {
    std::string path = findOnPath(name);
    if (!path.empty()) return path;
  }
  return "";
}

// Tells that something answers like DevTools, not whose browser it is; ownEndpoint settles that.
bool DriverLayer::endpointAlive() const {
  net::ClientOptions o;
  o.timeout = options_.probeTimeout;
  o.direct = true;
  net::Client client(o);
  Result<net::Response> r = client.get(endpoint() + "/json/version", 64u << 10);
  return r.ok() && r->status == 200;
}

bool DriverLayer::extensionStale() const {
  const std::string loaded = extDiskVersion(app_.paths().extensionDir());
  // Only two known and different versions count as stale. With no version on disk or no stamp the
  // browser is left running, as there is nothing to compare.
  if (loaded.empty()) return false;
  Result<std::string> stamp = readFile(joinPath(profileDir_, kStampName));
  return stamp.ok() && trim(*stamp) != loaded;
}

bool DriverLayer::extensionWorkerRuns(const std::string& extensionDir) const {
  // The closing slash makes the whole ID match, not just its beginning.
  const std::string prefix = "chrome-extension://" + unpackedExtensionId(extensionDir) + "/";
  net::ClientOptions o;
  o.timeout = options_.probeTimeout;
  o.direct = true;
  net::Client client(o);
  // The worker may appear some time after the port opens, so the list is polled. A failed request
  // or an unreadable reply merely uses up a round.
  for (int round = 0; round < options_.workerRounds; ++round) {
    Result<net::Response> r = client.get(endpoint() + "/json/list");
    if (r.ok() && r->status == 200) {
      Result<json::Value> list = json::parse(r->body);
      if (list.ok() && list->is_array()) {
        for (const json::Value& t : *list)
          if (mapStr(t, "type") == "service_worker" && mapStr(t, "url").starts_with(prefix)) return true;
      }
    }
    std::this_thread::sleep_for(options_.step);
  }
  return false;
}

DriverLayer::PortHolder DriverLayer::portHolder() const {
  Result<PortOwner> who = findPortOwner(options_.port, options_.procRoot);
  if (!who.ok()) {
    // A listener we cannot see belongs to another user.
    if (who.status().code() == Code::kPermission) return {PortHolder::kOther, 0, "其他用户的程序"};
    return {PortHolder::kUnknown, 0, who.status().message()};
  }
  if (who->pid <= 0) return {PortHolder::kNobody, 0, ""};
  if (who->pid == ::getpid()) return {PortHolder::kSelf, who->pid, who->name};
  // Must stay identical to the argument launchChrome passes, because this exact match is how a
  // Chrome left by an earlier run of the program is recognised.
  const std::string mine = "--user-data-dir=" + profileDir_;
  for (const std::string& a : commandLineOf(options_.procRoot, who->pid))
    if (a == mine) return {PortHolder::kOurs, who->pid, who->name};
  return {PortHolder::kOther, who->pid, who->name};
}

std::string DriverLayer::occupiedText(const PortHolder& h) const {
  std::string text = "调试端口 " + std::to_string(options_.port) + " 已被其他程序占用：" + h.name;
  if (h.pid > 0) text += "（PID " + std::to_string(h.pid) + "）";
  return text;
}

// Accepts only kOurs; an owner that could not be determined is refused as well. It is meant for a
// port that has just answered, so "nobody" is worded as an unknown program rather than as a free
// port.
Status DriverLayer::ownEndpoint() const {
  PortHolder h = portHolder();
  if (h.kind == PortHolder::kOurs) return Status::OK();
  if (h.kind == PortHolder::kNobody) h.name = "未知程序";
  return Invalid(occupiedText(h));
}

// Returns {"ok": true} only once ownEndpoint has accepted the holder. A running Chrome is kept
// unless restartStale is set and its stamp differs; the restart needs no separate stop, as
// launchChrome calls freePort first.
json::Value DriverLayer::useOwnChrome(bool restartStale) {
  bool start = !endpointAlive();
  if (!start) {
    // The drivers hand the seller's cookies and token to whatever answers
    // there: only our own browser may.
    if (Status st = ownEndpoint(); !st.ok()) return json::Value{{"ok", false}, {"err", st.message()}};
    if (restartStale && extensionStale()) {
      logLine("【虾皮】内置采集插件版本已更新，重启专用 Chrome 加载最新插件");
      start = true;
    }
  }
  if (start) {
    json::Value chrome = StartPddChrome();
    if (!mapBool(chrome, "ok")) return chrome;
    // Another program may have taken the port before our browser could.
    if (Status st = ownEndpoint(); !st.ok()) return json::Value{{"ok", false}, {"err", st.message()}};
  }
  return json::Value{{"ok", true}};
}

// Whoever holds the port: our own dedicated Chrome (its command line names our
// profile) is stopped; this program and nobody are left as they are; any
// other holder, one of another user we cannot see included, is refused,
// since a driver must never steer a browser that is not ours.
Status DriverLayer::freePort() {
  const PortHolder who = portHolder();
  if (who.kind == PortHolder::kOther) return Invalid(occupiedText(who));
  if (who.kind != PortHolder::kOurs) return Status::OK();
  logf("【PDD】重启专用 Chrome：杀掉旧实例 pid={} name={}（加载最新插件）", who.pid, who.name);
  std::shared_ptr<Process> recorded;
  {
    std::lock_guard<std::mutex> lock(pdd_->mu);
    // The pointer is copied under the lock and stopped after it, so a slow stop does not block
    // status calls.
    if (pdd_->chrome && pdd_->chrome->pid() == who.pid) recorded = pdd_->chrome;
  }
  if (recorded) {
    recorded->stop();
  } else {
    const int pid = who.pid;
    // A group leader is signalled through its negative pid, which takes its helper processes
    // along. For a process inside another group only that process is signalled, since the rest of
    // the group may be unrelated.
    const bool leads = ::getpgid(pid) == pid;
    ::kill(leads ? -pid : pid, SIGTERM);
    // SIGTERM gives Chrome up to killGrace to save its profile before SIGKILL follows.
    const auto deadline = std::chrono::steady_clock::now() + options_.killGrace;
    while (pidAlive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(options_.step);
    if (pidAlive(pid)) ::kill(leads ? -pid : pid, SIGKILL);
  }
  // The new browser needs this port, so its silence is awaited, for freeRounds probes at most.
  for (int round = 0; round < options_.freeRounds && endpointAlive(); ++round)
    std::this_thread::sleep_for(options_.step);
  return Status::OK();
}

// Starts a fresh browser and returns it once the port answers and, if the extension was unpacked,
// its worker runs. An error after Process::start leaves that process running and recorded in
// pdd_->chrome, with chromeStarted false. The mutex is taken only for short record updates, never
// across a stop or a wait.
Result<std::shared_ptr<Process>> DriverLayer::launchChrome() {
  Status st = freePort();
  if (!st.ok()) return st;
  const std::string chrome = findChrome();
  if (chrome.empty()) return NotFound(kChromeNotFound);
  {
    std::lock_guard<std::mutex> lock(pdd_->mu);
    pdd_->chromePath = chrome;
  }
  st = makeDirs(profileDir_, 0700);
  if (!st.ok()) return Status(st.code(), "创建 Chrome 资料目录失败：" + st.message());
  // A recorded one that never took the port still holds the profile, and a
  // browser started on a profile in use hands over to it and leaves: it
  // goes first.
  std::shared_ptr<Process> unready;
  {
    std::lock_guard<std::mutex> lock(pdd_->mu);
    // Moving the pointer out empties the record, so a failure further down leaves no entry for a
    // browser that is gone.
    unready = std::move(pdd_->chrome);
    pdd_->chromeStarted = false;
  }
  if (unready && unready->running()) {
    logf("【PDD】重启专用 Chrome：杀掉旧实例 pid={} name={}（加载最新插件）", unready->pid(),
         std::filesystem::path(chrome).filename().string());
    unready->stop();
  }
  unready.reset();

  const std::string extDir = app_.paths().extensionDir();
  st = ensureExtensionDir(extDir, options_.payloads);
  // A failed unpacking is not fatal: Chrome starts plain, and both the version stamp and the
  // worker check are skipped.
  const bool withExtension = st.ok();
  if (!withExtension) logf("【PDD】解压内置插件失败：{}（专用 Chrome 将不带插件）", st.message());

  ProcessOptions po;
  po.argv = {chrome,
             "--remote-debugging-port=" + std::to_string(options_.port),
             "--remote-debugging-address=127.0.0.1",
             "--user-data-dir=" + profileDir_,
             "--no-first-run",
             "--no-default-browser-check",
             "--start-maximized",
             "--disable-features=Translate"};
  if (withExtension) {
    // Both switches name the same folder: one keeps other extensions off, the other loads ours.
    po.argv.push_back("--disable-extensions-except=" + extDir);
    po.argv.push_back("--load-extension=" + extDir);
  }
  po.argv.push_back("about:blank");
  const std::string log = app_.paths().under("pdd-chrome.log");
  po.logPath = log;
  po.stopGrace = options_.killGrace;
  // Lets freePort find the browser leading its own group and signal all of that group, even from a
  // later run that holds no Process for it.
  po.ownGroup = true;
  Result<std::shared_ptr<Process>> proc = Process::start(std::move(po));
  if (!proc.ok()) return Status(proc.status().code(), "启动 Chrome 失败：" + proc.status().message());
  logf("【PDD】已启动专用 Chrome pid={} userDataDir={}", (*proc)->pid(), profileDir_);

  // Recorded at once, though not yet started: shutdown stops it whatever
  // the readiness says.
  std::shared_ptr<Process> previous;
  {
    std::lock_guard<std::mutex> lock(pdd_->mu);
    previous = std::exchange(pdd_->chrome, *proc);
    pdd_->chromeStarted = false;
  }
  previous.reset();  // a start that raced this one: the newer wins

  bool ready = false;
  // Waits for an answer on the port for up to readyRounds probes. The probe does not identify the
  // browser, which is why useOwnChrome asks ownEndpoint again afterwards.
  for (int round = 0; round < options_.readyRounds && !ready; ++round) {
    ready = endpointAlive();
    if (!ready) std::this_thread::sleep_for(options_.step);
  }
  const std::string port = std::to_string(options_.port);
  if (!ready) return Invalid("Chrome 已启动但调试端口 " + port + " 未就绪：" + logTail(log));
  logf("【PDD】专用 Chrome 调试端口 {} 已就绪", port);
  const std::string loaded = extDiskVersion(extDir);
  // Written only once the port answers, so a start that never got that far does not change the
  // record. If the write fails the browser is still usable, and only later staleness checks are
  // affected.
  if (withExtension && !loaded.empty()) {
    st = replaceFile(joinPath(profileDir_, kStampName), loaded, {.mode = 0600});
    if (!st.ok()) logf("【PDD】写入插件版本记录失败：{}", st.message());
  }
  // A worker that never shows up fails the start although Chrome runs; the next launch recognises
  // that browser by its profile and stops it.
  if (withExtension && !extensionWorkerRuns(extDir)) return Invalid(kNoExtensionWorker);
  return *proc;
}

json::Value DriverLayer::StartPddChrome() {
  Result<std::shared_ptr<Process>> proc = launchChrome();
  if (!proc.ok()) {
    const std::string err = proc.status().message();
    // A missing Chrome is only returned to the caller; other failures are also passed to report.
    if (err != kChromeNotFound) report("拼多多专用 Chrome 启动失败：" + err);
    return json::Value{{"ok", false}, {"err", err}};
  }
  {
    // This scope has to end before PddChromeStatus, because snapshot locks the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lock(pdd_->mu);
    // The comparison keeps a process that another start has replaced meanwhile from being counted
    // as started.
    pdd_->chromeStarted = pdd_->chrome == *proc;
  }
  return PddChromeStatus();
}

json::Value DriverLayer::snapshot() {
  std::lock_guard<std::mutex> lock(pdd_->mu);
  // A path once found is kept; while it is empty each status searches again, so a Chrome installed
  // later is noticed.
  if (pdd_->chromePath.empty()) pdd_->chromePath = findChrome();
  // Probed whatever the record says: a status waits behind another's probe.
  const bool running = endpointAlive() && pdd_->chromeStarted;
  return json::Value{{"chromeFound", !pdd_->chromePath.empty()},
                     {"chromePath", pdd_->chromePath},
                     {"running", running},
                     {"userDataDir", profileDir_},
                     {"endpoint", endpoint()}};
}

json::Value DriverLayer::PddChromeStatus() {
  json::Value out = snapshot();
  // "ok" repeats "running", and StartPddChrome returns this object: a browser that died right
  // after its start yields false, which useOwnChrome passes on.
  out["ok"] = out["running"];
  out["err"] = "";
  return out;
}

}  // namespace kelo::desk
