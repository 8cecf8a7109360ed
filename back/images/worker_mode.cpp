/*
 * Runs a worker that takes picture tasks from a server, generates them on this machine and reports
 * the outcome. runWorker binds a local image host first, then loops over passes: a pass lists the
 * tasks, claims them one by one, submits their slots to a pool and waits on a latch. The last slot
 * of a run to finish sends the report and counts the latch down, so a pass ends only when its
 * claimed runs have tried to report. Pictures are kept in the generated folder, which the host
 * serves and where local pages write watermarked copies back.
 */
#include "back/images/worker_mode.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "back/frame/api.h"
#include "back/images/gen_images.h"
#include "back/images/relay_client.h"
#include "back/images/worker_messages.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/http/image_host.h"
#include "common/http/local_origin.h"
#include "common/http/server.h"

namespace kelo {

// Counts the runs of one pass still to report. Thread-safe.
struct PassLatch {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;  // GUARDED_BY(mu)

  void add() {
    std::lock_guard<std::mutex> lock(mu);
    ++open;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mu);
    if (--open == 0) cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return open == 0; });
  }
};

// Shared by the slot jobs of one task; each job holds a shared_ptr, so it lives until the last one
// ends. task stays unchanged once jobs exist and is read without the lock.
struct Worker::Run {
  GenTask task;
  std::shared_ptr<PassLatch> latch;
  std::atomic<size_t> remaining{0};
  std::mutex mu;
  SlotMap results;  // GUARDED_BY(mu)
  SlotMap errors;   // GUARDED_BY(mu)
};

namespace {

using worker_messages::RegisterBody;
using worker_messages::TasksAnswer;
using worker_messages::URLAnswer;

constexpr size_t kAnswerCap = 16u << 20;
constexpr size_t kWatermarkCap = 64u << 20;

struct DoneReport {
  SlotMap results;
  SlotMap errors;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("results", s.results);
    f("errors", s.errors);
  }
};

// Type argument for the side of a call that carries no body; the matching pointer is nullptr.
struct NoBody {
  template <class S, class F>
  static void fields(S&, F&&) {}
};

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Hex digits and dashes, as in a UUID. An empty id passes, so the caller tests for that itself.
bool idChars(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

void handleWatermark(http::Request& r, http::ResponseWriter& w, const std::string& folder) {
  // Any page the member opens could post here; only local pages may write.
  std::string_view origin = r.headers.get("Origin");
  if (!origin.empty() && !isLocalOrigin(origin)) {
    errJSON(w, 403, "仅允许本机页面写入");
    return;
  }
  r.setBodyCap(kWatermarkCap);
  WatermarkBody body;
  if (!decodeBodyOrReply(r, w, body)) return;
  bool valid = !body.id.empty() && !body.slot.empty() && hasPrefix(body.dataUrl, "data:") && idChars(body.id) &&
               isGeneratedName(body.id + "_" + body.slot + ".png");
  if (!valid) {
    errJSON(w, 400, "参数非法");
    return;
  }
  std::string url = saveGeneratedImageToDir(folder, body.id, body.slot, body.dataUrl, kLocalGeneratedPrefix);
  // The save returns an address and no status, so success is told by its prefix.
  if (!hasPrefix(url, kLocalGeneratedPrefix)) {
    errJSON(w, 500, "写回本地失败");
    return;
  }
  writeJSON(w, 200, URLAnswer{url});
}

// One prepared request serves the relays in their listed order. The first picture wins; if they
// all fail, the last relay's error is returned.
Result<std::string> relayGenerate(const GenTask& task, const std::vector<std::string>& refs, std::string_view prompt,
                                  const std::string& folder) {
  GenSettings settings = settingsFromTask(task);
  Result<PreparedGen> prepared = prepareGen(refs, prompt, folder, settings);
  if (!prepared.ok()) return prepared.status();
  Status last = Invalid("生成失败");
  for (const RelayConfig& relay : settings.relays) {
    Result<std::string> img = postGenerate(*prepared, task.owner, relay);
    if (img.ok()) return img;
    last = img.status();
  }
  return last;
}

}  // namespace

