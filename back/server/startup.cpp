#include "back/server/startup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "back/accounts/login_throttle.h"
#include "back/accounts/points.h"
#include "back/accounts/relay_balance.h"
#include "back/accounts/shopee_session.h"
#include "back/accounts/user_ai.h"
#include "back/collect/collect_state.h"
#include "back/collect/collect_tasks.h"
#include "back/frame/settings.h"
#include "back/images/gen_images.h"
#include "back/images/gen_services.h"
#include "back/images/gen_tasks.h"
#include "back/images/image_cache.h"
#include "back/images/worker_mode.h"
#include "back/library/store.h"
#include "back/risk/riskfold.h"
#include "back/risk/riskwords.h"
#include "back/risk/source_review.h"
#include "back/server/load_migrations.h"
#include "back/upload/extension_package.h"
#include "back/upload/pairing.h"
#include "back/upload/upload_failures.h"
#include "back/upload/upload_queue.h"
#include "back/upload/upload_runner.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/timeutil.h"
#include "common/catalog/tw_catalog.h"
#include "common/http/server.h"

// DESIGN: the main thread parses, opens the stores and then serves HTTP (the
// server starts one thread per connection). Before any thread exists, SIGINT
// and SIGTERM are blocked; one stop thread waits for them with sigwait, runs
// the persist hooks once, drains the failure-report pool and ends the process
// with exit code 0 without waiting for requests still running. The two
// start-up tasks run detached.

namespace kelo {
namespace {

enum class FlagKind { kText, kSwitch, kInt };

struct FlagDef {
  const char* name;
  FlagKind kind;
  const char* help;
  const char* def;  // shown in the usage; nullptr: none
  std::function<void(Flags&, const std::string&)> set;
};

const std::vector<FlagDef>& flagDefs() {
  static const std::vector<FlagDef> defs = {
      {"addr", FlagKind::kText, "监听地址（覆盖 config）", nullptr, [](Flags& f, const std::string& v) { f.addr = v; }},
      {"port", FlagKind::kText, "端口（覆盖 config）", nullptr, [](Flags& f, const std::string& v) { f.port = v; }},
      {"data", FlagKind::kText, "数据目录", "data", [](Flags& f, const std::string& v) { f.data = v; }},
      {"frontend", FlagKind::kText, "前端静态资源目录", "frontend",
       [](Flags& f, const std::string& v) { f.frontend = v; }},
      {"extension", FlagKind::kText, "浏览器插件目录（供下载打包）", "extension",
       [](Flags& f, const std::string& v) { f.extension = v; }},
      {"gendir", FlagKind::kText, "生成图落盘目录（桌面版传入当前生图目录；空 = data/generated）", nullptr,
       [](Flags& f, const std::string& v) { f.gendir = v; }},
      {"worker", FlagKind::kSwitch, "以本地生图 worker 模式运行（成员电脑）", nullptr,
       [](Flags& f, const std::string& v) { f.worker = v == "true"; }},
      {"server", FlagKind::kText, "worker 连接的服务器地址，例如 http://192.168.1.10:8099", nullptr,
       [](Flags& f, const std::string& v) { f.server = v; }},
      {"token", FlagKind::kText, "成员账号 token", nullptr, [](Flags& f, const std::string& v) { f.token = v; }},
      {"worker-port", FlagKind::kInt, "worker 本地图床端口", "9000",
       [](Flags& f, const std::string& v) { f.workerPort = std::stoi(v); }},
      {"remote", FlagKind::kText,
       "远程云端服务器地址，积分等路由转发到这里，例如 http://cloud.example.com:8099；空 = 不转发，全部本地处理",
       nullptr, [](Flags& f, const std::string& v) { f.remote = v; }},
      {"proxy", FlagKind::kText,
       "拉取图片的兜底代理；空 = 环境变量 KELO_ERP_PROXY（桌面版由此传入检测到的本机代理），再空 = "
       "使用环境变量中的代理设置",
       nullptr, [](Flags& f, const std::string& v) { f.proxy = v; }},
  };
  return defs;
}

bool parseInt(const std::string& v, int& out) {
  const char* b = v.data();
  const char* e = b + v.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

std::string elapsed(std::chrono::steady_clock::time_point since) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since));
}

