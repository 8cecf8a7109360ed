// The PDD driver: its flags, the run files, the control and state files, the
// driver process with its exit watcher, and the shutdown step.
#include "desk/drivers/pdd_driver.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "desk/app/app.h"
#include "desk/backend/report.h"
#include "desk/drivers/driver_package_digest.h"
#include "desk/shell/loose_map.h"
#include "desk/shell/process.h"

namespace kelo::desk {
namespace {

// Prepares a Node driver run, launches it and talks to it through files. StartPddCollect secures
// Chrome, turns the panel's configuration into flags, clears the previous run's files and hands
// over to spawnDriver, which the Shopee side uses too. Commands then travel to the driver in
// control.json, and PddStatus combines the live Chrome snapshot with what state.json holds. The
// starting thread, the exit watcher and the shutdown step share a Record. They take process
// pointers out under its mutex and let go of them only after unlocking.
constexpr std::chrono::minutes kPackageDownloadTimeout{30};

// Shortest plain decimal, never an exponent (12.5, 0, 100).
std::string plainNumber(double v) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny ones
  // need over 320 characters, so 400 leaves room for every finite value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// RFC 3339 local time with seconds and the offset ("Z" when it is 0).
std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is split off first so that division works on a positive number: -12600 s becomes a =
  // 12600, then 3 hours and 30 minutes, giving "-03:30".
  const long a = off < 0 ? -off : off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600 % 100, a / 60 % 60);
  return std::string(buf) + zone;
}

struct ControlFile {
  std::string command;
  std::string requestedAt;
  int64_t sequence = 0;
  std::string source = "desktop";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("command", s.command);
    f("requestedAt", s.requestedAt);
    f("sequence", s.sequence);
    f("source", s.source);
  }
};

// Shared by every control file this process writes, the Shopee ones included. It starts at 0, so
// the first number handed out is the clock's own.
std::atomic<int64_t> lastSequence{0};

// Removed before each PDD collection so that a new driver finds no old command or state.
// driver.log is not in the list.
const std::vector<std::string> kPddRunFiles = {"control.json", "state.json", "events.jsonl", "results.csv",
                                               "active.lock.json"};

}  // namespace

Result<std::vector<std::string>> pddCollectFlags(const json::Value& config, const std::string& endpoint,
                                                 const std::string& stateDir) {
  // Only the exact text "store" selects store mode; a missing or different mode counts as keyword
  // mode.
  const bool store = mapStr(config, "mode") == "store";
  std::vector<std::string> flags = {"--endpoint=" + endpoint, std::string("--mode=") + (store ? "store" : "keyword"),
                                    "--state-dir=" + stateDir};
  if (store) {
    const std::string link = mapStr(config, "store");
    if (link.empty()) return Invalid(kStoreModeNeedsStore);
    flags.push_back("--store=" + link);
  } else {
    std::string words = mapStr(config, "keywords");
    if (words.empty()) words = mapStr(config, "keyword");
    if (words.empty()) return Invalid(kKeywordModeNeedsKeyword);
    flags.push_back("--keywords=" + words);
  }
  // These six flags are sent on every start. A missing, zero or negative setting is replaced by
  // its default: itemMin 0 is sent as 4, itemMin 7 as 7.
  static const std::pair<const char*, int64_t> kPacing[] = {{"itemMin", 4},    {"itemMax", 9},  {"collectMin", 2},
                                                            {"collectMax", 5}, {"restMin", 30}, {"restMax", 60}};
  for (const auto& [key, fallback] : kPacing) {
    Found<int64_t> v = mapInt(config, key);
    flags.push_back("--" + kebabArg(key) + "=" + std::to_string(v.found && v.value > 0 ? v.value : fallback));
  }
  // No default exists here: unless the value is above 0, the flag is left out.
  for (const char* key : {"keywordTarget", "restEvery"}) {
    Found<int64_t> v = mapInt(config, key);
    if (v.found && v.value > 0) flags.push_back("--" + kebabArg(key) + "=" + std::to_string(v.value));
  }
  // Zero is a real price bound and is passed on; a negative or missing one drops the flag.
  for (const char* key : {"priceMin", "priceMax"}) {
    Found<double> v = mapFloat(config, key);
    if (v.found && v.value >= 0) flags.push_back("--" + kebabArg(key) + "=" + plainNumber(v.value));
  }
  return flags;
}

