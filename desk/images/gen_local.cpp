/*
 * Generates product images on this machine for a task that the backend creates. A request posts
 * the task, fetches its full form, claims it, runs its slots on a bounded pool, posts the results
 * back and returns them to the caller. Each slot prepares its references and prompt, tries the
 * task's relays in order, then decodes and saves the image. The calling thread blocks until the
 * last slot has counted down, since the slot jobs write into an outcome on its stack. Process-wide
 * gates limit decoding and saving across tasks.
 */
#include "desk/images/gen_local.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/semaphore_place.h"
#include "common/base/text.h"
#include "common/http/image_host.h"
#include "common/image/generated_files.h"
#include "common/json/json.h"
#include "desk/backend/backend_launch.h"
#include "desk/images/image_fetch.h"

namespace kelo::desk {

// Outside the anonymous namespace: GenLocal::Task holds it.
struct TaskSlot {
  std::string slot;
  std::string prompt;
  std::vector<std::string> refs;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("slot", s.slot);
    f("prompt", s.prompt);
    f("refs", s.refs);
  }
};

namespace {

// The task as the worker routes answer it; the rest of its fields are unread.
struct TaskJSON {
  std::string id;
  std::string productId;
  std::vector<TaskSlot> slots;
  std::string model, size, quality, ratio;
  // A list that stays unset becomes an empty one in findTask, so no relay is tried and runSlot
  // fails with kGenNotOpen.
  std::optional<std::vector<RelayConfig>> relays;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("productId", s.productId);
    f("slots", s.slots);
    f("model", s.model);
    f("size", s.size);
    f("quality", s.quality);
    f("ratio", s.ratio);
    f("relays", s.relays);
  }
};

struct TaskAnswer {
  TaskJSON task;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("task", s.task);
  }
};

struct Created {
  bool ok = false;
  std::string taskId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("taskId", s.taskId);
  }
};

struct OptimizeBody {
  std::string prompt;
  std::vector<std::string> refs;
  std::string slot;
  int64_t concurrency = 0;
  bool local = true;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("prompt", s.prompt);
    f("refs", s.refs);
    f("slot", s.slot);
    f("concurrency", s.concurrency);
    f("local", s.local);
  }
};

struct SuiteBody {
  std::vector<SuiteSlotRequest> slots;
  int64_t concurrency = 0;
  bool local = true;
  bool coverOnly = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("slots", s.slots);
    f("concurrency", s.concurrency);
    f("local", s.local);
    f("coverOnly", s.coverOnly);
  }
};

// Borrows the two maps instead of copying them, so it has to be encoded while the Outcome it
// points into is still alive.
struct DoneBody {
  const std::map<std::string, std::string>* results;
  const std::map<std::string, std::string>* errors;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("results", *s.results);
    f("errors", *s.errors);
  }
};

// Compares bytes as they are: the text must already be lowercased and the words given in
// lowercase.
bool containsAnyOf(std::string_view lower, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (containsText(lower, w)) return true;
  return false;
}

template <class T>
Result<std::string> encode(const T& v) {
  return json::marshal(v);
}

// One finished slot is enough for "done": with one result and two errors the status is "done", and
// error carries the first non-empty text in slot-name order, not in order of failure. "failed"
// needs at least one error and no result, so a task without slots is "done" too.
GenAnswer answerOf(std::map<std::string, std::string> results, std::map<std::string, std::string> errors) {
  GenAnswer a;
  a.status = results.empty() && !errors.empty() ? "failed" : "done";
  for (const auto& [slot, text] : errors)
    if (!text.empty()) {
      a.error = text;
      break;
    }
  a.results = std::move(results);
  a.errors = std::move(errors);
  return a;
}

// Decoding a relay's reply and encoding its JPEG are CPU work over megabytes:
// more at once than the machine has cores only hold more memory. Two gates,
// so a reply waiting to be decoded (the larger form) never queues behind the
// slower saves.
std::ptrdiff_t placesPerMachine() { return std::max<std::ptrdiff_t>(2, std::thread::hardware_concurrency()); }
// Shared by every GenLocal in the process. The count is fixed at first use; hardware_concurrency
// may answer 0 when it cannot tell, which gives 2 places, while 8 cores give 8.
std::counting_semaphore<>& decodePlaces() {
  static std::counting_semaphore<> s(placesPerMachine());
  return s;
}
// Reference shrinking in runSlot takes its places here as well, so it competes with saves and not
// with the decoding of replies.
std::counting_semaphore<>& savePlaces() {
  static std::counting_semaphore<> s(placesPerMachine());
  return s;
}

}  // namespace

struct GenLocal::Task {
  std::string id;
  std::string productId;
  std::vector<TaskSlot> slots;
  GenSettings settings;
};

