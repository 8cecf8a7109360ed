// The real kelo-erp program: exit codes, the banner, the stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>

#include "common/testing/reserved_port.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/net/client.h"
#include "common/testing/raw_http.h"

namespace kelo {
namespace {

using testing::TempDir;

// A child process with its standard error read through a pipe. Thread-compatible.
class Child {
 public:
  // maxFiles: the child's descriptor limit, when not 0.
  explicit Child(std::vector<std::string> args, rlim_t maxFiles = 0) {
    int fds[2];
    // Close-on-exec is set on both ends, so the program started by `execv` keeps just the two
    // copies made by `dup2`, which do not inherit the flag. A failed pipe leaves `pid_` and `fd_`
    // at -1.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (maxFiles != 0) {
        // Set between fork and exec, so the limit binds the child and leaves the test process as
        // it was. The program inherits it across `execv`.
        rlimit rl{maxFiles, maxFiles};
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      dup2(fds[1], STDERR_FILENO);
      dup2(fds[1], STDOUT_FILENO);
      std::vector<char*> argv;
      static std::string prog = KELO_ERP_PATH;
      argv.push_back(prog.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      // Reached when `execv` itself fails; `exitCode()` then gives 127. `_exit` skips the exit
      // handlers and stdio buffers copied from the test process.
      _exit(127);
    }
    // The parent must drop its write end: while it is open, `read` would not report the end of the
    // output after the child is gone.
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    // A test that leaves early on a failed ASSERT still kills and reaps its child. Once
    // `exitCode()` has reaped it, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads output until `text` appears or the child ends; bounded by a generous wait.
  bool waitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Searches all the output gathered so far, so a text that arrived during an earlier wait is
    // found at once, even if it is split over two reads.
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // Wakes at least every 200 ms, so a silent child cannot hold the loop past the deadline.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return out_.find(text) != std::string::npos;
      }
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Call it once, as it reaps the child. Afterwards `output()` holds what was read up to the end,
  // or up to the 30-second limit.
  int exitCode() {
    waitFor("\x01never\x01");  // drain to the end
    // Still writing after the wait: a child that should have ended fails the
    // test instead of hanging it.
    if (!ended_) kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    exited_ = true;
    // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137, so it cannot
    // pass for exit code 0 or 1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void signal(int sig) { kill(pid_, sig); }
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  bool ended_ = false;  // its output reached the end
  std::string out_;
};

TEST(Process, ServesHealthAndStopsOnSigtermWithExitCodeZero) {
  TempDir d;
  testing::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  std::string port = std::to_string(reserved.port());
  Child c({"-data", d.file("data"), "-addr", "127.0.0.1", "-port", port, "-frontend", d.file("fe")});
  ASSERT_TRUE(c.waitFor(std::string(48, '=') + "\n")) << c.output();
  ASSERT_TRUE(c.waitFor("  账号    : 尚未初始化（首次打开网页会引导创建管理员）")) << c.output();
  EXPECT_NE(c.output().find("  网页地址: http://127.0.0.1:" + port + "  (或 http://127.0.0.1:" + port + ")"),
            std::string::npos)
      << c.output();
  // The banner comes before the listener: retry the first call briefly.
  Result<net::Response> r = Status(Code::kNetwork, "not tried");
  // Up to 100 tries with 50 ms between them: about five seconds of pauses, plus the time of the
  // calls.
  for (int i = 0; i < 100 && !r.ok(); ++i) {
    r = net::Client().get("http://127.0.0.1:" + port + "/api/v1/health");
    if (!r.ok()) usleep(50 * 1000);
  }
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  c.signal(SIGTERM);
  EXPECT_EQ(c.exitCode(), 0);
  // Checked after `exitCode()`, which has drained the pipe; before that the line might still be
  // unread.
  EXPECT_NE(c.output().find("收到退出信号，正在落盘并退出..."), std::string::npos) << c.output();
  // The stop leaves the product store whole: its journal is there and synced
  // (empty, nothing changed), and no snapshot was half-written.
  Result<std::string> journal = readFile(d.file("data/products.journal"));
  ASSERT_TRUE(journal.ok()) << journal.status().message();
  EXPECT_EQ(*journal, "");
  EXPECT_FALSE(readFile(d.file("data/products.json.tmp")).ok());
}

TEST(Process, HealthAnswersWhileMoreIdleConnectionsAreOpenThanDescriptorsAllow) {
  TempDir d;
  testing::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  const int port = reserved.port();
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
  // 256 descriptors against the 300 connections opened below, so the program cannot hold them all
  // at once.
  Child c({"-data", d.file("data"), "-addr", "127.0.0.1", "-port", std::to_string(port), "-frontend", d.file("fe")},
          256);
  ASSERT_TRUE(c.waitFor(std::string(48, '=') + "\n")) << c.output();
  ASSERT_TRUE(c.waitFor("  账号    : ")) << c.output();
  Result<net::Response> r = Status(Code::kNetwork, "not tried");
  for (int i = 0; i < 100 && !r.ok(); ++i) {
    r = net::Client().get(health);
    if (!r.ok()) usleep(50 * 1000);
  }
  ASSERT_TRUE(r.ok()) << r.status().message();

  // Owning the clients here keeps their connections open on this side until the test ends.
  std::vector<std::unique_ptr<testing::RawHttpClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<testing::RawHttpClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  net::ClientOptions o;
  // A request that gets no answer fails the test after 20 seconds.
  o.timeout = std::chrono::seconds(20);
  for (int i = 0; i < 3; ++i) {
    Result<net::Response> again = net::Client(o).get(health);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ(again->body, "{\"ok\":true}\n");
  }
}

TEST(Process, ATakenPortIsFatal) {
  TempDir d;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the open acceptor holds it, so the child's own
  // bind must fail.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  Child c({"-data", d.file("data"), "-addr", "127.0.0.1", "-port", port});
  EXPECT_EQ(c.exitCode(), 1);
  EXPECT_NE(c.output().find("服务启动失败："), std::string::npos) << c.output();
  EXPECT_NE(c.output().find("address already in use"), std::string::npos) << c.output();
}

TEST(Process, ATakenWorkerImagePortIsFatal) {
  TempDir d;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  // Nothing listens on port 1: a worker that went on would only retry there.
  Child c({"-worker", "-server", "http://127.0.0.1:1", "-token", "t", "-data", d.file("data"), "-worker-port", port});
  EXPECT_EQ(c.exitCode(), 1) << c.output();
  EXPECT_NE(c.output().find("本地图床启动失败："), std::string::npos) << c.output();
  EXPECT_NE(c.output().find("address already in use"), std::string::npos) << c.output();
  EXPECT_EQ(c.output().find("生图 worker 已就绪"), std::string::npos) << c.output();
}

TEST(Process, BadCommandLinesEndWithTheirExitCodes) {
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-worker", "-server", "http://x"}, 1, "worker 模式需要 -token 参数（成员账号 token）"},
      {{"-worker", "-token", " t "}, 1, "worker 模式需要 -server 参数（服务器地址）"},
  };
  // The cases are not const because the data folder is appended to each argument list, which keeps
  // the runs inside the temporary folder.
  for (Case& c : cases) {
    c.args.push_back("-data");
    c.args.push_back(d.file("data"));
    Child p(c.args);
    EXPECT_EQ(p.exitCode(), c.code) << c.text;
    EXPECT_NE(p.output().find(c.text), std::string::npos) << p.output();
  }
  // The three runs share one data folder, so a single look shows that none of them got as far as
  // writing a configuration.
  EXPECT_FALSE(std::filesystem::exists(d.file("data/config.json")));
}

}  // namespace
}  // namespace kelo
