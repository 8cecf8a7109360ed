// First-run setup, login, the current user and the administration of accounts.
#include "back/accounts/accounts_routes.h"
#include "back/accounts/auth.h"
#include "back/accounts/cloud.h"
#include "back/accounts/login_throttle.h"
#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "back/frame/client_address.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr std::string_view kBadParams = "参数错误";

// One field list serves both directions: request bodies are decoded through it, and
// handleAuthLogin sends it as the body of the cloud login.
struct Credentials {
  std::string username, password;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("password", s.password);
  }
};

struct PasswordBody {
  std::string password;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("password", s.password);
  }
};

struct ConcurrencyBody {
  int maxConc = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("maxConc", s.maxConc);
  }
};

// Both the answer to our client and the shape handleAuthLogin decodes from the cloud's reply, so
// renaming a field changes both exchanges. In the locally built answers maxConc is what
// effectiveMaxConc returns and concLimit is the maxConc stored on the account.
struct AccountAnswer {
  std::string username;
  bool isAdmin = false;
  std::string token;
  int maxConc = 0;
  int concLimit = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
    f("maxConc", s.maxConc);
    f("concLimit", s.concLimit);
  }
};

struct SetupAnswer {
  std::string username;
  bool isAdmin = false;
  std::string token;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
  }
};

struct CreatedAnswer {
  std::string username;
  bool isAdmin = false;
  std::string token, createdAt;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("username", s.username);
    f("isAdmin", s.isAdmin);
    f("token", s.token);
    f("createdAt", s.createdAt);
  }
};

struct StatusAnswer {
  bool needsSetup = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("needsSetup", s.needsSetup);
  }
};

struct UsersAnswer {
  std::vector<User> users;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("users", s.users);
  }
};

struct TokenAnswer {
  std::string token;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("token", s.token);
  }
};

// maxConc repeats the number that was stored, so 0 comes back as 0 rather than as the effective
// limit.
struct ConcurrencyAnswer {
  bool ok = true;
  int maxConc = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("maxConc", s.maxConc);
  }
};

// The administrator flag to answer: the cloud's when there is one.
bool currentAdmin(const AccountsContext& c, const User& u) {
  // Without a cloud the flag comes from the account copy alone; otherwise the account's own token
  // goes to syncAdminFromRemote together with the store.
  if (c.remoteURL.empty()) return u.isAdmin;
  return syncAdminFromRemote(c.remoteURL, c.cloudTimeout, *c.users, u.username, u.token);
}

void handleAuthStatus(AccountsContext& c, http::Request&, http::ResponseWriter& w) {
  writeJSON(w, 200, StatusAnswer{c.users->NeedsSetup()});
}

void handleAuthSetup(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  if (!c.users->NeedsSetup()) return errJSON(w, 403, kErrInitialized);
  Credentials cred;
  if (!json::decodeBody(r.body(), cred).ok()) return errJSON(w, 400, std::string(kBadParams));
  Result<User> u = c.users->Create(cred.username, cred.password, true, /*firstRun=*/true);
  // This goes first because a failed save is also not ok and would otherwise be answered as a 400.
  if (notSavedReply(u.status(), w)) return;
  if (!u.ok()) {
    // Create can still report this after the check above passed, for instance when two setups
    // overlap; the later one then gets the same 403 as any late caller, not a 400.
    if (u.status().message() == kErrInitialized) return errJSON(w, 403, kErrInitialized);
    return errJSON(w, 400, u.status().message());
  }
  writeJSON(w, 200, SetupAnswer{u->username, u->isAdmin, u->token});
}