// Both maps are keyed by slot name, so two slots of one name share an entry. Completion is
// therefore counted in runTask and not read from the map sizes.
struct GenLocal::Outcome {
  std::map<std::string, std::string> results;
  std::map<std::string, std::string> errors;
};

// The space words are tested first, so a text matching both groups is reported as a full disk. "No
// space left on device" matches "space", "Permission denied" matches "denied"; a text with no
// match is returned unchanged. The original text is kept behind the hint.
std::string friendlyWriteErr(const std::string& err) {
  std::string lower = asciiLower(err);
  if (containsAnyOf(lower, {"space", "磁盘", "空间", "full", "enospc"}))
    return "磁盘空间不足（请清理电脑磁盘后重试）：" + err;
  if (containsAnyOf(lower, {"denied", "access", "拒绝"})) return "没有写入权限（目录被占用或无权限）：" + err;
  return err;
}

Result<std::string> saveGeneratedImageToDirErr(const std::string& folder, std::string_view productId,
                                               std::string_view slot, std::string_view dataURL,
                                               std::string_view prefix) {
  return saveGeneratedImage(folder, productId, slot, dataURL, prefix, friendlyWriteErr);
}

// The clock is read from deps_ because the parameter has been moved from by then; this relies on
// deps_ being declared before diag_ in the class. The pool is held by reference and must outlive
// this object.
GenLocal::GenLocal(GenLocalDeps deps, BoundedPool& pool)
    : deps_(std::move(deps)), pool_(pool), diag_(kGenConnDiagWindow, deps_.clock) {}

// One pool for the process, so slots of different tasks compete for the same places. With the
// largest possible size_t as its limit, extra slots queue up rather than being turned away for
// length.
BoundedPool& GenLocal::sharedPool() {
  static BoundedPool pool(kGenPoolName, kGenSlotPlaces, std::numeric_limits<size_t>::max());
  return pool;
}

Result<GenAnswer> GenLocal::generate(const std::string& productId, const std::string& prompt,
                                     const std::vector<std::string>& refs, const std::string& slot,
                                     int64_t concurrency) {
  Result<std::string> body = encode(OptimizeBody{prompt, refs, slot, concurrency, true});
  // Failing here, before the POST, leaves no task behind on the backend.
  if (!body.ok()) return body.status();
  std::string answer;
  ApiStatus st = deps_.backend("POST", "/api/v1/products/" + pathSegment(productId) + "/optimize", &*body, answer);
  return runCreated(st, answer);
}

Result<GenAnswer> GenLocal::generateSuite(const std::string& productId, const std::vector<SuiteSlotRequest>& slots,
                                          int64_t concurrency, bool coverOnly) {
  Result<std::string> body = encode(SuiteBody{slots, concurrency, true, coverOnly});
  if (!body.ok()) return body.status();
  std::string answer;
  ApiStatus st =
      deps_.backend("POST", "/api/v1/products/" + pathSegment(productId) + "/optimize-suite", &*body, answer);
  return runCreated(st, answer);
}

// Common second half of both generate calls. A failed slot does not make this fail, it comes back
// in the answer's errors; a failed report does, even when images were made and saved.
Result<GenAnswer> GenLocal::runCreated(const ApiStatus& created, const std::string& answer) {
  if (!created.ok()) return created.error;
  Created c;
  if (!json::decodeBody(answer, c).ok() || c.taskId.empty()) return Internal(kNoTaskId);
  Result<Task> task = findTask(c.taskId);
  if (!task.ok()) return task.status();
  // The claim's outcome is deliberately dropped: the task runs whether or not the backend accepted
  // the claim.
  std::string ignored;
  (void)deps_.backend("POST", "/api/v1/worker/task/" + pathSegment(c.taskId) + "/claim", nullptr, ignored);
  Outcome out = runTask(*task);
  if (Status st = reportDone(c.taskId, out); !st.ok()) return st;
  return answerOf(std::move(out.results), std::move(out.errors));
}

// Makes up to three attempts back to back, without a pause, and returns the error of the last one.
Result<GenLocal::Task> GenLocal::findTask(const std::string& taskId) {
  Status last = Internal(kTaskNotFound);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string answer;
    ApiStatus st = deps_.backend("GET", "/api/v1/worker/task/" + pathSegment(taskId), nullptr, answer);
    if (!st.ok()) {
      last = st.error;
      continue;
    }
    TaskAnswer a;
    if (Status d = json::decodeBody(answer, a); !d.ok()) {
      last = d;
      continue;
    }
    // Also catches a reply that decodes but carries no task, since its id is then empty.
    if (a.task.id != taskId) {
      last = Internal(kTaskNotFound);
      continue;
    }
    Task t;
    t.id = a.task.id;
    t.productId = a.task.productId;
    t.slots = std::move(a.task.slots);
    t.settings.model = a.task.model;
    t.settings.size = a.task.size;
    t.settings.quality = a.task.quality;
    t.settings.ratio = a.task.ratio;
    t.settings.relays = a.task.relays.value_or(std::vector<RelayConfig>{});
    return t;
  }
  return last;
}

