/*
 * Serves the image folder over local HTTP, takes images written back by the window's page, and can
 * end a program that holds the port. The handler is built from the options and run by a loop on
 * one thread, while a mutex guards the stop flag and the pointer through which a stop reaches the
 * running server. Each round of the loop clears the recorded error and a failed one sets it again.
 * The port repair relies on that: it kills the holder, waits, then reads the record to learn
 * whether the loop has recovered.
 */
#include "desk/images/image_server.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/http/image_host.h"
#include "common/http/local_origin.h"
#include "common/http/serve_file.h"
#include "common/http/server.h"
#include "common/image/area_thumb.h"
#include "common/image/generated_files.h"
#include "desk/app/app.h"
#include "desk/images/gen_local.h"

namespace kelo::desk {
namespace {

constexpr int kThumbQuality = 82;

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(v.dump());
}

void writeJSONErr(http::ResponseWriter& w, int status, const std::string& text) {
  writeJSON(w, status, json::Value{{"error", text}});
}

// Goes by the lower-cased ending alone, so "A.PNG" passes; the contents are not looked at.
bool imageName(std::string_view name) {
  std::string lower = asciiLower(name);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"})
    if (hasSuffix(lower, ext)) return true;
  return false;
}

void handleWatermark(const ImageServerOptions& o, http::Request& r, http::ResponseWriter& w) {
  // Any page the member opens could post here; only local pages may write.
  std::string_view origin = r.headers.get("Origin");
  // A request without Origin passes, as programs other than browsers usually send none; a browser
  // names the page's origin on a cross-origin POST.
  if (!origin.empty() && !isLocalOrigin(origin)) {
    writeJSONErr(w, 403, "仅允许本机页面写入");
    return;
  }
  // Must come before body() is used, or the cap would not apply to this read.
  r.setBodyCap(kWatermarkBodyCap);
  WatermarkBody body;
  if (Status st = json::decodeBody(r.body(), body); !st.ok()) {
    writeJSONErr(w, 400, "请求体 JSON 解析失败：" + st.message());
    return;
  }
  if (body.id.empty() || body.slot.empty() || !hasPrefix(body.dataUrl, "data:") ||
      !generatedNameFits(body.id, body.slot)) {
    writeJSONErr(w, 400, "参数非法");
    return;
  }
  Result<std::string> url =
      saveGeneratedImageToDirErr(o.genDir(), body.id, body.slot, body.dataUrl, kLocalGeneratedPrefix);
  if (!url.ok()) {
    logf("【加水印】写回本地失败 id={} slot={}：{}", body.id, body.slot, url.status().message());
    writeJSONErr(w, 500, "写回本地失败：" + url.status().message());
    return;
  }
  writeJSON(w, 200, json::Value{{"url", *url}});
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfdSignal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }
// Signal 0 delivers nothing and only tests whether the process could be signalled.
bool pidfdAlive(int fd) { return pidfdSignal(fd, 0); }

}  // namespace

http::Handler newImageMux(const ImageServerOptions& options) {
  // The lambdas below capture copies of o, so the handler does not depend on the caller's options
  // staying alive.
  ImageServerOptions o = options;
  if (!o.thumbs.build) {
    uint64_t maxPixels = o.thumbs.maxPixels;
    o.thumbs.build = [maxPixels](const std::string& path, int width) {
      return areaThumbnail(path, width, kThumbQuality, maxPixels);
    };
  }
  const std::string port = std::to_string(o.port);
  ImageHostOptions host;
  host.folder = o.genDir();
  host.localOrigin = isLocalOrigin;
  host.watermark = [o](http::Request& r, http::ResponseWriter& w) { handleWatermark(o, r, w); };
  host.prefixes = {std::string(kLocalGeneratedPrefix)};
  host.listing = false;
  host.readOnly = false;
  host.hosts = {"127.0.0.1:" + port, "localhost:" + port};
  host.servable = imageName;
  // genDir is asked on each lookup, so a name is searched in the folder in use at that moment, not
  // the one of the time the handler was built.
  host.resolve = [o](std::string_view name) { return resolveGeneratedFile(o.genDir(), o.serverDataDir, name); };
  host.thumbnail = [thumbs = o.thumbs](http::Request& r, http::ResponseWriter& w, const std::string& path) {
    // When no JPEG comes back, the file at t.path is served instead, so a request still gets an
    // image.
    Thumb t = thumbnailFor(path, thumbWidthFor(r.query("w")), thumbs);
    if (t.jpeg)
      serveBytes(w, "image/jpeg", *t.jpeg);
    else
      serveFile(r, w, t.path);
  };
  host.noCache = true;
  return newImageHost(std::move(host));
}

ImageServer::ImageServer(ImageServerOptions options) : options_(std::move(options)) {}

ImageServer::~ImageServer() { stop(); }

void ImageServer::start() {
  std::call_once(once_, [this] { thread_ = std::thread([this] { loop(); }); });
}

