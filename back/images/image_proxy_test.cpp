// GET /api/v1/images/proxy end to end: a fake outside image server and a fake
// forward proxy on loopback, reached through pretended public addresses that
// the guard judges; the caches; the stream branch; the disk-cache trim.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "back/images/gen_services.h"
#include "back/images/image_cache.h"
#include "back/server/server.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/net/addr_guard.h"
#include "common/testing/fake_peer.h"

namespace kelo {
namespace {

using testing::FakePeer;
using testing::kMemberToken;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;

// The length 16 is given because the header holds zero bytes; a plain C string would end after
// "RIFF" and the byte \x10. /a.webp serves these bytes as application/octet-stream, so an answer
// of image/webp must come from looking at the bytes.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "pixels";

std::string proxyPath(const std::string& url, const std::string& extra = "") {
  std::string enc;
  for (unsigned char c : url) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      enc.push_back(static_cast<char>(c));
    else
      enc += fmt::format("%{:02X}", c);
  }
  return "/api/v1/images/proxy?url=" + enc + extra;
}

// The type checks come before the index, so an answer without a string "error" gives "" and the
// test's comparison fails with a readable message.
std::string errorOf(const net::Response& r) {
  json::Value v = testing::parsed(r.body);
  return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
}

// The outside world of these tests: names and the addresses they pretend to
// have, an origin server, and a forward proxy.
class ImageProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    names_ = {{"img.example", {"93.184.216.34"}},
              {"lan.example", {"192.168.1.5"}},
              {"loop.example", {"127.0.0.1"}},
              {"tool.example", {"198.18.0.7"}}};
    GuardSeams s;
    s.lookup = [this](const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard<std::mutex> lock(mu_);
      if (host == "rebind.example") return std::vector<std::string>{lookups_++ == 0 ? "93.184.216.34" : "10.0.0.9"};
      auto it = names_.find(host);
      if (it == names_.end()) return Status(Code::kNetwork, "no such host");
      return it->second;
    };
    // Diverts the one pretended public address to the origin on loopback. originPort_ is read at
    // call time, so the port that startOrigin() stores after the seams are set is picked up.
    s.retarget = [this](std::string& ip, int& port) {
      if (ip == "93.184.216.34" && originPort_ != 0) {
        ip = "127.0.0.1";
        port = originPort_;
      }
    };
    setGuardSeams(s);
    startOrigin();
    script(proxy_);
  }
  // The trims of the current backend end before the seams go. The seams capture this, so they must
  // be cleared before the fixture is destroyed.
  void TearDown() override {
    if (backend_) backend_->server().imageCache->waitForTrims();
    setGuardSeams({});
  }

  // Both the origin and the proxy answer the same paths; the proxy stands for
  // one that reaches the origin.
  static void script(FakePeer& p) {
    p.on("GET", "/a.webp", FakePeer::text(200, "application/octet-stream", kWebp));
    p.on("GET", "/broken", FakePeer::text(500, "text/plain", "down"));
    // /hop/N takes N redirects to reach /hop/0, which lets a test choose how many are followed. n
    // is captured by value because the handlers run long after the loop.
    for (int n = 1; n <= 5; ++n)
      p.on("GET", "/hop/" + std::to_string(n), [n](http::Request&, http::ResponseWriter& w) {
        w.header().set("Location", "/hop/" + std::to_string(n - 1));
        w.writeHeader(302);
      });
    p.on("GET", "/hop/0", FakePeer::text(200, "image/png", kWebp));
    // The first address is public and passes the guard; the redirect is what leads inside.
    p.on("GET", "/to-lan", [](http::Request&, http::ResponseWriter& w) {
      w.header().set("Location", "http://10.0.0.1/");
      w.writeHeader(302);
    });
  }

  void startOrigin() {
    origin_ = std::make_unique<FakePeer>();
    script(*origin_);
    originPort_ = origin_->port();
  }
  // originPort_ keeps the old port, so later fetches still go to loopback, where the origin no
  // longer listens, and not to the real address.
  void stopOrigin() { origin_.reset(); }

  // Uses the fake proxy unless the test named one. The new backend is built before the assignment
  // destroys the old one, so a test that restarts on the same data folder must reset backend_
  // first.
  TestBackend& backend(TestBackendOptions o = {}) {
    if (o.flags.proxy.empty()) o.flags.proxy = proxy_.url();
    backend_ = std::make_unique<TestBackend>(std::move(o));
    return *backend_;
  }

  // Needs a backend() call first; sends the member token, since the route asks for a login.
  net::Response get(const std::string& path, Headers extra = {}) {
    return backend_->call("GET", path, "", kMemberToken, std::move(extra));
  }

  std::mutex mu_;
  int lookups_ = 0;  // GUARDED_BY(mu_)
  std::map<std::string, std::vector<std::string>> names_;
  std::unique_ptr<FakePeer> origin_;
  // Atomic because the retarget seam reads it while requests are served; 0 leaves addresses as
  // they are.
  std::atomic<int> originPort_{0};
  FakePeer proxy_;
  // Declared last, so it is destroyed first, while the peers, the names and the mutex its requests
  // use still exist.
  std::unique_ptr<TestBackend> backend_;
};

