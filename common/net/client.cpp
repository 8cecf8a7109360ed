#include "common/net/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/base/text.h"
#include "common/json/json.h"

namespace kelo::net {
namespace {

// Hosts that never go through a proxy, whatever the options or the environment say.
constexpr char kNoProxy[] = "127.0.0.1,localhost,::1";

// Kept bodies at least this large lose their unused capacity.
constexpr size_t kShrinkBodyFrom = 1u << 20;

// curl_global_init is not thread-safe itself; a function-local static is.
CURLcode globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// What the callbacks of one transfer share. Only the calling thread touches it.
struct Transfer {
  const ClientOptions* options = nullptr;
  CURL* handle = nullptr;
  size_t maxBody = 0;
  Response response;
  std::optional<Headers::Field> pending;  // the field being read; a folded line may continue it
  std::string refusal;                    // why an address was refused, for the error text
  Status redirectRefused;                 // what checkRedirect said of a target it refused
  bool failed = false;                    // a callback could not store what it got
  // Streaming: set by stream(); the body then goes to onData and is not kept.
  const std::function<bool(const Response&)>* onHead = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  long lineStatus = 0;        // status of the response whose fields are being read
  bool headStopped = false;   // onHead asked to stop
  bool receiverGone = false;  // onData asked to stop

  void flushPending() {
    if (pending) response.headers.add(pending->first, pending->second);
    pending.reset();
  }
};

// A declared length is the peer's word: what is reserved from it is bounded
// by the cap and by this.
constexpr size_t kReserveLimit = size_t{64} << 20;

size_t onBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  if (t->onData) {
    try {
      if ((*t->onData)(std::string_view(data, n))) return n;
    } catch (...) {
    }
    t->receiverGone = true;
    return 0;
  }
  std::string& body = t->response.body;
  try {
    // A body of megabytes grown by doubling holds up to twice its size.
    if (body.empty()) {
      curl_off_t declared = -1;
      if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0)
        body.reserve(std::min({static_cast<size_t>(declared), t->maxBody, kReserveLimit}));
    }
    size_t room = t->maxBody - body.size();
    if (n > room) {
      // Over the cap: keep the first maxBody bytes and stop reading. Returning
      // less than n makes libcurl end the transfer with CURLE_WRITE_ERROR.
      body.append(data, room);
      t->response.truncated = true;
      return 0;
    }
    body.append(data, n);
  } catch (...) {
    t->failed = true;
    return 0;
  }
  return n;
}

// The Location of a redirect, resolved against the address that answered it.
std::string redirectTarget(CURL* h, const std::string& location) {
  char* current = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return location;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return location;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return location;
  std::string resolved = out;
  curl_free(out);
  return resolved;
}

// Asked at the end of a 3xx answer's fields, before libcurl follows it.
bool redirectAllowed(Transfer& t) {
  if (!t.options->followRedirects || !t.options->checkRedirect) return true;
  const std::string_view location = t.response.headers.get("Location");
  if (location.empty()) return true;
  Status st = t.options->checkRedirect(redirectTarget(t.handle, std::string(location)));
  if (st.ok()) return true;
  t.redirectRefused = std::move(st);
  return false;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (hasPrefix(line, "HTTP/")) {
      // A new response begins (a redirect hop, a 1xx): only the final
      // response's fields are kept.
      t->pending.reset();
      t->response.headers.clear();
      size_t sp = line.find(' ');
      t->lineStatus = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      // The end of one response's fields; 1xx answers are followed by another.
      t->flushPending();
      if (t->lineStatus >= 300 && t->lineStatus < 400 && !redirectAllowed(*t)) return 0;
      if (t->onHead && t->lineStatus >= 200) {
        t->response.status = t->lineStatus;
        if (!(*t->onHead)(t->response)) {
          t->headStopped = true;
          return 0;
        }
      }
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // An obsolete folded line continues the previous value.
      if (t->pending) t->pending->second.append(" ").append(trimView(line));
    } else {
      t->flushPending();
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0)
        t->pending.emplace(std::string(trimView(line.substr(0, colon))), std::string(trimView(line.substr(colon + 1))));
    }
  } catch (...) {
    t->failed = true;
    return 0;
  }
  return n;
}

