// The self-update's download against the loopback fake cloud of the desk
// tests (a FakePeer serving the package with serveFile):
//  - a package of 16, 100 or 400 MiB in six ranged parts, and the same as one
//    stream (the fake answering no ranges): StartUpdateDownload to "done",
//    the share of the digest check, and the peak memory over what was
//    resident at the start;
//  - verifyUpdate over 100 MiB, cached and read cold from disk, beside a
//    plain read of the same file and SHA-256 over the same bytes in memory;
//  - GetUpdateProgress while six parts run, at full speed and from a fake
//    that paces each part (a pause every 64 KiB, so the parts mostly wait on
//    the network), beside the same poll with no download;
//  - the probe for ranges answered 200 with the whole 100 MiB: the bytes the
//    client read of that answer before it went on.
//
//   build-bench/bench/bench_desk_update
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_memory.h"
#include "bench/scratch_folder.h"
#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/log.h"
#include "common/http/serve_file.h"
#include "common/testing/fake_peer.h"
#include "desk/updates/update.h"

// The client's reads, counted where libcurl makes them: it reads its
// sockets with recv(), which this definition takes over. Reads on the fake's
// side of a connection (its local port is the fake's) are not counted.
namespace {
std::atomic<int> gFakePort{0};
std::atomic<int64_t> gClientRead{0};
}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Fn = ssize_t (*)(int, void*, size_t, int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "recv"));
  const ssize_t got = real(fd, buf, n, flags);
  if (got > 0 && (flags & MSG_PEEK) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    int port = -1;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET)
      port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (port != gFakePort.load()) gClientRead += got;
  }
  return got;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelo::desk::DownloadState;
using kelo::desk::Updater;
using kelo::desk::UpdaterDeps;
using kelo::testing::FakePeer;

constexpr int64_t kMiB = 1 << 20;
constexpr auto kDownloadBound = 120s;  // a download that takes longer fails the run
constexpr auto kPacedBound = 30s;      // a paced answer never runs longer

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The benchmark's folder, removed at exit.
const std::string& scratch() {
  static const kelo::bench::ScratchFolder dir("kelo-bench-update");
  return dir.path();
}

// A package of mib MiB of xorshift bytes on disk, written in 1 MiB pieces so
// it is never held whole; its digest.
struct Package {
  std::string path, digest;
  int64_t size = 0;
};

const Package& package(int mib) {
  static std::mutex mu;
  static std::map<int, Package> made;
  std::lock_guard lock(mu);
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  Package p;
  p.size = mib * kMiB;
  p.path = kelo::joinPath(scratch(), "served-" + std::to_string(mib) + ".exe");
  auto f = kelo::PositionedFile::open(p.path, 0600, true);
  if (!f.ok()) std::abort();
  std::string piece(kMiB, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(mib);
  for (int64_t at = 0; at < p.size; at += kMiB) {
    for (char& c : piece) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    if (!(*f)->writeAt(static_cast<uint64_t>(at), piece).ok()) std::abort();
  }
  if (!(*f)->close().ok()) std::abort();
  auto d = kelo::sha256FileHex(p.path);
  if (!d.ok()) std::abort();
  p.digest = *d;
  return made.emplace(mib, std::move(p)).first->second;
}

// Writes [first, last] of the file, pausing after every 64 KiB when pause is
// set; stops when the client goes or after kPacedBound. Answers the bytes the
// writer took.
int64_t writeSpan(kelo::http::ResponseWriter& w, const std::string& path, int64_t first, int64_t last,
                  std::chrono::microseconds pause) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto until = Clock::now() + kPacedBound;
  std::string buf(64 << 10, '\0');
  int64_t sent = 0;
  for (int64_t at = first; at <= last && Clock::now() < until;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), last - at + 1));
    const ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n <= 0 || !w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    sent += n;
    at += n;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  ::close(fd);
  return sent;
}