TEST_F(ImageProxyTest, WebpIsSniffedCachedAndServedFromMemoryWhileTheOriginIsDown) {
  TestBackend& b = backend();
  const std::string url = "http://img.example/a.webp";
  net::Response first = get(proxyPath(url));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Content-Type"), "image/webp");
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(first.body, kWebp);
  Result<std::string> disk = readFile(imgCachePath(b.server().imgCacheDir, url));
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(*disk, kWebp);

  stopOrigin();
  // With the origin stopped and the disk entry gone, a second answer can come from the memory map
  // or from the fallback proxy; the request count below rules out the proxy, which serves the same
  // path.
  std::filesystem::remove(imgCachePath(b.server().imgCacheDir, url));  // only memory is left
  net::Response second = get(proxyPath(url));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.headers.get("Content-Type"), "image/webp");
  EXPECT_EQ(second.body, kWebp);
  EXPECT_EQ(proxy_.requestCount(), 0u);
}

TEST_F(ImageProxyTest, DiskCacheServesAfterARestart) {
  // The folder belongs to the test and not to a backend, so two backends in turn can use it.
  TempDir data;
  TestBackendOptions o;
  o.flags.data = data.file("data");
  const std::string url = "http://img.example/a.webp";
  ASSERT_EQ(backend(o).call("GET", proxyPath(url), "", kMemberToken).status, 200);
  // A trim thread keeps the cache alive and works in its folder; it has to end before the next
  // backend opens the same one.
  backend_->server().imageCache->waitForTrims();
  backend_.reset();
  stopOrigin();

  net::Response again = backend(o).call("GET", proxyPath(url), "", kMemberToken);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.headers.get("Content-Type"), "image/webp");
  EXPECT_EQ(again.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(again.body, kWebp);
  EXPECT_EQ(proxy_.requestCount(), 0u);
  // The folder is removed when data goes out of scope, before the fixture would drop the backend,
  // so the backend must go now.
  backend_.reset();
}

TEST_F(ImageProxyTest, BadRequestsAndBlockedAddresses) {
  TestBackend& b = backend();
  struct Case {
    std::string path;
    int status;
    const char* error;
  };
  // The rows follow the order of the handler's checks: missing url, then parsing, which also comes
  // before the stream branch, then the address. Literal addresses are judged as they stand, names
  // by what the lookup seam answers. The mapped IPv6 row aims at this backend's own port, which
  // would answer if the guard let it through.
  const Case cases[] = {
      {"/api/v1/images/proxy", 400, "缺少 url 参数"},
      {"/api/v1/images/proxy?url=", 400, "缺少 url 参数"},
      {proxyPath("ftp://img.example/a.webp"), 400, "url 非法"},
      {proxyPath("img.example/a.webp"), 400, "url 非法"},
      {proxyPath("http://"), 400, "url 非法"},
      {proxyPath("ftp://img.example/a.webp", "&stream=1"), 400, "url 非法"},
      {proxyPath("http://127.0.0.1/a.webp"), 403, "不允许抓取内网地址"},
      {proxyPath("http://10.1.2.3/a.webp"), 403, "不允许抓取内网地址"},
      {proxyPath("http://169.254.1.1/a.webp"), 403, "不允许抓取内网地址"},
      {proxyPath("http://100.64.0.1/a.webp"), 403, "不允许抓取内网地址"},
      {proxyPath("http://[::1]/a.webp"), 403, "不允许抓取内网地址"},
      {proxyPath("http://[::ffff:127.0.0.1]:" + std::to_string(b.port()) + "/api/v1/health"), 403,
       "不允许抓取内网地址"},
      {proxyPath("http://loop.example/a.webp"), 403, "不允许抓取内网地址"},
      {proxyPath("http://127.0.0.1/a.webp", "&stream=1"), 403, "不允许抓取内网地址"},
      // A proxy-tool answer is blocked outright when streaming.
      {proxyPath("http://tool.example/a.webp", "&stream=1"), 403, "不允许抓取内网地址"},
  };
  for (const Case& c : cases) {
    net::Response r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.path;
  }
  // A refusal must come before the first connection: neither the origin nor the proxy may have
  // seen one of these URLs.
  EXPECT_EQ(origin_->requestCount(), 0u);
  EXPECT_EQ(proxy_.requestCount(), 0u);

  // The same URL is refused without a token and served with the token as a query parameter, so the
  // route accepts both the header and the query form.
  EXPECT_EQ(b.call("GET", proxyPath("http://img.example/a.webp")).status, 401);
  EXPECT_EQ(b.call("GET", proxyPath("http://img.example/a.webp", std::string("&token=") + kMemberToken)).status, 200);
}

