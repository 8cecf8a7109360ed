#include "back/collect/collect_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "back/frame/api.h"
#include "back/accounts/auth.h"
#include "back/frame/server.h"
#include "common/base/file_write.h"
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

// Collect files are 0644 (folders 0755). A replace (a state file, a cut log)
// goes through a unique temporary file flushed before the rename; an append
// to the log is never flushed.
const ReplaceOptions kCollectReplace{
    .mode = 0644, .temp = TempName::kUnique, .flush = Flush::kRequired, .renameErrorNamesTarget = false};
const AppendOptions kLogAppend{0644, Flush::kNone};

// Replaces path with its last kLogKeepTail bytes, copied in chunks by seeking
// to them; a read that ends early keeps what was read.
void cutToTail(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)replaceFileStreamed(
      path,
      [&](const ChunkSink& sink) {
        std::string buf(64 * 1024, '\0');
        for (off_t at = size - kLogKeepTail; at < size;) {
          size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), size - at));
          ssize_t n = ::pread(fd, buf.data(), want, at);
          if (n <= 0) break;
          if (Status st = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) return st;
          at += n;
        }
        return Status::OK();
      },
      kCollectReplace);
  ::close(fd);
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
  (void)appendFile(path, text, kLogAppend);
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
    if (Status st = replaceFile(joinPath(dir, name), *bytes, kCollectReplace); !st.ok())
      return errJSON(w, 500, st.message());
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
