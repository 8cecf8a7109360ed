/*
 * Turns reference images and a prompt into one generated image by calling a relay over HTTP.
 * Preparation loads the references, re-encodes PNGs that get smaller, and packs them into a
 * multipart body that can be sent unchanged to several relays. Generation posts that body,
 * directly first and through the proxy after a network failure, then reads the JSON reply as
 * inline base64 or as an address to download. Details of a failure go to the log and the caller's
 * hooks, while the returned status carries a fixed text for sellers. The process-wide options are
 * shared state behind a mutex and are copied out, so a running call keeps the values it started
 * with.
 */
#include "common/relay/relay_client.h"

#include <mutex>
#include <optional>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/base/semaphore_place.h"
#include "common/base/text.h"
#include "common/image/generated_files.h"
#include "common/image/image_codec.h"
#include "common/json/json.h"

namespace kelo {
namespace {

constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
constexpr size_t kReplyCap = 32u << 20;
constexpr uint64_t kMaxShrinkPixels = 100'000'000;
constexpr size_t kRelayMessageCut = 300;

std::mutex gOptionsMu;
RelayClientOptions gOptions;  // GUARDED_BY(gOptionsMu)

// One image of the reply, given either inline as base64 or as an address to fetch; the inline form
// wins when both are filled.
struct ReplyItem {
  std::string b64_json;
  std::string url;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("b64_json", s.b64_json);
    f("url", s.url);
  }
};
struct ReplyError {
  std::string message;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("message", s.message);
  }
};
struct Reply {
  std::vector<ReplyItem> data;
  ReplyError error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("data", s.data);
    f("error", s.error);
  }
};

// Both words must occur: "gemini-pro" without "image" gets the size and quality fields of the
// other models.
bool isGemini(std::string_view model) { return containsText(model, "gemini") && containsText(model, "image"); }

std::string orDefault(std::string_view v, std::string_view fallback) {
  std::string t = trim(v);
  return t.empty() ? std::string(fallback) : t;
}

// The empty line ends the part's header, and the CRLF after the value belongs to the delimiter
// that follows, not to the value.
void addField(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += name;
  out += "\"\r\n\r\n";
  out += value;
  out += "\r\n";
}

bool proxyUsable(std::string_view proxy) {
  size_t p = proxy.find("://");
  return p != std::string_view::npos && p > 0 && p + 3 < proxy.size();
}

bool containsAny(std::string_view lower, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (containsText(lower, w)) return true;
  return false;
}

}  // namespace

void setRelayClientOptions(RelayClientOptions options) {
  std::lock_guard<std::mutex> lock(gOptionsMu);
  gOptions = std::move(options);
}

RelayClientOptions relayClientOptions() {
  std::lock_guard<std::mutex> lock(gOptionsMu);
  return gOptions;
}

std::string buildRelayForm(std::string_view boundary, const GenSettings& settings, std::string_view prompt,
                           const std::vector<RelayPart>& files) {
  // An estimate that avoids regrowing a body of megabytes: 1024 bytes for the plain fields, 256
  // for the header of a file part. Exceeding it costs a reallocation, nothing more.
  size_t total = 1024 + prompt.size();
  for (const RelayPart& f : files) total += f.bytes.size() + 256;
  std::string out;
  out.reserve(total);
  std::string model = orDefault(settings.model, kDefaultModel);
  addField(out, boundary, "model", model);
  addField(out, boundary, "prompt", prompt);
  std::string size = trim(settings.size);
  // The two model families take different field names: image_size and ratio here, size and quality
  // below. An empty size or "1024x1024" becomes "1K"; "2K" passes as it is.
  if (isGemini(model)) {
    addField(out, boundary, "image_size", size.empty() || size == "1024x1024" ? std::string("1K") : size);
    addField(out, boundary, "ratio", orDefault(settings.ratio, "1:1"));
  } else {
    std::string upper = size;
    // The cast matters because toupper is undefined for negative values, which bytes above 127
    // have where char is signed.
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    // The short sizes belong to the other family, so "2k" left in the settings is sent as
    // "1024x1024", while "1536x1024" goes out as typed.
    if (size.empty() || upper == "1K" || upper == "2K" || upper == "4K") size = "1024x1024";
    addField(out, boundary, "size", size);
    addField(out, boundary, "quality", orDefault(settings.quality, "auto"));
  }
  addField(out, boundary, "response_format", "b64_json");
  for (const RelayPart& f : files) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=\"image[]\"; filename=\"";
    out += f.filename;
    out += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    out += f.bytes;
    out += "\r\n";
  }
  // The closing delimiter carries two extra dashes; without them a receiver cannot tell a complete
  // form from a cut one.
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