Status writeControlFile(const std::string& dir, const std::string& command, std::chrono::system_clock::time_point now) {
  Status st = makeDirs(dir, 0700);
  if (!st.ok()) return st;
  ControlFile c;
  c.command = command;
  c.requestedAt = rfc3339Local(now);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = lastSequence.load();
  // Takes the clock's value, or one past the last number if the clock has not moved on: with last
  // = 1000 and a clock of 990 the result is 1001. A failed exchange reloads last and the maximum
  // is worked out again, so concurrent callers get different numbers. A later write error just
  // leaves a gap.
  do {
    c.sequence = std::max(ns, last + 1);
  } while (!lastSequence.compare_exchange_weak(last, c.sequence));
  Result<std::string> body = json::marshal(c);
  if (!body.ok()) return body.status();
  return replaceFile(joinPath(dir, "control.json"), *body, {.mode = 0600, .temp = TempName::kUnique});
}

json::Value controlReply(const Status& written) {
  if (written.ok()) return json::Value{{"ok", true}};
  return json::Value{{"ok", false}, {"err", "写入控制文件失败：" + written.message()}};
}

json::Value readStateFile(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (text.ok()) {
    Result<json::Value> v = json::parse(*text);
    if (v.ok() && v->is_object()) return std::move(*v);
  }
  return json::Value::object();
}

// profileDir_ reads the member options_, not the parameter, which has been moved from by then.
// This relies on options_ being declared before profileDir_ in the class.
DriverLayer::DriverLayer(App& app, DriverOptions options)
    : app_(app),
      options_(std::move(options)),
      profileDir_(options_.profileDir.empty() ? pddProfileDir() : options_.profileDir) {}

// Whatever is still recorded goes with the layer (the Process destructors
// stop it), never under the record's mutex.
DriverLayer::~DriverLayer() {
  std::shared_ptr<Process> driver, chrome;
  {
    std::lock_guard<std::mutex> lock(pdd_->mu);
    driver = std::move(pdd_->driver);
    chrome = std::move(pdd_->chrome);
  }
  std::shared_ptr<Process> shopee;
  {
    std::lock_guard<std::mutex> lock(shopee_->mu);
    shopee = std::move(shopee_->driver);
  }
}

std::string DriverLayer::packageDir() const { return app_.paths().under("pddsupport"); }
std::string DriverLayer::pddStateDir() const { return app_.paths().under("pdd"); }

// The client callback captures this, so the returned options must not be used after the layer is
// gone.
DriverPackageOptions DriverLayer::packageOptions() const {
  DriverPackageOptions o;
  o.dir = packageDir();
  o.cloudBaseUrl = app_.cloudBaseUrl();
  o.expectedSha256 = options_.packageSha256.empty() ? build::kDriverPackageSha256 : options_.packageSha256;
  o.client = [this] { return app_.proxyDownloadClient(kPackageDownloadTimeout); };
  return o;
}

void DriverLayer::report(const std::string& text) const {
  if (Reporter* r = app_.reporter())
    r->report(text);
  else
    logLine(text);
}

bool DriverLayer::pddDriverRunning() const {
  std::lock_guard<std::mutex> lock(pdd_->mu);
  return pdd_->driver != nullptr;
}

