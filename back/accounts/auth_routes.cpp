// First-run setup, login, the current user and the administration of accounts.
#include "back/frame/api.h"
#include "back/accounts/auth.h"
#include "back/frame/cloud.h"
#include "back/frame/server.h"
#include "common/base/log.h"
#include "common/base/text.h"

namespace kelo {
namespace {

constexpr std::string_view kBadParams = "参数错误";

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

struct ConcurrencyAnswer {
  bool ok = true;
  int maxConc = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("maxConc", s.maxConc);
  }
};

}  // namespace

std::string Server::uploadTarget(const http::Request& r, std::string_view requested) const {
  return kelo::uploadTarget(*users, r, requested);
}

int Server::effectiveMaxConc(const std::string& username) const {
  std::optional<User> u = users->ByName(username);
  if (!u) return kMaxUserConcurrency;
  if (u->isAdmin) return kAdminMaxConcurrency;
  return u->maxConc > 0 ? u->maxConc : kMaxUserConcurrency;
}

void Server::handleAuthStatus(http::Request&, http::ResponseWriter& w) {
  writeJSON(w, 200, StatusAnswer{users->NeedsSetup()});
}

void Server::handleAuthSetup(http::Request& r, http::ResponseWriter& w) {
  if (!users->NeedsSetup()) return errJSON(w, 403, kErrInitialized);
  Credentials c;
  if (!json::decodeBody(r.body(), c).ok()) return errJSON(w, 400, std::string(kBadParams));
  Result<User> u = users->Create(c.username, c.password, true, /*firstRun=*/true);
  if (!u.ok()) {
    if (u.status().message() == kErrInitialized) return errJSON(w, 403, kErrInitialized);
    return errJSON(w, 400, u.status().message());
  }
  writeJSON(w, 200, SetupAnswer{u->username, u->isAdmin, u->token});
}

void Server::handleAuthLogin(http::Request& r, http::ResponseWriter& w) {
  Credentials c;
  if (!json::decodeBody(r.body(), c).ok()) return errJSON(w, 400, std::string(kBadParams));
  std::string name = trim(c.username);
  if (!remoteURL.empty()) {
    Credentials sent{name, c.password};
    AccountAnswer cloud;
    RemoteReply rep = remoteCallWith(*this, options.cloudTimeout, "POST", "/api/v1/auth/login", "", &sent, &cloud);
    // Only the account that was asked for is adopted: a cloud answering for
    // another name must not hand this login someone else's token.
    if (rep.ok() && !cloud.token.empty() && cloud.username == name) {
      users->SetToken(cloud.username, cloud.token, cloud.isAdmin, cloud.maxConc);
      return writeJSON(w, 200, AccountAnswer{cloud.username, cloud.isAdmin, cloud.token,
                                             effectiveMaxConc(cloud.username), cloud.concLimit});
    }
    if (rep.status == 401) {
      logf("【登录】成员 {} 云端登录被拒（401），回退本地校验", name);
    } else {
      std::string why = !rep.ok()              ? rep.error.message()
                        : cloud.token.empty() ? std::string("云端未返回 token")
                                              : std::string("云端返回的账号与登录名不一致");
      logf("【登录】云端不可达（{}），回退本地校验", why);
    }
  }
  std::optional<User> u = users->VerifyPassword(name, c.password);
  if (!u) return errJSON(w, 401, "用户名或密码错误");
  bool isAdmin = remoteURL.empty() ? u->isAdmin : syncAdminFromRemote(*this, u->username, u->token);
  writeJSON(w, 200, AccountAnswer{u->username, isAdmin, u->token, effectiveMaxConc(u->username), u->maxConc});
}

void Server::handleAuthMe(http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (!u) return errJSON(w, 401, "未登录");
  bool isAdmin = remoteURL.empty() ? u->isAdmin : syncAdminFromRemote(*this, u->username, u->token);
  writeJSON(w, 200, AccountAnswer{u->username, isAdmin, u->token, effectiveMaxConc(u->username), u->maxConc});
}

void Server::handleListUsers(http::Request&, http::ResponseWriter& w) { writeJSON(w, 200, UsersAnswer{users->List()}); }

void Server::handleCreateUser(http::Request& r, http::ResponseWriter& w) {
  Credentials c;
  if (!json::decodeBody(r.body(), c).ok()) return errJSON(w, 400, std::string(kBadParams));
  Result<User> u = users->Create(c.username, c.password, false);
  if (!u.ok()) return errJSON(w, 400, u.status().message());
  writeJSON(w, 200, CreatedAnswer{u->username, u->isAdmin, u->token, u->createdAt});
}

void Server::handleDeleteUser(http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  if (name == userFromCtx(r)->username) return errJSON(w, 400, "不能删除自己");
  Status st = users->Delete(name);
  if (st.code() == Code::kNotFound) return errJSON(w, 404, "用户不存在");
  // The account is gone from memory either way: its records go with it.
  for (auto& [order, step] : userDeleteSteps) step(name);
  if (!st.ok()) return errJSON(w, 500, st.message());
  writeJSON(w, 200, OkBody{});
}

void Server::handleResetUserPassword(http::Request& r, http::ResponseWriter& w) {
  PasswordBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, std::string(kBadParams));
  Status st = users->SetPassword(r.param("username"), b.password);
  if (st.code() == Code::kInvalid || st.code() == Code::kNotFound) return errJSON(w, 400, "密码至少 6 位或用户不存在");
  if (!st.ok()) return errJSON(w, 500, st.message());
  writeJSON(w, 200, OkBody{});
}

void Server::handleRegenerateUserToken(http::Request& r, http::ResponseWriter& w) {
  Result<std::string> t = users->RegenerateToken(r.param("username"));
  if (t.status().code() == Code::kNotFound) return errJSON(w, 404, "用户不存在");
  if (!t.ok()) return errJSON(w, 500, t.status().message());
  writeJSON(w, 200, TokenAnswer{*t});
}

void Server::handleSetUserConcurrency(http::Request& r, http::ResponseWriter& w) {
  std::string name(r.param("username"));
  std::optional<User> u = users->ByName(name);
  if (!u) return errJSON(w, 404, "用户不存在");
  if (u->isAdmin) return errJSON(w, 400, "管理员账号无需设置并发上限");
  ConcurrencyBody b;
  if (!json::decodeBody(r.body(), b).ok()) return errJSON(w, 400, std::string(kBadParams));
  if (b.maxConc < 0 || b.maxConc > 500) return errJSON(w, 400, "并发上限需在 0~500 之间（0=默认）");
  Status st = users->SetMaxConc(name, b.maxConc);
  if (st.code() == Code::kNotFound) return errJSON(w, 404, "用户不存在");
  if (!st.ok()) return errJSON(w, 500, st.message());
  writeJSON(w, 200, ConcurrencyAnswer{true, b.maxConc});
}

}  // namespace kelo
