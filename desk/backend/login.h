// Login and first-administrator setup against the backend, and the session
// the page reads back; the login itself lives in the App's configuration.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/status.h"
#include "desk/app/app.h"

namespace kelo::desk {

inline constexpr const char* kLoginPath = "/api/v1/auth/login";
inline constexpr const char* kSetupPath = "/api/v1/auth/setup";

// The backend's login answer; its other members are ignored. Setup answers
// without maxConc, which then stays 0.
struct LoginAnswer {
  std::string username;
  bool isAdmin = false;
  std::string token;
  int64_t maxConc = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
    f("maxConc", s.maxConc);
  }
};

// Login (kLoginPath) and Setup (kSetupPath): a given server address is stored
// first (kept when the login then fails); the login is stored only from a
// successful answer. Needs the backend client installed.
Result<LoginAnswer> logIn(App& app, const char* path, const std::string& username, const std::string& password,
                          const std::string& serverUrl);

// The session as the page asks for it, with a log line of what it answered.
AppSession pageSession(const App& app);

}  // namespace kelo::desk