// Goes through the throttle, then the cloud if one is set, then the local password. A matching
// cloud login ends the request; any other cloud outcome, a 401 included, falls through to the
// local check, so a failure is counted once, and only when that check fails too.
void handleAuthLogin(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  Credentials cred;
  if (!json::decodeBody(r.body(), cred).ok()) return errJSON(w, 400, std::string(kBadParams));
  // The trimmed name is used from here on: for the throttle, in the cloud request, in the
  // comparison with its reply and in the local check. Thus " bob " and "bob" are one name to the
  // throttle.
  std::string name = trim(cred.username);
  // Refused before any derivation or cloud call: a guesser spends nothing of ours.
  std::string address = clientAddress(r, c.trustProxy);
  if (!c.loginThrottle->allowed(name, address)) return errJSON(w, 429, "登录失败次数过多，请稍后再试");
  if (!c.remoteURL.empty()) {
    Credentials sent{name, cred.password};
    AccountAnswer cloud;
    RemoteReply rep = remoteCallWith(c.remoteURL, c.cloudTimeout, "POST", "/api/v1/auth/login", "", &sent, &cloud);
    // Only the account that was asked for is adopted: a cloud answering for
    // another name must not hand this login someone else's token.
    if (rep.ok() && !cloud.token.empty() && cloud.username == name) {
      // Stored before answering, so the token handed out is one the local store has been given;
      // when the write fails, notSavedReply has answered and the login stops here.
      if (Status st = c.users->SetToken(cloud.username, cloud.token, cloud.isAdmin, cloud.maxConc);
          notSavedReply(st, w))
        return;
      return writeJSON(w, 200,
                       AccountAnswer{cloud.username, cloud.isAdmin, cloud.token,
                                     effectiveMaxConc(*c.users, cloud.username), cloud.concLimit});
    }
    if (rep.status == 401) {
      logf("【登录】成员 {} 云端登录被拒（401），回退本地校验", name);
    } else {
      // The order matters: a failed call first, then a missing token, and what remains is a reply
      // for another account. A successful reply naming "amy" to a login as "bob" gets the last
      // text.
      std::string why = !rep.ok()             ? rep.error.message()
                        : cloud.token.empty() ? std::string("云端未返回 token")
                                              : std::string("云端返回的账号与登录名不一致");
      logf("【登录】云端不可达（{}），回退本地校验", why);
    }
  }
  std::optional<User> u = c.users->VerifyPassword(name, cred.password);
  if (!u) {
    // Recorded under the same name and address that allowed() was asked about, so later attempts
    // by that pair are judged by it.
    c.loginThrottle->recordFailure(name, address);
    return errJSON(w, 401, "用户名或密码错误");
  }
  // The flag is taken from this call and not from u, a copy made earlier that a sync cannot
  // change.
  bool isAdmin = currentAdmin(c, *u);
  writeJSON(w, 200, AccountAnswer{u->username, isAdmin, u->token, effectiveMaxConc(*c.users, u->username), u->maxConc});
}

void handleAuthMe(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) return errJSON(w, 401, "未登录");
  bool isAdmin = currentAdmin(c, *u);
  writeJSON(w, 200, AccountAnswer{u->username, isAdmin, u->token, effectiveMaxConc(*c.users, u->username), u->maxConc});
}

void handleListUsers(AccountsContext& c, http::Request&, http::ResponseWriter& w) {
  writeJSON(w, 200, UsersAnswer{c.users->List()});
}

void handleCreateUser(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  Credentials cred;
  if (!json::decodeBody(r.body(), cred).ok()) return errJSON(w, 400, std::string(kBadParams));
  Result<User> u = c.users->Create(cred.username, cred.password, false);
  if (notSavedReply(u.status(), w)) return;
  if (!u.ok()) return errJSON(w, 400, u.status().message());
  writeJSON(w, 200, CreatedAnswer{u->username, u->isAdmin, u->token, u->createdAt});
}

