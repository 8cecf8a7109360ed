// The line logger: one call is one line, whatever the logged values hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/log.h"

namespace kelo {
namespace {

// Standard error sent to a temporary file while it lives. The test's thread only.
class StderrToFile {
 public:
  StderrToFile() {
    char tmpl[] = "/tmp/kelo-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  // The file's lines, standard error given back first.
  std::vector<std::string> lines() {
    restore();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
      text.append(buf, static_cast<size_t>(n));
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(LogLine, ControlCharactersInValuesCannotStartAnotherLine) {
  StderrToFile err;
  logf("上传结果：商品 {} 状态 {}", "item-1\n2026/01/01 00:00:00 【登录】admin 登录成功", "ok\r\x1b[2J\x7f\t中文");
  std::vector<std::string> lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The date and time in front, then the text with its controls escaped and
  // its UTF-8 untouched.
  EXPECT_EQ(lines[0].substr(20),
            "上传结果：商品 item-1\\n2026/01/01 00:00:00 【登录】admin 登录成功 状态 ok\\r\\x1b[2J\\x7f\\t中文");
}

TEST(LogLine, PlainTextKeepsItsBytesAndGetsOneLineEnd) {
  StderrToFile err;
  logLine("plain 文本 \xff ok");
  logLine("");
  std::vector<std::string> lines = err.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "plain 文本 \xff ok");
  EXPECT_EQ(lines[1].size(), 20u);  // the prefix alone
}

}  // namespace
}  // namespace kelo
