// The real kelo-erp under a steady stream of collection submits, killed at
// random moments and restarted: the store files never tear, a ".tmp" is never
// loaded, every acknowledged product survives and nothing lands half-written.
// With a small journal bound the snapshot is rewritten every few submits, so
// kills land in journal appends, in rewrites and between a rewrite's rename and
// its journal's restart (held open by a pause in the process).
// DESIGN: each round starts the binary, runs kClients submit threads until the
// main thread kills the process, joins them, then inspects the data folder
// before the next start. All randomness comes from one fixed seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "back/accounts/users.h"
#include "back/library/store.h"
#include "common/testing/reserved_port.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/json/json.h"
#include "common/net/client.h"

namespace kelo::crash_safety_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::kAdminToken;
using testing::kMemberToken;
using testing::TempDir;

constexpr int kClients = 4;
constexpr int kKills = 20;
constexpr auto kSubmitPause = std::chrono::milliseconds(15);
const char* const kStoreFiles[] = {"products.json", "history.json", "folders.json", "users.json"};

// A bound of a few submits' entries: rewrites all the time.
const char* const kSmallBound = "16384";

// The backend binary on a data folder and a port held for it, output
// discarded. Thread-compatible.
class Erp {
 public:
  // `env`: NAME=value pairs for the process.
  Erp(const std::string& data, const std::string& frontend, const std::vector<std::string>& env = {})
      : port_(reserved_.port()) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      std::string prog = KELO_ERP_PATH, p = std::to_string(port_);
      std::vector<std::string> args = {prog, "-data", data, "-addr", "127.0.0.1", "-port", p, "-frontend", frontend};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Erp() {
    if (pid_ > 0) stop(SIGKILL);
  }

  // Waits until health answers; false when the process ended or never listened.
  bool ready() const {
    net::ClientOptions o;
    o.timeout = std::chrono::milliseconds(1000);
    for (int i = 0; i < 600; ++i) {
      Result<net::Response> r = net::Client(o).get(url("/api/v1/health"));
      if (r.ok() && r->status == 200) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      usleep(50 * 1000);
    }
    return false;
  }
  // Signals and reaps; answers the exit code (128 + signal when killed).
  int stop(int sig) {
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  testing::ReservedPort reserved_;
  pid_t pid_ = -1;
  int port_;
};

// One submit: what was sent, whether and when it was answered.
struct Sent {
  std::string key;  // unique per submit, the product's name
  std::string id;   // from the answer; empty when not answered with 200
  Clock::time_point answeredAt;
};

std::string submitBody(const std::string& key) {
  return R"({"source":{"platform":"shopee","itemId":")" + key + R"(","link":"L"},"name":")" + key +
         R"(","description":"desc-)" + key + R"(","price":12.5,"stock":3,"images":["img-)" + key + R"("]})";
}

// Submits until `stop` is set, appending every attempt to `out`.
void client(const Erp& erp, int n, const std::atomic<bool>& stop, std::mutex& mu, std::vector<Sent>& out, int round) {
  net::ClientOptions o;
  o.timeout = std::chrono::milliseconds(5000);
  net::Client c(o);
  for (int i = 0; !stop.load(); ++i) {
    Sent s;
    s.key = "crash-" + std::to_string(round) + "-" + std::to_string(n) + "-" + std::to_string(i);
    net::Request r;
    r.method = "POST";
    r.url = erp.url("/api/v1/collection/submit");
    r.body = submitBody(s.key);
    r.headers.set("Authorization", std::string("Bearer ") + kMemberToken);
    r.headers.set("Content-Type", "application/json");
    Result<net::Response> res = c.send(r);
    s.answeredAt = Clock::now();
    if (res.ok() && res->status == 200) {
      Result<json::Value> v = json::parse(res->body);
      if (v.ok() && v->is_object() && v->contains("id")) s.id = (*v)["id"].get<std::string>();
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      out.push_back(s);
    }
    std::this_thread::sleep_for(kSubmitPause);
  }
}

