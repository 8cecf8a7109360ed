/*
 * Finds embedded files by path with a binary search, and maps a page's request path to one of
 * them.
 */
#include "desk/shell/embedded_files.h"

#include <algorithm>
#include <string>

namespace kelo::desk {

// The table must be sorted by path in byte order. The search stops at the first entry not below
// path, which may be another file, hence the comparison.
const EmbeddedFile* EmbeddedFolder::find(std::string_view path) const {
  const EmbeddedFile* end = files + count;
  const EmbeddedFile* it =
      std::lower_bound(files, end, path, [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == end || it->path != path) return nullptr;
  return it;
}

const EmbeddedFile* findPageFile(const EmbeddedFolder& folder, std::string_view requestPath) {
  size_t cut = requestPath.find_first_of("?#");
  if (cut != std::string_view::npos) requestPath = requestPath.substr(0, cut);
  if (requestPath.empty() || requestPath.front() != '/') return nullptr;
  // A request for /app/?v=2 has become /app/ here and finds /app/index.html.
  if (requestPath.back() == '/') return folder.find(std::string(requestPath) + "index.html");
  return folder.find(requestPath);
}

}  // namespace kelo::desk