void handleDeleteUser(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  // The pointer is used unchecked because this row is kAdmin under "/api/v1/", where the bearer
  // check attaches a user.
  if (name == userFromCtx(r)->username) return errJSON(w, 400, "不能删除自己");
  Status st = c.users->Delete(name);
  if (st.code() == Code::kNotFound) return errJSON(w, 404, "用户不存在");
  if (!st.ok() && st.code() != Code::kNotSaved) return errJSON(w, 500, st.message());
  // The account is gone from memory even when its write failed, and the next
  // write carries that: its records go with it.
  for (auto& [order, step] : c.userDeleteSteps) step(name);
  // Answered only after the steps, so a failed write is reported without leaving the deleted
  // account's records behind.
  if (notSavedReply(st, w)) return;
  writeJSON(w, 200, OkBody{});
}

void handleResetUserPassword(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  PasswordBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, std::string(kBadParams));
  Status st = c.users->SetPassword(r.param("username"), b.password);
  // Both causes share one text, so the caller is not told which applied; other errors become a
  // 500, a failed save included.
  if (st.code() == Code::kInvalid || st.code() == Code::kNotFound) return errJSON(w, 400, "密码至少 6 位或用户不存在");
  if (!st.ok()) return errJSON(w, 500, st.message());
  writeJSON(w, 200, OkBody{});
}

void handleRegenerateUserToken(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  Result<std::string> t = c.users->RegenerateToken(r.param("username"));
  if (t.status().code() == Code::kNotFound) return errJSON(w, 404, "用户不存在");
  if (!t.ok()) return errJSON(w, 500, t.status().message());
  writeJSON(w, 200, TokenAnswer{*t});
}

void handleSetUserConcurrency(AccountsContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  std::optional<User> u = c.users->ByName(name);
  if (!u) return errJSON(w, 404, "用户不存在");
  if (u->isAdmin) return errJSON(w, 400, "管理员账号无需设置并发上限");
  ConcurrencyBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, std::string(kBadParams));
  // Both ends are accepted: 0 and 500 pass, -1 and 501 get the 400.
  if (b.maxConc < 0 || b.maxConc > 500) return errJSON(w, 400, "并发上限需在 0~500 之间（0=默认）");
  Status st = c.users->SetMaxConc(name, b.maxConc);
  // ByName returned a copy, so the account can be deleted before this write.
  if (st.code() == Code::kNotFound) return errJSON(w, 404, "用户不存在");
  if (!st.ok()) return errJSON(w, 500, st.message());
  writeJSON(w, 200, ConcurrencyAnswer{true, b.maxConc});
}

}  // namespace

// The access value is what guards the administration handlers, as they make no check of their own;
// a new row must carry the right one. Rows whose handler decodes a body are given 1 MiB, the
// others 0.
std::vector<Route> authRoutes(AccountsContext* c) {
  return {
      {"GET", "/api/v1/auth/status", Access::kPublic, 0, false, bindRoute<handleAuthStatus>(c)},
      {"POST", "/api/v1/auth/setup", Access::kPublic, 1 * MiB, false, bindRoute<handleAuthSetup>(c)},
      {"POST", "/api/v1/auth/login", Access::kPublic, 1 * MiB, false, bindRoute<handleAuthLogin>(c)},
      {"GET", "/api/v1/auth/me", Access::kLogin, 0, false, bindRoute<handleAuthMe>(c)},
      {"GET", "/api/v1/users", Access::kAdmin, 0, false, bindRoute<handleListUsers>(c)},
      {"POST", "/api/v1/users", Access::kAdmin, 1 * MiB, false, bindRoute<handleCreateUser>(c)},
      {"DELETE", "/api/v1/users/{username}", Access::kAdmin, 0, false, bindRoute<handleDeleteUser>(c)},
      {"PUT", "/api/v1/users/{username}/password", Access::kAdmin, 1 * MiB, false,
       bindRoute<handleResetUserPassword>(c)},
      {"PUT", "/api/v1/users/{username}/token", Access::kAdmin, 0, false, bindRoute<handleRegenerateUserToken>(c)},
      {"PUT", "/api/v1/users/{username}/concurrency", Access::kAdmin, 1 * MiB, false,
       bindRoute<handleSetUserConcurrency>(c)},
  };
}

}  // namespace kelo
