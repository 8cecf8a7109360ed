// GET /api/v1/images/proxy: outside images fetched for clients that cannot
// fetch them themselves, through the address guard, cached in memory and on
// disk; with stream=1 outside media passed through as they arrive, uncached.
// No lock is held while an outside server is asked.
#include <string>

#include "back/frame/api.h"
#include "back/images/image_cache.h"
#include "back/images/images_routes.h"
#include "back/images/proxy_guard.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/net/addr_guard.h"

namespace kelo {
namespace {

void serveProxyImage(http::ResponseWriter& w, const CachedImage& img) {
  Headers& h = w.header();
  h.set("Content-Type", img.contentType);
  h.set("Content-Length", std::to_string(img.data->size()));
  w.writeHeader(200);
  w.write(*img.data);
}

// Only media types a browser will not run as a page of our own origin pass
// through; everything else is plain bytes.
std::string streamContentType(std::string_view outside) {
  std::string base = asciiLower(trimView(outside.substr(0, outside.find(';'))));
  bool media =
      hasPrefix(base, "video/") || hasPrefix(base, "audio/") || (hasPrefix(base, "image/") && base != "image/svg+xml");
  return media ? std::string(outside) : "application/octet-stream";
}

// The stream=1 branch of the proxy.
void streamProxy(ImagesContext& c, http::Request& r, http::ResponseWriter& w, const std::string& url,
                 const std::string& host) {
  if (proxyHostBlocked(host)) return errJSON(w, 403, "不允许抓取内网地址");
  net::Request req;
  req.url = url;
  for (const char* name : {"Range", "If-Range"}) {
    if (!r.headers.has(name)) continue;
    std::string_view v = r.headers.get(name);
    if (v.find_first_of("\r\n") != std::string_view::npos) return errJSON(w, 500, "请求构造失败");
    req.headers.set(name, v);
  }

  bool started = false;
  Result<net::Response> res = GuardedClient::safe(c.imgStreamTimeout)
                                  .stream(
                                      req,
                                      [&](const net::Response& head) {
                                        Headers& h = w.header();
                                        h.set("Content-Type", streamContentType(head.headers.get("Content-Type")));
                                        for (const char* name : {"Content-Length", "Content-Range", "Accept-Ranges"})
                                          if (head.headers.has(name)) h.set(name, head.headers.get(name));
                                        h.set("X-Content-Type-Options", "nosniff");
                                        h.set("Content-Security-Policy", "sandbox");
                                        w.writeHeader(static_cast<int>(head.status));
                                        started = true;
                                        return true;
                                      },
                                      // False once the caller is gone, which stops the fetch.
                                      [&](std::string_view chunk) { return w.write(chunk); });
  if (started || res.ok()) return;
  errJSON(w, 502, "下载失败：" + res.status().message());
}

void handleImageProxy(ImagesContext& c, http::Request& r, http::ResponseWriter& w) {
  w.header().set("Cache-Control", kTokenImageCaching);
  const std::string url = r.query("url");
  if (url.empty()) return errJSON(w, 400, "缺少 url 参数");
  Result<OutsideURL> u = parseOutsideURL(url);
  if (!u.ok()) return errJSON(w, 400, "url 非法");
  if (r.query("stream") == "1") return streamProxy(c, r, w, url, u->host);

  ImageCache& cache = *c.imageCache;
  if (std::optional<CachedImage> hit = cache.get(url)) return serveProxyImage(w, *hit);
  if (isIPLiteral(u->host) && isBlockedProxyIP(u->host)) return errJSON(w, 403, "不允许抓取内网地址");
  if (resolvedInternal(u->host)) return errJSON(w, 403, "不允许抓取内网地址");
  Result<CachedImage> img = cache.load(url, [&]() -> Result<std::string> {
    Result<net::Downloaded> got = guardedDownload(url, GuardedClient::safe(c.imgFetchTimeout));
    if (got.ok()) return std::move(got->bytes);
    // A guard refusal is final: the proxy would only reach the same address.
    if (got.status().code() == Code::kPermission) return got.status().wrap("下载图片失败：");
    Result<net::Downloaded> viaProxy = guardedDownload(url, GuardedClient::proxyAware(c.proxyURL, c.imgFetchTimeout));
    if (viaProxy.ok()) return std::move(viaProxy->bytes);
    return Status(viaProxy.status().code(), "下载图片失败：" + got.status().message() + "（代理兜底也失败：" +
                                                viaProxy.status().message() + "）");
  });
  if (!img.ok()) return errJSON(w, 502, img.status().message());
  serveProxyImage(w, *img);
}

}  // namespace

std::vector<Route> imageProxyRoutes(ImagesContext* c) {
  return {
      {"GET", "/api/v1/images/proxy", Access::kLogin, 0, false, bindRoute<handleImageProxy>(c)},
  };
}

}  // namespace kelo