// Paths bring their own leading slash, so a server given as "host//" is stored as "host".
WorkerClient::WorkerClient(std::string server, std::string token, std::chrono::milliseconds timeout)
    : server_(std::move(server)), token_(std::move(token)), http_(net::ClientOptions{.timeout = timeout}) {
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

// A network failure keeps its own status; an HTTP status outside 200 to 299 becomes kInvalid with
// at most 300 bytes of the reply. A null answer drops the reply's body.
Status WorkerClient::send(std::string_view method, std::string_view path, const std::string* body,
                          std::string* answer) const {
  net::Request req;
  req.method = std::string(method);
  req.url = server_ + std::string(path);
  req.headers.set("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  Result<net::Response> res = http_.send(req, kAnswerCap);
  if (!res.ok()) return res.status();
  if (res->status < 200 || res->status > 299) {
    std::string_view text = res->body;
    return Status(Code::kInvalid, "HTTP " + std::to_string(res->status) + "：" +
                                      std::string(text.substr(0, std::min<size_t>(300, text.size()))));
  }
  if (answer) *answer = std::move(res->body);
  return Status::OK();
}

std::string workerFolder(const std::string& dataDir) { return joinPath(dataDir, "generated"); }

std::string workerBaseURL(int port) { return "http://localhost:" + std::to_string(port); }

// Remote references pass unchanged; local ones stay only if this worker's folder holds the file.
// The order is kept.
std::vector<std::string> workerRefs(const std::vector<std::string>& refs, const std::string& folder) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const std::string& ref : refs) {
    bool local = hasPrefix(ref, kLocalGeneratedPrefix) || hasPrefix(ref, kServedGeneratedPrefix);
    if (!local) {
      out.push_back(ref);
      continue;
    }
    size_t cut = ref.find_last_of("/\\");
    std::string_view name = std::string_view(ref).substr(cut + 1);
    // "/generated/.." would otherwise name the folder's parent.
    if (ref.find("..") != std::string::npos || !plainFileName(name)) continue;
    if (isRegularFile(joinPath(folder, name))) out.push_back(ref);
  }
  return out;
}

http::Handler newWorkerImageMux(const std::string& folder) {
  return newImageHost(
      {.folder = folder,
       .localOrigin = isLocalOrigin,
       .watermark = [folder](http::Request& r, http::ResponseWriter& w) { handleWatermark(r, w, folder); }});
}

// client_ and pool_ read options_, so the class must declare options_ before them: members are
// initialised in declaration order, not in the order written here.
Worker::Worker(std::string server, std::string token, std::string dataDir, int port, WorkerOptions options)
    : dataDir_(dataDir),
      folder_(workerFolder(dataDir)),
      base_(workerBaseURL(port)),
      options_(std::move(options)),
      client_(std::move(server), std::move(token), options_.httpTimeout),
      pool_(std::make_unique<GenPool>(options_.places)) {
  if (!options_.generate) options_.generate = relayGenerate;
}

Worker::~Worker() = default;

int Worker::poolThreads() const { return pool_->threads(); }

Status Worker::registerOnce() {
  RegisterBody body{base_};
  Status st = client_.call<RegisterBody, NoBody>("POST", "/api/v1/worker/register", &body, nullptr);
  if (!st.ok()) logf("注册 worker 失败（服务器可能不可达）：{}", st.message());
  return st;
}

// Fails only when the list can't be fetched. A refused claim is skipped, and a failed report is
// only logged.
Status Worker::runPass() {
  TasksAnswer list;
  Status st = client_.call<NoBody, TasksAnswer>("GET", "/api/v1/worker/tasks", nullptr, &list);
  if (!st.ok()) {
    logf("拉取任务失败：{}", st.message());
    return st;
  }
  auto latch = std::make_shared<PassLatch>();
  for (GenTask& t : list.tasks) {
    OkBody claimed{false};
    Status c = client_.call<NoBody, OkBody>("POST", "/api/v1/worker/task/" + t.id + "/claim", nullptr, &claimed);
    if (!c.ok() || !claimed.ok) continue;
    // Must come before startRun, which for a task without slots reports, and so calls done(),
    // before it returns.
    latch->add();
    startRun(std::move(t), latch);
  }
  latch->wait();
  return Status::OK();
}

