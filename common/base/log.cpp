#include "common/base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace kelo {
namespace {

std::mutex g_sinkMu;
std::shared_ptr<LogSink> g_sink;  // GUARDED_BY(g_sinkMu)

std::string timePrefix() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &lt);
  return std::string(buf, n);
}

}  // namespace

void logLine(std::string_view text) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(text);
    return;
  }
  std::string line = timePrefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view text) {
  logLine(text);
  std::_Exit(1);
}

void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  g_sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

}  // namespace kelo
