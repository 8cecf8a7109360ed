// One generated image: a slot's references packed with the prompt into one
// multipart request to a relay's "/images/edits", sent directly and, when the
// direct connection fails, once through the proxy; the reply turned into a
// PNG data URL, relay failures mapped to texts for sellers. Relay keys go only
// into the Authorization header: never into a log line or a failure report.
// Thread-safe: pure functions over immutable values; reports are the caller's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/status.h"
#include "common/net/addr_guard.h"
#include "common/net/client.h"
#include "common/relay/relay_config.h"

namespace kelo {

// What one image is made with. Thread-compatible value type.
struct GenSettings {
  std::string model;
  std::string size;
  std::string quality;
  std::string ratio;
  std::string proxy;
  // Already resolved: a task's own relays, or the server's relays in force.
  std::vector<RelayConfig> relays;
};

// A request ready for any relay: built once per slot, sent unchanged to each
// relay tried. Read-only once built.
struct PreparedGen {
  std::string body;
  std::string contentType;  // multipart/form-data with its boundary
  std::string proxy;        // trimmed
};

// Kept byte for byte: sellers and the desktop match these texts.
inline constexpr const char* kGenNotOpen = "生图服务未开通，请联系管理员。";
inline constexpr const char* kGenRefsFailed = "商品图片加载失败，请稍后再试。";
inline constexpr const char* kGenFailedRetry = "生成失败，请稍后再试。";
inline constexpr const char* kGenConnectFailed = "生图服务连接失败，请稍后再试。";
inline constexpr const char* kGenNoImage = "生成服务没有返回图片，请重试";

// Time-outs of the relay client; tests shorten them.
struct RelayClientOptions {
  std::chrono::milliseconds relayTimeout{600000};   // both attempts of one relay call
  std::chrono::milliseconds connectTimeout{8000};   // the direct dial
  std::chrono::milliseconds refTimeout{180000};     // loading one reference
  std::chrono::milliseconds resultTimeout{600000};  // fetching a `url` answer
  // Test seam of the direct transport only: where its sockets really connect.
  std::function<void(std::string& ip, int& port)> directRetarget;
};

// Process-wide; tests set it before generating and reset it with {} after.
void setRelayClientOptions(RelayClientOptions options);
RelayClientOptions relayClientOptions();

// Where a slot's references are read from. Thread-safe when its parts are.
struct RefSource {
  // The bytes of a reference it claims (a local name); nullopt leaves the
  // reference to client. Empty: downloadRef's folder rule with generatedDir.
  std::function<std::optional<Result<net::Downloaded>>(const std::string& url)> local;
  std::string generatedDir;
  // Empty: the guard's direct client with the reference time-out.
  std::optional<GuardedClient> client;
  // Bounds the references re-encoded at once (libvips starts threads for
  // each encode running at once); null: no bound.
  std::counting_semaphore<>* shrinkPlaces = nullptr;
};

// Refuses with kGenNotOpen without relays and kGenRefsFailed when no
// reference loads; a reference that fails is skipped, leaving a gap in the
// file part numbers.
Result<PreparedGen> prepareGen(const std::vector<std::string>& refs, std::string_view prompt, const RefSource& source,
                               const GenSettings& settings);
inline Result<PreparedGen> prepareGen(const std::vector<std::string>& refs, std::string_view prompt,
                                      const std::string& generatedDir, const GenSettings& settings) {
  return prepareGen(refs, prompt, RefSource{.generatedDir = generatedDir}, settings);
}

// "/api/v1/images/generated/…" and "/generated/…" are read from generatedDir
// by their last path element (when the folder is set); anything else is a
// download over client. Answers the bytes and their MIME type.
Result<net::Downloaded> downloadRef(const std::string& url, const std::string& generatedDir,
                                    const GuardedClient& client);

// PNG bytes re-encoded as JPEG (quality 85) when strictly smaller; anything
// else unchanged. Answers the bytes and their MIME type.
std::pair<std::string, std::string> shrinkRef(std::string bytes);

// Receives the text of each relay failure worth reporting (never a key).
using RelayFailureReport = std::function<void(const std::string& message)>;

// What a caller adds to one relay call. Thread-safe when its parts are.
struct RelayHooks {
  // Each relay failure worth reporting (empty: none).
  RelayFailureReport report;
  // A transport failure: the relay's base address and the error.
  std::function<void(const std::string& base, const std::string& error)> connectFailed;
  // Fetches a `url` answer; empty: the guard's direct client.
  std::optional<GuardedClient> resultClient;
  // Bounds the replies decoded at once (each holds copies of megabytes);
  // null: no bound.
  std::counting_semaphore<>* decodePlaces = nullptr;
};

// One attempt at one relay; the data URL or the seller's error text. Each
// failure is handed to the hooks; connection, download and relay errors are
// logged too.
Result<std::string> generateAtRelay(const PreparedGen& prepared, const RelayConfig& relay, const RelayHooks& hooks);
inline Result<std::string> generateAtRelay(const PreparedGen& prepared, const RelayConfig& relay,
                                           const RelayFailureReport& report) {
  return generateAtRelay(prepared, relay, RelayHooks{.report = report});
}

// The seller's text for a relay's failure status and message.
std::string friendlyRelayError(int status, std::string_view message);

// The multipart body of one request; the boundary is the caller's.
struct RelayPart {
  std::string filename;  // "ref%d.%s"
  std::string bytes;
};
std::string buildRelayForm(std::string_view boundary, const GenSettings& settings, std::string_view prompt,
                           const std::vector<RelayPart>& files);

// Sends one request directly and, after a network failure only, once through
// the proxy text when it parses as a URL; both within timeout.
Result<net::Response> sendGen(const net::Request& request, const std::string& proxy, std::chrono::milliseconds timeout);

}  // namespace kelo