void Worker::startRun(GenTask task, const std::shared_ptr<PassLatch>& latch) {
  auto run = std::make_shared<Run>();
  run->task = std::move(task);
  run->latch = latch;
  const GenTask& t = run->task;
  logf("开始生成任务 {}（商品 {}，{} 个槽位）", t.id, t.productId, t.slots.size());
  // With no slot there is no job to send the report, and the pass would wait forever.
  if (t.slots.empty()) {
    report(*run);
    return;
  }
  // Set before the first submit, since a quick job may count down while later ones are still being
  // submitted.
  run->remaining = t.slots.size();
  for (size_t i = 0; i < t.slots.size(); ++i)
    pool_->submit(t.owner, options_.places, [this, run, i] { runSlot(run, i); });
}

void Worker::runSlot(const std::shared_ptr<Run>& run, size_t i) {
  const GenSlot& slot = run->task.slots[i];
  Result<std::string> img = options_.generate(run->task, workerRefs(slot.refs, folder_), slot.prompt, folder_);
  // Swaps the picture for the address of a stored file, so the report carries addresses; a failure
  // here becomes the slot's error.
  if (img.ok()) img = keepGeneratedImage(folder_, run->task.productId, slot.slot, *img, kLocalGeneratedPrefix);
  {
    std::lock_guard<std::mutex> lock(run->mu);
    if (img.ok())
      run->results[slot.slot] = std::move(*img);
    else
      run->errors[slot.slot] = img.status().message().empty() ? "生成失败" : img.status().message();
  }
  // fetch_sub returns the value before the subtraction: with three slots the jobs see 3, 2 and 1,
  // and the one that sees 1 reports. It follows the map writes, so that report finds every slot's
  // outcome.
  if (run->remaining.fetch_sub(1) == 1) report(*run);
}

void Worker::report(Run& run) {
  DoneReport body;
  {
    // The maps are copied so that the lock isn't held during the network call.
    std::lock_guard<std::mutex> lock(run.mu);
    body.results = run.results;
    body.errors = run.errors;
  }
  const std::string& id = run.task.id;
  Status st = client_.call<DoneReport, NoBody>("POST", "/api/v1/worker/task/" + id + "/done", &body, nullptr);
  if (st.ok())
    logf("任务 {} 完成：成功 {} / 失败 {}", id, body.results.size(), body.errors.size());
  else
    logf("回报任务 {} 失败：{}", id, st.message());
  // Reached after a failed report too; otherwise runPass would never return.
  run.latch->done();
}

void Worker::loop() {
  (void)registerOnce();
  logf("生图 worker 已就绪：server={} workerBase={} data={} 并发={}", client_.server(), base_, dataDir_,
       options_.places);
  for (;;) {
    Status st = runPass();
    std::this_thread::sleep_for(st.ok() ? options_.passPause : options_.listRetry);
  }
}

void runWorker(const std::string& server, const std::string& token, const std::string& dataDir, int port) {
  std::string folder = workerFolder(dataDir);
  Status made = makeDirs(folder, 0700);
  if (!made.ok()) fatal("创建生成图目录失败：" + made.message());

  std::string base = workerBaseURL(port);
  // Bound before the worker registers: without its host, every address it
  // reports would point at nothing (or at whoever holds the port).
  auto host = std::make_unique<http::HttpServer>(newWorkerImageMux(folder));
  Status listening = host->listen("127.0.0.1:" + std::to_string(port));
  if (!listening.ok()) fatal("本地图床启动失败：" + listening.message());
  logf("本地图床已启动：{}/generated/", base);
  // The thread owns the server and is detached, so the host keeps serving while loop() runs
  // without end.
  std::thread([host = std::move(host)] {
    Status st = host->serve();
    if (!st.ok()) logf("本地图床启动失败：{}", st.message());
  }).detach();

  Worker worker(server, token, dataDir, port);
  worker.loop();
}

}  // namespace kelo
