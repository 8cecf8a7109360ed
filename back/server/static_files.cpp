/*
 * Maps a request path to a file under a root folder and streams it, or answers a redirect or a
 * short plain-text error. The handler judges the path's text first, then asks the file system what
 * it names, then checks the file's kind and resolved location, and opens it last. The hidden-name
 * and kind checks run on the requested name and again on the name a link resolves to. The returned
 * handler keeps its own copy of root and changes no shared state, so calls need no lock.
 */
#include "back/server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "common/base/text.h"

namespace kelo {
namespace {

void plainError(http::ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  // Headers must be complete before writeHeader; a length set earlier would not fit this text.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
  w.write("\n");
}

// True when some "/"-separated segment of path satisfies pred.
template <class Pred>
bool anySegment(std::string_view path, Pred pred) {
  size_t start = 0;
  // "<=" lets the empty segment after a final "/" be seen: "/a/" gives "", "a" and "".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (pred(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Compares whole segments, so "/a..b" passes while "/a/../b" does not.
bool hasDotDot(std::string_view path) {
  return anySegment(path, [](std::string_view s) { return s == ".."; });
}

// Dot files and dot folders (".env", ".git/") are a checkout's or a deploy's,
// never the page's.
bool hasHiddenSegment(std::string_view path) {
  return anySegment(path, [](std::string_view s) { return !s.empty() && s[0] == '.'; });
}

// The kinds of files a built front end consists of; anything else in the
// folder (logs, databases, archives) is answered as missing. "" : not served.
std::string_view contentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // Lower-casing makes "LOGO.PNG" match ".png". The view returned below points into the static
  // table, so it outlives this local.
  std::string lower = asciiLower(path);
  for (const auto& [ext, type] : kTypes)
    if (hasSuffix(lower, ext)) return type;
  return "";
}

// A link in the folder may point anywhere: only files whose resolved path is
// still under the resolved root, and would be served by that name too, are
// served.
bool servableInsideRoot(const std::string& root, const std::string& file) {
  // Given a null buffer, realpath allocates its result, hence the frees below; it gives null on
  // failure, which leaves ok false.
  char* base = ::realpath(root.c_str(), nullptr);
  char* real = ::realpath(file.c_str(), nullptr);
  bool ok = false;
  if (base && real) {
    std::string_view b(base), f(real);
    // The "/" after the root matters: for "/srv/web" a plain prefix test would also accept
    // "/srv/web2/a.js". A root of "/" already ends in one.
    if (f.size() > b.size() && hasPrefix(f, b) && (b == "/" || f[b.size()] == '/')) {
      // Judged relative to the root, so a dotted folder above the root does not hide everything in
      // it.
      std::string_view rel = f.substr(b == "/" ? 1 : b.size() + 1);
      ok = !hasHiddenSegment(rel) && !contentTypeFor(rel).empty();
    }
  }
  ::free(base);
  ::free(real);
  return ok;
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

http::Handler staticFileHandler(std::string root) {
  return [root = std::move(root)](http::Request& r, http::ResponseWriter& w) {
    const std::string& path = r.path;
    // The path is appended to root without a separator, so it must begin with "/". A NUL would end
    // the C string early, and stat would see another name than the checks did.
    if (path.empty() || path[0] != '/' || hasDotDot(path) || path.find('\0') != std::string::npos) {
      plainError(w, 400, "invalid URL path");
      return;
    }
    if (hasHiddenSegment(path)) {
      plainError(w, 404, "404 page not found");
      return;
    }
    std::string file = root + path;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      plainError(w, 404, "404 page not found");
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (path.back() != '/') {
        std::string loc = path + "/";
        if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
        w.header().set("Location", loc);
        w.writeHeader(301);
        return;
      }
      // Refills st, so the size sent below is that of index.html, not of the folder.
      file += "index.html";
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        plainError(w, 404, "404 page not found");
        return;
      }
    } else if (!S_ISREG(st.st_mode)) {
      plainError(w, 404, "404 page not found");
      return;
    }
    if (contentTypeFor(file).empty() || !servableInsideRoot(root, file)) {
      plainError(w, 404, "404 page not found");
      return;
    }
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
      plainError(w, 403, "403 Forbidden");
      return;
    }
    Headers& h = w.header();
    h.set("Content-Type", contentTypeFor(file));
    h.set("Content-Length", std::to_string(st.st_size));
    w.writeHeader(200);
    // HEAD gets the same status and headers as GET, without the body.
    if (r.method == "HEAD") return;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) break;
      if (!w.write(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
  };
}

}  // namespace kelo
