/*
 * Carries requests from a local backend to its cloud instance in two ways: relaying an incoming
 * HTTP request together with its answer, and making a direct JSON call whose outcome comes back as
 * a RemoteReply. Both append the path to the remote address, check the scheme before sending and
 * make a fresh client per call, so calls share no state here. A relay passes a refusal on with the
 * cloud's own status, while a direct call turns it into an error with readable text. The
 * administrator sync builds on the direct call and writes its outcome to the user store.
 */
#include "back/accounts/cloud.h"

#include <array>

#include "back/accounts/users.h"
#include "back/frame/api.h"
#include "common/base/text.h"
#include "common/net/client.h"

namespace kelo {
namespace {

constexpr size_t kRemoteMessageBytes = 300;

// Fields that describe one hop, or the coding the client already undid; the
// local server frames (and may compress) the relayed body itself.
constexpr std::array<std::string_view, 5> kHopFields = {"Connection", "Keep-Alive", "Transfer-Encoding",
                                                        "Content-Length", "Content-Encoding"};

// Ignores ASCII case because HTTP field names are case-insensitive: "content-length" must be
// dropped like "Content-Length".
bool isHopField(std::string_view name) {
  for (std::string_view h : kHopFields)
    if (iequalsASCII(name, h)) return true;
  return false;
}

bool validBase(std::string_view url) { return hasPrefix(url, "http://") || hasPrefix(url, "https://"); }

net::Client cloudClient(std::chrono::milliseconds timeout, bool acceptCompressed) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.acceptCompressed = acceptCompressed;
  return net::Client(std::move(o));
}

struct ErrorOnly {
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.error);
  }
};

struct AdminFlag {
  bool isAdmin = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("isAdmin", s.isAdmin);
  }
};

// The text of a cloud's refusal.
std::string refusalMessage(const std::string& body) {
  // A failed decode is ignored because a refusal may be plain text; with no error text found, the
  // raw body is tried next. {"error":""} therefore yields that whole body as the message.
  ErrorOnly e;
  (void)json::decodeBody(body, e);
  std::string m = trim(e.error);
  if (!m.empty()) return m;
  // Trimming comes before the cut, so leading blanks do not use up the 300 bytes.
  m = trim(body).substr(0, kRemoteMessageBytes);
  if (!m.empty()) return m;
  return "云服务器返回错误";
}

}  // namespace

std::string bearerToken(const http::Request& r) {
  std::string_view h = r.headers.get("Authorization");
  if (hasPrefix(h, "Bearer ")) h.remove_prefix(7);
  return trim(h);
}

size_t forwardBodyCap(const Route& route) {
  std::string_view p = route.pattern;
  if (p == "/api/v1/diagnostics/report" || p == "/api/v1/upload/precheck-report") return route.bodyCap;
  return kForwardBodyCap;
}

void proxyToRemote(const std::string& remoteURL, std::chrono::milliseconds timeout, http::Request& r,
                   http::ResponseWriter& w) {
  net::Request out;
  out.method = r.method;
  // The raw path and query keep the client's percent-encoding. The path is appended directly, so
  // remoteURL must come without a trailing slash.
  out.url = remoteURL + r.rawPath;
  if (!r.rawQuery.empty()) out.url += "?" + r.rawQuery;
  if (!validBase(remoteURL)) {
    writeJSON(w, 502, ErrorBody{"转发请求失败：unsupported protocol scheme in \"" + remoteURL + "\""});
    return;
  }
  out.body = r.body();
  // An absent header stays absent, which leaves the refusal of a request without a token to the
  // cloud.
  for (std::string_view name : {"Authorization", "Content-Type"})
    if (std::string_view v = r.headers.get(name); !v.empty()) out.headers.set(name, v);

  Result<net::Response> res = cloudClient(timeout, true).send(out, kForwardBodyCap);
  if (!res.ok()) {
    errJSON(w, 502, "无法连接远程服务器（" + remoteURL + "）：" + res.status().message());
    return;
  }
  Headers& h = w.header();
  // Uses add, not set, so that a field sent more than once, such as Set-Cookie, is not reduced to
  // one value.
  for (const auto& [name, value] : res->headers.all())
    if (!isHopField(name)) h.add(name, value);
  w.writeHeader(static_cast<int>(res->status));
  w.write(res->body);
}

RemoteReply remoteCallRaw(const std::string& remoteURL, std::chrono::milliseconds timeout, std::string_view method,
                          std::string_view path, std::string_view token, const std::optional<std::string>& jsonBody) {
  net::Request req;
  req.method = std::string(method);
  req.url = remoteURL + std::string(path);
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  if (jsonBody) {
    req.body = *jsonBody;
    req.headers.set("Content-Type", "application/json");
  }
  RemoteReply rep;
  if (!validBase(remoteURL)) {
    rep.error = Invalid("无法连接云服务器：unsupported protocol scheme");
    return rep;
  }
  Result<net::Response> res = cloudClient(timeout, false).send(req, kRemoteAnswerCap);
  if (!res.ok()) {
    rep.error = Status(Code::kNetwork, "无法连接云服务器：" + res.status().message());
    return rep;
  }
  rep.status = static_cast<int>(res->status);
  rep.body = std::move(res->body);
  if (rep.status < 200 || rep.status > 299) {
    rep.message = refusalMessage(rep.body);
    // The code is kPermission for a 500 as much as for a 403; a caller that must tell them apart
    // reads rep.status.
    rep.error = Status(Code::kPermission, rep.message);
  }
  return rep;
}

bool syncAdminFromRemote(const std::string& remoteURL, std::chrono::milliseconds timeout, UserStore& users,
                         const std::string& username, const std::string& token) {
  AdminFlag flag;
  RemoteReply rep =
      remoteCallWith<ErrorOnly, AdminFlag>(remoteURL, timeout, "GET", "/api/v1/auth/me", token, nullptr, &flag);
  // ok() also covers decoding, so a 200 with an unreadable body falls through to the local flag.
  if (rep.ok()) {
    users.SetAdmin(username, flag.isAdmin);
    return flag.isAdmin;
  }
  if (rep.status == 401) {
    users.SetAdmin(username, false);
    return false;
  }
  std::optional<User> local = users.ByName(username);
  return local && local->isAdmin;
}

}  // namespace kelo
