/*
 * Turns each text into one escaped line and hands it to the installed sink or, with a time prefix,
 * to standard error. fatal() logs through the same path before it ends the process. The sink is
 * the only shared state.
 */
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

std::string escapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);  // bytes of UTF-8 sequences are all 0x80 and above
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void logLine(std::string_view text) {
  // A caller's own line end is not part of the line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string escaped = escapeLogText(text);
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    // The copied pointer keeps the sink alive if setLogSink() replaces it meanwhile, and the sink
    // runs without the mutex.
    sink = g_sink;
  }
  if (sink) {
    (*sink)(escaped);
    return;
  }
  std::string line = timePrefix();
  line.append(escaped);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // write() may take only part of the line; the loop goes on from there.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view text) {
  logLine(text);
  // _Exit runs no atexit handlers or static destructors, so other threads never meet destroyed
  // globals.
  std::_Exit(1);
}

void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  // An empty function becomes a null pointer, which logLine() tests for.
  g_sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

}  // namespace kelo
