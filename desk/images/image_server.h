// The image server on 127.0.0.1:9000: the image folder's generated files (and
// the backend's, as a second folder) with JPEG thumbnails beside their
// sources, and POST "/watermark" from the window's page. Only a Host of
// "127.0.0.1:<port>" or "localhost:<port>" is answered, and only image names:
// the image folder may be any folder the user picked, and a page reached
// through DNS rebinding could otherwise read it.
//
// DESIGN: one background thread runs the serve loop; a failed start (the port
// held by another program) is recorded on App, logged, and retried after
// retryWait. stop() ends the loop: it wakes the wait and shuts the server
// down, then joins the thread. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/status.h"
#include "common/http/http.h"
#include "common/image/thumbnails.h"
#include "common/json/json.h"
#include "desk/shell/port_owner.h"

namespace kelo::http {
class HttpServer;
}

namespace kelo::desk {

class App;

inline constexpr int kImageServerPort = 9000;
inline constexpr size_t kWatermarkBodyCap = 64u << 20;

struct ImageServerOptions {
  std::string host = "127.0.0.1";
  int port = kImageServerPort;
  std::function<std::string()> genDir;  // the image folder in use
  std::string serverDataDir;            // its "generated" is the second folder
  // The recorded error: empty while serving.
  std::function<void(const std::string&)> setErr;
  std::chrono::milliseconds retryWait{3000};
  // Empty build: the area-average thumbnail at quality 82.
  ThumbOptions thumbs;
};

// The route table: "/generated/<name>" (with `w` a thumbnail), POST
// "/watermark", OPTIONS 204 anywhere, 403 for another Host.
http::Handler newImageMux(const ImageServerOptions& options);

class ImageServer {
 public:
  explicit ImageServer(ImageServerOptions options);
  ~ImageServer();  // stop()
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  // Starts the loop on its own thread once; later calls do nothing.
  void start();
  // Ends the loop and waits for it.
  void stop();

 private:
  void loop();

  ImageServerOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;         // with mu_: stopping
  bool stopping_ = false;                // guarded by mu_
  http::HttpServer* current_ = nullptr;  // guarded by mu_: the server being served
  std::once_flag once_;
  std::thread thread_;
};

// What FixImgServer reaches.
struct FixImgServerDeps {
  int port = kImageServerPort;
  std::function<Result<PortOwner>(int port)> owner;
  std::function<std::string()> recordedErr;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds killGrace{2000};
  std::chrono::milliseconds settle{5000};  // the loop's retry, and some
};

// {ok, msg} and after a kill {name, pid}: ends the program holding the port
// (SIGTERM, then SIGKILL after the grace, through a handle opened before the
// owner is checked again), never pid 1 or this process.
json::Value fixImgServer(const FixImgServerDeps& deps);

// Adds the server's start and stop steps to the App's hooks.
void installImageServer(App& app);

}  // namespace kelo::desk