// Every trailing "/" cut, so joined paths never start with "//".
std::string trimRemote(const std::string& remote) {
  std::string r = trim(remote);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

std::string usageText() {
  std::vector<const FlagDef*> sorted;
  for (const FlagDef& d : flagDefs()) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of kelo-erp:\n";
  for (const FlagDef* d : sorted) {
    out += "  -";
    out += d->name;
    if (d->kind == FlagKind::kText) out += " string";
    if (d->kind == FlagKind::kInt) out += " int";
    out += "\n    \t";
    out += d->help;
    if (d->def)
      out +=
          d->kind == FlagKind::kText ? fmt::format(" (default \"{}\")", d->def) : fmt::format(" (default {})", d->def);
    out += "\n";
  }
  return out;
}

Result<Flags> parseFlags(const std::vector<std::string>& args) {
  Flags f;
  auto bad = [](const std::string& why) { return Status(Code::kInvalid, why + "\n" + usageText()); };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return Status(Code::kNotFound, usageText());
    auto def = std::find_if(flagDefs().begin(), flagDefs().end(), [&](const FlagDef& d) { return name == d.name; });
    if (def == flagDefs().end()) return bad("flag provided but not defined: -" + name);
    if (def->kind == FlagKind::kSwitch) {
      std::string v = value.value_or("true");
      if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True") v = "true";
      if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "False") v = "false";
      if (v != "true" && v != "false")
        return bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", v, name));
      def->set(f, v);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (def->kind == FlagKind::kInt) {
      int n;
      if (!parseInt(*value, n)) return bad(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
    }
    def->set(f, *value);
  }
  return f;
}

namespace {

// The crash tests' knobs, inert when unset: KELO_TEST_JOURNAL_BOUND (bytes) lowers
// the journals' bound so rewrites happen within seconds; KELO_TEST_REWRITE_PAUSE_MS
// holds each rewrite between its rename and the journal's restart.
void testStoreKnobs(StoreOptions& o) {
  if (const char* v = std::getenv("KELO_TEST_JOURNAL_BOUND")) o.journalBoundFloor = std::strtoull(v, nullptr, 10);
  if (const char* v = std::getenv("KELO_TEST_REWRITE_PAUSE_MS")) {
    std::chrono::milliseconds pause(std::strtoll(v, nullptr, 10));
    o.afterSnapshotRename = [pause](std::string_view) { std::this_thread::sleep_for(pause); };
  }
}

// Inert when unset; anything but a loopback http address with a port is logged and ignored.
void testPddBaseKnob(ServerOptions& o) {
  const char* v = std::getenv(kTestPddBaseEnv);
  if (v == nullptr) return;
  std::string_view url(v);
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  std::string_view port = url.substr(std::min(url.size(), kLoopback.size()));
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!url.starts_with(kLoopback) || !digits) {
    logf("【启动】忽略 {}：只接受 http://127.0.0.1:<端口>", kTestPddBaseEnv);
    return;
  }
  o.pddBaseURL = std::string(url);
}

}  // namespace

