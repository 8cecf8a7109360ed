/*
 * Runs the desktop's HTTP calls to the backend and turns each outcome into an ApiStatus or a JSON
 * text. BackendClient::send makes the request: it copies the session, checks the path, streams the
 * answer behind whatever the caller's buffer already holds, and cuts the buffer back to that
 * length when the call fails. apiRequest relies on this to build its envelope around the body in
 * one buffer, and backendCallOf offers send as a plain function. The health probe uses a client of
 * its own and needs no session.
 */
#include "desk/backend/serverapi.h"

#include <nlohmann/json.hpp>

#include "common/base/secret_masks.h"
#include "common/base/text.h"
#include "desk/app/app.h"

namespace kelo::desk {

namespace {

net::ClientOptions clientOptions(const BackendClientOptions& o) {
  net::ClientOptions c;
  c.timeout = o.timeout;
  // The backend is local or named by the user: never through a proxy, not
  // even one the environment names.
  c.direct = true;
  // Lists run to megabytes: the backend compresses JSON answers for clients
  // that ask.
  c.acceptCompressed = true;
  return c;
}

// Exactly one "/" in front: "//host/x" or "@host/x" appended to the server
// address would send the bearer token to another host.
bool pathIsLocal(const std::string& path) { return path.size() >= 1 && path[0] == '/' && path.rfind("//", 0) != 0; }

// Keeps a body excerpt on one log line: control bytes are escaped, so 0x1b becomes the four
// characters \x1b, while bytes from 0x80 up pass unchanged and UTF-8 text stays readable.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

struct ErrorData {
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.error);
  }
};

// ApiRequest's answer to a failed call.
struct FailedAnswer {
  ErrorData data;
  int status = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("data", s.data);
    f("status", s.status);
  }
};

}  // namespace

std::string firstErrMsgFromBody(std::string_view body) {
  Result<json::Value> v = json::parse(body, json::ParseMode::kFirstValue);
  if (v.ok() && v->is_object()) {
    auto it = v->find("error");
    if (it != v->end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      // trimView only tests for blankness here; the text is returned with its own spaces. A blank
      // one falls through to the raw body.
      if (!trimView(text).empty()) return text;
    }
  }
  std::string_view t = trimView(body);
  if (t.size() > kErrBodyExcerpt) t = t.substr(0, kErrBodyExcerpt);
  if (t.empty()) return "请求失败";
  return std::string(t);
}

BackendClient::BackendClient(App& app, Reporter& reporter, BackendClientOptions options)
    : app_(app), reporter_(reporter), options_(options), client_(clientOptions(options_)) {}

ApiStatus BackendClient::send(const std::string& method, const std::string& path, const std::string* body,
                              std::string& into, Exchange& ex) {
  // One copy supplies both address and token, so the two belong together even if the login changes
  // while the request runs.
  AppSession session = app_.session();
  ex.serverUrl = std::move(session.serverUrl);
  const std::string& token = session.token;
  if (!pathIsLocal(path)) {
    logf("【apiDo】拒绝请求 {} {}{}：路径须以单个 / 开头", method, ex.serverUrl, path);
    return ApiStatus{0, Invalid("请求路径无效（须以单个 / 开头）：" + path)};
  }

  net::Request req;
  req.method = method;
  req.url = ex.serverUrl + path;
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  if (body != nullptr) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  logf("【apiDo】发起请求 {} {}{}", method, ex.serverUrl, path);

  // The body goes straight into the caller's buffer: a list of hundreds of
  // megabytes is held once.
  const size_t prefix = into.size();
  const size_t cap = options_.bodyCap;
  auto onHead = [&](const net::Response& head) {
    ex.status = head.status;
    std::string_view length = head.headers.get("Content-Length");
    if (!length.empty()) {
      size_t n = std::strtoull(std::string(length).c_str(), nullptr, 10);
      // Only a hint, so append may still grow the buffer. The bound keeps a huge declared length
      // from reserving more than the cap, and the 32 spare bytes hold the 14-byte closing text
      // apiRequest appends without another allocation.
      if (n > 0 && n <= cap) into.reserve(prefix + n + 32);
    }
    return true;
  };
  auto onData = [&](std::string_view chunk) {
    // The cap counts this answer's bytes, not the prefix. With a cap of 10 and 8 bytes read, a
    // chunk of 5 finds room for 2: those are kept, the answer is marked truncated and the transfer
    // stops. A body of exactly 10 bytes is not truncated.
    size_t room = cap - (into.size() - prefix);
    if (chunk.size() > room) {
      into.append(chunk.substr(0, room));
      ex.truncated = true;
      return false;
    }
    into.append(chunk);
    return true;
  };
  Result<net::Response> res = client_.stream(req, onHead, onData);
  // Stopping at the cap is our own doing, not a connection failure, so it is not reported as one.
  // A truncated 2xx answer goes on and returns ok; callers that need the whole body look at
  // ex.truncated.
  if (!res.ok() && !ex.truncated) {
    into.resize(prefix);
    const std::string& err = res.status().message();
    logf("【apiDo】请求失败 {} {}{} err={}", method, ex.serverUrl, path, err);
    // Reads the account under the App lock, so send must not be called with that lock held.
    reporter_.reportConnErr(method, path, err);
    return ApiStatus{0, Status(Code::kNetwork, "无法连接服务器（" + ex.serverUrl + "）：请检查网络或服务器地址")};
  }
  if (res.ok()) ex.status = res->status;
  logf("【apiDo】收到响应 {} {}{} status={}", method, ex.serverUrl, path, ex.status);

  if (ex.status == 401 && path != kDiagnosticsReportPath) (void)app_.clearLogin();
  if (ex.status >= 200 && ex.status <= 299) return ApiStatus{};
  // The message is copied out of the buffer before the resize below drops the bytes it is read
  // from.
  std::string msg = firstErrMsgFromBody(std::string_view(into).substr(prefix));
  into.resize(prefix);
  return ApiStatus{static_cast<int>(ex.status), Status(Code::kInvalid, std::move(msg))};
}