// Jobs capture this frame by reference, so no path may return before left reaches 0. Folder and
// proxy are read once, so all slots of a task use the same ones. Calling this from a job of the
// same pool could block for good, as the caller would hold a place its own slots need.
GenLocal::Outcome GenLocal::runTask(const Task& task) {
  const std::string folder = deps_.genDir();
  const std::string proxy = trim(deps_.proxy ? deps_.proxy() : std::string());
  Outcome out;
  std::mutex mu;
  std::condition_variable done;
  size_t left = task.slots.size();
  for (const TaskSlot& s : task.slots) {
    auto job = [&, s] {
      // A slot that throws still counts down, or its call would wait forever.
      Result<std::string> url = Internal(kGenFailedRetry);
      try {
        url = runSlot(task, s.slot, s.prompt, s.refs, folder, proxy);
      } catch (const std::exception& e) {
        logf("【生图失败】槽位 {} 出错：{}", s.slot, e.what());
      } catch (...) {
        logf("【生图失败】槽位 {} 出错", s.slot);
      }
      std::lock_guard<std::mutex> lock(mu);
      if (url.ok())
        out.results[s.slot] = *url;
      else
        out.errors[s.slot] = url.status().message();
      // Notified with mu still held: otherwise the waiter could see 0, return and destroy the
      // condition variable before notify_all runs on it.
      if (--left == 0) done.notify_all();
    };
    // The pool refuses only after it is drained (the process ends).
    if (!pool_.submit(job)) {
      // Jobs submitted earlier may already be writing, hence the lock. No notify is needed,
      // because this same thread does the waiting and tests left before it sleeps.
      std::lock_guard<std::mutex> lock(mu);
      out.errors[s.slot] = kGenFailedRetry;
      --left;
    }
  }
  std::unique_lock<std::mutex> lock(mu);
  // Returns at once for a task without slots, or when the jobs finished before this point.
  done.wait(lock, [&] { return left == 0; });
  return out;
}

// Runs on a pool thread, several at a time for one task, so the shared task is only read.
Result<std::string> GenLocal::runSlot(const Task& task, const std::string& slot, const std::string& prompt,
                                      const std::vector<std::string>& refs, const std::string& folder,
                                      const std::string& proxy) {
  // The request body with its references is gone before the image is saved.
  Result<std::string> img = [&]() -> Result<std::string> {
    // A copy, because the proxy is filled in per call while other slots read the same task.
    GenSettings settings = task.settings;
    settings.proxy = proxy;
    RefSource source;
    source.local = [this, &folder](const std::string& url) { return localRef(url, folder); };
    // References come from collected pages and travel on to an outside relay.
    source.client = GuardedClient::proxyAware(proxy, deps_.refTimeout);
    source.shrinkPlaces = &savePlaces();
    Result<PreparedGen> prepared = prepareGen(refs, prompt, source, settings);
    if (!prepared.ok()) return prepared.status();
    RelayHooks hooks;
    hooks.connectFailed = [this, &proxy](const std::string& base, const std::string& error) {
      connectFailed(base, proxy, error);
    };
    hooks.resultClient = GuardedClient::proxyAware(proxy, deps_.resultTimeout);
    hooks.decodePlaces = &decodePlaces();
    // Stays the answer when the relay list is empty. Otherwise the first success wins, and if all
    // relays fail the slot reports the last one's error.
    Status last = Internal(kGenNotOpen);
    for (const RelayConfig& relay : settings.relays) {
      Result<std::string> got = generateAtRelay(*prepared, relay, hooks);
      if (got.ok()) return got;
      last = got.status();
    }
    return last;
  }();
  if (!img.ok()) return img.status();
  // Up to every slot of the pool may wait for a save place: each holds the
  // decoded bytes, not the base64 text.
  DecodedDataURL image;
  {
    // This place is given back at the end of the block, before a save place is asked for. A slot
    // thus never holds one gate while waiting for the other.
    SemaphorePlace place(decodePlaces());
    image = decodeDataURL(*img);
    // Swapping with an empty string releases the buffer, whereas clear() may keep its capacity
    // through the wait for a save place.
    std::string().swap(*img);
  }
  // An image the folder cannot take is not thrown away, it is paid for: the
  // slot's result is its data URL, which the backend moves into a file. Only
  // a refused name or data stays a slot error.
  SemaphorePlace place(savePlaces());
  Result<std::string> saved =
      saveDecodedImage(folder, task.productId, slot, image, kLocalGeneratedPrefix, friendlyWriteErr);
  if (saved.ok()) return saved;
  logf("【生图失败】保存生成图失败（商品 {} 槽位 {}）：{}", task.productId, slot, saved.status().message());
  if (saved.status().code() == Code::kInvalid) return saved;
  // The base64 text was dropped after decoding, so the data URL is rebuilt from the header and the
  // bytes.
  return image.header + "," + encodeBase64(image.bytes);
}

