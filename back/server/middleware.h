// The wrappers every request passes, outermost first: withRecover,
// withHostCheck, withGzip, withCORS, withAuth. They keep no shared state and
// take no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "back/accounts/user.h"
#include "back/server/routes.h"
#include "common/http/http.h"
#include "common/http/local_origin.h"

namespace kelo {

// A failure escaping the handler: one log line "【panic】…" and 500
// {"error":"服务器内部错误，请重试"}; the process keeps serving.
http::Handler withRecover(http::Handler next);
// Which Host headers are answered. A web page whose name an attacker points at
// this computer (DNS rebinding) sends its own name as Host and is refused.
// Thread-safe: constant after construction.
class HostCheck {
 public:
  // Listening on loopback: the loopback names and kDesktopPageHost only.
  // Otherwise the names of `allowed`, or any host when it is empty: the cloud
  // instance and LAN workers are reached by addresses this side cannot know.
  HostCheck(std::string_view listenHost, const std::vector<std::string>& allowed);
  // hostHeader as sent, port and all; a missing one is "".
  bool allows(std::string_view hostHeader) const;

 private:
  bool any_ = false;
  std::vector<std::string> names_;  // lower case, without port
};

// A Host that `hosts` refuses: 403 {"error":"不允许的主机名"}, before anything else.
http::Handler withHostCheck(http::Handler next, std::shared_ptr<const HostCheck> hosts);
// JSON answers of API paths compressed when the client accepts gzip.
http::Handler withGzip(http::Handler next);
// CORS headers for same-host origins (and local origins on image paths);
// every OPTIONS answered 204 here, before authentication.
http::Handler withCORS(http::Handler next);
// Protected "/api/v1/" paths need a token of a known account; the account copy
// is attached to the request.
http::Handler withAuth(http::Handler next, std::shared_ptr<const AccountDirectory> users,
                       std::shared_ptr<const PublicPaths> publicPaths);

// "Cache-Control", "Pragma", "Expires" against caching, for "/" and "*.html".
void noCacheHTML(const http::Request& r, http::ResponseWriter& w);

// The gate of the public routes that change something (POST, PUT, DELETE):
// setup, login, the pairing claim, the report sink. A web page can send a
// simple cross-site request (a form, text/plain) without asking first, so
// these take only "Content-Type: application/json" (else 415) and, when an
// Origin is present, only the server's own host, a local origin or a browser
// extension (else 403). Answers the refusal and false; other rows pass.
bool admitPublicWrite(const Route& route, const http::Request& r, http::ResponseWriter& w);

}  // namespace kelo
