/*
 * Turns an image reference into a data URL, with its form picking the source: inline data is
 * handed back, a local generated name is read from disk, and a backend or outside address is
 * fetched from the backend with the session's token. Disk bytes and fetched bytes both end in the
 * same data URL form, held whole in memory. No state is kept between calls.
 */
#include "desk/images/image_fetch.h"

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/http/image_host.h"
#include "common/image/generated_files.h"
#include "desk/backend/serverapi.h"

namespace kelo::desk {
namespace {

constexpr const char* kUnsupported = "不支持的图片地址";

std::string dataURL(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + encodeBase64(bytes);
}

}  // namespace

Result<net::Downloaded> fetchBackendImage(const AppSession& session, const std::string& path,
                                          std::chrono::milliseconds timeout) {
  std::string base = trim(session.serverUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::Request req;
  req.url = base + path;
  if (!session.token.empty()) req.headers.set("Authorization", "Bearer " + session.token);
  net::ClientOptions o;
  o.timeout = timeout;
  return net::download(req, net::Client(o));
}

Result<std::string> fetchImageData(const std::string& ref, const ImageFetchPlaces& places) {
  if (ref.empty()) return Invalid("空图片地址");
  if (hasPrefix(ref, "data:")) return ref;
  if (hasPrefix(ref, kLocalGeneratedPrefix)) {
    std::string name = ref.substr(kLocalGeneratedPrefix.size());
    if (!plainFileName(name)) return Invalid(kUnsupported);
    Result<std::string> bytes = readFile(resolveGeneratedFile(places.genDir, places.serverDataDir, name));
    if (!bytes.ok()) return bytes.status();
    return dataURL(sniffImageMime(*bytes), *bytes);
  }
  std::string path;
  if (hasPrefix(ref, "http://") || hasPrefix(ref, "https://")) {
    path = "/api/v1/images/proxy?url=" + pathSegment(ref);
  } else if (hasPrefix(ref, kServedGeneratedPrefix)) {
    // A climbing name must not reach another backend route.
    if (!plainFileName(ref.substr(kServedGeneratedPrefix.size()))) return Invalid(kUnsupported);
    path = ref;
  } else {
    return Invalid(kUnsupported);
  }
  Result<net::Downloaded> got = fetchBackendImage(places.session, path, places.timeout);
  if (!got.ok()) return got.status();
  // Parameters after ";" are dropped, so "image/png; q=1" gives "image/png"; without a ";" find
  // answers npos and the whole text stays.
  std::string type = trim(got->contentType.substr(0, got->contentType.find(';')));
  // A missing or non-image type is replaced by one sniffed from the bytes, since the data URL
  // needs a type of its own.
  if (!hasPrefix(asciiLower(got->contentType), "image/")) type = sniffImageMime(got->bytes);
  return dataURL(type, got->bytes);
}

Result<std::string> fetchImageData(const App& app, const std::string& ref) {
  return fetchImageData(ref, ImageFetchPlaces{app.session(), app.currentGenDir(), app.paths().serverDataDir()});
}

}  // namespace kelo::desk