// nullopt means the URL is not one of the two generated-image forms and is not handled here. A set
// value is final: either the image or the error to report.
std::optional<Result<net::Downloaded>> GenLocal::localRef(const std::string& url, const std::string& folder) {
  std::string_view prefix;
  for (std::string_view p : {kLocalGeneratedPrefix, kServedGeneratedPrefix})
    if (hasPrefix(url, p)) prefix = p;
  if (prefix.empty()) return std::nullopt;
  std::string name = url.substr(prefix.size());
  // The name comes out of a URL and is about to become part of a path, so anything but a plain
  // file name is refused before the disk is touched.
  if (!plainFileName(name)) return Result<net::Downloaded>(Invalid("本地生成图路径非法：" + url));
  std::string path = resolveGeneratedFile(folder, deps_.serverDataDir, name);
  Result<std::string> bytes = readFile(path);
  if (bytes.ok()) {
    net::Downloaded d;
    // The type is taken from the bytes, so a misleading file extension does not matter.
    d.contentType = sniffImageMime(*bytes);
    d.bytes = std::move(*bytes);
    return Result<net::Downloaded>(std::move(d));
  }
  // Uploaded size charts and imported images live with the backend only.
  if (prefix == kServedGeneratedPrefix && deps_.session)
    return fetchBackendImage(deps_.session(), url, deps_.refTimeout);
  return Result<net::Downloaded>(bytes.status());
}

// The missing-callback test comes first so that it does not use up an allowance of diag_. Slots on
// several pool threads can get here at once.
void GenLocal::connectFailed(const std::string& base, const std::string& proxy, const std::string& error) {
  if (!deps_.reportConn || !diag_.allow()) return;
  deps_.reportConn(base, proxy, error);
}

// The body is encoded once and sent unchanged on each attempt. Any error returned here replaces
// the whole answer in runCreated.
Status GenLocal::reportDone(const std::string& taskId, const Outcome& outcome) {
  Result<std::string> body = encode(DoneBody{&outcome.results, &outcome.errors});
  if (!body.ok()) return body.status();
  Status last;
  for (int k = 1; k <= kDoneAttempts; ++k) {
    std::string ignored;
    ApiStatus st = deps_.backend("POST", "/api/v1/worker/task/" + pathSegment(taskId) + "/done", &*body, ignored);
    if (st.ok()) return Status::OK();
    last = st.error;
    logf("【生图回报】写回失败（第 {} 次）：{}", k, st.message());
    // Leaves before the waits below, as no attempt would follow them.
    if (k == kDoneAttempts) break;
    // A non-zero status means the backend answered with an error, so the pause grows by attempt: 2
    // seconds after the first, 4 after the second. With status 0 it waits for the backend to
    // recover instead.
    if (st.httpStatus != 0) {
      deps_.sleep(std::chrono::seconds(2 * k));
    } else {
      logf("【生图回报】后端掉线，等待恢复后重试（第 {} 次）", k);
      if (deps_.waitRecover) deps_.waitRecover(kBackendRecoverWait);
    }
  }
  return last;
}

// Built on first use, once even under concurrent calls. The callbacks hold the App by reference,
// so it must outlive them. Image folder, proxy and session are asked for anew at each use and
// follow later changes, while serverDataDir is fixed here.
GenLocal& App::genLocal() {
  std::call_once(genLocalOnce_, [this] {
    App& app = *this;
    GenLocalDeps d;
    d.backend = backendCallOf(*app.backendClient());
    d.genDir = [&app] { return app.currentGenDir(); };
    d.serverDataDir = app.paths().serverDataDir();
    d.proxy = [&app] { return app.resolveProxyServer(); };
    d.session = [&app] { return app.session(); };
    d.reportConn = [&app](const std::string& base, const std::string& proxy, const std::string& err) {
      if (Reporter* r = app.reporter()) r->reportGenConn(base, proxy, err);
    };
    d.waitRecover = [&app](std::chrono::milliseconds timeout) { return waitBackendRecover(app, timeout); };
    d.sleep = [](std::chrono::milliseconds t) { std::this_thread::sleep_for(t); };
    d.clock = [] { return std::chrono::steady_clock::now(); };
    genLocal_ = std::make_shared<GenLocal>(std::move(d), GenLocal::sharedPool());
  });
  return *genLocal_;
}

}  // namespace kelo::desk