// "bytes=a-b" → [a, b]; false for anything else.
bool parseRange(std::string_view v, int64_t size, int64_t& first, int64_t& last) {
  if (!v.starts_with("bytes=")) return false;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  first = std::stoll(std::string(v.substr(0, dash)));
  last = dash + 1 < v.size() ? std::stoll(std::string(v.substr(dash + 1))) : size - 1;
  return first <= last && last < size;
}

// The fake cloud: one base address per route shape, "/<shape>/<MiB>", each
// with its manifest and package.
enum class Shape { ranged, stream, paced, probe200 };
const char* shapeName(Shape s) {
  switch (s) {
    case Shape::ranged:
      return "ranged";
    case Shape::stream:
      return "stream";
    case Shape::paced:
      return "paced";
    case Shape::probe200:
      return "probe200";
  }
  return "";
}

struct ProbeFigures {
  std::atomic<int64_t> readAtProbe{0}, readAtNext{0}, fakeWrote{0};
  std::atomic<int64_t> probeArrived{0}, nextArrived{0};  // steady-clock nanoseconds
  std::atomic<bool> probeServed{false};                  // the fake's writer for the probe ended
};

// Shut down at exit, joining its connections, each of which ends by itself.
FakePeer& fake() {
  static FakePeer peer;
  static const bool noted = (gFakePort = peer.port(), true);
  (void)noted;
  return peer;
}

