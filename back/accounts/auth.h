// The request user: the account copy that the bearer check attaches.
#pragma once

#include <string>
#include <string_view>

#include "back/accounts/user.h"
#include "common/http/http.h"

namespace kelo {

class UserStore;

// The account of the request, or null on public paths and outside "/api/v1/".
const User* userFromCtx(const http::Request& r);
void attachUser(http::Request& r, User u);

// Answers 403 "仅管理员可操作" and returns false unless the request user is an administrator.
bool requireAdmin(const http::Request& r, http::ResponseWriter& w);

// The token of a request: the "Authorization" header without a leading
// "Bearer " (exact case), trimmed, so a bare token works too; for a GET of an
// image path with no header token, the query parameter "token".
std::string requestToken(const http::Request& r);

// The name the request acts for: the caller's own, unless an administrator
// names another existing account (trimmed). Empty without a request user.
std::string uploadTarget(const UserStore& users, const http::Request& r, std::string_view requested);

// "/api/v1/images/proxy" exactly, or a path under "/api/v1/images/generated/".
bool isImageAuthPath(std::string_view path);

}  // namespace kelo
