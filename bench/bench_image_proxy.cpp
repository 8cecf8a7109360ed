// The image proxy: a memory-cache hit (in process and over HTTP), the health
// check while twenty slow outside fetches are in flight, and the disk-cache
// trim over 100,000 entries.
// DESIGN: the backend and a fake outside server each serve from a thread of
// their own on 127.0.0.1; the guard's seams point a public-looking name at the
// fake. Twenty client threads hold slow fetches open behind a gate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "back/accounts/users.h"
#include "back/images/gen_services.h"
#include "back/images/image_cache.h"
#include "back/server/startup.h"
#include "bench/served.h"
#include "common/http/server.h"
#include "common/net/addr_guard.h"
#include "common/net/client.h"

namespace kelo {
namespace {

constexpr char kToken[] = "b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1";
// The literal holds NUL bytes, so its length of 16 has to be given; built from the bare pointer,
// the string would stop after "RIFF\x10". With the filler the picture comes to 40,016 bytes.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(40000, 'p');

// mkdtemp writes the chosen name into tmpl itself, so tmpl is the path to return. An empty string
// means the directory could not be made.
std::string freshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

using bench::Served;

// The backend, a fake outside server whose "/slow/" answers wait for open(),
// and the seams between them.
class World {
 public:
  // origin_ is constructed in the initializer list with a handler that captures this. The handler
  // uses the gate members and slowArrived_, which are declared before origin_ and are therefore
  // ready by then.
  World()
      : dir_(freshDir()), origin_([this](http::Request& r, http::ResponseWriter& w) {
          if (r.path.rfind("/slow/", 0) == 0) {
            // Counted before the wait, so slowArrived() reports requests that are held at the gate
            // and not just those already answered.
            ++slowArrived_;
            std::unique_lock<std::mutex> lock(gateMu_);
            gateCv_.wait(lock, [this] { return open_; });
          }
          w.header().set("Content-Type", "image/webp");
          w.write(kWebp);
        }) {
    GuardSeams s;
    // Whatever the name, the lookup yields one public address. The retarget seam then swaps in the
    // loopback address and the fake server's port, which is read here and so needs origin_ to be
    // constructed already.
    s.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"93.184.216.34"};
    };
    s.retarget = [port = origin_.port()](std::string& ip, int& p) {
      ip = "127.0.0.1";
      p = port;
    };
    setGuardSeams(s);
    Flags f;
    f.data = dir_ + "/data";
    f.frontend = dir_ + "/frontend";
    std::filesystem::create_directories(f.frontend);
    Result<std::unique_ptr<Server>> built = buildServer(f);
    if (!built.ok()) std::abort();
    server_ = std::move(*built);
    server_->users->SetToken("alice", kToken, false, 0);
    handler_ = server_->routes();
    backend_ = std::make_unique<Served>(handler_);
  }
  // The order matters. Opening the gate lets held origin handlers finish, the backend then goes,
  // and background trims are waited for before their directory is deleted. The seams are cleared
  // so the next World starts from the defaults.
  ~World() {
    openGate();
    backend_.reset();
    server_->imageCache->waitForTrims();
    setGuardSeams({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(backend_->port()) + path;
  }
  static std::string proxyPath(const std::string& name) {
    return "/api/v1/images/proxy?url=http%3A%2F%2Fimg.bench%2F" + name;
  }
  const http::Handler& handler() const { return handler_; }
  int slowArrived() const { return slowArrived_.load(); }
  // Nothing sets open_ back to false, so slow requests that come after this call pass without
  // waiting.
  void openGate() {
    {
      std::lock_guard<std::mutex> lock(gateMu_);
      open_ = true;
    }
    gateCv_.notify_all();
  }

  // Returns 0 when no response came back, so a comparison with 200 covers both transport errors
  // and bad statuses.
  long get(const std::string& path) const {
    net::Request r;
    r.url = url(path);
    r.headers.set("Authorization", std::string("Bearer ") + kToken);
    Result<net::Response> res = net::Client().send(r);
    return res.ok() ? res->status : 0;
  }

 private:
  // Members are destroyed in reverse order: the backend before the handler and server it answers
  // from, and origin_ before the gate its handler waits on.
  std::string dir_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool open_ = false;  // GUARDED_BY(gateMu_)
  std::atomic<int> slowArrived_{0};
  Served origin_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  std::unique_ptr<Served> backend_;
};

void BM_ProxyMemoryHitInProcess(benchmark::State& state) {
  World world;
  // This first request fetches from the fake server and fills the cache, outside the timed loop.
  if (world.get(World::proxyPath("a.webp")) != 200) return state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.target = World::proxyPath("a.webp");
    // No HTTP parser runs here, so the path and the query are split from the target by hand.
    r.path = r.rawPath = "/api/v1/images/proxy";
    r.rawQuery = r.target.substr(r.target.find('?') + 1);
    r.headers.set("Authorization", std::string("Bearer ") + kToken);
    http::RecordingWriter w;
    world.handler()(r, w);
    if (w.status() != 200) return state.SkipWithError("not a hit");
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_ProxyMemoryHitInProcess)->Unit(benchmark::kMicrosecond);

void BM_ProxyMemoryHitOverHTTP(benchmark::State& state) {
  World world;
  if (world.get(World::proxyPath("a.webp")) != 200) return state.SkipWithError("warm-up failed");
  for (auto _ : state)
    if (world.get(World::proxyPath("a.webp")) != 200) return state.SkipWithError("not a hit");
}
BENCHMARK(BM_ProxyMemoryHitOverHTTP)->Unit(benchmark::kMicrosecond);

void BM_HealthWith20SlowProxies(benchmark::State& state) {
  World world;
  std::vector<std::thread> slow;
  // Twenty different names keep the fetches apart. The wait that follows holds back the timing
  // until twenty requests have reached the fake server.
  for (int i = 0; i < 20; ++i)
    slow.emplace_back([&world, i] { world.get(World::proxyPath("slow/" + std::to_string(i))); });
  while (world.slowArrived() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state)
    if (world.get("/api/v1/health") != 200) {
      // Leaves by break, not return: the threads still have to be joined, since destroying a
      // joinable std::thread ends the process.
      state.SkipWithError("health failed");
      break;
    }
  // Must come before the joins, because the threads are waiting for answers that the gate holds
  // back.
  world.openGate();
  for (auto& t : slow) t.join();
}
BENCHMARK(BM_HealthWith20SlowProxies)->Unit(benchmark::kMillisecond)->UseRealTime();

void makeEntry(const std::string& dir, int i, time_t mtime) {
  std::string path = dir + "/" + std::to_string(i) + ".img";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)::write(fd, "0123456789", 10);
  ::close(fd);
  // Access and modification time are both set, after the write, which would otherwise leave the
  // current time on the file.
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// 100,000 entries of 10 bytes. Arg 0: all fit (a pure scan); arg 1: the
// oldest 10,000 go (put back, untimed, after each run).
void BM_TrimImgCache100k(benchmark::State& state) {
  constexpr int kFiles = 100000;
  constexpr int kOver = 10000;
  std::string dir = freshDir();
  // Modification times rise with i, so file 0 is the oldest and age order equals number order.
  for (int i = 0; i < kFiles; ++i) makeEntry(dir, i, 1'000'000 + i);
  // Arg 0 allows 100,000 × 10 = 1,000,000 bytes, the exact total; arg 1 allows 900,000, which is
  // 10,000 files too few.
  uint64_t limit = state.range(0) == 0 ? uint64_t{kFiles} * 10 : uint64_t{kFiles - kOver} * 10;
  for (auto _ : state) {
    int removed = trimImgCache(dir, limit);
    state.PauseTiming();
    // Because the oldest files have the lowest numbers, a removal of 10,000 is undone by rewriting
    // 0 to 9,999 with their former times, and the next run meets the same directory.
    for (int i = 0; i < removed; ++i) makeEntry(dir, i, 1'000'000 + i);
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TrimImgCache100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kelo

BENCHMARK_MAIN();