Result<net::Downloaded> downloadRef(const std::string& url, const std::string& generatedDir,
                                    const GuardedClient& client) {
  bool local = hasPrefix(url, "/api/v1/images/generated/") || hasPrefix(url, "/generated/");
  if (local && !generatedDir.empty()) {
    // The prefix test guarantees a slash, so cut is a valid position. Folders in between are
    // dropped: "/generated/a/b.png" reads "b.png" from generatedDir.
    size_t cut = url.find_last_of("/\\");
    std::string name = url.substr(cut + 1);
    // A local reference never leaves the generated folder.
    if (name.empty() || name == "." || name == ".." || containsText(url, "..")) {
      return Invalid(fmt::format("本地生成图路径非法：{}", url));
    }
    Result<std::string> bytes = readFile(joinPath(generatedDir, name));
    if (!bytes.ok()) return bytes.status();
    net::Downloaded d;
    // The type comes from the content, not the file extension, and must be read before the bytes
    // are moved out on the next line.
    d.contentType = sniffImageMime(*bytes);
    d.bytes = std::move(*bytes);
    return d;
  }
  // With generatedDir empty, a reference with a local prefix ends up here too.
  return guardedDownload(url, client);
}

// A failed conversion, or a JPEG of equal or larger size, keeps the PNG, so the returned type
// always describes the returned bytes.
std::pair<std::string, std::string> shrinkRef(std::string bytes) {
  std::string mime = sniffImageMime(bytes);
  if (mime == "image/png") {
    Result<std::string> jpeg = pngToJPEG(bytes, 85, kMaxShrinkPixels);
    if (jpeg.ok() && jpeg->size() < bytes.size()) return {std::move(*jpeg), "image/jpeg"};
  }
  return {std::move(bytes), std::move(mime)};
}

Result<PreparedGen> prepareGen(const std::vector<std::string>& refs, std::string_view prompt, const RefSource& source,
                               const GenSettings& settings) {
  if (settings.relays.empty()) return Invalid(kGenNotOpen);
  GuardedClient client = source.client ? *source.client : GuardedClient::safe(relayClientOptions().refTimeout);
  std::vector<RelayPart> files;
  for (size_t i = 0; i < refs.size(); ++i) {
    // Two levels of answer: an empty optional means the reference was not claimed and downloadRef
    // handles it; a claimed one holding an error is skipped below without trying a download.
    std::optional<Result<net::Downloaded>> local;
    if (source.local) local = source.local(refs[i]);
    Result<net::Downloaded> d = local ? std::move(*local) : downloadRef(refs[i], source.generatedDir, client);
    if (!d.ok()) continue;
    std::optional<SemaphorePlace> place;
    if (source.shrinkPlaces) place.emplace(*source.shrinkPlaces);
    auto [bytes, mime] = shrinkRef(std::move(d->bytes));
    // Frees the place as soon as the re-encoding ends. It is taken after loading, so a slow
    // download does not hold up other encodes.
    place.reset();
    // Numbered by position in refs, not by files kept: if the second of three fails, the parts are
    // ref1 and ref3.
    files.push_back({fmt::format("ref{}.{}", i + 1, extFromContentType(mime)), std::move(bytes)});
  }
  if (files.empty()) return Invalid(kGenRefsFailed);
  // The same boundary must appear in the body and in contentType; a new UUID makes a clash with
  // image bytes practically impossible.
  std::string boundary = "kelo-" + newUUID();
  PreparedGen p;
  p.body = buildRelayForm(boundary, settings, prompt, files);
  p.contentType = "multipart/form-data; boundary=" + boundary;
  p.proxy = trim(settings.proxy);
  return p;
}

Result<net::Response> sendGen(const net::Request& request, const std::string& proxy,
                              std::chrono::milliseconds timeout) {
  RelayClientOptions o = relayClientOptions();
  auto start = std::chrono::steady_clock::now();
  net::ClientOptions direct;
  direct.timeout = timeout;
  direct.connectTimeout = o.connectTimeout;
  direct.direct = true;
  // A redirect comes back as a plain 3xx answer, so the body and the Authorization header are not
  // sent on to another address.
  direct.followRedirects = false;
  if (o.directRetarget) {
    // The client applies a retarget only to addresses it has judged.
    direct.allowAddress = [](const std::string&, int) { return true; };
    direct.retarget = o.directRetarget;
  }
  Result<net::Response> res = net::Client(direct).send(request, kReplyCap);
  // An HTTP error status is still a result, so a 500 from the relay returns here and is not posted
  // again through the proxy.
  if (res.ok() || res.status().code() != Code::kNetwork || !proxyUsable(proxy)) return res;
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Both attempts share one budget: a direct dial failing after 8000 of 600000 ms leaves 592000
  // for the proxy. An exhausted budget must stop here, since a time-out of 0 means no limit to the
  // client.
  if (left <= std::chrono::milliseconds(0)) return res;
  net::ClientOptions viaProxy;
  viaProxy.timeout = left;
  viaProxy.proxy = proxy;
  viaProxy.followRedirects = false;
  return net::Client(viaProxy).send(request, kReplyCap);
}