ProbeFigures& probeFigures() {
  static ProbeFigures f;
  return f;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string cloudFor(Shape shape, int mib) {
  const Package& p = package(mib);
  const std::string base = std::string("/") + shapeName(shape) + "/" + std::to_string(mib);
  static std::mutex mu;
  static std::map<std::string, bool> routed;
  std::lock_guard lock(mu);
  if (!routed[base]) {
    routed[base] = true;
    fake().on("GET", base + kelo::desk::kUpdateManifestPath,
              FakePeer::json(200, R"({"version":"471","sha256":")" + p.digest + R"(","note":"bench"})"));
    std::string path = p.path;
    int64_t size = p.size;
    kelo::http::Handler serve;
    switch (shape) {
      case Shape::ranged:
        serve = [path](kelo::http::Request& r, kelo::http::ResponseWriter& w) { kelo::serveFile(r, w, path); };
        break;
      case Shape::stream:
        serve = [path](kelo::http::Request& r, kelo::http::ResponseWriter& w) {
          r.headers.del("Range");
          kelo::serveFile(r, w, path);
        };
        break;
      case Shape::paced:
        serve = [path, size](kelo::http::Request& r, kelo::http::ResponseWriter& w) {
          int64_t first = 0, last = 0;
          if (!parseRange(r.headers.get("Range"), size, first, last)) return kelo::serveFile(r, w, path);
          w.header().set("Content-Length", std::to_string(last - first + 1));
          w.header().set("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
          w.writeHeader(206);
          // The probe's one byte at once; a part paced.
          writeSpan(w, path, first, last, last > first ? 10ms : 0ms);
        };
        break;
      case Shape::probe200:
        // The probe gets the whole file with 200; what follows it a short 503.
        serve = [path, size](kelo::http::Request& r, kelo::http::ResponseWriter& w) {
          ProbeFigures& f = probeFigures();
          if (r.headers.get("Range") != "bytes=0-0") {
            f.readAtNext = gClientRead.load();
            f.nextArrived = nowNs();
            w.writeHeader(503);
            return;
          }
          f.readAtProbe = gClientRead.load();
          f.probeArrived = nowNs();
          w.header().set("Content-Length", std::to_string(size));
          w.writeHeader(200);
          f.fakeWrote = writeSpan(w, path, 0, size - 1, 0us);
          f.probeServed = true;
        };
        break;
    }
    fake().on("GET", base + kelo::desk::kUpdateDefaultPath, serve);
  }
  return fake().url() + base;
}

// An Updater against the base address, its files in a fresh update folder.
// Failed attempts end the download at once instead of waiting 2·i s.
std::unique_ptr<Updater> updaterFor(const std::string& base) {
  UpdaterDeps d;
  d.cloudBaseUrl = base;
  d.updateDir = kelo::joinPath(scratch(), "update");
  d.sleep = [](std::chrono::milliseconds) { return false; };
  d.nowNanos = [] { return int64_t{1}; };
  return std::make_unique<Updater>(std::move(d));
}

// Waits for the record to leave "downloading"; the time the last byte was
// counted (done == total) is noted on the way.
DownloadState finish(const Updater& u, Clock::time_point& bytesIn) {
  const auto until = Clock::now() + kDownloadBound;
  bytesIn = {};
  for (;;) {
    DownloadState s = u.state();
    if (s.status != kelo::desk::kDlDownloading) {
      if (bytesIn == Clock::time_point{}) bytesIn = Clock::now();
      return s;
    }
    if (bytesIn == Clock::time_point{} && s.total > 0 && s.done == s.total) bytesIn = Clock::now();
    if (Clock::now() > until) return s;
    std::this_thread::sleep_for(200us);
  }
}

void BM_Download(benchmark::State& state, Shape shape) {
  const int mib = static_cast<int>(state.range(0));
  const std::string base = cloudFor(shape, mib);
  double total = 0, verify = 0;
  long peakOver = 0;
  for (auto _ : state) {
    auto u = updaterFor(base);
    const long before = kelo::bench::statusKiB("VmRSS");
    kelo::bench::resetPeak();
    const auto t0 = Clock::now();
    if (!u->StartUpdateDownload().ok()) {
      state.SkipWithError("start failed");
      break;
    }
    Clock::time_point bytesIn;
    DownloadState s = finish(*u, bytesIn);
    const auto t1 = Clock::now();
    if (s.status != kelo::desk::kDlDone) {
      state.SkipWithError(("download ended " + s.status + ": " + s.err).c_str());
      break;
    }
    state.SetIterationTime(seconds(t1 - t0));
    total += seconds(t1 - t0);
    verify += seconds(t1 - bytesIn);
    peakOver = std::max(peakOver, kelo::bench::statusKiB("VmHWM") - before);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MiB_per_s"] = n > 0 ? mib * n / total : 0;
  state.counters["verify_share_s"] = n > 0 ? verify / n : 0;
  state.counters["peak_over_start_MiB"] = static_cast<double>(peakOver) / 1024.0;
}
void threeSizes(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Arg(100)->Arg(400)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_Download, six_parts, Shape::ranged)->Apply(threeSizes);
BENCHMARK_CAPTURE(BM_Download, one_stream, Shape::stream)->Apply(threeSizes);

// Drops the file's cached pages, so the next read comes from the disk.
void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// verifyUpdate over the 100 MiB package, or (verify false) the disk alone:
// the same file read in the same 1 MiB blocks, nothing done with the bytes.
void BM_ReadPackage(benchmark::State& state, bool verify) {
  const Package& p = package(100);
  const bool cold = state.range(0) != 0;
  std::string buf(kMiB, '\0');
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      dropCache(p.path);
      state.ResumeTiming();
    }
    if (verify) {
      if (!kelo::desk::verifyUpdate(p.path, p.digest).ok()) state.SkipWithError("digest differs");
      continue;
    }
    int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * p.size);
}
void cachedAndCold(benchmark::internal::Benchmark* b) {
  b->ArgName("cold")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_ReadPackage, verifyUpdate, true)->Apply(cachedAndCold);
BENCHMARK_CAPTURE(BM_ReadPackage, plain_read, false)->Apply(cachedAndCold);

// The hash alone: SHA-256 over 100 MiB held in memory.
void BM_Sha256InMemory(benchmark::State& state) {
  auto bytes = kelo::readFile(package(100).path);
  if (!bytes.ok()) return state.SkipWithError("read failed");
  for (auto _ : state) benchmark::DoNotOptimize(kelo::sha256Hex(*bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes->size()));
}
BENCHMARK(BM_Sha256InMemory)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

struct PollFigures {
  std::vector<double> us;  // each call's time
  void put(benchmark::State& state) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
      return us.empty() ? 0 : us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
    };
    state.counters["calls"] = static_cast<double>(us.size());
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = us.empty() ? 0 : us.back();
  }
};

