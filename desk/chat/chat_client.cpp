#include "desk/chat/chat_client.h"

#include <string_view>
#include <thread>
#include <vector>

#include "common/base/text.h"
#include "common/json/json.h"
#include "common/net/client.h"

namespace kelo::desk {

namespace {

// Models of the default service that take the thinking switch; any other
// model would refuse or misread the unknown member.
constexpr std::string_view kThinkingModels[] = {"deepseek-flash", "deepseek-v4-pro", "deepseek-v4-flash"};

// Bytes of a refused answer's body quoted when it carries no error message:
// enough for a gateway's one-line reason, short enough for a message box.
constexpr size_t kDetailBytes = 300;

// The answer as read; every other member is ignored, missing ones read empty.
struct ChatAnswerMessage {
  std::string content;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("content", s.content);
  }
};
struct ChatChoice {
  ChatAnswerMessage message;
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("message", s.message);
    f("text", s.text);
  }
};
struct ChatErrorPart {
  std::string message;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("message", s.message);
  }
};
struct ChatAnswer {
  std::vector<ChatChoice> choices;
  ChatErrorPart error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("choices", s.choices);
    f("error", s.error);
  }
};

std::string trimmedBase(const std::string& baseUrl) {
  std::string base = trim(baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string effectiveModel(const std::string& model) {
  std::string m = trim(model);
  return m.empty() ? std::string(kChatDefaultModel) : m;
}

// Our own words for the client's time-out: the risk check's retry reasons
// read "timeout" as one, which libcurl's "timed out" is not.
constexpr std::string_view kTimedOut = "AI 服务响应超时（timeout）";

Status unavailable(std::string_view suffix) {
  const Status& u = errAIUnavailable();
  return u.wrapAs(u.message() + std::string(suffix));
}

std::string requestBody(const std::string& system, const std::string& user, const std::string& model,
                        bool thinkingDisabled) {
  // Members written in sorted order, as the JSON writer writes every map.
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("messages");
  w.beginArray();
  for (const auto& [content, role] : {std::pair{&system, "system"}, std::pair{&user, "user"}}) {
    w.beginObject();
    w.key("content");
    w.string(*content);
    w.key("role");
    w.string(role);
    w.endObject();
  }
  w.endArray();
  w.key("model");
  w.string(model);
  w.key("temperature");
  w.number(0.7);
  if (thinkingDisabled) {
    w.key("thinking");
    w.beginObject();
    w.key("type");
    w.string("disabled");
    w.endObject();
  }
  w.endObject();
  w.flush();
  return body;
}

// The answer of a 2xx status.
Result<std::string> readAnswer(const std::string& body) {
  ChatAnswer answer;
  if (!json::unmarshal(body, answer).ok()) return unavailable("（响应不完整或格式错误）");
  if (!answer.error.message.empty()) return Status(Code::kNetwork, "AI 接口报错：" + answer.error.message);
  if (answer.choices.empty()) return unavailable("（没有候选答案）");
  const ChatChoice& first = answer.choices.front();
  std::string text = trim(first.message.content);
  if (text.empty()) text = trim(first.text);
  if (text.empty()) return unavailable("（答案为空）");
  return text;
}

}  // namespace

const Status& errAIUnavailable() {
  static const Status kUnavailable(Code::kNetwork, "AI 服务暂时没有给出可用结果");
  return kUnavailable;
}

bool disablesThinking(bool thinkingOff, const std::string& baseUrl, const std::string& model,
                      const std::string& defaultBaseUrl) {
  if (!thinkingOff) return false;
  std::string base = trimmedBase(baseUrl);
  if (!base.empty() && base != defaultBaseUrl && base != defaultBaseUrl + "/v1") return false;
  std::string m = effectiveModel(model);
  for (std::string_view known : kThinkingModels) {
    if (m == known) return true;
  }
  return false;
}

Result<std::string> sendChatCompletion(const ChatSettings& settings, const std::string& system, const std::string& user,
                                       bool thinkingOff, const ChatOptions& options) {
  std::string key = trim(settings.key);
  if (key.empty()) return Status(Code::kInvalid, "请先填写标题优化 API Key");
  std::string base = trimmedBase(settings.baseUrl);
  if (base.empty()) base = options.defaultBaseUrl;
  std::string model = effectiveModel(settings.model);

  net::Request request;
  request.method = "POST";
  request.url = base + "/chat/completions";
  request.headers.set("Authorization", "Bearer " + key);
  request.headers.set("Content-Type", "application/json");
  request.body = requestBody(system, user, model,
                             disablesThinking(thinkingOff, settings.baseUrl, settings.model, options.defaultBaseUrl));

  net::ClientOptions clientOptions;
  clientOptions.timeout = options.timeout;  // proxy left empty: the environment's, never for loopback
  net::Client client(clientOptions);
  // Streamed so that a failure after the answer's head (a dropped connection,
  // the time-out mid-body) reads as an unusable answer, not as no answer.
  struct {
    long status = 0;
    bool headSeen = false;
    bool capped = false;
    std::string body;
  } r;
  Result<net::Response> done = client.stream(
      request,
      [&](const net::Response& head) {
        // A redirect hop's head is not the answer.
        r.headSeen = head.status < 300 || head.status >= 400;
        r.status = head.status;
        r.body.clear();
        return true;
      },
      [&](std::string_view chunk) {
        size_t room = options.maxAnswerBytes - r.body.size();
        if (chunk.size() > room) {
          r.body.append(chunk.substr(0, room));
          r.capped = true;
          return false;  // what lies beyond is not read
        }
        r.body.append(chunk);
        return true;
      });
  bool readFailed = !done.ok() && !r.capped;
  if (readFailed && !r.headSeen) {
    if (done.status().is(net::errTimedOut()))
      return done.status().wrapAs("标题优化请求失败：" + std::string(kTimedOut));
    return done.status().wrap("标题优化请求失败：");
  }

  if (r.status >= 200 && r.status <= 299) {
    if (readFailed) return unavailable("（响应不完整或格式错误）");
    return readAnswer(r.body);
  }
  if (r.status == 502 || r.status == 503 || r.status == 504)
    return unavailable("（HTTP " + std::to_string(r.status) + "）");
  ChatAnswer refused;
  std::string detail;
  if (json::unmarshal(r.body, refused).ok() && !refused.error.message.empty()) {
    detail = refused.error.message;
  } else {
    // May end inside a character: texts reach the page through the JSON
    // writer, which turns a broken sequence into U+FFFD.
    detail = r.body.substr(0, kDetailBytes);
  }
  // Some services echo the key they refused; the text goes to the page.
  for (size_t at = detail.find(key); at != std::string::npos; at = detail.find(key, at + 1))
    detail.replace(at, key.size(), "[已隐藏]");
  return Status(Code::kNetwork, "标题优化 HTTP " + std::to_string(r.status) + "：" + detail);
}

Result<std::string> retryOnceWhenUnavailable(const std::function<Result<std::string>()>& send,
                                             const ChatOptions& options) {
  Result<std::string> first = send();
  if (first.ok() || !first.status().is(errAIUnavailable())) return first;
  std::this_thread::sleep_for(options.retryPause);
  Result<std::string> second = send();
  if (second.ok()) return second;
  return second.status().wrap("已自动重试一次：");
}

}  // namespace kelo::desk
