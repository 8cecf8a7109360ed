/*
 * Wraps the serving handler in layers, each of which either answers a request itself or hands it
 * inward. The Host is checked first, then a compressing writer, CORS headers and the caller's
 * account are added where they apply; an exception travels back outward and becomes a 500.
 * admitPublicWrite and noCacheHTML are not layers: the dispatcher calls them once it knows whether
 * a route matched.
 */
#include "back/server/middleware.h"

#include <execinfo.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <exception>
#include <string>

#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/http/gzip.h"

namespace kelo {
namespace {

// The stack where the failure was caught; the frames of the wrappers at least.
std::string stackText() {
  void* frames[48];
  int n = backtrace(frames, 48);
  // One malloc'd block holds the array and its strings, so a single free releases both. It is null
  // on failure, and each frame then prints as "?".
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.append(names ? names[i] : "?");
    if (i + 1 < n) out.push_back('\n');
  }
  free(names);
  return out;
}

void answerPanic(http::Request& r, http::ResponseWriter& w, std::string_view what) {
  logf("【panic】{} {} panic：{}\n{}", r.method, r.path, what, stackText());
  // Once the answer has begun its status cannot change; the error object is
  // appended to what was written.
  errJSON(w, 500, "服务器内部错误，请重试");
}

// The host of a Host header or of a configured name: lower case, without the
// port; an IPv6 address in brackets.
std::string hostName(std::string_view h) {
  h = trimView(h);
  // Brackets are tested first because a bracketed address also holds several colons: "[::1]:8080"
  // gives "[::1]", a bare "::1" gains brackets below, and "LocalHost:9000" becomes "localhost".
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) h = h.substr(0, close + 1);
  } else if (std::count(h.begin(), h.end(), ':') > 1) {
    std::string bracketed = "[";  // a bare IPv6 address, as configured by hand
    bracketed += asciiLower(h);
    bracketed += ']';
    return bracketed;
  } else {
    h = h.substr(0, h.find(':'));
  }
  return asciiLower(h);
}

bool isLoopbackListen(std::string_view addr) {
  std::string a = asciiLower(trimView(addr));
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (a == "localhost") return true;
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(a, ec);
  // Other host names are not resolved: they fail to parse, as empty text does, and count as not
  // loopback.
  return !ec && ip.is_loopback();
}

}  // namespace

HostCheck::HostCheck(std::string_view listenHost, const std::vector<std::string>& allowed) {
  if (isLoopbackListen(listenHost)) {
    // Written in the form hostName returns, because allows compares exactly; hence the brackets
    // around ::1.
    names_ = {"127.0.0.1", "localhost", "[::1]", std::string(kDesktopPageHost)};
    return;
  }
  for (const std::string& a : allowed)
    if (std::string n = hostName(a); !n.empty()) names_.push_back(std::move(n));
  any_ = names_.empty();
}

bool HostCheck::allows(std::string_view hostHeader) const {
  if (any_) return true;
  std::string h = hostName(hostHeader);
  // A missing Host, or one like ":8080", reduces to an empty name and is refused unless any_ is
  // set.
  return !h.empty() && std::find(names_.begin(), names_.end(), h) != names_.end();
}

http::Handler withHostCheck(http::Handler next, std::shared_ptr<const HostCheck> hosts) {
  return [next = std::move(next), hosts = std::move(hosts)](http::Request& r, http::ResponseWriter& w) {
    if (!hosts->allows(r.headers.get("Host"))) {
      errJSON(w, 403, "不允许的主机名");
      return;
    }
    next(r, w);
  };
}

http::Handler withRecover(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    try {
      next(r, w);
    } catch (const std::exception& e) {
      answerPanic(r, w, e.what());
    } catch (...) {
      answerPanic(r, w, "unknown failure");
    }
  };
}

