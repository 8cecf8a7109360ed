// The page's methods for the backend, the login and the reports. Each is a
// few lines over BackendClient and Reporter; the binding rules are bridge.h's.
#include <mutex>
#include <shared_mutex>

#include "common/base/log.h"
#include "desk/app.h"
#include "desk/bridge.h"
#include "desk/report.h"
#include "desk/serverapi.h"

namespace kelo::desk {

namespace {

inline constexpr const char* kLoginPath = "/api/v1/auth/login";
inline constexpr const char* kSetupPath = "/api/v1/auth/setup";

// The names given to f are the JSON keys sent to the backend, so renaming one changes the
// protocol. S is deduced, so one list can serve a const object being written and a mutable one
// being read.
struct Credentials {
  std::string username;
  std::string password;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("password", s.password);
  }
};

// The backend's login answer; its other members are ignored. Setup answers
// without maxConc, which then stays 0.
struct LoginAnswer {
  std::string username;
  bool isAdmin = false;
  std::string token;
  // Goes back to the page in the login answer only: logIn does not store it, and SessionAnswer has
  // no place for it.
  int64_t maxConc = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
    f("maxConc", s.maxConc);
  }
};

struct SessionAnswer {
  std::string serverUrl;
  std::string username;
  bool isAdmin = false;
  std::string token;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("serverUrl", s.serverUrl);
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
  }
};

// Login and Setup: a given server address is stored first (kept when the
// login then fails); the login is stored only from a successful answer.
MethodResult logIn(App& app, const char* path, const json::Value& args) {
  Credentials c{argText(args, 0), argText(args, 1)};
  std::string serverUrl = argText(args, 2);
  if (!serverUrl.empty()) {
    {
      // The inner block ends the exclusive lock before the save and the request, so neither runs
      // while this function holds it.
      std::unique_lock lock(app.mu_);
      app.config_.serverUrl = normalizeServerURL(serverUrl);
    }
    (void)app.saveConfig();
  }
  LoginAnswer answer;
  // Only a path is passed, so a new server address has to be in the config by now. On failure the
  // stored token, name and admin flag stay as they were.
  ApiStatus st = app.backend_->apiDo("POST", path, &c, &answer);
  if (!st.ok()) return st.error;
  {
    // The three fields change under one lock, so a Session call cannot pair the new token with the
    // old name.
    std::unique_lock lock(app.mu_);
    app.config_.token = answer.token;
    app.config_.username = answer.username;
    app.config_.isAdmin = answer.isAdmin;
  }
  (void)app.saveConfig();
  return resultOf(answer);
}

}  // namespace

// The first installation wins: a later call returns at once and its options are dropped. The
// reporter is created first because the client is built on a reference to it.
void installBackendClient(App& app, ReporterOptions reporter, BackendClientOptions client) {
  if (app.backend_) return;
  app.reporter_ = std::make_shared<Reporter>(std::move(reporter));
  app.backend_ = std::make_shared<BackendClient>(app, *app.reporter_, client);
}

void installBackendClient(App& app) { installBackendClient(app, reporterOptionsFor(app), BackendClientOptions{}); }

// The handlers keep a reference to the App, which must outlive the bridge's calls, and they use
// the client and reporter untested, so the installation comes first.
void bindBackendMethods(App& app, Bridge& bridge) {
  installBackendClient(app);
  bridge.add("ApiRequest", Lane::kQuick, [&app](const json::Value& args) -> MethodResult {
    const json::Value& body = argValue(args, 2);
    return app.backend_->apiRequest(argText(args, 0), argText(args, 1), body.is_null() ? nullptr : &body);
  });
  bridge.add("Login", Lane::kQuick, [&app](const json::Value& args) { return logIn(app, kLoginPath, args); });
  bridge.add("Setup", Lane::kQuick, [&app](const json::Value& args) { return logIn(app, kSetupPath, args); });
  bridge.add("Logout", Lane::kQuick, [&app](const json::Value&) -> MethodResult {
    {
      // Forgets the login locally and sends the backend nothing. The server address stays, so the
      // next login may leave it out.
      std::unique_lock lock(app.mu_);
      app.config_.token.clear();
      app.config_.username.clear();
      app.config_.isAdmin = false;
    }
    // Here a failed save is reported, though the login in memory is already cleared by then.
    Status st = app.saveConfig();
    if (!st.ok()) return st;
    return nullResult();
  });
  bridge.add("Session", Lane::kQuick, [&app](const json::Value&) -> MethodResult {
    SessionAnswer a;
    {
      // A shared lock is enough for reading, and taking all four fields under it gives one
      // consistent state.
      std::shared_lock lock(app.mu_);
      a = SessionAnswer{app.config_.serverUrl, app.config_.username, app.config_.isAdmin, app.config_.token};
      // The token is logged only as empty or not, never as text.
      logf("【Session】被调用 serverUrl={} username={} isAdmin={} token空={}", a.serverUrl, a.username, a.isAdmin,
           a.token.empty());
    }
    return resultOf(a);
  });
  bridge.add("ReportError", Lane::kQuick, [&app](const json::Value& args) -> MethodResult {
    app.reporter_->report(argText(args, 0));
    return nullResult();
  });
  // Reads /proc for the port's owner: off the quick lane.
  bridge.add("ReportBackendDown", Lane::kLong, [&app](const json::Value&) -> MethodResult {
    app.reporter_->reportBackendDown();
    return nullResult();
  });
  bridge.add("Log", Lane::kQuick, [](const json::Value& args) -> MethodResult {
    logf("[前端] {}", argText(args, 0));
    return nullResult();
  });
}

}  // namespace kelo::desk