TEST_F(ImageProxyTest, NameResolvingToALanAddressIsRefusedWithOneReport) {
  FakePeer cloud;
  cloud.on("POST", "/api/v1/debug-report", FakePeer::json(200, "{}"));
  TestBackendOptions o;
  // Debug reports go to the remote address, here a fake peer that records them.
  o.flags.remote = cloud.url();
  backend(o);
  net::Response r = get(proxyPath("http://lan.example/a.webp"));
  // The handler's own lookup refuses the name, hence 403; a refusal met inside the fetch ends as
  // 502.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "不允许抓取内网地址");
  // The answer may arrive before the report does, so the count is taken after this wait.
  waitForReports();
  std::vector<FakePeer::Received> got = cloud.requests();
  ASSERT_EQ(got.size(), 1u);
  json::Value rep = testing::parsed(got[0].body);
  EXPECT_EQ(rep["account"], "抓图代理");
  EXPECT_EQ(rep["msg"], "抓图 403：域名 lan.example 解析到内网 [192.168.1.5]");
  EXPECT_EQ(proxy_.requestCount(), 0u);
}

TEST_F(ImageProxyTest, ProxyToolAnswerFallsBackToTheConfiguredProxy) {
  backend();
  net::Response r = get(proxyPath("http://tool.example/a.webp"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "image/webp");
  EXPECT_EQ(r.body, kWebp);
  std::vector<FakePeer::Received> via = proxy_.requests();
  ASSERT_EQ(via.size(), 1u);
  // The proxy is asked by name, so the pretended address does not reach it.
  EXPECT_EQ(via[0].headers.get("Host"), "tool.example");
  EXPECT_EQ(origin_->requestCount(), 0u);
}

TEST_F(ImageProxyTest, RedirectsAndFailures) {
  backend();
  // Four redirects are followed to /hop/0; the fifth is one too many.
  net::Response four = get(proxyPath("http://img.example/hop/4"));
  EXPECT_EQ(four.status, 200) << four.body;
  EXPECT_EQ(four.body, kWebp);

  // Too many redirects is an ordinary failure: the proxy is tried, under the
  // same policy.
  net::Response five = get(proxyPath("http://img.example/hop/5"));
  EXPECT_EQ(five.status, 502);
  EXPECT_EQ(errorOf(five), "下载图片失败：重定向次数过多（代理兜底也失败：重定向次数过多）");

  // An HTTP error status counts as a failed download, so both attempts appear in the message, the
  // direct one first.
  net::Response broken = get(proxyPath("http://img.example/broken"));
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(errorOf(broken), "下载图片失败：HTTP 500（代理兜底也失败：HTTP 500）");

  // Guard refusals are final: the proxy never sees them.
  proxy_.clearRequests();
  // The status is 502 and not 403 because the handler's check passed on the public address and the
  // refusal came from the fetch inside load().
  net::Response lan = get(proxyPath("http://img.example/to-lan"));
  EXPECT_EQ(lan.status, 502);
  EXPECT_EQ(errorOf(lan), "下载图片失败：重定向到内网地址被拒绝");
  net::Response rebound = get(proxyPath("http://rebind.example/a.webp"));
  EXPECT_EQ(rebound.status, 502);
  EXPECT_EQ(errorOf(rebound), "下载图片失败：拒绝访问内网地址：rebind.example (10.0.0.9)");
  EXPECT_EQ(proxy_.requestCount(), 0u);
}

TEST_F(ImageProxyTest, StreamPassesRangeAnswersThrough) {
  const std::string video = "0123456789";
  // Answers 206 only when both Range and If-Range arrive unchanged, so the partial answer proves
  // that the proxy forwarded the two.
  origin_->on("GET", "/v.mp4", [video](http::Request& r, http::ResponseWriter& w) {
    Headers& h = w.header();
    h.set("Content-Type", "video/mp4");
    h.set("Accept-Ranges", "bytes");
    h.set("X-Secret", "outside");
    if (r.headers.get("Range") == "bytes=2-5" && r.headers.get("If-Range") == "\"v1\"") {
      h.set("Content-Range", "bytes 2-5/10");
      w.writeHeader(206);
      // Both ends of a byte range count: 2-5 is four bytes, "2345".
      w.write(video.substr(2, 4));
      return;
    }
    w.writeHeader(200);
    w.write(video);
  });
  backend();
  Headers range;
  range.set("Range", "bytes=2-5");
  range.set("If-Range", "\"v1\"");
  net::Response r = get(proxyPath("http://img.example/v.mp4", "&stream=1"), range);
  ASSERT_EQ(r.status, 206) << r.body;
  EXPECT_EQ(r.body, "2345");
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.get("Content-Length"), "4");
  EXPECT_EQ(r.headers.get("Content-Type"), "video/mp4");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  // The stream branch copies a fixed list of outside headers, and this one is not on it.
  EXPECT_FALSE(r.headers.has("X-Secret"));

  net::Response whole = get(proxyPath("http://img.example/v.mp4", "&stream=1"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, video);
  // Streams are never cached.
  EXPECT_FALSE(std::filesystem::exists(imgCachePath(backend_->server().imgCacheDir, "http://img.example/v.mp4")));

  // Once the outside head has arrived its status is passed on, even an error; the 502 below is for
  // a fetch that never got a head.
  net::Response missing = get(proxyPath("http://img.example/none", "&stream=1"));
  EXPECT_EQ(missing.status, 404);
  stopOrigin();
  net::Response down = get(proxyPath("http://img.example/v.mp4", "&stream=1"));
  EXPECT_EQ(down.status, 502);
  // Compares the beginning alone, because the rest is the text of the connection error.
  EXPECT_EQ(errorOf(down).rfind("下载失败：", 0), 0u) << down.body;
}

// Outside HTML or SVG served from our origin would run as our page: only
// media types pass, and the browser is told not to sniff or run anything.
TEST_F(ImageProxyTest, StreamContentTypeOnlyPassesMedia) {
  struct Case {
    const char* outside;
    const char* served;
  };
  // The type is judged by its lower-cased part before ';', but a type that passes is sent on in
  // its outside spelling, as the Image/JPEG row shows. SVG is refused in capitals and with
  // parameters too, since it can carry script.
  const Case cases[] = {
      {"video/webm", "video/webm"},
      {"audio/mpeg", "audio/mpeg"},
      {"image/png", "image/png"},
      {"Image/JPEG; q=1", "Image/JPEG; q=1"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
      {"IMAGE/SVG+XML; charset=utf-8", "application/octet-stream"},
      {"application/javascript", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    origin_->on("GET", "/t/" + std::to_string(i), FakePeer::text(200, cases[i].outside, "<script>1</script>"));
  backend();
  for (size_t i = 0; i < std::size(cases); ++i) {
    net::Response r = get(proxyPath("http://img.example/t/" + std::to_string(i), "&stream=1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), cases[i].served) << cases[i].outside;
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox");
  }
}

// Outside fetches hold no lock: while twenty hang, health and a memory hit
// still answer.
TEST_F(ImageProxyTest, SlowFetchesBlockNothingElse) {
  // The handler uses these locals by reference, so the gate must be opened and the threads joined
  // before the test returns.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  origin_->on("GET", "/slow/*", [&](http::Request&, http::ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
    w.header().set("Content-Type", "image/webp");
    w.write(kWebp);
  });
  TestBackend& b = backend();
  // Puts a.webp into memory for the hit below, and is the first of the 21 requests the origin is
  // to see.
  ASSERT_EQ(get(proxyPath("http://img.example/a.webp")).status, 200);
  std::vector<std::thread> waiting;
  std::atomic<int> ok{0};
  // Twenty different URLs, so the lock per URL makes none of them wait for another.
  for (int i = 0; i < 20; ++i)
    waiting.emplace_back([&, i] {
      if (b.call("GET", proxyPath("http://img.example/slow/" + std::to_string(i)), "", kMemberToken).status == 200)
        ++ok;
    });
  // 1 + 20 requests: from here on the slow fetches hang at the origin. EXPECT and not ASSERT,
  // because returning early would destroy joinable threads and end the process.
  EXPECT_TRUE(origin_->waitForRequests(21));
  EXPECT_EQ(b.call("GET", "/api/v1/health").status, 200);
  EXPECT_EQ(get(proxyPath("http://img.example/a.webp")).status, 200);
  {
    // Changed under the mutex, so a handler between its check and its sleep cannot miss the
    // notification.
    std::lock_guard<std::mutex> lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(ImageProxyTest, TwoMissesOfOneURLFetchItOnceAndAnswerTheSameBytes) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  origin_->on("GET", "/once.webp", [&](http::Request&, http::ResponseWriter& w) {
    std::unique_lock<std::mutex> lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
    w.header().set("Content-Type", "image/webp");
    w.write(kWebp);
  });
  TestBackend& b = backend();
  const std::string url = "http://img.example/once.webp";
  net::Response answers[2];
  std::thread first([&] { answers[0] = get(proxyPath(url)); });
  // The first request is now at the origin and so holds the lock of its URL.
  ASSERT_TRUE(origin_->waitForRequests(1));
  std::thread second([&] { answers[1] = get(proxyPath(url)); });
  // The second miss is either waiting for the first or (the fault) at the origin.
  ImageCache& cache = *b.server().imageCache;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // loading() counts waiting callers as well, so 2 means the second miss is inside load() while
  // the gate is still shut; opening it sooner could turn the second request into a plain memory
  // hit. The deadline keeps a failure from hanging the test.
  while (cache.loading(url) < 2 && origin_->requestCount() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard<std::mutex> lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(origin_->requestCount(), 1u);
  for (const net::Response& r : answers) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kWebp);
  }
  Result<std::string> disk = readFile(imgCachePath(b.server().imgCacheDir, url));
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(*disk, kWebp);
}

TEST(ImgCacheDiskTest, EntriesAreWrittenThroughUniqueTemporaryFiles) {
  TempDir dir;
  // Shared ownership is needed because the write starts a trim, whose thread holds the cache.
  auto cache = std::make_shared<ImageCache>(dir.path(), ImageCacheOptions{});
  const std::string url = "http://img.example/a.webp";
  // A shared fixed temporary name is taken: a writer of its own is not stopped.
  ASSERT_TRUE(std::filesystem::create_directories(imgCachePath(dir.path(), url) + ".tmp"));
  cache->writeDisk(url, kWebp);
  cache->waitForTrims();
  Result<std::string> disk = readFile(imgCachePath(dir.path(), url));
  ASSERT_TRUE(disk.ok()) << disk.status().message();
  EXPECT_EQ(*disk, kWebp);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".writing-"), std::string::npos) << "left behind: " << e.path();
}

// Sets the modification time by hand, so age does not depend on the order of writing. A failed
// ASSERT leaves this helper, not the test that called it.
void writeEntry(const std::string& dir, const std::string& name, size_t size, time_t mtime) {
  std::string path = dir + "/" + name;
  ASSERT_TRUE(writeFilePlain(path, std::string(size, 'x')).ok());
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ImgCacheTrimTest, OldestImgFilesGoUntilTheTotalFits) {
  struct Case {
    uint64_t limit;
    int deleted;
    std::vector<const char*> left;
  };
  // Four entries of 100 bytes make 400. A total equal to the limit fits; 399 costs the oldest,
  // leaving 300; 250 costs two, leaving 200.
  const Case cases[] = {
      {400, 0, {"a.img", "b.img", "c.img", "d.img"}},
      {399, 1, {"b.img", "c.img", "d.img"}},
      {250, 2, {"c.img", "d.img"}},
      {0, 4, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Written out of age order, so deleting in order of creation or name would not pass by chance.
    writeEntry(dir.path(), "c.img", 100, 3000);
    writeEntry(dir.path(), "a.img", 100, 1000);
    writeEntry(dir.path(), "d.img", 100, 4000);
    writeEntry(dir.path(), "b.img", 100, 2000);
    // Neither counted nor deleted.
    writeEntry(dir.path(), "e.img.tmp", 5000, 10);
    writeEntry(dir.path(), "notes.txt", 5000, 10);
    // A folder with the entries' extension must not add to the number of deletions.
    ASSERT_EQ(mkdir((dir.path() + "/sub.img").c_str(), 0755), 0);

    EXPECT_EQ(trimImgCache(dir.path(), c.limit), c.deleted) << c.limit;
    for (const char* name : {"a.img", "b.img", "c.img", "d.img"}) {
      bool kept = std::find_if(c.left.begin(), c.left.end(),
                               [&](const char* l) { return std::string_view(l) == name; }) != c.left.end();
      EXPECT_EQ(std::filesystem::exists(dir.file(name)), kept) << c.limit << " " << name;
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("e.img.tmp")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("notes.txt")));
  }
  // A missing folder is nothing to trim, not an error.
  EXPECT_EQ(trimImgCache("/nonexistent/kelo-imgcache", 0), 0);
}

// Sums finished entries alone, by extension, so temporary files do not disturb the totals.
uint64_t imgBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".img") total += e.file_size();
  return total;
}