// Replaces the recorded driver in four stages: prepare the runtime, kill the old process and write
// credentials under the lock, start the new process without the lock, then record it under the
// lock. A runtime that cannot be prepared returns before the old driver is touched.
Status DriverLayer::spawnDriver(const DriverSpec& spec, const std::vector<std::string>& flags) {
  Status st = ensureDriverRuntime(spec.kind, packageOptions());
  if (!st.ok()) return Status(st.code(), spec.prepareError + st.message());
  const std::shared_ptr<Record>& rec = spec.record;
  std::shared_ptr<Process> older;
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    // Moving the pointer out empties the record, so the killed driver's exit watcher finds nothing
    // there and leaves the credentials written just below alone.
    older = std::move(rec->driver);
    if (older) older->signal(SIGKILL);
    if (spec.writeCredentials) st = spec.writeCredentials();
  }
  // Released only after unlocking, because destroying a Process involves its exit watcher, which
  // takes the same mutex.
  older.reset();
  if (!st.ok()) return st;
  // For a start that fails after the credentials were written. If another start has recorded a
  // driver meanwhile, the files are that driver's and stay.
  auto dropCredentials = [&] {
    if (!spec.removeCredentials) return;
    std::lock_guard<std::mutex> lock(rec->mu);
    if (!rec->driver) spec.removeCredentials();
  };

  const std::string dir = packageDir();
  ProcessOptions po;
  po.argv = {findOnPath("node"), joinPath(dir, spec.script)};
  po.argv.insert(po.argv.end(), flags.begin(), flags.end());
  po.workDir = dir;
  st = makeDirs(spec.stateDir, 0700);
  if (!st.ok()) {
    dropCredentials();
    return st;
  }
  po.logPath = joinPath(spec.stateDir, "driver.log");
  po.stopGrace = options_.killGrace;
  // Numbers come from one counter for both records and begin at 1, so a fresh record's 0 matches
  // no driver.
  const uint64_t gen = ++nextGen_;
  // The pid is known only once the start returns, and the driver may end
  // before that: whichever of the two comes second logs the end.
  struct Watch {
    std::mutex mu;
    pid_t pid = 0;
    bool ended = false;
  };
  auto watch = std::make_shared<Watch>();
  const std::string tag = spec.tag;
  auto logEnd = [tag](pid_t pid) { logf("{}Node 驱动器 pid={} 已退出", tag, pid); };
  // The record owns the process and the process owns this callback; a weak pointer keeps that from
  // becoming a cycle that would never be freed.
  po.onExit = [record = std::weak_ptr<Record>(rec), gen, watch, logEnd, remove = spec.removeCredentials](int) {
    // Copies first: dropping the record's reference may destroy the process,
    // and with it this very function object.
    const std::shared_ptr<Watch> w = watch;
    const auto logged = logEnd;
    const auto removeCredentials = remove;
    const std::shared_ptr<Record> r = record.lock();
    pid_t pid = 0;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->ended = true;
      pid = w->pid;
    }
    if (pid != 0) logged(pid);
    if (!r) return;
    // Declared outside the locked block so that the process reference is dropped after the mutex
    // is free.
    std::shared_ptr<Process> mine;
    {
      std::lock_guard<std::mutex> lock(r->mu);
      // A newer driver carries another generation, so a late exit of an older one clears neither
      // the record nor the credentials in use.
      if (r->driverGen == gen && r->driver) {
        mine = std::move(r->driver);
        if (removeCredentials) removeCredentials();
      }
    }
  };
  Result<std::shared_ptr<Process>> proc = Process::start(std::move(po));
  if (!proc.ok()) {
    dropCredentials();
    return Status(proc.status().code(), spec.startError + proc.status().message());
  }
  const pid_t pid = (*proc)->pid();
  std::shared_ptr<Process> ended;
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    // A start that raced this one recorded its driver meanwhile: the newer
    // one wins, the other is killed.
    older = std::exchange(rec->driver, *proc);
    // The displaced process is only signalled here; its reference lives in older until the
    // function returns, past the lock.
    if (older) older->signal(SIGKILL);
    rec->driverGen = gen;
    logf("{}已启动 Node 驱动器 pid={}", tag, pid);
    // It may have ended before it was recorded; its watcher found nothing.
    if (!(*proc)->running()) {
      // The watcher's generation check failed before the record was filled, so its clean-up is
      // done here instead. A watcher that runs later finds no driver and does nothing.
      ended = std::move(rec->driver);
      if (spec.removeCredentials) spec.removeCredentials();
    }
  }
  bool endedFirst = false;
  {
    std::lock_guard<std::mutex> lock(watch->mu);
    watch->pid = pid;
    endedFirst = watch->ended;
  }
  if (endedFirst) logEnd(pid);
  // OK means that the process was started; it may already have ended.
  return Status::OK();
}

