/*
 * Checks the web files built into the program: how a page request is turned into a file, that the
 * table can find its own entries, and that the page and its script fit together. Requests go
 * through findPageFile, while the other tests ask kWebFiles directly by exact path.
 */
#include "desk/shell/embedded_files.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo::desk {
namespace {

TEST(EmbeddedFilesTest, PageRequestsFindTheirFiles) {
  struct Case {
    const char* request;
    const char* path;  // nullptr: not found
    const char* mime;
  };
  // A query or fragment is cut off before the lookup, so "/app.js?v=470" finds "/app.js". The rest
  // must match exactly: a trailing slash, a "..", or a missing leading slash finds nothing, and
  // only "/" stands for the index page.
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/app.js?v=470", "/app.js", "text/javascript; charset=utf-8"},
      {"/style.css#top", "/style.css", "text/css; charset=utf-8"},
      {"/nope.js", nullptr, nullptr},
      {"/app.js/", nullptr, nullptr},
      {"/../index.html", nullptr, nullptr},
      {"index.html", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const EmbeddedFile* f = findPageFile(kWebFiles, c.request);
    if (!c.path) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, c.path);
    EXPECT_EQ(f->mime, c.mime);
  }
}

TEST(EmbeddedFilesTest, EveryFileIsFoundByItsOwnPath) {
  // Without this an empty table would pass, as the loop would check nothing.
  ASSERT_GT(kWebFiles.count, 0u);
  for (size_t i = 0; i < kWebFiles.count; ++i) {
    const EmbeddedFile& f = kWebFiles.files[i];
    // Compares addresses, not contents, so two entries with the same path would fail for one of
    // them.
    EXPECT_EQ(kWebFiles.find(f.path), &f) << f.path;
  }
}

TEST(EmbeddedFilesTest, PageLoadsItsStyleAndLastTheJoinedScript) {
  const EmbeddedFile* page = kWebFiles.find("/index.html");
  const EmbeddedFile* script = kWebFiles.find("/app.js");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(script, nullptr);
  std::string html(page->bytes);
  EXPECT_NE(html.find("KELOVentu助手"), std::string::npos);  // bytes kept as UTF-8
  size_t css = html.find("href=\"style.css\"");
  size_t js = html.find("src=\"app.js\"");
  ASSERT_NE(css, std::string::npos);
  ASSERT_NE(js, std::string::npos);
  EXPECT_LT(css, js);
  // The search starts inside the src attribute, past the opening of app.js's own tag, so only a
  // later script can match.
  EXPECT_EQ(html.find("<script", js + 1), std::string::npos) << "app.js must be the last script";
  EXPECT_NE(std::string(script->bytes).find("function goApp()"), std::string::npos);
}

}  // namespace
}  // namespace kelo::desk