TEST(ImgCacheTrimTest, WritesTrimInTheBackgroundAtMostOncePerInterval) {
  TempDir dir;
  // The fake clock drives the throttle alone; entries written by the cache get their times from
  // the file system, far later than the old ones.
  FakeClock clock(fromUnixMillis(1'800'000'000'000));
  ImageCacheOptions o;
  o.diskBytes = 250;
  o.trimInterval = std::chrono::seconds(60);
  o.clock = &clock;
  auto cache = std::make_shared<ImageCache>(dir.path(), o);
  // Written past the cache, so these 300 bytes exceed the limit without starting a trim.
  for (int i = 0; i < 3; ++i) writeEntry(dir.path(), "old" + std::to_string(i) + ".img", 100, 1000 + i);

  cache->writeDisk("http://img.example/1", std::string(100, 'n'));  // 400 bytes: trims
  cache->waitForTrims();
  // 400 bytes lose old0 and old1 and come to 200.
  EXPECT_LE(imgBytes(dir.path()), 250u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("old0.img")));
  EXPECT_TRUE(std::filesystem::exists(imgCachePath(dir.path(), "http://img.example/1")));

  // 59 seconds are within the interval, so 200 + 100 + 100 bytes stay above the limit.
  clock.advance(std::chrono::seconds(59));
  cache->writeDisk("http://img.example/2", std::string(100, 'n'));
  cache->writeDisk("http://img.example/3", std::string(100, 'n'));
  cache->waitForTrims();
  EXPECT_EQ(imgBytes(dir.path()), 400u);  // within the interval: no trim

  // 59 + 2 = 61 seconds since the last trim, so the next write may start one.
  clock.advance(std::chrono::seconds(2));
  cache->writeDisk("http://img.example/4", std::string(100, 'n'));
  cache->waitForTrims();
  EXPECT_LE(imgBytes(dir.path()), 250u);
  EXPECT_TRUE(std::filesystem::exists(imgCachePath(dir.path(), "http://img.example/4")));
}

