// The product imports and the cloud PDD library at scale, against the real
// kelo-erp on loopback, a loopback image host and a loopback cloud library:
// the export file of 10,000 JSON Lines rows, the phone file of 1,000
// products with data-URL images, a lite list of 100,000 records (and its
// reading alone, the scan beside the tree it replaced), a pull of
// 1,000 records of 10 images each, and the pulled ids over a 50,000-product
// library (the former plain-list reading beside the one now). Time, and the
// peak resident memory each run adds to this process; every run is one
// iteration.
//
//   build-bench/bench/bench_desk_imports [--benchmark_filter=...]
//   KELO_BENCH_LIBRARY_SIZE=N sets the pulled-ids library (default 50,000).
//
// DESIGN: main() forks before any thread exists; the child serves the image
// host and the cloud library (both on 127.0.0.1, our HTTP layer) and exits
// when the parent's end of a pipe closes, so their buffers never count in the
// parent's memory. Each benchmark starts its own kelo-erp (a child process,
// its data in a fresh folder) and an App logged in to it; the address guard
// sends the image host's public-looking name to the child's port. The parent
// resets its peak (clear_refs) right before the timed call and reads VmHWM
// after it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/file_write.h"
#include "common/base/log.h"
#include "common/http/server.h"
#include "common/image/generated_files.h"
#include "common/net/addr_guard.h"
#include "desk/app/app.h"
#include "desk/backend/login.h"
#include "desk/backend/serverapi.h"
#include "desk/imports/image_download.h"
#include "desk/imports/imports.h"
#include "desk/imports/pdd_cloud.h"
#include "desk/imports/pdd_cloud_answer.h"
#include "desk/shell/process.h"
#include "desk/tests/fake_shell.h"

