/*
 * Builds one request handler that serves files by name from a folder, with optional hooks for
 * watermarks, thumbnails and path lookup. A request passes the Host check first, then gets its
 * CORS headers, and only then is matched against OPTIONS, the watermark route and the prefixes.
 * That order lets error answers after the Host check carry the CORS headers too. File names are
 * checked before a path is built from them.
 */
#include "common/http/image_host.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/http/serve_file.h"

namespace kelo {
namespace {

// Covers both quote characters as well, because listFolder puts names inside an attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// readdir gives no fixed order, hence the sort. A folder that can't be opened yields an empty list
// with status 200.
void listFolder(http::ResponseWriter& w, const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string page = "<pre>\n";
  for (const std::string& n : names) page += "<a href=\"" + htmlEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
  page += "</pre>\n";
  serveBytes(w, "text/html; charset=utf-8", page);
}

void plain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(text);
}

}  // namespace

// Rejecting a leading dot also rules out "." and "..". The ".." test is by substring, so
// "a..b.png" is refused as well.
bool plainFileName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

http::Handler newImageHost(ImageHostOptions options) {
  if (options.prefixes.empty())
    options.prefixes = {std::string(kLocalGeneratedPrefix), std::string(kServedGeneratedPrefix)};
  // The options move into the handler, which only reads them, so one handler can serve several
  // threads if the hooks allow it.
  return [o = std::move(options)](http::Request& r, http::ResponseWriter& w) {
    // A page reached through DNS rebinding names its own host here.
    if (!o.hosts.empty() &&
        std::find(o.hosts.begin(), o.hosts.end(), asciiLower(r.headers.get("Host"))) == o.hosts.end()) {
      // The request's Host is lower-cased and compared whole, so entries in hosts must be lower
      // case and include the port where clients send one.
      plain(w, 403, "403 forbidden\n");
      return;
    }
    std::string_view origin = r.headers.get("Origin");
    if (!origin.empty() && o.localOrigin && o.localOrigin(origin)) {
      // Echoes the one accepted origin instead of a wildcard; Vary tells caches that the answer
      // depends on it.
      w.header().set("Access-Control-Allow-Origin", std::string(origin));
      w.header().set("Vary", "Origin");
      w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      w.header().set("Access-Control-Allow-Headers", "Content-Type");
    }
    // Answered before any route, so a preflight succeeds even for paths that don't exist.
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    if (r.path == "/watermark" && o.watermark) {
      if (r.method != "POST") {
        plain(w, 405, "Method Not Allowed\n");
        return;
      }
      o.watermark(r, w);
      return;
    }
    // The first matching prefix settles the request; later ones aren't tried.
    for (std::string_view prefix : o.prefixes) {
      if (!hasPrefix(r.path, prefix)) continue;
      if (o.readOnly && r.method != "GET" && r.method != "HEAD") {
        plain(w, 405, "Method Not Allowed\n");
        return;
      }
      // Taken from the decoded path, so "/generated/a%2Fb.png" yields "a/b.png", which
      // plainFileName refuses. The view borrows from r.path.
      std::string_view name = std::string_view(r.path).substr(prefix.size());
      if (name.empty() && o.listing) {
        listFolder(w, o.folder);
      } else if (!plainFileName(name) || (o.servable && !o.servable(name))) {
        plain(w, 404, "404 page not found\n");
      } else {
        std::string path = o.resolve ? o.resolve(name) : joinPath(o.folder, name);
        // Set before the branch so that thumbnails and whole files both carry it.
        if (o.noCache) w.header().set("Cache-Control", "no-cache");
        if (o.thumbnail && !r.query("w").empty())
          o.thumbnail(r, w, path);
        else
          serveFile(r, w, path);
      }
      return;
    }
    plain(w, 404, "404 page not found\n");
  };
}

}  // namespace kelo
