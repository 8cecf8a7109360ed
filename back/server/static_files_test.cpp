// The front end's file handler: which files of its folder it will hand out.
#include "back/server/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "back/testing/test_backend.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

http::RecordingWriter get(const http::Handler& h, const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.rawPath = path;
  r.target = path;
  http::RecordingWriter w;
  h(r, w);
  return w;
}

// The folder may hold what a build or a deploy left behind; only the page's
// own kinds of files go out, and nothing hidden.
TEST(StaticFiles, ServeOnlyVisibleFilesOfTheFrontEndsKinds) {
  TempDir d;
  const std::string files[] = {
      ".env",
      ".git/config",
      "a/.hidden/x.js",
      "server.log",
      "x.db",
      "backup.zip",
      "README",
      "index.html",
      "app.js",
      "assets/site.css",
      "IMG/LOGO.PNG",
      "fonts/a.woff2",
      ".well-known/x.txt",
      "a/.hidden/index.html",
  };
  for (const std::string& f : files) {
    fs::create_directories(fs::path(d.file(f)).parent_path());
    writeFile(d.file(f), "content of " + f);
  }
  fs::create_symlink(d.file(".env"), d.file("env.js"));  // a visible name for a hidden file
  http::Handler h = staticFileHandler(d.path());

  struct Case {
    const char* path;
    bool served;
  } cases[] = {
      {"/.env", false},
      {"/.git/config", false},
      {"/.git", false},  // not even the redirect to its slash
      {"/.git/", false},
      {"/a/.hidden/x.js", false},
      {"/a/.hidden/", false},
      {"/.well-known/x.txt", false},
      {"/server.log", false},
      {"/x.db", false},
      {"/backup.zip", false},
      {"/README", false},
      {"/env.js", false},
      {"/index.html", true},
      {"/", true},
      {"/app.js", true},
      {"/assets/site.css", true},
      {"/IMG/LOGO.PNG", true},
      {"/fonts/a.woff2", true},
  };
  for (const Case& c : cases) {
    http::RecordingWriter w = get(h, c.path);
    if (c.served) {
      EXPECT_EQ(w.status(), 200) << c.path;
    } else {
      EXPECT_EQ(w.status(), 404) << c.path;
      EXPECT_EQ(w.body(), "404 page not found\n") << c.path;
    }
  }
}

}  // namespace
}  // namespace kelo
