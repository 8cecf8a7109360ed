/*
 * Keeps the account in the request's context and answers from it who is calling, whether as
 * administrator, and for which name; requestToken reads the raw token.
 */
#include "back/accounts/auth.h"

#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "common/base/text.h"

namespace kelo {

// The pointer form of any_cast gives null instead of throwing when the context is empty or holds
// another type.
const User* userFromCtx(const http::Request& r) { return std::any_cast<User>(&r.context); }

void attachUser(http::Request& r, User u) { r.context = std::move(u); }

bool requireAdmin(const http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  if (u && u->isAdmin) return true;
  errJSON(w, 403, "仅管理员可操作");
  return false;
}

std::string uploadTarget(const UserStore& users, const http::Request& r, std::string_view requested) {
  const User* u = userFromCtx(r);
  if (!u) return "";
  std::string want = trim(requested);
  // An unknown name falls back to the caller's own, without an error.
  if (u->isAdmin && !want.empty() && want != u->username && users.ByName(want)) return want;
  return u->username;
}

bool isImageAuthPath(std::string_view path) {
  return path == "/api/v1/images/proxy" || hasPrefix(path, "/api/v1/images/generated/");
}

std::string requestToken(const http::Request& r) {
  std::string_view h = r.headers.get("Authorization");
  if (hasPrefix(h, "Bearer ")) h.remove_prefix(7);
  std::string token(trimView(h));
  if (token.empty() && r.method == "GET" && isImageAuthPath(r.path)) token = r.query("token");
  return token;
}

}  // namespace kelo
