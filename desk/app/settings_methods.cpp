// The settings methods bound to the page: backend address, image folder, AI
// chat settings, opening links, and the image server's state.
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/net/addr_guard.h"
#include "desk/app/app.h"
#include "desk/shell/platform/shell.h"

namespace kelo::desk {

namespace {

// Kept byte for byte: the page shows these texts.
constexpr const char* kChooseGenDirTitle = "选择 AI 生图存放文件夹";
constexpr const char* kOnlyHttpLinks = "仅支持打开 http 或 https 链接";

// cloudBaseUrl: what the desktop itself talks to (empty without a cloud), so
// the page opens the same cloud's site as the desktop's calls reach.
struct ConfigOut {
  std::string serverUrl, cloudBaseUrl;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("serverUrl", s.serverUrl);
    f("cloudBaseUrl", s.cloudBaseUrl);
  }
};

struct GenDirOut {
  std::string dir, defaultDir;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("dir", s.dir);
    f("defaultDir", s.defaultDir);
  }
};

struct TitleConfigOut {
  std::string baseUrl, model;
  bool hasKey = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("baseUrl", s.baseUrl);
    f("model", s.model);
    f("hasKey", s.hasKey);
  }
};

struct ImgServerOut {
  bool ok = true;
  std::string err;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ok", s.ok);
    f("err", s.err);
  }
};

Status makeGenDir(const std::string& dir) { return makeDirs(dir, 0700).wrap("创建生图目录失败："); }

// An absolute http(s) URL with a host, its scheme lower-cased (the desktop's
// handler lookup goes by the scheme's exact text); empty when it is none.
std::string browserURL(const std::string& url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() < scheme.size() || !iequalsASCII(std::string_view(url).substr(0, scheme.size()), scheme)) continue;
    std::string out = std::string(scheme) + url.substr(scheme.size());
    return parseOutsideURL(out).ok() ? out : std::string();
  }
  return {};
}

// Whether two chat base addresses ("" = the default) name the same host.
bool sameChatHost(const std::string& a, const std::string& b) {
  auto host = [](const std::string& base) -> std::string {
    Result<OutsideURL> u = parseOutsideURL(trim(base).empty() ? std::string(kChatDefaultBaseUrl) : trim(base));
    return u.ok() ? asciiLower(u->host) : std::string();
  };
  const std::string h = host(a);
  return !h.empty() && h == host(b);
}

}  // namespace

std::string App::GetConfig() const {
  return json::marshalOrEmpty(ConfigOut{configSnapshot().serverUrl, cloudBaseUrl_});
}

Status App::SetServerURL(const std::string& url) {
  {
    std::unique_lock lock(mu_);
    config_.serverUrl = normalizeServerURL(url);
  }
  return saveConfig();
}

std::string App::GetGenDir() const { return json::marshalOrEmpty(GenDirOut{currentGenDir(), paths_.generatedDir()}); }

Status App::SetGenDir(const std::string& dir) {
  {
    std::unique_lock lock(mu_);
    config_.genDir = trim(dir);
  }
  if (Status st = saveConfig(); !st.ok()) return st;
  return makeGenDir(currentGenDir());
}

Result<std::string> App::ChooseGenDir() {
  Shell* sh = shell();
  if (!sh) return Internal(kNoWindow);
  Result<std::string> chosen = sh->chooseFolder(kChooseGenDirTitle, currentGenDir());
  if (!chosen.ok()) return chosen.status();
  std::string dir = trim(*chosen);
  if (dir.empty()) return std::string();
  if (Status st = SetGenDir(dir); !st.ok()) return st;
  return dir;
}

Status App::OpenGenDir() {
  std::string dir = currentGenDir();
  if (Status st = makeGenDir(dir); !st.ok()) return st;
  Shell* sh = shell();
  if (!sh) return Internal(kNoWindow);
  return sh->openExternal(dir);
}

std::string App::GetTitleConfig() const {
  AppConfig c = configSnapshot();
  TitleConfigOut out;
  out.baseUrl = trim(c.titleBaseUrl);
  if (out.baseUrl.empty()) out.baseUrl = kChatDefaultBaseUrl;
  out.model = trim(c.titleModel);
  if (out.model.empty()) out.model = kChatDefaultModel;
  out.hasKey = !trim(c.titleKey).empty();
  return json::marshalOrEmpty(out);
}

Status App::SaveTitleConfig(const std::string& baseUrl, const std::string& model, const std::string& key) {
  std::string base = trim(baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string k = trim(key);
  {
    std::unique_lock lock(mu_);
    // A blank key keeps the stored one only for the same host: it must never
    // go to a server it was not given for.
    if (k.empty() && !sameChatHost(config_.titleBaseUrl, base)) config_.titleKey.clear();
    config_.titleBaseUrl = std::move(base);
    config_.titleModel = trim(model);
    if (!k.empty()) config_.titleKey = std::move(k);
  }
  return saveConfig();
}

Status App::OpenBrowser(const std::string& url) {
  std::string u = trim(url);
  if (u.empty()) return Status::OK();
  std::string target = browserURL(u);
  if (target.empty()) return Invalid(kOnlyHttpLinks);
  Shell* sh = shell();
  if (!sh) return Internal(kNoWindow);
  return sh->openExternal(target);
}

std::string App::GetImgServerStatus() const {
  std::shared_lock lock(mu_);
  return json::marshalOrEmpty(ImgServerOut{imgSrvErr_.empty(), imgSrvErr_});
}

}  // namespace kelo::desk
