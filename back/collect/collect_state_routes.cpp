// The collection client's log lines and resumable state of the caller's
// account (or, for an administrator, a named one).
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "back/accounts/auth.h"
#include "back/collect/collect_routes.h"
#include "back/collect/collect_state.h"
#include "back/frame/api.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/base/timeutil.h"
#include "common/json/raw_member.h"

namespace kelo {
namespace {

constexpr size_t kMaxLogLines = 2000;
constexpr size_t kMaxLevelBytes = 12;
constexpr size_t kMaxMsgBytes = 4000;

// Thread-compatible value type.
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

// Thread-compatible value type.
struct LogBody {
  std::string account;  // ignored: the lines are the caller's
  std::vector<LogLine> lines;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("account", s.account);
    f("lines", s.lines);
  }
};

// Thread-compatible value type.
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

// REQUIRES: collectStateMutex() held.
json::Value readStateFile(const std::string& path) {
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok() || bytes->empty()) return nullptr;
  Result<json::Value> v = json::parse(*bytes, json::ParseMode::kDocument);
  return v.ok() ? *v : json::Value(nullptr);
}

void handleCollectLog(CollectContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) return errJSON(w, 401, "请先登录");
  LogBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "bad body");
  if (b.lines.empty()) return errJSON(w, 400, "empty lines");
  if (b.lines.size() > kMaxLogLines) b.lines.resize(kMaxLogLines);

  // A report that was not stored is answered as an error, so the client can
  // keep its lines and send them again.
  const std::string dir = joinPath(c.dataDir, "collect-logs");
  if (Status st = makeDirs(dir, 0755); !st.ok()) return errJSON(w, 500, st.message());
  const std::string path = joinPath(dir, collectAccountFileName(u->username) + ".log");
  const int64_t now = unixMillis(c.clock->now());
  std::lock_guard<std::mutex> lock(collectLogMutex());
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
  if (!text.empty()) {
    if (Status st = appendCollectLog(path, text); !st.ok()) return errJSON(w, 500, st.message());
  }
  writeJSON(w, 200, OkBody{});
}

void handlePutCollectState(CollectContext& c, http::Request& r, http::ResponseWriter& w) {
  if (!userFromCtx(r)) return errJSON(w, 401, "请先登录");
  StateBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, "bad body");
  const std::string dir = collectStateDir(c.dataDir, uploadTarget(*c.users, r, b.account));
  if (Status st = makeDirs(dir, 0755); !st.ok()) return errJSON(w, 500, st.message());
  std::lock_guard<std::mutex> lock(collectStateMutex());
  // The documents are stored as their received text: their writer is outside
  // this system and may rely on key order, number texts and escapes.
  for (auto [key, file, value] :
       {std::tuple{"state", "state.json", &b.state}, std::tuple{"memory", "memory.json", &b.memory}}) {
    if (!*value) continue;
    std::optional<std::string_view> raw = json::rawMember(r.body(), key);
    if (!raw) return errJSON(w, 400, "bad body");
    if (Status st = writeCollectStateFile(joinPath(dir, file), *raw); !st.ok()) return errJSON(w, 500, st.message());
  }
  writeJSON(w, 200, OkBody{});
}

void handleGetCollectState(CollectContext& c, http::Request& r, http::ResponseWriter& w) {
  if (!userFromCtx(r)) return errJSON(w, 401, "请先登录");
  const std::string dir = collectStateDir(c.dataDir, uploadTarget(*c.users, r, r.query("account")));
  json::Value out = json::Value::object();
  {
    std::lock_guard<std::mutex> lock(collectStateMutex());
    out["state"] = readStateFile(joinPath(dir, "state.json"));
    out["memory"] = readStateFile(joinPath(dir, "memory.json"));
  }
  writeJSON(w, 200, out);
}

}  // namespace

std::vector<Route> collectStateRoutes(CollectContext* c) {
  return {
      // Log and state act for the caller's account, so they need a login.
      {"POST", "/api/v1/collect/log", Access::kLogin, 1 * MiB, true, bindRoute<handleCollectLog>(c)},
      {"POST", "/api/v1/collect/state", Access::kLogin, 16 * MiB, false, bindRoute<handlePutCollectState>(c)},
      {"GET", "/api/v1/collect/state", Access::kLogin, 0, false, bindRoute<handleGetCollectState>(c)},
  };
}

}  // namespace kelo