http::Handler withGzip(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    // Only API answers are JSON; static files are never compressed, whatever
    // their type.
    if (!hasPrefix(r.path, "/api/") || !http::acceptsGzip(r)) {
      next(r, w);
      return;
    }
    http::GzipResponseWriter gz(w);
    try {
      next(r, gz);
    } catch (...) {
      // withRecover writes its answer to w, beneath gz, so gz has to be finished before the
      // exception goes on.
      gz.close();
      throw;
    }
    gz.close();
  };
}

namespace {

// "http://" or "https://" followed by the request's own Host.
bool sameHostOrigin(std::string_view origin, std::string_view host) {
  return (hasPrefix(origin, "http://") && origin.substr(7) == host) ||
         (hasPrefix(origin, "https://") && origin.substr(8) == host);
}

// "application/json", parameters and case aside.
bool isJSONRequest(const http::Request& r) {
  std::string_view type = r.headers.get("Content-Type");
  return iequalsASCII(trimView(type.substr(0, type.find(';'))), "application/json");
}

}  // namespace

bool admitPublicWrite(const Route& route, const http::Request& r, http::ResponseWriter& w) {
  std::string_view method = route.method;
  // Rows that are not public have already needed a token in withAuth.
  if (route.access != Access::kPublic || (method != "POST" && method != "PUT" && method != "DELETE")) return true;
  // Kept byte for byte: the extension shows this text.
  if (!isJSONRequest(r)) {
    errJSON(w, 415, "请求需为 JSON（Content-Type: application/json）");
    return false;
  }
  // An absent Origin passes, since programs other than browsers usually send none; the text
  // "null", which browsers send for opaque origins, is refused like a foreign site.
  std::string_view origin = r.headers.get("Origin");
  // The extension calls the claim from its own chrome-extension:// page.
  if (!r.headers.has("Origin") || sameHostOrigin(origin, r.headers.get("Host")) || isLocalOrigin(origin) ||
      hasPrefix(asciiLower(origin), "chrome-extension://"))
    return true;
  errJSON(w, 403, "拒绝来自其他网站的请求");
  return false;
}

http::Handler withCORS(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    std::string_view origin = r.headers.get("Origin");
    if (!origin.empty()) {
      // A foreign origin is not refused here: the request goes on without these headers, and the
      // browser keeps the answer from the page.
      if (sameHostOrigin(origin, r.headers.get("Host")) || (isImageAuthPath(r.path) && isLocalOrigin(origin))) {
        Headers& h = w.header();
        h.set("Access-Control-Allow-Origin", origin);
        // The answer names one origin, so a cache must not reuse it for another.
        h.set("Vary", "Origin");
        h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      }
    }
    // A preflight carries no token, so on protected paths withAuth would answer it with 401.
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(r, w);
  };
}

http::Handler withAuth(http::Handler next, std::shared_ptr<const AccountDirectory> users,
                       std::shared_ptr<const PublicPaths> publicPaths) {
  return [next = std::move(next), users = std::move(users), publicPaths = std::move(publicPaths)](
             http::Request& r, http::ResponseWriter& w) {
    // This runs before routing, so without a token an unknown path under /api/v1/ gets 401, not
    // the static files' 404.
    if (!hasPrefix(r.path, "/api/v1/") || publicPaths->isPublic(r.method, r.path)) {
      next(r, w);
      return;
    }
    std::optional<User> u;
    if (std::string token = requestToken(r); !token.empty()) u = users->ByToken(token);
    if (!u) {
      errJSON(w, 401, "未登录或登录已失效");
      return;
    }
    attachUser(r, std::move(*u));
    next(r, w);
  };
}

void noCacheHTML(const http::Request& r, http::ResponseWriter& w) {
  if (r.path == "/" || hasSuffix(r.path, ".html")) {
    Headers& h = w.header();
    h.set("Cache-Control", "no-cache, no-store, must-revalidate");
    h.set("Pragma", "no-cache");
    h.set("Expires", "0");
  }
}

}  // namespace kelo
