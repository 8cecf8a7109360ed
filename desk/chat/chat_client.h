// The one client of the AI chat service: one system and one user prompt posted
// to an OpenAI-compatible "/chat/completions" endpoint, the answer text back.
// Titles, categories and the risk check all go through it; the category work
// uses the retrying wrapper.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/base/status.h"
#include "desk/shell/app_config.h"

namespace kelo::desk {

// The service answered but gave nothing usable. Failures of that kind wrap it
// (test with Status::is), so the category work knows a retry may help.
const Status& errAIUnavailable();

// Copied from AppConfig under the App reader lock, as stored.
struct ChatSettings {
  std::string key;
  std::string baseUrl;
  std::string model;
};

struct ChatOptions {
  // Used when no base address is configured; the thinking switch is sent only
  // to this service (with or without "/v1").
  std::string defaultBaseUrl = kChatDefaultBaseUrl;
  // The whole exchange, body included: a long answer of a slow model still
  // fits, a hung service does not hold a classifier run for ever.
  std::chrono::milliseconds timeout{120000};
  // Before the one retry of a category call: lets a briefly overloaded
  // gateway recover.
  std::chrono::milliseconds retryPause{350};
  // Bytes of an answer read at most; what lies beyond is never read, so one
  // call holds no more whatever the service sends.
  size_t maxAnswerBytes = 8u << 20;
};

// The chat function the category work is handed: (system, user) → answer.
using ChatFunction = std::function<Result<std::string>(const std::string& system, const std::string& user)>;

// Whether a request carries thinking {"type": "disabled"}: asked for, the
// base (trimmed, trailing "/" removed) empty, the default base or it plus
// "/v1", and the model (empty: the default) one that knows the switch.
bool disablesThinking(bool thinkingOff, const std::string& baseUrl, const std::string& model,
                      const std::string& defaultBaseUrl);

// One request, never retried. The answer is trimmed and never empty.
// Thread-safe: keeps no state; each call has its own HTTP client.
Result<std::string> sendChatCompletion(const ChatSettings& settings, const std::string& system, const std::string& user,
                                       bool thinkingOff, const ChatOptions& options);

// Calls send once; after a failure that wraps errAIUnavailable, waits
// options.retryPause and calls it once more, a second failure wrapped in
// "已自动重试一次：". Thread-safe when send is.
Result<std::string> retryOnceWhenUnavailable(const std::function<Result<std::string>()>& send,
                                             const ChatOptions& options);

}  // namespace kelo::desk