// GetUpdateProgress every 200 µs, as fast as a page could ask, until stop.
void pollProgress(const Updater& u, PollFigures& f, const std::function<bool()>& more) {
  while (more()) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(u.GetUpdateProgress());
    f.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(200us);
  }
}

void BM_ProgressWhileSixPartsRun(benchmark::State& state, Shape shape) {
  const std::string base = cloudFor(shape, 100);
  PollFigures f;
  double took = 0;
  for (auto _ : state) {
    auto u = updaterFor(base);
    const auto t0 = Clock::now();
    if (!u->StartUpdateDownload().ok()) {
      state.SkipWithError("start failed");
      break;
    }
    const auto until = t0 + kDownloadBound;
    pollProgress(*u, f, [&] { return u->state().status == kelo::desk::kDlDownloading && Clock::now() < until; });
    took += seconds(Clock::now() - t0);
    if (u->state().status != kelo::desk::kDlDone) {
      state.SkipWithError(("download ended " + u->state().status + ": " + u->state().err).c_str());
      break;
    }
  }
  f.put(state);
  state.counters["download_s"] = state.iterations() ? took / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK_CAPTURE(BM_ProgressWhileSixPartsRun, full_speed, Shape::ranged)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProgressWhileSixPartsRun, paced_parts, Shape::paced)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor of the machine: the same poll for 2 s with no download.
void BM_ProgressIdle(benchmark::State& state) {
  PollFigures f;
  for (auto _ : state) {
    auto u = updaterFor(cloudFor(Shape::ranged, 16));
    const auto until = Clock::now() + 2s;
    pollProgress(*u, f, [&] { return Clock::now() < until; });
  }
  f.put(state);
}
BENCHMARK(BM_ProgressIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The probe answered 200 with the whole 100 MiB: what the client read from
// the probe's arrival at the fake to the next request's (the one stream,
// answered 503 here, which ends the attempt).
void BM_ProbeAnswered200(benchmark::State& state) {
  const std::string base = cloudFor(Shape::probe200, 100);
  ProbeFigures& f = probeFigures();
  int64_t read = 0, wrote = 0;
  for (auto _ : state) {
    f.readAtNext = -1;
    f.probeServed = false;
    auto u = updaterFor(base);
    if (!u->StartUpdateDownload().ok()) {
      state.SkipWithError("start failed");
      break;
    }
    const auto until = Clock::now() + kDownloadBound;
    while ((f.readAtNext.load() < 0 || !f.probeServed) && Clock::now() < until) std::this_thread::sleep_for(1ms);
    u.reset();  // joins the download, which ends on the failed attempt
    if (f.readAtNext.load() < 0) {
      state.SkipWithError("the stream after the probe never came");
      break;
    }
    read = std::max(read, f.readAtNext.load() - f.readAtProbe.load());
    wrote = std::max(wrote, f.fakeWrote.load());
    state.SetIterationTime(static_cast<double>(f.nextArrived.load() - f.probeArrived.load()) / 1e9);
  }
  state.counters["client_read_bytes"] = static_cast<double>(read);
  state.counters["fake_wrote_bytes"] = static_cast<double>(wrote);
  state.counters["answer_bytes"] = static_cast<double>(100 * kMiB);
}
BENCHMARK(BM_ProbeAnswered200)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The failed attempts of the probe case log a line each.
  kelo::setLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