TEST(ImgCacheMemoryTest, OverflowDropsEverythingFirst) {
  ImageCacheOptions o;
  o.memoryBytes = 10;
  // A plain object will do, as nothing here starts a trim, which needs shared ownership.
  ImageCache cache("", o);
  auto item = [](size_t n) { return CachedImage{"image/png", std::make_shared<const std::string>(n, 'x')}; };
  cache.put("a", item(4));
  cache.put("b", item(4));
  // Counted as an addition it would make 12 > 10 and drop the map; the old 4 bytes are taken off,
  // so the total stays 8.
  cache.put("a", item(4));  // a replacement counts once
  EXPECT_EQ(cache.memoryBytes(), 8u);
  cache.put("c", item(4));  // 12 > 10: a and b go first
  EXPECT_FALSE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  ASSERT_TRUE(cache.get("c"));
  cache.put("big", item(50));  // larger than the whole cache: still kept
  EXPECT_TRUE(cache.get("big"));
  EXPECT_FALSE(cache.get("c"));
  // 50 + 1 is over the limit, so the oversized item goes at this put.
  cache.put("d", item(1));
  EXPECT_FALSE(cache.get("big"));
  EXPECT_EQ(cache.memoryBytes(), 1u);
  EXPECT_FALSE(cache.readDisk("d"));  // no folder: nothing on disk
}

}  // namespace
}  // namespace kelo
