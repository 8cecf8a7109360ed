// The extension's claim/report loop, or a loop of GET /api/v1/health, against
// a running server on 127.0.0.1 over kept-alive connections; one thread per
// connection, each waiting for an answer before it sends the next request.
//   kelo-claim-load --port P --token T --pairs N [--threads K]
//     claims and reports as uploaded the first N products of a library written
//     by kelo-make-library (their ids), split among K threads (default 4);
//     --from K starts at its K-th product, --by-second 1 adds the pairs ended
//     in each second of the loop
//   kelo-claim-load --port P --token T --enqueue N [--threads K]
//     the seller's enqueue of those N products before the extension claims
//     them, 500 ids a request, split among K threads
//   kelo-claim-load --port P --health SECONDS [--threads K]
//     health requests for that long, or until SIGINT
// Prints one line of figures: per second, and p50/p99 latency in microseconds.
// A claim that does not answer {"claimed":1,...} or a report that does not
// answer "uploaded":1 counts as an error; the tool then exits 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/realistic_product.h"
#include "common/testing/raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gInterrupted = 0;

struct Options {
  int port = 0;
  std::string token;
  uint64_t pairs = 0;
  uint64_t enqueue = 0;
  double healthSeconds = 0;
  int threads = 4;
  uint64_t from = 0;      // the first product of the pairs
  bool bySecond = false;  // pairs per second of the loop, second by second
};

// One thread's connection and what it measured. Thread-compatible.
struct Worker {
  std::vector<double> micros;
  std::vector<Clock::time_point> ended;  // of each pair
  int64_t errors = 0;
};