namespace {

using kelo::desk::App;
using kelo::desk::DataPaths;
namespace json = kelo::json;

constexpr const char* kImageHostName = "img.bench.test";
constexpr const char* kImageHostIP = "93.184.216.34";
constexpr const char* kPassword = "secret-bench";

int gImagePort = 0, gCloudPort = 0;

// ---- memory ----

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resets the peak and reads the resident set; added() is what the peak rose by.
struct PeakWatch {
  long base = 0;
  void start() {
    // What earlier runs freed goes back first, or a run reusing those pages
    // would show no rise at all.
    ::malloc_trim(0);
    resetPeak();
    base = statusKiB("VmRSS:");
  }
  double addedMiB() const { return static_cast<double>(statusKiB("VmHWM:") - base) / 1024; }
};

// ---- the child's servers ----

std::string jpegBody(size_t n) {
  std::string b = "\xFF\xD8\xFF\xE0";
  b.resize(n, 'j');
  return b;
}

// /img/<bytes>/<name>.jpg answers that many bytes of a JPEG's signature.
void serveImage(kelo::http::Request& r, kelo::http::ResponseWriter& w) {
  static std::mutex mu;
  static std::map<size_t, std::string> bodies;
  const std::string& p = r.path;
  size_t bytes = 0;
  if (p.rfind("/img/", 0) == 0) bytes = std::strtoull(p.c_str() + 5, nullptr, 10);
  if (bytes == 0 || bytes > (32u << 20)) {
    w.writeHeader(404);
    return;
  }
  const std::string* body;
  {
    std::lock_guard lock(mu);
    auto it = bodies.find(bytes);
    if (it == bodies.end()) it = bodies.emplace(bytes, jpegBody(bytes)).first;
    body = &it->second;
  }
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Content-Length", std::to_string(body->size()));
  w.writeHeader(200);
  w.write(*body);
}

std::string imageURL(size_t bytes, const std::string& name) {
  return "http://" + std::string(kImageHostName) + "/img/" + std::to_string(bytes) + "/" + name + ".jpg";
}

std::string chineseText(size_t bytes, size_t seed) {
  static const char* const kPhrases[] = {
      "夏季新款连衣裙女装显瘦气质长裙，",
      "纯棉面料亲肤透气，不起球不褪色，",
      "多色可选，尺码齐全，支持七天无理由退换，",
      "工厂直发，质量保证，售后无忧。",
  };
  std::string s;
  while (s.size() < bytes) s += kPhrases[(seed + s.size()) % 4];
  return s;
}

// A lite record as the cloud lists it.
json::Value liteRecord(size_t n) {
  const std::string id = std::to_string(600000000000ull + n);
  return {{"id", id},
          {"name", "夏季新款连衣裙女装显瘦气质长裙 款" + std::to_string(n)},
          {"source", {{"platform", "pdd"}, {"itemId", id}}},
          {"cover", "https://img.pddpic.com/gaudit-image/2025-05-01/" + id + ".jpeg"},
          {"createdAt", "2025-05-01T10:00:00+08:00"}};
}

// The full cloud record of an id of the pull: 10 images of 64 KiB, the first
// of ids below 50 of exactly 10 MiB.
json::Value fullRecord(const std::string& id) {
  const size_t n = std::strtoull(id.c_str(), nullptr, 10) % 1000000;
  json::Value images = json::Value::array();
  for (size_t k = 0; k < 10; ++k)
    images.push_back(imageURL(k == 0 && n < 50 ? kelo::desk::kImageDownloadCap : 65536, id + "-" + std::to_string(k)));
  json::Value models = json::Value::array();
  for (size_t m = 0; m < 8; ++m)
    models.push_back(
        {{"name", "颜色" + std::to_string(m)}, {"price", 99.5 + m}, {"stock", 20}, {"image", images[m % 3]}});
  return {{"name", "夏季新款连衣裙 款" + std::to_string(n)},
          {"source", {{"platform", "pdd"}, {"itemId", id}}},
          {"price", 99.5},
          {"description", chineseText(1500, n)},
          {"images", images},
          {"variations", {{{"name", "颜色"}, {"options", {"红", "蓝", "黑"}}, {"images", {images[0], images[1]}}}}},
          {"models", models},
          {"categoryId", 1e20},
          {"categoryName", "连衣裙"},
          {"categoryPath", {"女装", "连衣裙"}},
          {"brand", "无品牌"},
          {"attrs", {{"材质", "棉"}}}};
}

constexpr size_t kLiteRecords = 100000;

void serveCloud(const std::string& liteBody, kelo::http::Request& r, kelo::http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  if (r.path != "/pdd/api/pull") {
    w.writeHeader(404);
    return;
  }
  if (r.query("lite") == "1") {
    w.header().set("Content-Length", std::to_string(liteBody.size()));
    w.writeHeader(200);
    w.write(liteBody);
    return;
  }
  json::Value data = json::Value::array();
  const std::string ids = r.query("itemIds");
  for (size_t from = 0; from <= ids.size();) {
    size_t comma = ids.find(',', from);
    if (comma == std::string::npos) comma = ids.size();
    if (comma > from) data.push_back(fullRecord(ids.substr(from, comma - from)));
    from = comma + 1;
  }
  w.writeHeader(200);
  w.write(json::Value{{"code", 0}, {"data", data}}.dump());
}

std::string makeLiteBody() {
  json::Value lite = json::Value::array();
  for (size_t i = 0; i < kLiteRecords; ++i) lite.push_back(liteRecord(i));
  return json::Value{{"code", 0}, {"data", lite}}.dump();
}

// The child: both servers until the pipe's other end closes.
[[noreturn]] void runServers(int portsOut, int parentGone) {
  const std::string liteBody = makeLiteBody();
  kelo::http::HttpServer images(serveImage);
  kelo::http::HttpServer cloud(
      [&liteBody](kelo::http::Request& r, kelo::http::ResponseWriter& w) { serveCloud(liteBody, r, w); });
  if (!images.listen("127.0.0.1:0").ok() || !cloud.listen("127.0.0.1:0").ok()) std::_Exit(1);
  std::thread a([&] { (void)images.serve(); });
  std::thread b([&] { (void)cloud.serve(); });
  int ports[3] = {images.port(), cloud.port(), static_cast<int>(liteBody.size())};
  if (::write(portsOut, ports, sizeof ports) != sizeof ports) std::_Exit(1);
  char c;
  while (::read(parentGone, &c, 1) != 0) {
  }
  std::_Exit(0);
}

size_t gLiteBodyBytes = 0;

// ---- the parent's side ----

std::string scratch(const char* name) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string("kelo-bench-") + name + "-XXXXXX")).string();
  return ::mkdtemp(t.data()) ? t : "/tmp";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// kelo-erp on 127.0.0.1 with its data in dataDir, up once healthy (a large
