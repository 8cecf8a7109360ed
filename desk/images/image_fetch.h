// Image references of a product as bytes: local generated files, the
// backend's images (with the login's bearer token), and outside addresses
// through the backend's image proxy. Thread-safe: pure over the values given.
#pragma once

#include <chrono>
#include <string>

#include "common/base/status.h"
#include "common/net/client.h"
#include "desk/app/app.h"

namespace kelo::desk {

inline constexpr std::chrono::milliseconds kImageFetchTimeout{60000};

// GET of the server URL + path (path beginning "/"), with "Authorization:
// Bearer <token>" when logged in; errors as net::download's.
Result<net::Downloaded> fetchBackendImage(const AppSession& session, const std::string& path,
                                          std::chrono::milliseconds timeout);

// Where FetchImageData looks.
struct ImageFetchPlaces {
  AppSession session;
  std::string genDir;
  std::string serverDataDir;  // its "generated" is the second folder
  std::chrono::milliseconds timeout = kImageFetchTimeout;
};

// A reference as a data URL: "data:" unchanged; "/generated/<name>" from the
// two folders; http(s) through "/api/v1/images/proxy?url="; a backend
// "/api/v1/images/generated/<name>" from the backend. Errors: "空图片地址",
// "不支持的图片地址", or the read's or fetch's.
Result<std::string> fetchImageData(const std::string& ref, const ImageFetchPlaces& places);

// FetchImageData of the App.
Result<std::string> fetchImageData(const App& app, const std::string& ref);

}  // namespace kelo::desk