std::string post(const Options& o, std::string_view path, const std::string& body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + o.token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one request and reads its answer; the time of the round trip goes to
// w.micros. A connection lost is opened again for the next request.
template <class Check>
void roundTrip(std::unique_ptr<kelo::testing::RawHttpClient>& c, int port, const std::string& request, Worker& w,
               Check&& check) {
  if (!c || !c->connected()) c = std::make_unique<kelo::testing::RawHttpClient>(port);
  auto t0 = Clock::now();
  bool sent = c->send(request);
  kelo::testing::RawReply r = sent ? c->read() : kelo::testing::RawReply{};
  w.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  if (!r.ok) c.reset();
  if (!r.ok || r.status != 200 || !check(r.body)) ++w.errors;
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

int report(const char* label, double count, double seconds, std::vector<Worker>& workers) {
  std::vector<double> all;
  int64_t errors = 0;
  for (Worker& w : workers) {
    all.insert(all.end(), w.micros.begin(), w.micros.end());
    errors += w.errors;
  }
  std::printf("%s %.0f/s p50_us %.0f p99_us %.0f errors %lld\n", label, count / seconds, percentile(all, 0.5),
              percentile(all, 0.99), static_cast<long long>(errors));
  return errors == 0 ? 0 : 1;
}

using Client = std::unique_ptr<kelo::testing::RawHttpClient>;

// Splits items 0..count-1 among the threads, each with a connection of its
// own (item i on thread i mod K); answers the seconds they took.
template <class Item>
double splitAmongThreads(const Options& o, size_t count, std::vector<Worker>& workers, Item&& item) {
  workers.assign(static_cast<size_t>(o.threads), Worker{});
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      Client c;
      for (size_t i = static_cast<size_t>(t); i < count; i += static_cast<size_t>(o.threads))
        item(c, workers[static_cast<size_t>(t)], i);
    });
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Pairs ended in each whole second from the start, as "by_second a,b,...".
void printBySecond(std::vector<Worker>& workers, Clock::time_point t0) {
  std::vector<int64_t> counts;
  for (const Worker& w : workers)
    for (Clock::time_point at : w.ended) {
      const auto s = static_cast<size_t>(std::chrono::duration<double>(at - t0).count());
      if (counts.size() <= s) counts.resize(s + 1);
      ++counts[s];
    }
  std::printf("by_second");
  for (size_t s = 0; s < counts.size(); ++s) std::printf("%s%lld", s ? "," : " ", static_cast<long long>(counts[s]));
  std::printf("\n");
}

int runPairs(const Options& o) {
  std::vector<std::string> ids;
  ids.reserve(o.pairs);
  for (uint64_t n = 0; n < o.pairs; ++n) ids.push_back(kelo::bench::realisticProduct(o.from + n, "").id);
  std::vector<Worker> workers;
  const auto t0 = Clock::now();
  double seconds = splitAmongThreads(o, ids.size(), workers, [&](Client& c, Worker& w, size_t i) {
    roundTrip(c, o.port, post(o, "/api/v1/upload/claim", "{\"ids\":[\"" + ids[i] + "\"]}"), w,
              [](const std::string& b) { return b.find("\"claimed\":1,") != std::string::npos; });
    roundTrip(c, o.port,
              post(o, "/api/v1/upload/report",
                   "{\"results\":[{\"id\":\"" + ids[i] + "\",\"status\":\"uploaded\",\"itemId\":\"9" +
                       std::to_string(i) + "\",\"error\":\"\"}]}"),
              w, [](const std::string& b) { return b.find("\"uploaded\":1}") != std::string::npos; });
    w.ended.push_back(Clock::now());
  });
  const int rc = report("pairs", static_cast<double>(ids.size()), seconds, workers);
  if (o.bySecond) printBySecond(workers, t0);
  return rc;
}

int runEnqueue(const Options& o) {
  constexpr uint64_t kPerRequest = 500;
  std::vector<std::string> bodies;
  for (uint64_t from = 0; from < o.enqueue; from += kPerRequest) {
    std::string body = "{\"ids\":[";
    for (uint64_t n = from; n < std::min(o.enqueue, from + kPerRequest); ++n)
      body += (n == from ? "\"" : ",\"") + kelo::bench::realisticProduct(n, "").id + "\"";
    bodies.push_back(body + "]}");
  }
  std::vector<Worker> workers;
  double seconds = splitAmongThreads(o, bodies.size(), workers, [&](Client& c, Worker& w, size_t i) {
    roundTrip(c, o.port, post(o, "/api/v1/upload/enqueue", bodies[i]), w,
              [](const std::string& b) { return b.find("\"ok\":true") != std::string::npos; });
  });
  return report("enqueued", static_cast<double>(o.enqueue), seconds, workers);
}

int runHealth(const Options& o) {
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<Worker> workers(static_cast<size_t>(o.threads));
  std::vector<std::thread> threads;
  std::atomic<int64_t> count{0};
  const auto end = Clock::now() + std::chrono::duration<double>(o.healthSeconds);
  auto t0 = Clock::now();
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<kelo::testing::RawHttpClient> c;
      Worker& w = workers[static_cast<size_t>(t)];
      int64_t n = 0;
      for (; !gInterrupted && Clock::now() < end; ++n)
        roundTrip(c, o.port, request, w, [](const std::string& b) { return b == "{\"ok\":true}\n"; });
      count += n;
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return report("health", static_cast<double>(count.load()), seconds, workers);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--port")
      o.port = std::atoi(v);
    else if (flag == "--token")
      o.token = v;
    else if (flag == "--pairs")
      o.pairs = std::strtoull(v, nullptr, 10);
    else if (flag == "--enqueue")
      o.enqueue = std::strtoull(v, nullptr, 10);
    else if (flag == "--health")
      o.healthSeconds = std::atof(v);
    else if (flag == "--threads")
      o.threads = std::max(1, std::atoi(v));
    else if (flag == "--from")
      o.from = std::strtoull(v, nullptr, 10);
    else if (flag == "--by-second")
      o.bySecond = std::string_view(v) == "1";
  }
  if (o.port <= 0 || (o.pairs > 0) + (o.enqueue > 0) + (o.healthSeconds > 0) != 1) {
    std::fprintf(stderr,
                 "usage: kelo-claim-load --port P (--token T (--pairs N | --enqueue N) | --health SECONDS) "
                 "[--threads K] [--from K] [--by-second 1]\n");
    return 2;
  }
  std::signal(SIGINT, [](int) { gInterrupted = 1; });
  if (o.enqueue > 0) return runEnqueue(o);
  return o.pairs > 0 ? runPairs(o) : runHealth(o);
}
