/*
 * Sends a username and password to the backend and, when it answers without an error, hands the
 * token, name and admin flag to the App. pageSession reads that state back; its log line tells
 * only whether the token is empty, not its text.
 */
#include "desk/backend/login.h"

#include "common/base/log.h"
#include "desk/backend/serverapi.h"

namespace kelo::desk {

namespace {

struct Credentials {
  std::string username;
  std::string password;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("password", s.password);
  }
};

}  // namespace

Result<LoginAnswer> logIn(App& app, const char* path, const std::string& username, const std::string& password,
                          const std::string& serverUrl) {
  // An empty address leaves the stored one alone.
  if (!serverUrl.empty()) (void)app.SetServerURL(serverUrl);
  Credentials c{username, password};
  LoginAnswer answer;
  ApiStatus st = app.backendClient()->apiDo("POST", path, &c, &answer);
  if (!st.ok()) return st.error;
  (void)app.setLogin(answer.token, answer.username, answer.isAdmin);
  return answer;
}

AppSession pageSession(const App& app) {
  AppSession a = app.session();
  logf("【Session】被调用 serverUrl={} username={} isAdmin={} token空={}", a.serverUrl, a.username, a.isAdmin,
       a.token.empty());
  return a;
}

}  // namespace kelo::desk