Status DriverLayer::spawnPddDriver(const std::vector<std::string>& flags) {
  // The two empty functions at the end switch off the credential steps in spawnDriver.
  DriverSpec spec{DriverKind::kPdd,
                  kPddDriverScript,
                  pdd_,
                  pddStateDir(),
                  "准备拼多多采集运行环境失败：",
                  "启动 Node 驱动器失败：",
                  "【PDD】",
                  {},
                  {}};
  return spawnDriver(spec, flags);
}

json::Value DriverLayer::StartPddCollect(const json::Value& config) {
  if (json::Value chrome = useOwnChrome(false); !mapBool(chrome, "ok")) return chrome;
  const std::string stateDir = pddStateDir();
  Result<std::vector<std::string>> flags = pddCollectFlags(config, endpoint(), stateDir);
  if (!flags.ok()) return json::Value{{"ok", false}, {"err", flags.status().message()}};
  // Reached only once the flags are valid, so a refused configuration leaves the last run's files
  // in place. A file that does not exist is simply passed over.
  for (const std::string& name : kPddRunFiles) ::unlink(joinPath(stateDir, name).c_str());
  Status st = spawnPddDriver(*flags);
  if (!st.ok()) {
    report("拼多多采集驱动器启动失败：" + st.message());
    return json::Value{{"ok", false}, {"err", st.message()}};
  }
  return json::Value{{"ok", true}};
}

// The command text is written unchecked, and an ok answer says only that the file was written, not
// that a driver acted on it.
json::Value DriverLayer::PddCommand(const std::string& command) {
  return controlReply(writeControlFile(pddStateDir(), command, options_.now()));
}

// nodeRun comes from the process record, the progress fields from the file, so the last written
// status still shows after the driver has ended.
json::Value DriverLayer::PddStatus() {
  json::Value out = snapshot();
  out["nodeRun"] = pddDriverRunning();
  // Not const: the passed-on members are moved out, not copied.
  json::Value state = readStateFile(joinPath(pddStateDir(), "state.json"));
  for (const char* key : {"status", "phase", "sourceMode", "lastMessage", "blockReason"}) out[key] = mapStr(state, key);
  for (const char* key : {"successCount", "failedCount", "skippedCount", "memoryCount"}) out[key] = mapNum(state, key);
  for (const char* key : {"logs", "items", "storeQueue", "keywordQueue", "settings"}) {
    // An absent member becomes null, so the answer has the same keys before a first run as during
    // one.
    auto it = state.find(key);
    out[key] = it == state.end() ? json::Value() : std::move(*it);
  }
  return out;
}

// Copies the pointers and stops the processes without the lock, since an exit watcher needs that
// mutex to clear the record.
void DriverLayer::stopPdd() {
  std::shared_ptr<Process> driver, chrome;
  {
    std::lock_guard<std::mutex> lock(pdd_->mu);
    driver = pdd_->driver;
    chrome = pdd_->chrome;
  }
  if (driver) {
    driver->stop();
    logf("【PDD】已停掉 Node 驱动器 pid={}", driver->pid());
  }
  if (chrome) {
    chrome->stop();
    logf("【PDD】已停掉专用 Chrome pid={}", chrome->pid());
  }
  {
    std::lock_guard<std::mutex> lock(pdd_->mu);
    // Only the process stopped above is cleared; one recorded in the meantime stays. The local
    // copies still hold references, so no reset destroys a Process under the lock.
    if (pdd_->driver == driver) pdd_->driver.reset();
    if (pdd_->chrome == chrome) pdd_->chrome.reset();
    pdd_->chromeStarted = false;
  }
}

void installPddDrivers(App& app, DriverOptions options) {
  auto layer = std::make_shared<DriverLayer>(app, std::move(options));
  app.setDrivers(layer);
  // Each step holds a reference to the layer, which keeps it alive as long as the shutdown list
  // does.
  app.lifecycle().onStop.push_back({"stop pdd drivers", [layer] { layer->stopPdd(); }});
  app.lifecycle().onStop.push_back({"stop shopee driver", [layer] { layer->stopShopee(); }});
}

}  // namespace kelo::desk