// library takes a while to load).
struct Backend {
  explicit Backend(const std::string& dataDir) {
    const int port = freePort();
    address = "127.0.0.1:" + std::to_string(port);
    url = "http://" + address;
    std::filesystem::create_directories(dataDir + "/www");
    kelo::desk::ProcessOptions o;
    o.argv = {KELO_ERP_PATH,        "-data",     dataDir,         "-addr", "127.0.0.1", "-port",
              std::to_string(port), "-frontend", dataDir + "/www"};
    o.logPath = dataDir + "/backend.log";
    auto p = kelo::desk::Process::start(std::move(o));
    if (!p.ok()) return;
    process = *p;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (process->running() && std::chrono::steady_clock::now() < until) {
      if (kelo::desk::backendHealthy(address)) {
        up = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Backend() {
    if (process) process->stop();
  }
  std::string address, url;
  std::shared_ptr<kelo::desk::Process> process;
  bool up = false;
};

// An App in dir, logged in as the backend's first administrator, the loopback
// cloud as its cloud server, the fake shell answering its dialogs.
struct Desk {
  Desk(const std::string& dir, const std::string& backendUrl)
      : app(DataPaths{dir}, "http://127.0.0.1:" + std::to_string(gCloudPort)) {
    kelo::desk::installBackendClient(app);
    app.setShell(shell);
    loggedIn = kelo::desk::logIn(app, kelo::desk::kSetupPath, "admin", kPassword, backendUrl).ok() ||
               kelo::desk::logIn(app, kelo::desk::kLoginPath, "admin", kPassword, backendUrl).ok();
  }
  App app;
  kelo::desk::testing::FakeShell shell;
  bool loggedIn = false;
};

// The backend on erpDir and a desk in deskDir logged in to it.
struct Rig {
  Rig(const std::string& erpDir, const std::string& deskDir) : backend(erpDir), desk(deskDir, backend.url) {}
  // False (the benchmark skipped) when either failed.
  bool ready(benchmark::State& state) const {
    if (backend.up && desk.loggedIn) return true;
    state.SkipWithError("the backend did not start or refused the login");
    return false;
  }
  Backend backend;
  Desk desk;
};

// Runs call once an iteration, the peak reset right before it, and hands each
// answer to keep; answers the largest rise of the peak in MiB. A failure
// skips the benchmark.
template <class Call, class Keep>
double timedRuns(benchmark::State& state, Call call, Keep keep) {
  PeakWatch peak;
  double added = 0;
  for (auto _ : state) {
    peak.start();
    auto r = call();
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      break;
    }
    added = std::max(added, peak.addedMiB());
    keep(*r);
  }
  return added;
}

// Sends the image host's name to the child's port; every other name resolves
// as usual.
void guardToImageHost() {
  kelo::GuardSeams s;
  s.lookup = [](const std::string& host) -> kelo::Result<std::vector<std::string>> {
    if (host == kImageHostName) return std::vector<std::string>{kImageHostIP};
    return kelo::systemLookupHost(host);
  };
  s.retarget = [](std::string& ip, int& port) {
    if (ip != kImageHostIP) return;
    ip = "127.0.0.1";
    port = gImagePort;
  };
  kelo::setGuardSeams(std::move(s));
}

// downloadImage counting the bytes saved and the fetches at once.
struct CountingFetch {
  std::atomic<int64_t> bytes{0};
  std::atomic<int> inFlight{0}, maxInFlight{0};
  kelo::desk::ImageFetch fn() {
    return [this](const std::string& url, const std::string& folder, const std::string& name) {
      int now = inFlight.fetch_add(1) + 1;
      for (int m = maxInFlight.load(); now > m && !maxInFlight.compare_exchange_weak(m, now);) {
      }
      kelo::Result<std::string> r = kelo::desk::downloadImage(url, folder, name);
      inFlight.fetch_sub(1);
      struct stat st {};
      if (r.ok() && ::stat((folder + "/" + name).c_str(), &st) == 0) bytes += st.st_size;
      return r;
    };
  }
};

// ---- the export file ----

// A row as the collection library exports it: 5 gallery images of 32 KiB,
// the variation and SKU images among them, and a description of descBytes.
std::string exportRow(size_t n, size_t descBytes) {
  const std::string id = std::to_string(700000000000ull + n);
  json::Value images = json::Value::array();
  for (size_t k = 0; k < 5; ++k) images.push_back(imageURL(32768, id + "-" + std::to_string(k)));
  json::Value models = json::Value::array();
  for (size_t m = 0; m < 8; ++m)
    models.push_back({{"name", "颜色" + std::to_string(m % 2) + ",尺码" + std::to_string(m)},
                      {"price", 59.9},
                      {"stock", 100},
                      {"image", images[m % 2]}});
  json::Value row{{"goods_id", 700000000000ull + n},
                  {"name", "夏季新款连衣裙女装显瘦气质长裙 款" + std::to_string(n)},
                  {"price", 59.9},
                  {"description", chineseText(descBytes, n)},
                  {"images", images},
                  {"variations", {{{"name", "颜色"}, {"options", {"红", "蓝"}}, {"images", {images[0], images[1]}}}}},
                  {"models", models},
                  {"brand_name", ""},
                  {"categoryId", "12345"},
                  {"url", "https://mobile.yangkeduo.com/goods.html?goods_id=" + id}};
  return row.dump();
}

constexpr size_t kLongLineBytes = 8u << 20;

void BM_ImportExportLines(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const std::string dir = scratch("lines");
  const std::string file = dir + "/export.txt";
  size_t fileBytes = 0, longest = 0;
  {
    std::ofstream out(file, std::ios::binary);
    out << "\xEF\xBB\xBF";
    for (size_t i = 0; i < rows; ++i) {
      std::string line = exportRow(i, i == rows / 2 ? kLongLineBytes : 1500);
      longest = std::max(longest, line.size());
      fileBytes += line.size() + 2;
      out << line << "\r\n";
    }
  }
  Rig rig(dir + "/erp", dir + "/desk");
  if (!rig.ready(state)) return;
  Desk& desk = rig.desk;
  desk.shell.answerFile(file);
  CountingFetch fetch;
  json::Value answer;
  const double added = timedRuns(
      state, [&] { return kelo::desk::importKeloExportFile(desk.app, fetch.fn()); },
      [&](json::Value& r) { answer = std::move(r); });
  if (answer.contains("errors")) state.SetLabel(answer["errors"].dump().substr(0, 300));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["imported"] = answer.value("imported", 0);
  state.counters["failed"] = answer.value("failed", 0);
  state.counters["fileMB"] = static_cast<double>(fileBytes) / 1e6;
  state.counters["longestLineMiB"] = static_cast<double>(longest) / (1 << 20);
  state.counters["downloadedMB"] = static_cast<double>(fetch.bytes.load()) / 1e6;
  state.counters["peakAddedMiB"] = added;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImportExportLines)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- the phone file ----

// 1,000 (100 MB) or 2,000 products of 3 data-URL images of 24 KiB each.
void BM_ImportProductsFile(benchmark::State& state) {
  const size_t products = static_cast<size_t>(state.range(0));
  const std::string dir = scratch("phone");
  const std::string file = dir + "/phone.json";
  size_t fileBytes = 0;
  {
    const std::string dataUrl = "data:image/jpeg;base64," + kelo::encodeBase64(jpegBody(24576));
    std::ofstream out(file, std::ios::binary);
    out << "[";
    for (size_t i = 0; i < products; ++i) {
      const std::string id = std::to_string(800000000000ull + i);
      json::Value p{{"source", {{"platform", "pdd"}, {"itemId", id}}},
                    {"name", "夏季新款连衣裙 款" + std::to_string(i)},
                    {"price", 59.9},
                    {"description", chineseText(1500, i)},
                    {"images", {dataUrl, dataUrl, dataUrl}}};
      std::string text = (i ? "," : "") + p.dump();
      fileBytes += text.size();
      out << text;
    }
    out << "]";
  }
  Rig rig(dir + "/erp", dir + "/desk");
  if (!rig.ready(state)) return;
  Desk& desk = rig.desk;
  desk.shell.answerFile(file);
  json::Value answer;
  const double added = timedRuns(
      state, [&] { return kelo::desk::importProductsFile(desk.app); }, [&](json::Value& r) { answer = std::move(r); });
  state.counters["imported"] = answer.value("imported", 0);
  state.counters["fileMB"] = static_cast<double>(fileBytes) / 1e6;
  state.counters["peakAddedMiB"] = added;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImportProductsFile)->Arg(1000)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- the cloud library ----

size_t recordsIn(std::string_view answer) {
  size_t n = 0;
  for (size_t at = answer.find("{\"name\":"); at != std::string_view::npos; at = answer.find("{\"name\":", at + 1)) ++n;
  return n;
}

void BM_ListPddCloudProducts(benchmark::State& state) {
  const std::string dir = scratch("lite");
  Rig rig(dir + "/erp", dir + "/desk");
  if (!rig.ready(state)) return;
  Desk& desk = rig.desk;
  size_t listed = 0;
  const double added = timedRuns(
      state, [&] { return kelo::desk::listPddCloudProducts(desk.app); },
      [&](std::string& r) { listed = recordsIn(r); });
  state.counters["records"] = static_cast<double>(listed);
  state.counters["bodyMiB"] = static_cast<double>(gLiteBodyBytes) / (1 << 20);
  state.counters["peakAddedMiB"] = added;
  state.counters["peakPerBody"] = added / (static_cast<double>(gLiteBodyBytes) / (1 << 20));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListPddCloudProducts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same body read in memory, without the transfer: the scan that answers
// now beside the tree that answered before (the same answer).
void BM_LiteListReading(benchmark::State& state, bool tree) {
  static const std::string body = makeLiteBody();
  size_t listed = 0;
  const double added = timedRuns(
      state, [&] { return tree ? kelo::desk::liteListByTree(body) : kelo::desk::liteListAnswer(body); },
      [&](std::string& r) { listed = recordsIn(r); });
  state.counters["records"] = static_cast<double>(listed);
  state.counters["peakAddedMiB"] = added;
  state.counters["peakPerBody"] = added / (static_cast<double>(body.size()) / (1 << 20));
}
BENCHMARK_CAPTURE(BM_LiteListReading, scan, false)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiteListReading, tree_before, true)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PullPddProducts(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const std::string dir = scratch("pull");
  Rig rig(dir + "/erp", dir + "/desk");
  if (!rig.ready(state)) return;
  Desk& desk = rig.desk;
  std::vector<std::string> ids;
  for (size_t i = 0; i < records; ++i) ids.push_back(std::to_string(900000000000ull + i));
  CountingFetch fetch;
  json::Value answer;
  const double added = timedRuns(
      state, [&] { return kelo::desk::pullPddProducts(desk.app, ids, "", fetch.fn()); },
      [&](json::Value& r) { answer = std::move(r); });
  state.counters["pulled"] = answer.value("pulled", 0);
  state.counters["downloadedMB"] = static_cast<double>(fetch.bytes.load()) / 1e6;
  state.counters["maxFetchesAtOnce"] = fetch.maxInFlight.load();
  state.counters["peakAddedMiB"] = added;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PullPddProducts)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- the pulled ids ----

// The former reading, for the figure beside the one now: the plain list
// decoded whole.
kelo::Result<std::vector<std::string>> pulledIdsFromThePlainList(App& app) {
  json::Value products;
  kelo::desk::ApiStatus st =
      app.backendClient()->apiDo("GET", "/api/v1/products", static_cast<const json::Value*>(nullptr), &products);
  if (!st.ok()) return st.error;
  std::vector<std::string> ids;
  for (const json::Value& p : products)
    if (auto src = p.find("source"); src != p.end() && src->value("platform", "") == "pdd")
      ids.push_back(src->value("itemId", ""));
  return ids;
}

// One library for both readings, made once by kelo-make-library.
std::string gLibraryDir;
std::string pddLibrary() {
  std::string& dir = gLibraryDir;
  if (!dir.empty()) return dir;
  const char* n = std::getenv("KELO_BENCH_LIBRARY_SIZE");
  dir = scratch("pdd-library");
  const std::string cmd = std::string(KELO_MAKE_LIBRARY_PATH) + " --products " + (n ? n : "50000") +
                          " --platform pdd --out " + dir + "/erp";
  if (std::system(cmd.c_str()) != 0) dir = "/nonexistent";
  return dir;
}

// Loading the library takes long, so both readings ask one backend.
std::unique_ptr<Backend> gLibraryBackend;

void BM_PulledPddItemIds(benchmark::State& state, bool before) {
  const std::string dir = pddLibrary();
  if (!gLibraryBackend) gLibraryBackend = std::make_unique<Backend>(dir + "/erp");
  Desk desk(dir + (before ? "/desk-before" : "/desk-after"), gLibraryBackend->url);
  if (!gLibraryBackend->up || !desk.loggedIn) {
    state.SkipWithError("the backend did not start or refused the login");
    return;
  }
  size_t count = 0;
  const double added = timedRuns(
      state, [&] { return before ? pulledIdsFromThePlainList(desk.app) : kelo::desk::pulledPddItemIds(desk.app); },
      [&](std::vector<std::string>& r) { count = r.size(); });
  state.counters["ids"] = static_cast<double>(count);
  state.counters["peakAddedMiB"] = added;
}
BENCHMARK_CAPTURE(BM_PulledPddItemIds, now, false)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PulledPddItemIds, before_plain_list, true)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int ports[2], alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    runServers(ports[1], alive[0]);
  }
  ::close(ports[1]);
  ::close(alive[0]);
  int got[3] = {};
  if (::read(ports[0], got, sizeof got) != sizeof got) return 1;
  gImagePort = got[0];
  gCloudPort = got[1];
  gLiteBodyBytes = static_cast<size_t>(got[2]);
  guardToImageHost();
  // A line a request would bury the figures.
  kelo::setLogSink([](std::string_view) {});

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gLibraryBackend.reset();
  ::close(alive[1]);
  ::waitpid(child, nullptr, 0);
  // The made library is about 1 GB; it goes with the run.
  if (!gLibraryDir.empty() && gLibraryDir != "/nonexistent") std::filesystem::remove_all(gLibraryDir);
  return 0;
}