// The parser's text without the bytes it quotes ("; last read: '…'"): they
// may be a secret whose key lies outside them, where no mask can see it.
std::string withoutQuotedInput(const std::string& text) {
  static constexpr std::string_view kLastRead = "; last read: '";
  size_t from = text.find(kLastRead);
  if (from == std::string::npos) return text;
  // The quote ends at "'; " and the text from that semicolon on is kept: "bad; last read: 'abc';
  // expected x" becomes "bad; expected x". Without such an end, everything after the marker goes.
  size_t to = text.find("'; ", from + kLastRead.size());
  to = to == std::string::npos ? text.size() : to + 1;
  return text.substr(0, from) + text.substr(to);
}

ApiStatus BackendClient::decodeFailed(const std::string& method, const std::string& path, const Exchange& ex,
                                      std::string_view body, const Status& err) {
  std::string excerpt = maskSecrets(body.substr(0, std::min(body.size(), kDecodeLogExcerpt)));
  // The log line and the caller get this same shortened text, so the quoted bytes reach neither.
  Status clean(err.code(), withoutQuotedInput(err.message()));
  logf("【apiDo】JSON解析失败 {} {}{} status={} bodyLen={} 截断={} 前缀={} err={}", method, ex.serverUrl, path,
       ex.status, body.size(), ex.truncated ? "true" : "false", quoteText(excerpt), clean.message());
  return ApiStatus{0, clean};
}

std::string BackendClient::apiRequest(const std::string& method, const std::string& path, const json::Value* body) {
  logf("【ApiRequest】入口 method={} path={}", method, path);
  // Upper-cases ASCII letters only, whatever the locale: "get" is sent as "GET".
  const std::string upper = [&] {
    std::string u = method;
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  }();

  ApiStatus st;
  std::string encoded;
  if (body != nullptr) {
    Result<std::string> e = json::marshal(*body);
    if (!e.ok()) st = ApiStatus{0, e.status()};
    if (e.ok()) encoded = std::move(*e);
  }
  // Keys sorted as our writer sorts them: "data" before "status".
  static constexpr std::string_view kOpen = "{\"data\":";
  static constexpr std::string_view kClose = ",\"status\":200}";
  // send appends the body right behind this opening, so a valid answer needs only the closing text
  // and is never copied into a second buffer.
  std::string out(kOpen);
  if (st.ok()) {
    Exchange ex;
    st = send(upper, path, body != nullptr ? &encoded : nullptr, out, ex);
    if (st.ok()) {
      std::string_view data = std::string_view(out).substr(kOpen.size());
      // An empty body would leave the envelope without a value, so it becomes null. The envelope
      // says 200 for every 2xx answer, a 204 included.
      if (data.empty()) return "{\"data\":null,\"status\":200}";
      // Truncation is tested first because a cut body can still be valid JSON: "123" cut to two
      // bytes reads as the number 12.
      if (!ex.truncated && nlohmann::json::accept(data.data(), data.data() + data.size())) {
        out.append(kClose);
        return out;
      }
      // Not plain JSON text: invalid UTF-8 or something after the value. Read
      // it as every body is read, and pass on its clean form.
      Result<json::Value> v = json::parse(data, json::ParseMode::kFirstValue);
      if (v.ok() && !ex.truncated) {
        // Written apart from out, since data still views out's bytes; out is cut back to the
        // opening only when the clean text is complete.
        std::string clean;
        {
          json::Writer w(clean);
          json::detail::writeValue(w, *v);
        }
        out.resize(kOpen.size());
        out.append(clean).append(kClose);
        return out;
      }
      // A value that parsed gets here only when the body was truncated, so the parser has no error
      // to give and one is made up for it.
      st = decodeFailed(upper, path, ex, data, v.ok() ? Status(Code::kCorrupt, "响应体被截断") : v.status());
    }
  }
  logf("【ApiRequest】出错 method={} path={} status={} err={}", upper, path, st.httpStatus, st.message());
  return json::marshalOrEmpty(FailedAnswer{ErrorData{st.message()}, st.httpStatus});
}

void installBackendClient(App& app, ReporterOptions reporter, BackendClientOptions client) {
  if (app.backendClient()) return;
  // The client keeps a plain reference to the reporter, so the reporter is made first and the App
  // is handed both.
  auto r = std::make_shared<Reporter>(std::move(reporter));
  auto c = std::make_shared<BackendClient>(app, *r, client);
  app.setBackendClient(std::move(r), std::move(c));
}

void installBackendClient(App& app) { installBackendClient(app, reporterOptionsFor(app), BackendClientOptions{}); }

bool backendHealthy(const std::string& address, std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.direct = true;
  // A redirect is then judged by its own 3xx status and counts as not healthy, whatever its target
  // would answer.
  o.followRedirects = false;
  const net::Client client(o);
  // The health answer is a few bytes; the status alone decides.
  Result<net::Response> r = client.get("http://" + address + "/api/v1/health", 64u << 10);
  return r.ok() && r->status == 200;
}

BackendCall backendCallOf(BackendClient& client) {
  return [&client](const std::string& method, const std::string& path, const std::string* body, std::string& answer) {
    // Lives for one call only: users of the function get the status and the body, but not the
    // server address or the truncation mark.
    BackendClient::Exchange ex;
    return client.send(method, path, body, answer, ex);
  };
}

std::string pathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half of the byte first: "/" is 0x2F and gives "%2F". Each byte of a multi-byte
      // character is encoded by itself.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kelo::desk
