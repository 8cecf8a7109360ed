// Telling image bytes from anything else (an error page answered with status
// 200), where files.h's sniffImageMime falls back to "image/png".
#pragma once

#include <string>
#include <string_view>

namespace kelo {

// The image type the leading bytes prove (icon, BMP, GIF, WebP, PNG, JPEG, by
// their full signatures), "" for anything else.
std::string sniffImageMimeStrict(std::string_view bytes);

}  // namespace kelo
