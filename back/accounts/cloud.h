// The local side of the cloud link: a backend started with -remote forwards the
// routes marked cloud to its cloud instance whole, and calls it directly for
// login, the current user and the relay balance. Without -remote nothing here
// runs. No call holds a lock of this system while it waits; a call goes on
// when the client that caused it has gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "back/frame/route.h"
#include "common/base/status.h"
#include "common/http/http.h"
#include "common/json/json.h"

namespace kelo {

class UserStore;

// Most of a body forwarded, and of a forwarded answer; longer ones are cut.
inline constexpr size_t kForwardBodyCap = 32 * MiB;
// Most of a direct call's answer that is read.
inline constexpr size_t kRemoteAnswerCap = 4 * MiB;

// The "Authorization" header without a leading "Bearer ", trimmed.
std::string bearerToken(const http::Request& r);

// The body cap of a forwarded route: its own for the two report routes, whose
// caps hold before forwarding, else kForwardBodyCap.
size_t forwardBodyCap(const Route& route);

// Answers the request from the cloud: same method, path and query, the body,
// and only Authorization and Content-Type; the cloud's status, fields and body
// are relayed (the fields of the decoded body cleaned of its coding and
// length). 502 "转发请求失败：…" when no request can be made, 502
// "无法连接远程服务器（<remote>）：…" when the cloud does not answer.
void proxyToRemote(const std::string& remoteURL, std::chrono::milliseconds timeout, http::Request& r,
                   http::ResponseWriter& w);

// What a direct call gave.
struct RemoteReply {
  int status = 0;       // 0: the cloud was not reached (or the body could not be encoded)
  std::string message;  // the cloud's error text, for a status outside 2xx
  Status error;         // OK for a 2xx answer that decoded
  std::string body;     // as read, at most kRemoteAnswerCap
  bool ok() const { return error.ok(); }
};

// One JSON call: remoteURL + path, the bearer token when not empty, a JSON
// body when given. A 2xx body that is not empty is decoded into answer when
// given. For another status the message is the trimmed `error` of the body,
// else its first 300 bytes, else "云服务器返回错误". Unreachable:
// "无法连接云服务器：…".
RemoteReply remoteCallRaw(const std::string& remoteURL, std::chrono::milliseconds timeout, std::string_view method,
                          std::string_view path, std::string_view token, const std::optional<std::string>& jsonBody);

template <class Answer>
RemoteReply decodeRemote(RemoteReply rep, Answer* answer) {
  if (rep.ok() && answer && !rep.body.empty())
    if (Status st = json::decodeBody(rep.body, *answer); !st.ok()) rep.error = st;
  return rep;
}

// remoteCallRaw with a record as body (none: no body) and an answer record
// (null: not read).
template <class Body, class Answer>
RemoteReply remoteCallWith(const std::string& remoteURL, std::chrono::milliseconds timeout, std::string_view method,
                           std::string_view path, std::string_view token, const Body* body, Answer* answer) {
  std::optional<std::string> bytes;
  if (body) {
    Result<std::string> enc = json::marshal(*body);
    if (!enc.ok()) return RemoteReply{0, "", enc.status(), ""};
    bytes = std::move(*enc);
  }
  return decodeRemote(remoteCallRaw(remoteURL, timeout, method, path, token, bytes), answer);
}

// The administrator flag to use for a local account, from the cloud's current
// user: the cloud's value (stored locally); a 401 clears the local flag; any
// other failure keeps the local flag (false for an unknown name).
bool syncAdminFromRemote(const std::string& remoteURL, std::chrono::milliseconds timeout, UserStore& users,
                         const std::string& username, const std::string& token);

}  // namespace kelo
