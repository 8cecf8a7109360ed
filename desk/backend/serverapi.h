// The one call path from the desktop and its page to the backend (apiDo):
// JSON both ways, the logged-in user's bearer token, the backend's own error
// texts, and the logout on a 401.
//
// Locking: the server address and the token are the App's session copied
// before a request; a 401 clears the login after the answer. No lock is held
// while a request runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/log.h"
#include "common/base/status.h"
#include "common/json/json.h"
#include "common/net/client.h"
#include "desk/backend/report.h"

namespace kelo::desk {

class App;

// A 401 from here is about the diagnostic part, not the login.
inline constexpr const char* kDiagnosticsReportPath = "/api/v1/diagnostics/report";
// Product lists of large shops run to hundreds of megabytes; beyond this an
// answer is cut (and then fails to decode) rather than exhaust memory.
inline constexpr size_t kApiBodyCap = 512u << 20;  // 536,870,912 bytes
inline constexpr std::chrono::milliseconds kApiTimeout{60000};
// Error texts taken from a body that is not our JSON are cut here.
inline constexpr size_t kErrBodyExcerpt = 300;
// The decode-failure log line shows this much of the body.
inline constexpr size_t kDecodeLogExcerpt = 200;

// The outcome of a backend call: ok, or the error with the HTTP status of an
// answered request that failed (0 when there was no such answer).
struct ApiStatus {
  int httpStatus = 0;
  Status error;
  bool ok() const { return error.ok(); }
  const std::string& message() const { return error.message(); }
};

struct BackendClientOptions {
  std::chrono::milliseconds timeout = kApiTimeout;
  size_t bodyCap = kApiBodyCap;
};

// Thread-safe: any number of calls may run at once.
class BackendClient {
 public:
  BackendClient(App& app, Reporter& reporter, BackendClientOptions options = {});

  // The request with an encoded JSON body (null: none). A 2xx answer's body
  // is appended to `into`; any other outcome is the error. `exchange` says what
  // was asked and answered, for the callers' own logging.
  struct Exchange {
    std::string serverUrl;
    long status = 0;
    bool truncated = false;  // the body reached the cap
  };
  ApiStatus send(const std::string& method, const std::string& path, const std::string* body, std::string& into,
                 Exchange& exchange);

  // apiDo: body encoded as JSON when given; a non-empty 2xx answer decoded
  // into out when given.
  template <class Out, class Body = json::Value>
  ApiStatus apiDo(const std::string& method, const std::string& path, const Body* body, Out* out);

  // ApiRequest: {status, data} as JSON text. A valid answer body is passed on
  // as it came, without building a tree.
  std::string apiRequest(const std::string& method, const std::string& path, const json::Value* body);

  // The decode failure of a 2xx answer: logged with the start of the body
  // (secrets masked) and returned as a status-0 error.
  ApiStatus decodeFailed(const std::string& method, const std::string& path, const Exchange& ex, std::string_view body,
                         const Status& err);

 private:
  App& app_;
  Reporter& reporter_;
  const BackendClientOptions options_;
  const net::Client client_;
};

// One backend call as the core work takes it, so tests may answer in its
// place: the encoded body or null; a 2xx answer's body appended to `answer`.
using BackendCall = std::function<ApiStatus(const std::string& method, const std::string& path, const std::string* body,
                                            std::string& answer)>;
// BackendClient::send of the client, which must outlive the function.
BackendCall backendCallOf(BackendClient& client);

// Text as one path segment: every byte but A-Z a-z 0-9 - _ ~ percent-encoded
// ("." too, so "." and ".." stay names), so an id never reaches another route.
std::string pathSegment(std::string_view text);

// The backend's error text of a failed answer: a non-blank "error" text of a
// JSON object, else the trimmed body cut to kErrBodyExcerpt bytes, else "请求失败".
std::string firstErrMsgFromBody(std::string_view body);

// The health check: GET http://<address>/api/v1/health, never through a
// proxy; true only for status 200.
inline constexpr std::chrono::milliseconds kHealthTimeout{2000};
bool backendHealthy(const std::string& address, std::chrono::milliseconds timeout = kHealthTimeout);

// Creates the App's reporter and backend client unless present (tests install
// their own first).
void installBackendClient(App& app);
void installBackendClient(App& app, ReporterOptions reporter, BackendClientOptions client);

// ---- template ----

template <class Out, class Body>
ApiStatus BackendClient::apiDo(const std::string& method, const std::string& path, const Body* body, Out* out) {
  std::string encoded;
  if (body != nullptr) {
    Result<std::string> e = json::marshal(*body);
    if (!e.ok()) return ApiStatus{0, e.status()};
    encoded = std::move(*e);
  }
  std::string answer;
  Exchange ex;
  ApiStatus st = send(method, path, body != nullptr ? &encoded : nullptr, answer, ex);
  if (!st.ok() || out == nullptr || answer.empty()) return st;
  Status d = json::decodeBody(answer, *out);
  if (!d.ok()) return decodeFailed(method, path, ex, answer, d);
  return st;
}

}  // namespace kelo::desk