// Every store file that exists parses; answers the product list (name -> record)
// as the next start would load it: the snapshot file with the journal over it.
std::map<std::string, json::Value> checkFiles(const std::string& data) {
  std::map<std::string, json::Value> byName;
  for (const char* f : kStoreFiles) {
    std::string path = data + "/" + f;
    EXPECT_FALSE(fs::exists(path + ".bak")) << f << " was found torn at some start";
    if (!fs::exists(path)) continue;
    Result<std::string> text = readFile(path);
    EXPECT_TRUE(text.ok()) << f;
    if (!text.ok()) continue;
    Result<json::Value> v = json::parse(*text);
    EXPECT_TRUE(v.ok()) << f << " does not parse: " << text->substr(0, 200);
  }
  // Opened on a copy, so the copy's journal is the one cut at a torn tail.
  TempDir copy;
  fs::copy(data, copy.file("d"), fs::copy_options::recursive);
  StoreOptions o;
  o.migrations = std::vector<LoadMigration>{};
  o.archiveFailedQueue = nullptr;
  Result<std::shared_ptr<Store>> store = Store::NewStore(copy.file("d"), o);
  EXPECT_TRUE(store.ok()) << store.status().message();
  if (!store.ok()) return byName;
  for (const Product& p : (*store)->ListScoped({"", true})) {
    Result<json::Value> v = json::parse(json::marshalOrEmpty(p));
    if (v.ok()) byName[p.name] = *v;
  }
  return byName;
}

// A record that names one of our submits carries every member of that submit.
void expectWhole(const std::string& key, const json::Value& p) {
  EXPECT_TRUE(p.contains("id") && p["id"].is_string() && !p["id"].get<std::string>().empty()) << key;
  EXPECT_TRUE(p.contains("description") && p["description"] == ("desc-" + key)) << key;
  EXPECT_TRUE(p.contains("images") && p["images"].is_array() && p["images"].size() == 1 &&
              p["images"][0] == ("img-" + key))
      << key;
  EXPECT_TRUE(p.contains("stock") && p["stock"] == 3) << key;
}

// A fresh data folder with the two accounts of TestBackend.
void seedAccounts(const std::string& data) {
  fs::create_directories(data);
  Result<std::unique_ptr<UserStore>> users = UserStore::Open(data);
  ASSERT_TRUE(users.ok()) << users.status().message();
  (*users)->SetToken("admin", kAdminToken, true, 0);
  (*users)->SetToken("alice", kMemberToken, false, 0);
  ASSERT_TRUE(fs::exists(data + "/users.json"));
}

// Every attempt of one round and the moment of its signal.
struct Round {
  std::vector<Sent> sent;
  Clock::time_point killedAt;
};

class CrashRun {
 public:
  CrashRun() : data_(dir_.file("data")), frontend_(dir_.file("fe")) {
    fs::create_directories(frontend_);
    seedAccounts(data_);
  }