// The address as the rule of ClientOptions::allowAddress sees it. An IPv4
// address mapped into IPv6 is given in its IPv4 form so that a rule written
// for "10.0.0.1" cannot be passed by "::ffff:10.0.0.1".
std::string addressText(const struct curl_sockaddr* address, int* port) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (address->family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
    *port = ntohs(sin->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
    }
    *port = ntohs(sin6->sin6_port);
  }
  return ip;
}

// Points the socket libcurl is about to connect at the seam's address, of the
// same family (libcurl's storage holds exactly the resolved address).
bool retargetAddress(const ClientOptions& o, struct curl_sockaddr* address, std::string ip, int port) {
  o.retarget(ip, port);
  if (address->family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&address->addr);
    if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1) return false;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  if (address->family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address->addr);
    if (inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) != 1) return false;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  return false;
}

// Asked for every connection libcurl opens, redirect hops and proxies included.
curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t->options->allowAddress) {
    try {
      int port = 0;
      std::string ip = addressText(address, &port);
      if (ip.empty() || !t->options->allowAddress(ip, port)) {
        if (t->refusal.empty()) t->refusal = "address " + (ip.empty() ? std::string("(unknown)") : ip) + " refused";
        return CURL_SOCKET_BAD;
      }
      if (t->options->retarget && !retargetAddress(*t->options, address, ip, port)) return CURL_SOCKET_BAD;
    } catch (...) {
      // A rule that cannot decide refuses; nothing may unwind through libcurl.
      if (t->refusal.empty()) t->refusal = "address refused";
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

const Status& errTimedOut() {
  static const Status kTimedOut(Code::kNetwork, "timed out");
  return kTimedOut;
}

Client::Client(ClientOptions options) : options_(std::move(options)) { globalInit(); }

Result<Response> Client::send(const Request& request, size_t maxBody) const {
  const Attempt first{options_.direct, options_.timeout};
  if (!options_.directAfterProxyFailure || options_.direct || options_.proxy.empty() || !request.body.empty() ||
      !request.multipart.empty())
    return run(request, maxBody, nullptr, nullptr, first);
  const auto start = std::chrono::steady_clock::now();
  Result<Response> viaProxy = run(request, maxBody, nullptr, nullptr, first);
  if (viaProxy.ok() || viaProxy.status().code() != Code::kNetwork) return viaProxy;
  Attempt direct{true, options_.timeout};
  if (options_.timeout.count() > 0) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // libcurl reads 0 as no limit; a spent budget still gets one millisecond.
    direct.timeout = std::max(options_.timeout - spent, std::chrono::milliseconds(1));
  }
  return run(request, maxBody, nullptr, nullptr, direct);
}

Result<Response> Client::stream(const Request& request, const std::function<bool(const Response& head)>& onHead,
                                const std::function<bool(std::string_view chunk)>& onData) const {
  return run(request, 0, &onHead, &onData, Attempt{options_.direct, options_.timeout});
}

Result<Response> Client::run(const Request& request, size_t maxBody, const std::function<bool(const Response&)>* onHead,
                             const std::function<bool(std::string_view)>* onData, const Attempt& attempt) const {
  if (globalInit() != CURLE_OK) return Internal("libcurl could not be initialised");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Internal("libcurl could not create a handle");
  CURL* h = easy.get();

  Transfer t;
  t.options = &options_;
  t.handle = h;
  t.maxBody = maxBody;
  t.onHead = onHead;
  t.onData = onData;
  char errbuf[CURL_ERROR_SIZE] = "";

  // Header fields as libcurl takes them: "Name: value", "Name;" for an empty
  // value, "Name:" to suppress a field libcurl would add on its own.
  std::unique_ptr<curl_slist, SlistDeleter> fields;
  auto addField = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(fields.get(), line.c_str());
    if (next == nullptr) return false;
    fields.release();
    fields.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers.all()) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos)
      return Invalid("invalid header field \"" + name + "\"");
    // libcurl undoes only the codings it asked for itself.
    if (options_.acceptCompressed && iequalsASCII(name, "Accept-Encoding")) continue;
    if (!addField(value.empty() ? name + ";" : name + ": " + value)) return Internal("out of memory");
  }
  // A peer that ignores "Expect: 100-continue" would stall every large body.
  if (!request.headers.has("Expect") && !addField("Expect:")) return Internal("out of memory");

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const std::string& method = request.method;
  bool sendsFields = method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty();
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    if (!mime) return Internal("out of memory");
    for (const MultipartPart& p : request.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (part == nullptr) return Internal("out of memory");
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (sendsFields) {
    // libcurl would otherwise label every body as a form.
    if (!request.headers.has("Content-Type") && !addField("Content-Type:")) return Internal("out of memory");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> pins;
  for (const std::string& pin : request.resolve) {
    curl_slist* next = curl_slist_append(pins.get(), pin.c_str());
    if (next == nullptr) return Internal("out of memory");
    pins.release();
    pins.reset(next);
  }
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(attempt.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.maxRedirects);
  if (options_.acceptCompressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (attempt.direct) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else if (!options_.proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOPROXY, kNoProxy);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  if (t.failed) return Internal("out of memory while reading the response");
  if (t.receiverGone) return Status(Code::kNetwork, "transfer stopped by the receiver");
  if (!t.redirectRefused.ok()) return t.redirectRefused;
  // A body over the cap, or a head the streaming caller declined, ends the
  // transfer on purpose; that is a result.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.response.truncated || t.headStopped))) {
    if (!t.refusal.empty() && rc == CURLE_COULDNT_CONNECT) return Status(Code::kNetwork, t.refusal);
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) return errTimedOut().wrapAs(std::move(text));
    return Status(Code::kNetwork, std::move(text));
  }
  t.flushPending();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  // A body without a declared length grew by doubling; callers may hold
  // hundreds of large ones, so the slack goes.
  std::string& body = t.response.body;
  if (body.size() >= kShrinkBodyFrom && body.capacity() - body.size() > body.size() / 4) body.shrink_to_fit();
  return std::move(t.response);
}

