#include "back/collect/collect_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "back/frame/api.h"
#include "back/accounts/auth.h"
#include "back/frame/server.h"
#include "common/base/files.h"
#include "common/base/hash.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr size_t kMaxAccountFileName = 64;
constexpr size_t kMaxLogLines = 2000;
constexpr size_t kMaxLevelBytes = 12;
constexpr size_t kMaxMsgBytes = 4000;
constexpr off_t kLogCutAbove = 20 * 1024 * 1024;
constexpr off_t kLogKeepTail = 1024 * 1024;

std::mutex collectLogMu;    // every collect-log append, all accounts
std::mutex collectStateMu;  // every collect-state read and write, all accounts

bool isSafeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string safeForm(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (isSafeByte(name[i])) {
      out += name[i++];
      continue;
    }
    out += '_';
    while (i < name.size() && !isSafeByte(name[i])) ++i;
  }
  if (out.size() > kMaxAccountFileName) out.resize(kMaxAccountFileName);
  return out;
}

std::string collectLogDir(const Server& s) { return joinPath(s.dataDir, "collect-logs"); }
std::string collectStateDir(const std::string& dataDir, const std::string& account) {
  return joinPath(joinPath(dataDir, "collect-states"), collectAccountFileName(account));
}

// Replaces path with its last kLogKeepTail bytes, read by seeking to them.
void cutToTail(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string tail(static_cast<size_t>(kLogKeepTail), '\0');
  size_t got = 0;
  const off_t from = size - kLogKeepTail;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  tail.resize(got);
  (void)writeFileAtomic0644(path, tail);
}

struct LogLine {
  int64_t ts = 0;
  std::string level;
  std::string msg;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ts", s.ts);
    f("level", s.level);
    f("msg", s.msg);
  }
};

struct LogBody {
  std::string account;  // ignored: the lines are the caller's
  std::vector<LogLine> lines;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("account", s.account);
    f("lines", s.lines);
  }
};

struct StateBody {
  std::string account;
  std::optional<json::Value> state;   // null or absent: the file stays
  std::optional<json::Value> memory;  // null or absent: the file stays
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("account", s.account);
    f("state", s.state);
    f("memory", s.memory);
  }
};

// REQUIRES: collectStateMu held.
json::Value readStateFile(const std::string& path) {
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok() || bytes->empty()) return nullptr;
  Result<json::Value> v = json::parse(*bytes, json::ParseMode::kDocument);
  return v.ok() ? *v : json::Value(nullptr);
}

}  // namespace

std::string collectAccountFileName(std::string_view account) {
  std::string name = trim(account);
  if (name.empty()) return "unknown";
  std::string safe = safeForm(name);
  if (safe == name) return name;  // only safe bytes and at most 64 of them
  return safe + "-" + sha256Hex(name).substr(0, 16);
}

std::string formatCollectLogLine(int64_t unixMs, std::string_view level, std::string_view msg) {
  time_t secs = static_cast<time_t>(unixMs / 1000);
  if (unixMs < 0 && unixMs % 1000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} | {} | {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level, msg);
}

void appendCollectLog(const std::string& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogCutAbove) cutToTail(path, st.st_size);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

Status writeFileAtomic0644(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".writing-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return osError("open", tmp, errno);
  auto fail = [&](std::string_view op) {
    Status st = osError(op, tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  };
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Status st = osError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = osError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return st;
  }
  return Status::OK();
}

void removeCollectState(const std::string& dataDir, const std::string& account) {
  std::lock_guard<std::mutex> lock(collectStateMu);
  std::error_code ec;
  std::filesystem::remove_all(collectStateDir(dataDir, account), ec);
}

void Server::handleCollectLog(http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) return errJSON(w, 401, "请先登录");
  LogBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "bad body");
  if (b.lines.empty()) return errJSON(w, 400, "empty lines");
  if (b.lines.size() > kMaxLogLines) b.lines.resize(kMaxLogLines);

  const std::string dir = collectLogDir(*this);
  (void)makeDirs(dir, 0755);  // a failure shows only as a failed append
  const std::string path = joinPath(dir, collectAccountFileName(u->username) + ".log");
  const int64_t now = unixMillis(options.clock->now());
  std::lock_guard<std::mutex> lock(collectLogMu);
  std::string text;
  for (const LogLine& l : b.lines) {
    std::string msg = trim(l.msg);
    if (msg.empty()) continue;
    if (msg.size() > kMaxMsgBytes) msg.resize(kMaxMsgBytes);
    std::string level = trim(l.level);
    if (level.empty()) level = "info";
    if (level.size() > kMaxLevelBytes) level.resize(kMaxLevelBytes);
    text += formatCollectLogLine(l.ts < 1 ? now : l.ts, level, msg);
  }
  if (!text.empty()) appendCollectLog(path, text);
  writeJSON(w, 200, OkBody{});
}

void Server::handlePutCollectState(http::Request& r, http::ResponseWriter& w) {
  if (!userFromCtx(r)) return errJSON(w, 401, "请先登录");
  StateBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "bad body");
  const std::string dir = collectStateDir(dataDir, uploadTarget(*users, r, b.account));
  if (Status st = makeDirs(dir, 0755); !st.ok()) return errJSON(w, 500, st.message());
  std::lock_guard<std::mutex> lock(collectStateMu);
  for (auto [name, value] : {std::pair{"state.json", &b.state}, std::pair{"memory.json", &b.memory}}) {
    if (!*value) continue;
    Result<std::string> bytes = json::marshal(**value);
    if (!bytes.ok()) return errJSON(w, 500, bytes.status().message());
    if (Status st = writeFileAtomic0644(joinPath(dir, name), *bytes); !st.ok()) return errJSON(w, 500, st.message());
  }
  writeJSON(w, 200, OkBody{});
}

void Server::handleGetCollectState(http::Request& r, http::ResponseWriter& w) {
  if (!userFromCtx(r)) return errJSON(w, 401, "请先登录");
  const std::string dir = collectStateDir(dataDir, uploadTarget(*users, r, r.query("account")));
  json::Value out = json::Value::object();
  {
    std::lock_guard<std::mutex> lock(collectStateMu);
    out["state"] = readStateFile(joinPath(dir, "state.json"));
    out["memory"] = readStateFile(joinPath(dir, "memory.json"));
  }
  writeJSON(w, 200, out);
}

}  // namespace kelo
