// Files and small shared utilities. Writing a file is file_write.h (included
// here, so a caller of readFile reaches writeFileAtomic too).
#pragma once

#include <string>
#include <string_view>

#include "common/base/file_write.h"
#include "common/base/status.h"

namespace kelo {

// The one place an errno becomes a Status: "open /a/b: no such file or directory".
// ENOENT maps to Code::kNotFound, everything else to Code::kIO.
Status osError(std::string_view op, std::string_view path, int err);

Result<std::string> readFile(const std::string& path);

// mkdir -p with the given mode for every folder created.
Status makeDirs(const std::string& path, unsigned mode = 0700);

// Random RFC 4122 version 4 UUID, lower case, 36 characters.
std::string newUUID();

// Fills buf with bytes from the cryptographic random source.
void randomBytes(void* buf, size_t n);

// "png", "webp" or "jpg" from a Content-Type.
std::string extFromContentType(std::string_view contentType);
// Image MIME type from the leading bytes ("image/png" when unknown).
std::string sniffImageMime(std::string_view bytes);
// "video/mp4", "video/webm", or sniffImageMime.
std::string sniffMediaMime(std::string_view bytes);

// path joined with name by one "/".
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace kelo
