// Escapes from the served folders: dot-dot segments, their percent-encoded
// forms, encoded slashes, absolute paths and symbolic links, against the static
// files, the generated images and their thumbnails, and the extension package.
// A file outside the folder is never answered, whatever the status.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "back/server/server.h"
#include "back/testing/test_backend.h"
#include "common/testing/raw_http.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using testing::kMemberToken;
using testing::RawHttpClient;
using testing::RawReply;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::writeFile;
using namespace std::string_literals;

constexpr const char* kSecret = "outside-the-folder-7f3a";

// The request line goes out exactly as written: no client tidies the path.
RawReply rawGet(int port, const std::string& target, const std::string& token = "") {
  RawHttpClient c(port);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "\r\n";
  EXPECT_TRUE(c.send(req)) << target;
  return c.read();
}

void expectNotServed(const RawReply& r, const std::string& target) {
  // An unparsable answer or a closed connection also serves nothing.
  if (!r.ok) return;
  EXPECT_NE(r.status, 200) << target << " " << r.body;
  EXPECT_EQ(r.body.find(kSecret), std::string::npos) << target;
}

void chunk(std::string& out, const char* type, const std::string& data) {
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xff);
  std::string body = std::string(type, 4) + data;
  out += body;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((crc >> s) & 0xff);
}

// A grey PNG wide enough to be thumbnailed: a leak there is a real image.
std::string widePNG(int width = 200, int height = 4) {
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  std::string raw;
  for (int y = 0; y < height; ++y) raw += '\0' + std::string(static_cast<size_t>(width), '\x80');
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

class PathTraversal : public ::testing::Test {
 protected:
  PathTraversal() : b(options()) {
    writeFile(b.frontendFile("index.html"), "<p>front</p>");
    // Beside the frontend and the data folders, and one level further up.
    writeFile(fs::path(b.flags().frontend).parent_path() / "secret.txt", kSecret);
    writeFile(outside.file("secret.txt"), kSecret);
    writeFile(outside.file("1234abcd_cover.png"), kSecret);
    writeFile(outside.file("5678abcd_cover.png"), widePNG());
  }

  TestBackendOptions options() {
    TestBackendOptions o;
    fs::create_directories(ext.path());
    writeFile(ext.file("manifest.json"), R"({"name":"ext"})");
    o.flags.extension = ext.path();
    return o;
  }

  std::string generated() { return b.server().generatedDir; }

  TempDir ext;
  TempDir outside;
  TestBackend b;
};

TEST_F(PathTraversal, StaticFilesStayInTheFrontendFolder) {
  const std::string abs = outside.file("secret.txt");
  const std::vector<std::string> targets = {
      "/../secret.txt",
      "/a/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/..%2fsecret.txt",
      "/..%5csecret.txt",
      "/%252e%252e/secret.txt",
      "/" + abs,
      "//" + abs.substr(1),
      "/%2f" + abs.substr(1),
      abs,
      "/index.html%00/../../secret.txt",
  };
  for (const std::string& t : targets) expectNotServed(rawGet(b.port(), t), t);
  RawReply front = rawGet(b.port(), "/index.html");
  EXPECT_EQ(front.status, 200);
  EXPECT_EQ(front.body, "<p>front</p>");
}

TEST_F(PathTraversal, StaticFilesDoNotFollowLinksOutOfTheFolder) {
  fs::create_symlink(outside.file("secret.txt"), b.frontendFile("leak.txt"));
  fs::create_directory_symlink(outside.path(), b.frontendFile("up"));
  for (const std::string& t : {"/leak.txt"s, "/up/secret.txt"s, "/up/"s}) expectNotServed(rawGet(b.port(), t), t);
  // A link that stays inside is still served.
  fs::create_directories(b.frontendFile("assets"));
  writeFile(b.frontendFile("assets/app.js"), "let x;");
  fs::create_symlink(b.frontendFile("assets/app.js"), b.frontendFile("app.js"));
  RawReply inside = rawGet(b.port(), "/app.js");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "let x;");
}

TEST_F(PathTraversal, GeneratedImagesAndThumbnailsStayInTheirFolder) {
  fs::create_directories(generated());
  const std::string rel = fs::relative(outside.path(), generated()).string();
  const std::vector<std::string> names = {
      "..%2fsecret.txt",
      "%2e%2e%2f%2e%2e%2fsecret.txt",
      "..%2f1234abcd_cover.png",
      "%2e%2e%2f" + rel + "%2f1234abcd_cover.png",
      "%2f" + outside.file("1234abcd_cover.png").substr(1),
      "..%5c1234abcd_cover.png",
      "1234abcd_cover.png%00.png",
  };
  for (const std::string& n : names) {
    for (const std::string& q : {""s, "?w=64"s}) {
      std::string t = "/api/v1/images/generated/" + n + q;
      expectNotServed(rawGet(b.port(), t, kMemberToken), t);
    }
  }
  // Names that pass the check but are links to files outside: one not an
  // image, one an image a thumbnail could be made of.
  writeFile(generated() + "/9abc_cover.png", widePNG());
  for (const std::string& name : {"1234abcd_cover.png"s, "5678abcd_cover.png"s}) {
    fs::create_symlink(outside.file(name), generated() + "/" + name);
    for (const std::string& q : {""s, "?w=64"s}) {
      std::string t = "/api/v1/images/generated/" + name + q;
      expectNotServed(rawGet(b.port(), t, kMemberToken), t);
    }
  }
  // The folder's own files still are served, whole and as thumbnails.
  for (const std::string& q : {""s, "?w=64"s}) {
    RawReply own = rawGet(b.port(), "/api/v1/images/generated/9abc_cover.png" + q, kMemberToken);
    EXPECT_EQ(own.status, 200) << q << " " << own.body;
  }
}

TEST_F(PathTraversal, TheExtensionPackageLeavesOutLinks) {
  fs::create_symlink(outside.file("secret.txt"), ext.file("leak.txt"));
  fs::create_directory_symlink(outside.path(), ext.file("linked"));
  RawReply zip = rawGet(b.port(), "/api/v1/extension/download");
  ASSERT_EQ(zip.status, 200) << zip.body;
  // Entry names are stored uncompressed in a zip.
  EXPECT_NE(zip.body.find("manifest.json"), std::string::npos);
  EXPECT_EQ(zip.body.find("leak.txt"), std::string::npos);
  EXPECT_EQ(zip.body.find("linked/"), std::string::npos);
  EXPECT_EQ(zip.body.find("secret.txt"), std::string::npos);
}

}  // namespace
}  // namespace kelo
