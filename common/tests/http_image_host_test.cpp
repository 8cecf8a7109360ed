// The image host in memory: files of its folder under both prefixes, the
// listing, the watermark hand-off, CORS for the origins it is told are local,
// and the plain-text refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/http/image_host.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own, with a served folder inside it and one file
// beside that folder. Requests go straight into the handler, without a socket. The test framework
// builds a new object per test, so watermarks_ starts out empty.
class ImageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelo-host-XXXXXX").string();
    // mkdtemp() replaces the six X characters in place, so it needs a writable string, and tmpl
    // holds the real path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/generated";
    fs::create_directories(folder_);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // host reads it.
    std::ofstream(folder_ + "/ab_cover.jpg", std::ios::binary) << "jpeg";
    std::ofstream(folder_ + "/a<b>.png", std::ios::binary) << "png";
    // Lies one level above the served folder, where "../secret.txt" would lead.
    std::ofstream(root_ + "/secret.txt", std::ios::binary) << "outside";
    host_ = newImageHost({.folder = folder_,
                          .localOrigin = [](std::string_view o) { return o == "http://localhost:5173"; },
                          .watermark =
                              [this](http::Request& r, http::ResponseWriter& w) {
                                // Records the method and answers 201, a status the host itself
                                // does not give in these tests, so a 201 proves that the owner was
                                // reached.
                                watermarks_.push_back(r.method);
                                w.writeHeader(201);
                              }});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs one request and returns what was recorded. The path goes in as already decoded, and an
  // empty origin means that no Origin field is set.
  http::RecordingWriter call(const std::string& method, const std::string& path, const std::string& origin = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawPath = path;
    if (!origin.empty()) r.headers.set("Origin", origin);
    http::RecordingWriter w;
    host_(r, w);
    return w;
  }

  std::string root_, folder_;
  std::vector<std::string> watermarks_;
  http::Handler host_;
};

TEST_F(ImageHostTest, ServesTheFolderUnderBothPrefixesAndListsIt) {
  for (const char* path : {"/generated/ab_cover.jpg", "/api/v1/images/generated/ab_cover.jpg"}) {
    http::RecordingWriter w = call("GET", path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body(), "jpeg") << path;
  }
  http::RecordingWriter list = call("GET", "/generated/");
  EXPECT_EQ(list.status(), 200);
  EXPECT_EQ(list.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
  // Names are listed in byte order and not in order of creation: '<' sorts before 'b', so a<b>.png
  // comes first although it was written second. Its angle brackets are escaped in both the link
  // and the text.
  EXPECT_EQ(
      list.body(),
      "<pre>\n<a href=\"a&lt;b&gt;.png\">a&lt;b&gt;.png</a>\n<a href=\"ab_cover.jpg\">ab_cover.jpg</a>\n</pre>\n");
}

// A path that would leave the folder gets the same 404 as an unknown one, so the answer does not
// tell whether the target exists. A known path with the wrong method gets 405.
TEST_F(ImageHostTest, RefusalsArePlainText) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/generated/../secret.txt", 404, "404 page not found\n"},
      {"GET", "/generated/..\\secret.txt", 404, "404 page not found\n"},
      {"GET", "/generated/.hidden", 404, "404 page not found\n"},
      {"GET", "/other", 404, "404 page not found\n"},
      {"POST", "/generated/ab_cover.jpg", 405, "Method Not Allowed\n"},
      {"GET", "/watermark", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    http::RecordingWriter w = call(c.method, c.path);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
  // The GET on /watermark must be refused by the host itself and not reach the owner.
  EXPECT_TRUE(watermarks_.empty());
}

TEST_F(ImageHostTest, WatermarkPostsGoToTheOwnerAndOnlyLocalOriginsGetCors) {
  EXPECT_EQ(call("POST", "/watermark", "http://localhost:5173").status(), 201);
  EXPECT_EQ(call("POST", "/watermark", "https://shop.example.com").status(), 201) << "the owner judges the origin";
  EXPECT_EQ(watermarks_.size(), 2u);

  // A preflight from a local origin is answered with 204 whatever the path, before routing
  // matters.
  http::RecordingWriter local = call("OPTIONS", "/anything", "http://localhost:5173");
  EXPECT_EQ(local.status(), 204);
  EXPECT_EQ(local.sentHeaders().get("Access-Control-Allow-Origin"), "http://localhost:5173");
  http::RecordingWriter outside = call("GET", "/generated/ab_cover.jpg", "https://shop.example.com");
  EXPECT_EQ(outside.status(), 200);
  // The file is still served to a foreign origin. Without the allow field a browser does not let
  // that page's script read the answer.
  EXPECT_EQ(outside.sentHeaders().get("Access-Control-Allow-Origin"), "");

  // With neither callback set, /watermark is an unknown path and no origin counts as local, not
  // even the one accepted above.
  ImageHostOptions bare;
  bare.folder = folder_;
  http::Handler plainHost = newImageHost(bare);
  http::Request r;
  r.method = "POST";
  r.path = r.rawPath = "/watermark";
  r.headers.set("Origin", "http://localhost:5173");
  http::RecordingWriter w;
  plainHost(r, w);
  EXPECT_EQ(w.status(), 404) << "no watermark owner";
  EXPECT_EQ(w.sentHeaders().get("Access-Control-Allow-Origin"), "");
}

// Single dots inside a name are fine, as in ab_cover.wm.jpg. A leading dot, either kind of slash
// or two dots in a row are refused, so "a..b" fails although it names no parent folder.
TEST(ImageHostNames, PlainFileNamesStayInTheFolder) {
  for (const char* yes : {"a.png", "ab_cover.wm.jpg", "x"}) EXPECT_TRUE(plainFileName(yes)) << yes;
  for (const char* no : {"", ".", "..", ".hidden", "a/b", "a\\b", "a..b"}) EXPECT_FALSE(plainFileName(no)) << no;
}

}  // namespace
}  // namespace kelo
