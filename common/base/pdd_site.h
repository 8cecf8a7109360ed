// The Pinduoduo mobile site, shared by the backend's goods-detail relay and
// the desktop's image downloads (their Referer), so the two never drift.
#pragma once

namespace kelo {

// Without a trailing "/": the relay appends its paths.
inline constexpr const char* kPddMobileSite = "https://mobile.yangkeduo.com";
// The site's root page, as a browser sends it in a Referer.
inline constexpr const char* kPddMobileRoot = "https://mobile.yangkeduo.com/";

}  // namespace kelo