bool parsesAsUrl(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  bool named = host != nullptr && host[0] != '\0';
  curl_free(host);
  return named;
}

Result<Response> Client::get(const std::string& url, size_t maxBody) const {
  Request r;
  r.url = url;
  return send(r, maxBody);
}

namespace {

struct ErrorMember {
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.error);
  }
};

// "HTTP %d", with "：" and the error text of a JSON error object when the
// answer's first bytes are one. A longer object is cut and so not read.
std::string httpErrorText(const Response& r) {
  std::string text = "HTTP " + std::to_string(r.status);
  std::string_view head = std::string_view(r.body).substr(0, kDownloadErrorPeek);
  ErrorMember e;
  if (!trimView(head).starts_with('{') || !json::unmarshal(head, e).ok()) return text;
  if (trimView(e.error).empty()) return text;
  return text + "：" + e.error;
}

}  // namespace

Result<Downloaded> download(const std::string& url, const Client& client) {
  Request req;
  req.url = url;
  return download(req, client);
}

Result<Downloaded> download(const Request& request, const Client& client) {
  // One byte past the cap tells a body at the cap from a longer one.
  Result<Response> res = client.send(request, kDownloadCap + 1);
  if (!res.ok()) return res.status();
  Response& r = res.value();
  if (r.status < 200 || r.status > 299) return Status(Code::kNetwork, httpErrorText(r));
  if (r.truncated || r.body.size() > kDownloadCap)
    return Status(Code::kTooLarge, "响应体超过 " + std::to_string(kDownloadCap) + " 字节上限");
  Downloaded d;
  d.contentType = std::string(r.contentType());
  d.bytes = std::move(r.body);
  return d;
}

}  // namespace kelo::net
