/*
 * Gives the cloud server's address trimmed and without trailing slashes, so callers can append "/"
 * and a name; test builds may override it.
 */
#include "desk/cloud_base.h"

#include <cstdlib>

#include "common/base/text.h"
#include "desk/build_settings.h"

namespace kelo::desk {

std::string cloudBaseUrl() {
  std::string url = build::kCloudBaseUrl;
  if (build::kTestOverrides) {
    if (const char* v = std::getenv(kCloudBaseUrlOverrideEnv)) url = v;
  }
  url = trim(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace kelo::desk