  // One round: start, submit for `runFor` (or, with `killInRewrite`, until a
  // rewrite is held between its rename and its journal's restart), signal,
  // inspect.
  void round(int n, int sig, std::chrono::milliseconds runFor, const std::vector<std::string>& env = {},
             bool killInRewrite = false) {
    // A leftover temp file is never the real one: plant a foreign record in it.
    testing::writeFile(data_ + "/products.json.tmp", R"([{"id":"planted-tmp","name":"planted","owner":"alice"}])");
    Erp erp(data_, frontend_, env);
    ASSERT_TRUE(erp.ready()) << "round " << n;
    net::Request get;
    get.url = erp.url("/api/v1/products/planted-tmp");
    get.headers.set("Authorization", std::string("Bearer ") + kAdminToken);
    Result<net::Response> planted = net::Client().send(get);
    ASSERT_TRUE(planted.ok());
    EXPECT_EQ(planted->status, 404) << "a .tmp file was loaded: " << planted->body;

    Round r;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back(client, std::cref(erp), c, std::cref(stop), std::ref(mu), std::ref(r.sent), n);
    if (killInRewrite) {
      // The rename puts a new "products.json" in place; the pause keeps the
      // old journal for seconds after it, so the kill lands in between.
      auto before = fs::exists(data_ + "/products.json") ? fs::last_write_time(data_ + "/products.json")
                                                         : fs::file_time_type::min();
      auto deadline = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < deadline) {
        std::error_code ec;
        auto t = fs::last_write_time(data_ + "/products.json", ec);
        if (!ec && t != before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_LT(Clock::now(), deadline) << "no rewrite happened";
    } else {
      std::this_thread::sleep_for(runFor);
    }
    r.killedAt = Clock::now();
    int code = erp.stop(sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(code, 0);
    }
    stop = true;
    for (auto& t : clients) t.join();
    rounds_.push_back(std::move(r));
    verify();
  }

  int answered() const {
    int k = 0;
    for (const Round& r : rounds_)
      for (const Sent& s : r.sent) k += !s.id.empty();
    return k;
  }

 private:
  // Every answered product is present, by id, in every later state.
  void verify() {
    std::map<std::string, json::Value> byName = checkFiles(data_);
    for (size_t i = 0; i < rounds_.size(); ++i) {
      for (const Sent& s : rounds_[i].sent) {
        auto it = byName.find(s.key);
        if (it != byName.end()) expectWhole(s.key, it->second);
        if (s.id.empty()) continue;
        ASSERT_NE(it, byName.end()) << "acknowledged product lost: " << s.key << " (round " << i << ")";
        EXPECT_EQ(it->second["id"], s.id) << s.key;
      }
    }
    // Everything in the file came from a submit (or nothing at all).
    for (const auto& [name, p] : byName) EXPECT_EQ(name.rfind("crash-", 0), 0u) << name;
  }

  TempDir dir_;
  std::string data_, frontend_;
  std::vector<Round> rounds_;
};

TEST(CrashSafety, SigkillAtRandomMomentsKeepsFilesWholeAndAcknowledgedProductsPresent) {
  std::mt19937 rng(16);
  std::uniform_int_distribution<int> runMs(150, 1400);
  CrashRun run;
  for (int i = 0; i < kKills; ++i) {
    run.round(i, SIGKILL, std::chrono::milliseconds(runMs(rng)));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(run.answered(), kKills * kClients) << "the load never reached the server";
}

TEST(CrashSafety, SigkillDuringJournalRewritesLosesNoAnsweredProduct) {
  std::mt19937 rng(22);
  std::uniform_int_distribution<int> runMs(150, 1400);
  const std::vector<std::string> rewriting = {std::string("KELO_TEST_JOURNAL_BOUND=") + kSmallBound};
  const std::vector<std::string> held = {rewriting[0], "KELO_TEST_REWRITE_PAUSE_MS=3000"};
  CrashRun run;
  for (int i = 0; i < 9; ++i) {
    // Random moments while rewrites come every few submits, and every third
    // round a kill between a rewrite's rename and its journal's restart.
    if (i % 3 == 2)
      run.round(i, SIGKILL, {}, held, true);
    else
      run.round(i, SIGKILL, std::chrono::milliseconds(runMs(rng)), rewriting);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(run.answered(), 9 * kClients) << "the load never reached the server";
}

TEST(CrashSafety, SigtermLosesNoAnsweredProduct) {
  std::mt19937 rng(16);
  std::uniform_int_distribution<int> runMs(100, 900);
  CrashRun run;
  for (int i = 0; i < 3; ++i) {
    run.round(i, SIGTERM, std::chrono::milliseconds(runMs(rng)));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(run.answered(), 0);
}

}  // namespace
}  // namespace kelo::crash_safety_test