std::vector<StoreOpener> storeOpeners() {
  // In the order they must open; later stores join at their place.
  return {
      {"初始化数据目录失败：", "商品/历史/文件夹",
       [](Server& s) {
         StoreOptions o;
         o.clock = s.options.clock;
         o.generatedDir = s.generatedDir;
         o.migrations = defaultLoadMigrations(generatedURLPrefix(!s.remoteURL.empty()));
         o.archiveFailedQueue = importFailedQueue;
         o.mergeCollectedRisk = mergeCollectedSource;
         // The queue's claims then find the listing check done.
         o.prepareReady = [](const Product& p) { (void)storedUploadBlock(p); };
         testStoreKnobs(o);
         Result<std::shared_ptr<Store>> st = Store::NewStore(s.dataDir, std::move(o));
         if (!st.ok()) return st.status();
         s.store = std::move(*st);
         s.persistHooks.push_back([store = s.store] { store->Close(); });
         s.userDeleteSteps[kDeleteProducts] = [store = s.store](const std::string& name) {
           store->DeleteByOwner(name);
         };
         return Status::OK();
       }},
      {"初始化设置失败：", "设置",
       [](Server& s) {
         s.settings = Settings::NewSettings(s.dataDir);
         return Status::OK();
       }},
      {"初始化账号存储失败：", "账号",
       [](Server& s) {
         Result<std::unique_ptr<UserStore>> u = UserStore::Open(s.dataDir, *s.options.clock);
         if (!u.ok()) return u.status();
         s.users = std::move(*u);
         return Status::OK();
       }},
      {"初始化子账号 AI 配置存储失败：", "子账号AI配置",
       [](Server& s) {
         Result<std::unique_ptr<UserAIStore>> st = UserAIStore::NewUserAIStore(s.dataDir);
         if (!st.ok()) return st.status();
         s.userAI = std::move(*st);
         s.userDeleteSteps[kDeleteUserAI] = [store = s.userAI](const std::string& name) { store->Delete(name); };
         return Status::OK();
       }},
      {"初始化积分账本存储失败：", "积分账本",
       [](Server& s) {
         Result<std::unique_ptr<UserPointsStore>> st = UserPointsStore::NewUserPointsStore(s.dataDir, *s.options.clock);
         if (!st.ok()) return st.status();
         s.userPoints = std::move(*st);
         s.ledgerRelays = std::make_shared<LedgerRelayCache>();
         s.userDeleteSteps[kDeleteUserPoints] = [store = s.userPoints](const std::string& name) {
           store->Delete(name);
         };
         return Status::OK();
       }},
      {"初始化卖家会话存储失败：", "卖家会话",
       [](Server& s) {
         Result<std::unique_ptr<ShopeeSessionStore>> st = ShopeeSessionStore::NewShopeeSessionStore(s.dataDir);
         if (!st.ok()) return st.status();
         s.shopeeSessions = std::move(*st);
         s.userDeleteSteps[kDeleteShopeeSession] = [store = s.shopeeSessions](const std::string& name) {
           store->Delete(name);
         };
         return Status::OK();
       }},
      {"初始化采集任务存储失败：", "采集任务",
       [](Server& s) {
         Result<std::unique_ptr<CollectTaskStore>> st = CollectTaskStore::NewCollectTaskStore(s.dataDir);
         if (!st.ok()) return st.status();
         s.collectTasks = std::move(*st);
         s.userDeleteSteps[kDeleteCollectTasks] = [store = s.collectTasks, dir = s.dataDir](const std::string& name) {
           store->Delete(name);
           removeCollectState(dir, name);
         };
         return Status::OK();
       }},
      {"初始化生图任务存储失败：", "生图任务",
       [](Server& s) {
         GenTaskStoreOptions o;
         o.clock = s.options.clock;
         Result<std::shared_ptr<GenTaskStore>> st = GenTaskStore::NewGenTaskStore(s.dataDir, o);
         if (!st.ok()) return st.status();
         s.genTasks = std::move(*st);
         s.persistHooks.push_back([store = s.genTasks] { store->Close(); });
         s.userDeleteSteps[kDeleteGenTasks] = [store = s.genTasks](const std::string& name) { store->Delete(name); };
         return Status::OK();
       }},
      {"初始化店铺绑定存储失败：", "店铺绑定",
       [](Server& s) {
         Result<std::unique_ptr<PairingStore>> st = PairingStore::NewPairingStore(s.dataDir);
         if (!st.ok()) return st.status();
         s.pairings = std::move(*st);
         s.userDeleteSteps[kDeletePairings] = [store = s.pairings](const std::string& name) {
           store->DeleteUser(name);
         };
         return Status::OK();
       }},
  };
}

std::string listenAddress(const std::string& addr, const std::string& port) {
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + port;
  return addr + ":" + port;
}

