// The `-worker` mode: kelo-erp on a member's own computer takes that member's
// local generation tasks from the backend, makes the images through the
// task's relays, keeps them in its own folder served on 127.0.0.1, and reports
// the "/generated/" addresses back.
//
// DESIGN: every pass lists, claims and runs the claimed tasks, and waits for
// all their reports before pausing. Slots of all tasks share one GenPool of
// kWorkerPlaces threads, so a long queue never becomes a thread per slot; the
// slot that finishes a task last sends its report. Results and errors of one
// task are guarded by one mutex. Relay keys never reach a log line: only task
// ids, product ids and counts are logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "back/images/gen_runner.h"
#include "back/images/gen_tasks.h"
#include "common/base/status.h"
#include "common/http/http.h"
#include "common/json/json.h"
#include "common/net/client.h"

namespace kelo {

// Slots generating at once in one worker process, over all its tasks.
inline constexpr int kWorkerPlaces = 250;

// The backend as a worker sees it. Thread-safe: immutable after construction.
class WorkerClient {
 public:
  WorkerClient(std::string server, std::string token, std::chrono::milliseconds timeout);

  // One call: JSON body (when given) and answer (when given); a status outside
  // 200..299 is the error "HTTP %d：" + the first 300 bytes of the answer.
  Status send(std::string_view method, std::string_view path, const std::string* body, std::string* answer) const;

  template <class Body, class Answer>
  Status call(std::string_view method, std::string_view path, const Body* body, Answer* answer) const {
    std::string encoded;
    if (body) {
      Result<std::string> m = json::marshal(*body);
      if (!m.ok()) return m.status();
      encoded = std::move(*m);
    }
    std::string text;
    Status st = send(method, path, body ? &encoded : nullptr, &text);
    if (!st.ok() || !answer) return st;
    return json::unmarshal(text, *answer);
  }

  const std::string& server() const { return server_; }

 private:
  std::string server_;  // without trailing "/"
  std::string token_;
  net::Client http_;
};

// Makes one slot's image: a data URL, or the slot's error text. refs are the
// slot's references with local ones already checked against folder.
using WorkerGenerate = std::function<Result<std::string>(const GenTask& task, const std::vector<std::string>& refs,
                                                         std::string_view prompt, const std::string& folder)>;

// What tests inject; the defaults are the real ones.
struct WorkerOptions {
  std::chrono::milliseconds httpTimeout{30000};
  std::chrono::milliseconds passPause{2000};
  std::chrono::milliseconds listRetry{3000};
  int places = kWorkerPlaces;
  // Empty: prepareGen once, then the task's relays in list order.
  WorkerGenerate generate;
};

// The worker's image folder: the data folder's "generated".
std::string workerFolder(const std::string& dataDir);
// "http://localhost:" + port.
std::string workerBaseURL(int port);

// The image host: "/generated/NAME" and "/api/v1/images/generated/NAME" from
// folder (the folder itself lists its files), POST "/watermark" writing a
// stamped image, CORS for local origins only, OPTIONS 204.
http::Handler newWorkerImageMux(const std::string& folder);

// The references a worker sends: local ones ("/generated/…",
// "/api/v1/images/generated/…") only when a plain file of that name is in
// folder (a name with ".." or a separator is refused), others unchanged.
std::vector<std::string> workerRefs(const std::vector<std::string>& refs, const std::string& folder);

// Thread-safe: runPass() from one thread at a time; its runs use the pool.
class Worker {
 public:
  Worker(std::string server, std::string token, std::string dataDir, int port, WorkerOptions options = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // POST register {workerBase}; a failure is logged and not retried.
  Status registerOnce();
  // List, claim, run every claimed task and wait for all reports. A listing
  // failure is logged and returned.
  Status runPass();
  // registerOnce, then passes for ever with the pauses between them.
  [[noreturn]] void loop();

  const std::string& folder() const { return folder_; }
  const std::string& base() const { return base_; }
  const WorkerClient& client() const { return client_; }
  // Slot threads started so far (at most WorkerOptions::places).
  int poolThreads() const;

 private:
  struct Run;
  void startRun(GenTask task, const std::shared_ptr<struct PassLatch>& latch);
  void runSlot(const std::shared_ptr<Run>& run, size_t i);
  void report(Run& run);

  std::string dataDir_;
  std::string folder_;
  std::string base_;
  WorkerOptions options_;
  WorkerClient client_;
  std::unique_ptr<GenPool> pool_;
};

// The whole `-worker` program: the folder (a failure stops the program with
// "创建生成图目录失败：…"), the image host on 127.0.0.1:port (a port that
// cannot be bound stops the program with "本地图床启动失败：…") served in the
// background, then Worker::loop(). Never returns.
[[noreturn]] void runWorker(const std::string& server, const std::string& token, const std::string& dataDir, int port);

}  // namespace kelo