// The flag and the shutdown share one lock with the place where loop() publishes current_: either
// this call finds the server there, or loop() finds the flag and returns before serving. A later
// call, such as the destructor's after the stop hook, skips the join because the thread is no
// longer joinable.
void ImageServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    if (current_) current_->shutdown();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ImageServer::loop() {
  const std::string address = options_.host + ":" + std::to_string(options_.port);
  auto record = [this](const std::string& err) {
    if (options_.setErr) options_.setErr(err);
  };
  // False once stopping.
  auto pause = [this] {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested under mu_ before waiting, so a stop set just earlier is not missed
    // and no full retryWait is spent on it.
    wake_.wait_for(lock, options_.retryWait, [this] { return stopping_; });
    return !stopping_;
  };
  while (true) {
    // Cleared before the folder and the port are tried, so an empty record means that this round
    // has not failed so far.
    record("");
    if (Status st = makeDirs(options_.genDir(), 0700); !st.ok()) {
      record(st.message());
      logf("【图床】创建生成图目录失败：{}", st.message());
      if (!pause()) return;
      continue;
    }
    http::HttpServer server(newImageMux(options_));
    Status listened = server.listen(address);
    Status served = listened;
    if (listened.ok()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        current_ = &server;
      }
      logf("本地图床已启动：http://localhost:{}/generated/", options_.port);
      served = server.serve();
      std::lock_guard<std::mutex> lock(mu_);
      // server lives on this round's stack, so the pointer must be cleared under the lock before
      // the object is destroyed; otherwise stop() could call into a dead server.
      current_ = nullptr;
      if (stopping_) return;
    }
    // A serve() that ends without an error and without a stop still gets a text, because an empty
    // record would read as serving.
    std::string err = served.ok() ? std::string("图床已停止") : served.message();
    record(err);
    logf("【图床】启动失败（端口 {} 可能被占用）：{}，3 秒后重试", options_.port, err);
    if (!pause()) return;
  }
}

// Finds the port's owner, pins it with a handle, looks again, and only then signals. No owner,
// this process and pid 1 are answered before any handle is opened.
json::Value fixImgServer(const FixImgServerDeps& d) {
  Result<PortOwner> owner = d.owner(d.port);
  if (!owner.ok()) return {{"ok", false}, {"msg", "排查失败：" + owner.status().message()}};
  const std::string port = std::to_string(d.port);
  if (owner->pid == 0) return {{"ok", true}, {"msg", "未发现占用 " + port + " 端口的程序，图床会自动恢复"}};
  if (owner->pid == ::getpid()) return {{"ok", false}, {"msg", "占用 " + port + " 端口的正是本程序自身，请重启桌面版"}};
  if (owner->pid == 1) return {{"ok", false}, {"msg", "结束进程失败：PID 1 不能结束"}};
  // The handle pins this very process: a pid reused after the check below is
  // never signalled.
  int fd = pidfdOpen(owner->pid);
  if (fd < 0) return {{"ok", false}, {"msg", "结束进程失败：" + std::string(std::strerror(errno))}};
  // The first owner may have exited and its pid passed to another process before the handle was
  // opened; signalling needs the same pid to hold the port now.
  Result<PortOwner> again = d.owner(d.port);
  bool same = again.ok() && again->pid == owner->pid;
  bool sent = same && pidfdSignal(fd, SIGTERM);
  if (sent) {
    auto waited = std::chrono::milliseconds(0);
    const auto step = std::chrono::milliseconds(100);
    // With the default grace of 2000 ms and steps of 100 ms this sleeps at most 20 times, and
    // stops early once the process is gone.
    while (pidfdAlive(fd) && waited < d.killGrace) {
      d.sleep(step);
      waited += step;
    }
    if (pidfdAlive(fd)) pidfdSignal(fd, SIGKILL);
  }
  // close() may overwrite errno, and the message for a failed SIGTERM needs the value from that
  // call.
  int err = errno;
  ::close(fd);
  if (!same) return {{"ok", false}, {"msg", "结束进程失败：占用端口的程序已变化，请重试"}};
  if (!sent) return {{"ok", false}, {"msg", "结束进程失败：" + std::string(std::strerror(err))}};
  // By default 5000 ms against the loop's 3000 ms retry wait, so the loop has time for another try
  // before the record is read.
  d.sleep(d.settle);
  std::string text = "已结束占用程序 " + owner->name + "（PID " + std::to_string(owner->pid) + "）";
  bool recovered = d.recordedErr().empty();
  return {{"ok", recovered},
          {"name", owner->name},
          {"pid", owner->pid},
          {"msg", text + (recovered ? "，图床已恢复" : "，但图床仍未恢复，请重启桌面版")}};
}

void installImageServer(App& app) {
  ImageServerOptions o;
  o.genDir = [&app] { return app.currentGenDir(); };
  o.serverDataDir = app.paths().serverDataDir();
  o.setErr = [&app](const std::string& err) { app.setImgSrvErr(err); };
  // Both hooks share ownership, so the server lives as long as either is kept; its callbacks refer
  // to app, which must outlive it.
  auto server = std::make_shared<ImageServer>(std::move(o));
  Lifecycle& lc = app.lifecycle();
  lc.imageServer.push_back({"image server", [server] { server->start(); }});
  lc.onStop.push_back({"stop image server", [server] {
                         server->stop();
                         logLine("【shutdown】已停掉本地图床");
                       }});
}

}  // namespace kelo::desk