Result<std::unique_ptr<Server>> buildServer(const Flags& flags, const ServerOptions& options,
                                            const std::vector<StoreOpener>& openers) {
  auto s = std::make_unique<Server>();
  s->options = options;
  testPddBaseKnob(s->options);
  s->dataDir = flags.data;
  s->cfgPath = joinPath(flags.data, "config.json");
  s->cfg = loadServerConfig(s->cfgPath);
  if (!flags.addr.empty()) s->cfg.addr = flags.addr;
  if (!flags.port.empty()) s->cfg.port = flags.port;
  s->trustProxy = s->cfg.trustProxy;

  // The screening tables are part of the program: a broken one serves nothing.
  if (Status st = checkRiskSimp(); !st.ok()) return st;
  if (Status st = initRiskWords(); !st.ok()) return st;
  if (Status st = checkTwListingCatalog(); !st.ok()) return st;

  // Before the stores: the product store's load migration writes into the
  // generated folder and picks the image addresses by the cloud link.
  std::string gendir = trim(flags.gendir);
  s->generatedDir = gendir.empty() ? joinPath(flags.data, "generated") : gendir;
  s->remoteURL = trimRemote(flags.remote);

  logLine("【启动】开始加载本地数据（商品/账号/历史等，数据量大时可能较慢）...");
  if (Status st = makeDirs(flags.data, 0700); !st.ok()) return Status(st.code(), "初始化数据目录失败：" + st.message());
  for (const StoreOpener& o : openers) {
    auto t0 = std::chrono::steady_clock::now();
    if (Status st = o.open(*s); !st.ok()) return Status(st.code(), std::string(o.fatalFormat) + st.message());
    logf("【启动耗时】{} 加载 {}", o.timingLabel, elapsed(t0));
  }

  s->frontendDir = flags.frontend;
  s->extensionDir = flags.extension;
  s->extVersion = readExtensionVersion(flags.extension);
  s->pairing = std::make_shared<PairCodeStore>(*options.clock, options.randomSource);
  s->uploadRuns = std::make_shared<UploadRunner>(options.clock);
  s->loginThrottle = std::make_shared<LoginThrottle>(*options.clock);
  s->userDeleteSteps[kDeleteUploadRun] = [runs = s->uploadRuns](const std::string& name) { runs->Clear(name); };
  s->proxyURL = trim(flags.proxy);
  // The desktop hands the proxy over here, out of the command line, which
  // any user of the machine can read (and with it a "user:pass@").
  if (const char* env = std::getenv(kProxyEnv); s->proxyURL.empty() && env != nullptr) s->proxyURL = trim(env);
  s->debugReportPath = joinPath(flags.data, "debug-reports.log");
  s->imgCacheDir = joinPath(flags.data, "imgcache");
  s->imageCache = std::make_shared<ImageCache>(
      s->imgCacheDir, ImageCacheOptions{options.imgMemoryCacheBytes, options.imgDiskCacheBytes, options.imgTrimInterval,
                                        options.clock});
  setReportRemote(s->remoteURL, options.reportTimeout);
  return s;
}

void logBanner(Server& s, const Flags& flags) {
  const std::string rule(48, '=');
  std::string addr, port;
  {
    std::lock_guard<std::mutex> lock(s.cfgMu);
    addr = listenAddress(s.cfg.addr, s.cfg.port);
    port = s.cfg.port;
  }
  // The log's own lock is not taken under cfgMu.
  logLine(rule);
  logLine("KELOVentu助手 后端已启动");
  logf("  网页地址: http://127.0.0.1:{}  (或 http://{})", port, addr);
  logf("  数据目录: {}", flags.data);
  logf("  前端目录: {}", flags.frontend);
  size_t n = s.users->Count();
  if (n > 0)
    logf("  账号    : 已启用登录（{} 个账号）", n);
  else
    logLine("  账号    : 尚未初始化（首次打开网页会引导创建管理员）");
  logLine(rule);
}

void startBackgroundWork(Server& s) { s.imageCache->trimInBackground(); }

int runMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<Flags> parsed = parseFlags(args);
  if (!parsed.ok()) {
    fmt::print(stderr, "{}", parsed.status().message());
    return parsed.status().code() == Code::kNotFound ? 0 : 2;
  }
  Flags flags = *parsed;

  if (flags.worker) {
    if (trim(flags.token).empty()) fatal("worker 模式需要 -token 参数（成员账号 token）");
    if (trim(flags.server).empty()) fatal("worker 模式需要 -server 参数（服务器地址）");
    signal(SIGPIPE, SIG_IGN);
    runWorker(trim(flags.server), trim(flags.token), flags.data, flags.workerPort);
  }

  // Blocked before any thread starts, so only the stop thread receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Result<std::unique_ptr<Server>> built = buildServer(flags);
  if (!built.ok()) fatal(built.status().message());
  Server& s = **built;

  std::string address;
  {
    std::lock_guard<std::mutex> lock(s.cfgMu);
    address = listenAddress(s.cfg.addr, s.cfg.port);
  }
  startBackgroundWork(s);

  logBanner(s, flags);

  std::thread([stopSignals, &s] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    logLine("收到退出信号，正在落盘并退出...");
    for (auto& hook : s.persistHooks) hook();
    // Failure reports already queued are posted (each within its time-out).
    drainReports();
    // Requests keep running during the hooks: a product they added after the
    // store's Close() must be written, or refused an answer, before the end.
    if (s.store) s.store->WriteAndEndHolding([] { _exit(0); });
    _exit(0);
  }).detach();

  http::HttpServer http(s.routes());
  if (Status st = http.listen(address); !st.ok()) fatal("服务启动失败：" + st.message());
  if (Status st = http.serve(); !st.ok()) fatal("服务启动失败：" + st.message());
  return 0;
}

}  // namespace kelo