Result<std::string> generateAtRelay(const PreparedGen& prepared, const RelayConfig& relay, const RelayHooks& hooks) {
  std::string base = trim(relay.baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kOpenAIBase;
  std::string key = trim(relay.apiKey);
  if (key.empty()) return Invalid(kGenNotOpen);

  auto reportFailure = [&hooks](std::string message) {
    if (hooks.report) hooks.report(message);
  };
  RelayClientOptions o = relayClientOptions();
  net::Request req;
  req.method = "POST";
  req.url = base + "/images/edits";
  req.headers.set("Authorization", "Bearer " + key);
  req.headers.set("Content-Type", prepared.contentType);
  // Copied, not moved: prepared has to stay intact for the next relay tried.
  req.body = prepared.body;
  Result<net::Response> res = sendGen(req, prepared.proxy, o.relayTimeout);
  if (!res.ok()) {
    logf("【生图失败】连接中转站 {} 失败：{}", base, res.status().message());
    reportFailure(fmt::format("生图连接失败 | 中转站={} | err={}", base, res.status().message()));
    if (hooks.connectFailed) hooks.connectFailed(base, res.status().message());
    return Status(Code::kNetwork, kGenConnectFailed);
  }
  Reply reply;
  std::string dataURL;
  {
    // Decoding holds several copies of a reply of megabytes; hundreds of
    // replies may arrive at once.
    std::optional<SemaphorePlace> place;
    if (hooks.decodePlaces) place.emplace(*hooks.decodePlaces);
    // A reply that fails to decode is reset, so no half-filled fields count. A 2xx then ends as
    // "no image", and an error status falls back to the raw body.
    if (!json::decodeBody(res->body, reply).ok()) reply = Reply{};
    // The body is released for a success alone; the error path below still needs it for its
    // message.
    if (res->status >= 200 && res->status <= 299) {
      // The body goes once decoded, and the data URL is sized exactly: slots
      // waiting to save hold it.
      std::string().swap(res->body);
      if (!reply.data.empty() && !reply.data[0].b64_json.empty()) {
        constexpr std::string_view kPrefix = "data:image/png;base64,";
        dataURL.reserve(kPrefix.size() + reply.data[0].b64_json.size());
        dataURL += kPrefix;
        dataURL += reply.data[0].b64_json;
        // Swapping with a temporary gives the memory back, which clear() would not promise.
        std::string().swap(reply.data[0].b64_json);
      }
    }
  }
  if (res->status >= 200 && res->status <= 299) {
    if (!dataURL.empty()) return dataURL;
    if (!reply.data.empty() && !reply.data[0].url.empty()) {
      // Runs after the decoding place is released, so a slow download does not block other
      // replies.
      Result<net::Downloaded> d = guardedDownload(
          reply.data[0].url, hooks.resultClient ? *hooks.resultClient : GuardedClient::safe(o.resultTimeout));
      if (!d.ok()) {
        logf("【生图失败】下载生成图失败（中转站 {}）：{}", base, d.status().message());
        reportFailure(fmt::format("下载生成图失败 | 中转站={} | err={}", base, d.status().message()));
        return Internal(kGenFailedRetry);
      }
      return "data:image/png;base64," + encodeBase64(d->bytes);
    }
    reportFailure(fmt::format("生成服务未返回图片 | 中转站={}", base));
    return Internal(kGenNoImage);
  }
  std::string msg = reply.error.message;
  // Without a decoded message, the first 300 bytes of the body stand in, for the log, the report
  // and the choice of text.
  if (msg.empty()) msg = res->body.substr(0, kRelayMessageCut);
  logf("【生图失败】中转站 {} 返回 status={}：{}", base, res->status, msg);
  reportFailure(fmt::format("生图返回错误 | 中转站={} | status={} | msg={}", base, res->status, msg));
  return Internal(friendlyRelayError(int(res->status), msg));
}

std::string friendlyRelayError(int status, std::string_view message) {
  // Lower-casing lets "Insufficient_Quota" match "quota"; the Chinese words have no case and are
  // compared as they are.
  std::string lower = asciiLower(trim(message));
  switch (status) {
    case 400:
    case 403:
    case 422:
      // The stem "refus" covers both "refused" and "refusal". A message with none of these words
      // gets the general retry text.
      if (containsAny(
              lower, {"违反", "防护", "欺诈", "诈骗", "政策", "安全", "拒绝", "safety", "policy", "refus", "violat"})) {
        return "图片内容疑似涉及品牌/IP 侵权，暂无法生成。建议更换商品，或修改商品标题/描述后再试。";
      }
      return kGenFailedRetry;
    case 401:
      return "生图服务已关闭，请联系管理员开通。";
    case 429:
      // Status 429 has two meanings here: a used-up quota needs a recharge, while anything else is
      // a rate limit that passes with waiting.
      if (containsAny(lower, {"quota", "额度", "余额", "耗尽", "用完", "exhaust", "insufficient"})) {
        return "生图额度已用完，请联系管理员充值。";
      }
      return "生成太频繁了，请稍等一会儿再试。";
    case 500:
    case 502:
    case 503:
    case 504:
      return "生图服务暂时出问题了，请稍后再试。";
    // Also takes the 3xx answers left by not following redirects.
    default:
      return kGenFailedRetry;
  }
}

}  // namespace kelo
