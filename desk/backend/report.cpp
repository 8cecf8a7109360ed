/*
 * Composes diagnostic messages and posts them as JSON to the cloud from background threads. The
 * specialised methods only build a text and end in report, which logs it and puts a finished job
 * into a bounded queue on the caller's thread. Each sender runs sendLoop, taking jobs under mu_
 * and sending them without it, so callers do not wait for the network. Destruction drops the
 * waiting jobs and joins the senders.
 */
#include "desk/backend/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/secret_masks.h"
#include "common/base/text.h"
#include "common/json/debug_report.h"
#include "common/json/json.h"
#include "desk/app/app.h"

namespace kelo::desk {

namespace {

int64_t sinceEpoch(std::chrono::system_clock::duration d, bool millis) {
  using namespace std::chrono;
  return millis ? duration_cast<milliseconds>(d).count() : duration_cast<nanoseconds>(d).count();
}

net::ClientOptions senderOptions(std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  return o;
}

}  // namespace

RateLimiter::RateLimiter(std::chrono::milliseconds window, SteadyClock clock)
    : window_(window), clock_(std::move(clock)) {}

bool RateLimiter::allow() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_();
  // any_ lets the first call through whatever the clock says. A refused call leaves last_ alone,
  // so steady calls cannot extend the pause: with a 10 s window, allowed at 0, refused at 9,
  // allowed at 10.
  if (any_ && now - last_ < window_) return false;
  any_ = true;
  last_ = now;
  return true;
}

Reporter::Reporter(ReporterOptions options)
    : options_(std::move(options)),
      client_(senderOptions(options_.timeout)),
      connLimiter_(kConnReportWindow, options_.clock) {
  // At least one sender, or queued jobs would never leave and drain would wait on them.
  size_t n = options_.senders == 0 ? 1 : options_.senders;
  // Started in the constructor's body, when the members that sendLoop uses already exist.
  for (size_t i = 0; i < n; ++i) senders_.emplace_back([this] { sendLoop(); });
}

Reporter::~Reporter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    // Only waiting jobs are dropped; a send already under way is waited for by join.
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : senders_) t.join();
}

void Reporter::report(const std::string& msg) {
  logf("[上报] {}", msg);
  // Without a cloud address the log line is all that remains of a report.
  if (options_.cloudBaseUrl.empty()) return;
  DebugReport body;
  body.account = options_.account ? options_.account() : std::string();
  body.msg = kReportVersionTag + msg;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  body.ts = sinceEpoch(now, true);
  Job job;
  // Taken from the same instant as ts, but in nanoseconds, so that reports within one millisecond
  // can still get different URLs.
  job.url = options_.cloudBaseUrl + kDebugReportPath + "?_=" + std::to_string(sinceEpoch(now, false));
  job.body = json::marshalOrEmpty(body);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    // When the queue is full the new report is dropped and counted, and the older ones keep their
    // places.
    if (queue_.size() >= options_.queueCapacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Reporter::sendLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Checked before the queue, so closing wins over work still waiting.
    if (closing_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Raised before the lock is released: otherwise drain could see an empty queue and return
    // while this job is still being sent.
    ++busy_;
    lock.unlock();
    net::Request r;
    r.method = "POST";
    r.url = job.url;
    r.headers.set("Content-Type", "application/json");
    r.body = std::move(job.body);
    // The answer is not read and a failure is dropped: a report of a report
    // is never made.
    (void)client_.send(r, 0);
    lock.lock();
    --busy_;
    // An empty queue alone is not idle, as another sender may still be busy; the last one to
    // finish wakes drain.
    if (queue_.empty() && busy_ == 0) idleCv_.notify_all();
  }
}

void Reporter::reportConnErr(const std::string& method, const std::string& path, const std::string& err) {
  // A refused call leaves no log line either, since the logging happens in report.
  if (!connLimiter_.allow()) return;
  report("【连接诊断】" + method + " " + path + " 失败：" + err);
}

void Reporter::reportGenConn(const std::string& relayBaseUrl, const std::string& proxy, const std::string& err) {
  std::string p = trim(proxy);
  report("【生图诊断】连接中转站 " + relayBaseUrl + " 失败：" + maskUrlCredentials(err) +
         "（本机梯子=" + (p.empty() ? std::string("无") : maskUrlCredentials(p)) + "）");
}

void Reporter::reportBackendDown() {
  PortListener owner;
  if (options_.portListener) {
    Result<PortListener> found = options_.portListener(kBackendPort);
    if (found.ok()) owner = *found;
  }
  std::string state = owner.pid > 0 ? "被 " + owner.name + "(PID " + std::to_string(owner.pid) + ") 占用"
                                    : std::string("空闲（后端没起来或已退出）");
  report(withLogTail("后端连不上诊断：" + std::to_string(kBackendPort) + " 端口" + state));
}

std::string Reporter::withLogTail(const std::string& text) const {
  static constexpr std::string_view kSeparator = " | backend.log 末尾：\n";
  const size_t used = std::string_view(kReportVersionTag).size() + text.size() + kSeparator.size();
  // used includes the version tag that report adds later. With a limit of 1000 and 900 used, the
  // tail gets at most 100 bytes; without this return the unsigned subtraction below would wrap to
  // a huge number.
  if (used >= kCloudMsgBytes) return text;
  std::string tail = readFileTail(options_.backendLogPath, std::min(kLogTailBytes, kCloudMsgBytes - used));
  // The cut may fall inside a character: start at the next whole one.
  size_t start = 0;
  while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
  tail.erase(0, start);
  if (tail.empty()) return text;
  return text + std::string(kSeparator) + tail;
}

uint64_t Reporter::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void Reporter::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idleCv_.wait(lock, [&] { return closing_ || (queue_.empty() && busy_ == 0); });
}

std::string readFileTail(const std::string& path, size_t n) {
  if (path.empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    off_t size = st.st_size;
    // A 10-byte file with n = 4 is read from offset 6; a file no longer than n is read from 0.
    off_t from = size > static_cast<off_t>(n) ? size - static_cast<off_t>(n) : 0;
    out.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      // The file may have shrunk since fstat; the resize below then cuts the text to the bytes
      // really read.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

ReporterOptions reporterOptionsFor(const App& app) {
  ReporterOptions o;
  o.cloudBaseUrl = app.cloudBaseUrl();
  // Asked at each report, so the name follows a later login. The App is held by reference and must
  // outlive the Reporter that uses these options.
  o.account = [&app] { return app.session().username; };
  o.backendLogPath = joinPath(app.paths().serverDir(), "backend.log");
  o.portListener = [](int port) { return findPortOwner(port); };
  return o;
}

}  // namespace kelo::desk
