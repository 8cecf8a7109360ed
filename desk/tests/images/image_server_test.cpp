// The image server on a reserved loopback port: its routes, the Host and
// name rules, thumbnails beside their sources, the watermark route, the retry
// while another program holds the port, and freeing the port.
#include "desk/images/image_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "common/base/files.h"
#include "common/net/client.h"
#include "common/testing/log_capture.h"
#include "common/testing/reserved_port.h"
#include "common/testing/test_images.h"
#include "desk/shell/process.h"
#include "desk/tests/client_test_support.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk {
namespace {

using kelo::testing::encodeImage;
using testing::eventually;

// Runs a real ImageServer on a loopback port over scratch folders and checks it through HTTP
// requests, files on disk and captured log lines. Tests put files in place, call start(), which
// waits until the server logs that it is up, and then use send(). The server reports its error
// state through a callback into err_, which mu_ guards because the test reads it while the server
// runs. The tests at the end call fixImgServer directly, with its port lookup, sleep and error
// source replaced.
class ImageServerTest : public ::testing::Test {
 protected:
  ImageServerTest() {
    makeDirs(genDir());
    makeDirs(dir_.file("server-data/generated"));
    ImageServerOptions o;
    o.port = reserved_.port();
    o.genDir = [this] { return genDir(); };
    o.serverDataDir = dir_.file("server-data");
    o.setErr = [this](const std::string& e) {
      std::lock_guard<std::mutex> lock(mu_);
      err_ = e;
    };
    // Short, so the test with the occupied port sees several attempts quickly.
    o.retryWait = std::chrono::milliseconds(50);
    options_ = o;
  }
  void start() {
    server_ = std::make_unique<ImageServer>(options_);
    server_->start();
    ASSERT_TRUE(eventually([&] { return log_.contains("本地图床已启动：http://localhost:"); })) << log_.all();
  }
  std::string genDir() { return dir_.file("gen"); }
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Any HTTP status counts as a result here, 404 and 500 included. Only a failed exchange is
  // reported, and then an empty Response comes back so that the caller's own checks still run.
  net::Response send(const std::string& method, const std::string& target, const std::string& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(reserved_.port()) + target;
    req.body = body;
    // Applied last, so a test can supply its own Host while the connection still goes to
    // 127.0.0.1.
    for (auto& [k, v] : headers) req.headers.set(k, v);
    net::ClientOptions co;
    co.timeout = std::chrono::seconds(20);
    Result<net::Response> r = net::Client(co).send(req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : net::Response{};
  }
  // Hands the bytes back so a test can write a file and keep the expected content in one
  // statement.
  std::string put(const std::string& path, const std::string& bytes) {
    EXPECT_TRUE(writeFileAtomic(path, bytes).ok());
    return bytes;
  }

  kelo::testing::LogCapture log_;
  testing::ScratchDir dir_;
  kelo::testing::ReservedPort reserved_;
  ImageServerOptions options_;
  std::mutex mu_;
  // Differs from the empty string, so reading "" later proves that the callback ran and reported
  // no error.
  std::string err_ = "unset";
  // Declared last and therefore destroyed first, while the mutex, the string and the folders its
  // callbacks reach through this still exist.
  std::unique_ptr<ImageServer> server_;
};

TEST_F(ImageServerTest, ServesImageNamesFromBothFoldersAndNothingElse) {
  const std::string own = put(genDir() + "/ab_cover.png", encodeImage(8, 8, 3, kelo::testing::solid({1, 2, 3, 255})));
  // These bytes are no real JPEG: without a width the file is served as it stands, not decoded.
  const std::string backend = put(dir_.file("server-data/generated/ab_sizechart.jpg"), "JPEGBYTES");
  // The file exists, so the 404 for it below comes from the name rule and not from a missing file.
  put(genDir() + "/notes.txt", "secret");
  start();
  EXPECT_EQ(err(), "");

  net::Response got = send("GET", "/generated/ab_cover.png");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, own);
  EXPECT_EQ(got.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(send("GET", "/generated/ab_sizechart.jpg").body, backend);
  // Range ends are inclusive: 0-3 is four bytes, the "JPEG" of "JPEGBYTES".
  net::Response part = send("GET", "/generated/ab_sizechart.jpg", "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "JPEG");
  std::string lastModified(got.headers.get("Last-Modified"));
  // Sending back the server's own date means the file is unchanged, hence 304.
  EXPECT_EQ(send("GET", "/generated/ab_cover.png", "", {{"If-Modified-Since", lastModified}}).status, 304);

  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // %5C decodes to a backslash and %2F to a slash. The second form becomes ../gen/ab_cover.png,
  // which leads back to a file that exists, so its 404 shows that the name itself was refused. The
  // backend's longer path is not a route here even for an existing name.
  const Case cases[] = {
      {"GET", "/generated/missing.png", 404},
      {"GET", "/generated/notes.txt", 404},
      {"GET", "/generated/", 404},
      {"GET", "/generated/%5Cab_cover.png", 404},
      {"GET", "/generated/..%2Fgen%2Fab_cover.png", 404},
      {"GET", "/generated/..", 404},
      {"GET", "/api/v1/images/generated/ab_cover.png", 404},
      {"GET", "/other", 404},
      {"GET", "/watermark", 405},
      {"OPTIONS", "/anything", 204},
  };
  for (const Case& c : cases) {
    // The foreign Origin goes with every row, and the image paths still answer 404 rather than
    // 403.
    net::Response r = send(c.method, c.target, "", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    }
  }
}

TEST_F(ImageServerTest, OnlyItsOwnHostNamesAreAnswered) {
  put(genDir() + "/ab_cover.png", "PNG");
  start();
  const std::string port = std::to_string(reserved_.port());
  struct Case {
    std::string host;
    int status;
  };
  // The name is matched without regard to case, and the port must be present and be the server's
  // own: a bare localhost and port 1 are both refused.
  const Case cases[] = {{"127.0.0.1:" + port, 200},    {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
                        {"evil.example:" + port, 403}, {"localhost", 403},         {"127.0.0.1:1", 403}};
  for (const Case& c : cases)
    EXPECT_EQ(send("GET", "/generated/ab_cover.png", "", {{"Host", c.host}}).status, c.status) << c.host;
}

TEST_F(ImageServerTest, ThumbnailsAreBuiltBesideTheirSourceAndRebuiltWhenOlder) {
  // Wider than 1024, the largest width accepted below, so every row really needs a smaller
  // picture.
  put(genDir() + "/ab_cover.png", encodeImage(1100, 40, 3, kelo::testing::solid({10, 20, 30, 255})));
  put(genDir() + "/ab_img-0.png", encodeImage(300, 30, 3, kelo::testing::solid({10, 20, 30, 255})));
  start();
  struct Case {
    const char* w;
    int width;
  };
  // Widths 32 and 1024 are taken as given. Values outside them, such as 20 and 1025, and text that
  // is no number fall back to 320 instead of failing.
  const Case cases[] = {{"20", 320}, {"x", 320}, {"32", 32}, {"1024", 1024}, {"1025", 320}};
  for (const Case& c : cases) {
    net::Response r = send("GET", std::string("/generated/ab_cover.png?w=") + c.w);
    EXPECT_EQ(r.status, 200) << c.w;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
    // The width used, not the one asked for, goes into the name: w=20 gives ab_cover.png.t320.jpg.
    const std::string thumb = genDir() + "/ab_cover.png.t" + std::to_string(c.width) + ".jpg";
    Result<std::string> onDisk = readFile(thumb);
    ASSERT_TRUE(onDisk.ok()) << thumb;
    EXPECT_EQ(r.body, *onDisk);
    // The leading bytes of a JPEG, although the source is a PNG.
    EXPECT_EQ(r.body.substr(0, 3), "\xFF\xD8\xFF");
  }
  // Not wider than asked: the source itself, no thumbnail file.
  net::Response narrow = send("GET", "/generated/ab_img-0.png?w=320");
  EXPECT_EQ(narrow.body, *readFile(genDir() + "/ab_img-0.png"));
  struct stat st;
  EXPECT_NE(::stat((genDir() + "/ab_img-0.png.t320.jpg").c_str(), &st), 0);

  // A thumbnail as old as its source is kept; an older one is built again.
  const std::string thumb = genDir() + "/ab_cover.png.t320.jpg";
  // Not an image, so getting it back proves that the thumbnail was served without being rebuilt.
  put(thumb, "KEPT");
  struct stat src;
  ASSERT_EQ(::stat((genDir() + "/ab_cover.png").c_str(), &src), 0);
  // The write above gave the thumbnail a newer time, so the source's time is copied to the
  // nanosecond to hit the equal case exactly.
  timespec same[2] = {src.st_mtim, src.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, thumb.c_str(), same, 0), 0);
  EXPECT_EQ(send("GET", "/generated/ab_cover.png?w=320").body, "KEPT");
  timespec older[2] = {src.st_mtim, src.st_mtim};
  // utimensat takes the access time first and the modification time second, so index 1 is the one
  // that makes the thumbnail older.
  older[1].tv_sec -= 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, thumb.c_str(), older, 0), 0);
  EXPECT_EQ(send("GET", "/generated/ab_cover.png?w=320").body.substr(0, 3), "\xFF\xD8\xFF");
}

TEST_F(ImageServerTest, WatermarkWritesFromLocalPagesOnly) {
  start();
  const std::string jpeg = encodeImage(16, 16, 3, kelo::testing::solid({1, 2, 3, 255}), true);
  // Another colour gives other bytes, so the second save can be told from the first.
  const std::string later = encodeImage(16, 16, 3, kelo::testing::solid({200, 2, 3, 255}), true);
  auto body = [](const std::string& id, const std::string& slot, const std::string& url) {
    return json::Value{{"id", id}, {"slot", slot}, {"dataUrl", url}}.dump();
  };
  const std::string page = "app://kelo-desktop.localhost";
  net::Response ok = send("POST", "/watermark", body("ab", "cover", kelo::testing::dataURLOf("image/jpeg", jpeg)),
                          {{"Origin", page}, {"Content-Type", "application/json"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::Value::parse(ok.body), (json::Value{{"url", "/generated/ab_cover.wm.jpg"}}));
  // The caller's origin is echoed rather than a wildcard, which is why Vary must name Origin for
  // caches.
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Origin"), page);
  EXPECT_EQ(ok.headers.get("Vary"), "Origin");
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_TRUE(ok.headers.get("Content-Type").starts_with("application/json; charset=utf-8"));
  const std::string file = genDir() + "/ab_cover.wm.jpg";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      send("POST", "/watermark", body("ab", "cover", kelo::testing::dataURLOf("image/jpeg", later)), {{"Origin", page}})
          .status,
      200);
  // Saving the same id and slot again replaces the file.
  EXPECT_EQ(*readFile(file), later);

  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;  // the start of it
  };
  const std::string url = kelo::testing::dataURLOf("image/jpeg", jpeg);
  // The 403 rows carry a valid body, so only their Origin or Host can be the cause. Rows without
  // headers get as far as the body checks, so a missing Origin is accepted. A slot may hold
  // neither a path nor a dot.
  const Case cases[] = {
      {body("cd", "cover", url), {{"Origin", "https://evil.example"}}, 403, ""},
      {body("cd", "cover", url), {{"Host", "evil.example:9000"}}, 403, ""},
      {"{not json", {}, 400, "请求体 JSON 解析失败："},
      {body("", "cover", url), {}, 400, "参数非法"},
      {body("cd", "", url), {}, 400, "参数非法"},
      {body("cd", "cover", "http://x/a.jpg"), {}, 400, "参数非法"},
      {body("xyz", "cover", url), {}, 400, "参数非法"},
      {body("cd", "../cover", url), {}, 400, "参数非法"},
      {body("cd", "cover.png", url), {}, 400, "参数非法"},
  };
  for (const Case& c : cases) {
    net::Response r = send("POST", "/watermark", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      Result<json::Value> v = json::parse(r.body);
      ASSERT_TRUE(v.ok()) << r.body;
      EXPECT_TRUE((*v)["error"].get<std::string>().starts_with(c.error)) << r.body;
    }
  }
  // No accepted request used the id cd, so this file could only come from a refused one.
  EXPECT_NE(::stat((genDir() + "/cd_cover.wm.jpg").c_str(), &st), 0);

  // The image folder replaced by a file: the save fails.
  ASSERT_EQ(::rename(genDir().c_str(), dir_.file("moved").c_str()), 0);
  // With a plain file at the folder's path nothing can be created below it, even when the test
  // runs as root.
  put(genDir(), "a file");
  net::Response failed = send("POST", "/watermark", body("ab", "cover", url));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(json::Value::parse(failed.body)["error"].get<std::string>().starts_with("写回本地失败：")) << failed.body;
  EXPECT_TRUE(log_.contains("【加水印】写回本地失败 id=ab slot=cover：")) << log_.all();
}

// A listener on the port before the server starts.
struct PortHolder {
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Lets bind succeed while old connections on the port are still in TIME_WAIT; it does not let
    // a second socket listen beside this one.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // May be called twice: fd becomes -1, so the destructor can't close a descriptor number that has
  // since been reused.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { release(); }
  int fd = -1;
};

TEST_F(ImageServerTest, RetriesWhileThePortIsTakenAndStopsWhenAsked) {
  put(genDir() + "/ab_cover.png", "PNG");
  PortHolder holder(reserved_.port());
  // The fixture's start() would wait for the success line, which can't appear while the holder
  // listens.
  server_ = std::make_unique<ImageServer>(options_);
  server_->start();
  const std::string line = "【图床】启动失败（端口 " + std::to_string(reserved_.port()) + " 可能被占用）：";
  // Two lines, not one, show that the server tried again after its first failure.
  ASSERT_TRUE(eventually([&] { return log_.matching(line).size() >= 2; })) << log_.all();
  EXPECT_TRUE(log_.matching(line)[0].ends_with("，3 秒后重试")) << log_.matching(line)[0];
  EXPECT_TRUE(eventually([&] { return !err().empty(); }));
  holder.release();
  ASSERT_TRUE(eventually([&] { return log_.contains("本地图床已启动"); })) << log_.all();
  EXPECT_EQ(send("GET", "/generated/ab_cover.png").body, "PNG");
  // A successful start clears the error that the failed attempts reported.
  EXPECT_EQ(err(), "");
  server_->stop();
  net::ClientOptions co;
  co.timeout = std::chrono::seconds(2);
  // A 404 would still be an ok result, so this fails only if something answers; the file need not
  // exist.
  EXPECT_FALSE(net::Client(co).get("http://127.0.0.1:" + std::to_string(reserved_.port()) + "/generated/x.png").ok());
}

// ---- freeing the port

TEST(FixImgServer, AnswersForEachHolder) {
  std::vector<std::chrono::milliseconds> slept;
  FixImgServerDeps d;
  // Records each pause and returns at once, so the test doesn't wait for them.
  d.sleep = [&](std::chrono::milliseconds t) { slept.push_back(t); };
  d.killGrace = std::chrono::milliseconds(300);
  std::string recorded;
  d.recordedErr = [&] { return recorded; };

  // A default PortOwner stands for a port that nobody holds.
  d.owner = [](int) { return Result<PortOwner>(PortOwner{}); };
  EXPECT_EQ(fixImgServer(d), (json::Value{{"ok", true}, {"msg", "未发现占用 9000 端口的程序，图床会自动恢复"}}));
  // With the test's own pid as holder, the answer must be a refusal, as ending it would end the
  // caller.
  d.owner = [](int) { return Result<PortOwner>(PortOwner{::getpid(), "desk"}); };
  EXPECT_EQ(fixImgServer(d), (json::Value{{"ok", false}, {"msg", "占用 9000 端口的正是本程序自身，请重启桌面版"}}));
  d.owner = [](int) { return Result<PortOwner>(Status(Code::kInternal, "读不到套接字表")); };
  EXPECT_EQ(fixImgServer(d)["msg"], "排查失败：读不到套接字表");

  // The holder is ended in both rounds; only the recorded error, empty or not, decides between
  // recovered and not.
  for (bool recovered : {true, false}) {
    ProcessOptions po;
    po.argv = {"/bin/sleep", "60"};
    Result<std::shared_ptr<Process>> child = Process::start(po);
    ASSERT_TRUE(child.ok());
    const int pid = (*child)->pid();
    d.owner = [pid](int) { return Result<PortOwner>(PortOwner{pid, "sleep"}); };
    recorded = recovered ? "" : "listen tcp 127.0.0.1:9000: bind: address already in use";
    slept.clear();
    json::Value got = fixImgServer(d);
    // The child would sleep for 60 seconds, so ending within 5 means it was stopped from outside.
    EXPECT_TRUE((*child)->waitFor(std::chrono::seconds(5)));
    const std::string text = "已结束占用程序 sleep（PID " + std::to_string(pid) + "）";
    EXPECT_EQ(got, (json::Value{{"ok", recovered},
                                {"name", "sleep"},
                                {"pid", pid},
                                {"msg", text + (recovered ? "，图床已恢复" : "，但图床仍未恢复，请重启桌面版")}}));
    ASSERT_FALSE(slept.empty());
    // The last pause is longer than the 3 seconds named in the server's retry message.
    EXPECT_EQ(slept.back(), std::chrono::seconds(5));
  }
}

TEST(FixImgServer, APidThatChangedHandsIsNeverSignalled) {
  ProcessOptions po;
  po.argv = {"/bin/sleep", "60"};
  Result<std::shared_ptr<Process>> child = Process::start(po);
  ASSERT_TRUE(child.ok());
  const int pid = (*child)->pid();
  int asked = 0;
  FixImgServerDeps d;
  d.sleep = [](std::chrono::milliseconds) {};
  // An empty error would count as recovered, so the false results below must come from the pid
  // checks.
  d.recordedErr = [] { return std::string(); };
  // The second look finds another listener.
  d.owner = [&](int) { return Result<PortOwner>(PortOwner{++asked == 1 ? pid : pid + 100000, "sleep"}); };
  json::Value got = fixImgServer(d);
  EXPECT_EQ(got["ok"], false);
  // The child is real, so a signal sent to the first pid would have ended it.
  EXPECT_TRUE((*child)->running());
  d.owner = [](int) { return Result<PortOwner>(PortOwner{1, "init"}); };
  EXPECT_EQ(fixImgServer(d)["ok"], false);
}

}  // namespace
}  // namespace kelo::desk
