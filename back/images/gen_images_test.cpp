// Generated image files: names, serving, thumbnails, data-URL writes and the
// load migration of inline images. Test images are made with libvips here.
#include "back/images/gen_images.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "back/library/store.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/log.h"
#include "common/testing/test_images.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using kelo::testing::encodeImage;
using kelo::testing::noise;
using kelo::testing::Painter;
using kelo::testing::Pixel;
using kelo::testing::solid;
using testing::kMemberToken;
using testing::parsed;
using testing::TempDir;
using testing::TestBackend;
using testing::TestBackendOptions;
using testing::writeFile;

// vips_init must run once per process, while decode calls this each time. The ASSERT sits in the
// lambda, so a failure is recorded but returns from the lambda alone, and the caller goes on.
void startVips() {
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_EQ(vips_init("gen_images_test"), 0); });
}

// A picture unpacked to interleaved 8-bit samples, row after row with no padding.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<uint8_t> px;
  Pixel at(int x, int y) const {
    // Alpha starts at 255, so a three-band picture reads as opaque. In a picture 320 wide with 3
    // bands, (160, 120) starts at (120 * 320 + 160) * 3 = 115680. The coordinates are not checked
    // against the size.
    Pixel p{0, 0, 0, 255};
    for (int b = 0; b < bands && b < 4; ++b) p[b] = px[(static_cast<size_t>(y) * width + x) * bands + b];
    return p;
  }
};

Decoded decode(const std::string& bytes) {
  startVips();
  Decoded d;
  // libvips reads from the caller's buffer without copying it, so bytes has to outlive img; it
  // does, as both uses end within this function.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    ADD_FAILURE() << "not an image: " << bytes.size() << " bytes";
    // The empty result has zero bands, so at() on it reads no samples and the test goes on to
    // report its other mismatches.
    return d;
  }
  d.width = vips_image_get_width(img);
  d.height = vips_image_get_height(img);
  d.bands = vips_image_get_bands(img);
  size_t len = 0;
  void* mem = vips_image_write_to_memory(img, &len);
  // The samples are copied into the vector because the block belongs to GLib's allocator and must
  // be released with g_free.
  d.px.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + len);
  g_free(mem);
  g_object_unref(img);
  return d;
}

// JPEG is lossy, so each colour band may be off by up to 12. Alpha is not compared.
void expectNear(Pixel got, Pixel want, const std::string& what) {
  for (int b = 0; b < 3; ++b) EXPECT_NEAR(got[b], want[b], 12) << what << " band " << b;
}

std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits, read out as four 6-bit indexes. The casts to uint8_t keep bytes
  // above 127 from being sign-extended over their neighbours, and i + 2 < size avoids the unsigned
  // wrap that size - 2 would give on short input.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += k[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += std::string{k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes left over: "AB" gives 0x414200, whose first three 6-bit groups are 16, 20 and 8,
    // so the output is "QUI=".
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += std::string{k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

std::string dataURL(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + base64(bytes);
}

std::string slurp(const std::string& path) {
  Result<std::string> r = readFile(path);
  // The placeholder makes an unreadable file differ visibly from an empty one in a failed
  // comparison.
  return r.ok() ? *r : "<missing>";
}

void bumpMtime(const std::string& path, std::chrono::seconds by) {
  // The new time counts from now, not from the time the file had before.
  fs::last_write_time(path, fs::file_time_type::clock::now() + by);
}

std::string get(TestBackend& b, const std::string& path, net::Response* out = nullptr) {
  // Sent with the member's token; path is appended as it stands, so callers do their own
  // percent-encoding and may add a query.
  net::Response r = b.call("GET", "/api/v1/images/generated/" + path, "", kMemberToken);
  if (out) *out = r;
  return r.body;
}

TEST(GeneratedNames, OnlyWholeGeneratedNamesAreServable) {
  // The id part takes hex digits of either case and dashes, hence "g_cover.png" fails. The
  // extension must be lower case, "var" needs two indexes, and a thumbnail's own name is refused
  // although it starts with a good one.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"ab12_cover.png", true},  {"0a-1_3.wm.jpg", true},   {"AB-12_sizechart.webp", true},
      {"ab_var-1-2.jpg", true},  {"ab_sku-7.png", true},    {"ab_img-0.png", true},
      {"ab_orig-3.jpg", true},   {"../a_cover.png", false}, {"a/b_cover.png", false},
      {"a\\b_cover.png", false}, {"a_cover.gif", false},    {"a_cover.png.t320.jpg", false},
      {"g_cover.png", false},    {"_cover.png", false},     {"ab_cover", false},
      {"ab_var-1.png", false},   {"ab_cover.PNG", false},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isGeneratedName(c.name), c.ok) << c.name;
  // The explicit length of 14 keeps the zero byte and the x after the 12 characters of a valid
  // name. Without it the string would end at the zero and the test would check a good name.
  EXPECT_FALSE(isGeneratedName(std::string("ab_cover.png\0x", 14)));
}

TEST(GeneratedNames, WidthParameter) {
  struct Case {
    const char* w;
    // Widths from 32 to 1024 are accepted, both ends included. Others fall back to 320 rather than
    // to the nearest bound, so 31 and 1025 both give 320, as does a number with trailing text.
    int want;
  } cases[] = {{"10", 320}, {"2000", 320}, {"abc", 320}, {"32", 32},   {"1024", 1024},
               {"31", 320}, {"1025", 320}, {"-64", 320}, {"64x", 320}, {"640", 640}};
  for (const Case& c : cases) EXPECT_EQ(thumbWidthFor(c.w), c.want) << c.w;
}

TEST(GeneratedNames, Base64IsStrictStandardWithPadding) {
  // Line breaks inside the text are skipped, but missing padding, data after padding, foreign
  // characters and the URL-style "-" and "_" are refused.
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},    {"QQ==", true, "A"}, {"QUI=", true, "AB"},    {"QUJD", true, "ABC"}, {"QU\r\nJD", true, "ABC"},
      {"QQ", false, ""}, {"Q===", false, ""}, {"QQ==QQ==", false, ""}, {"QU!D", false, ""},   {"QUJD-_==", false, ""}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(decodeBase64(c.in, out), c.ok) << c.in;
    // Output is compared only on success; what a failed decode leaves in out is not part of the
    // contract tested here.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(GeneratedImageRoute, ServesValidNamesAndRefusesTheRestBeforeTouchingFiles) {
  TestBackend b;
  const std::string& dir = b.server().generatedDir;
  fs::create_directories(dir);
  std::string png = encodeImage(8, 8, 3, solid({1, 2, 3, 255}));
  writeFile(dir + "/ab12_cover.png", png);
  writeFile(dir + "/0a-1_3.wm.jpg", "jpeg-bytes");
  // Files one level up that a traversal would reach.
  writeFile(b.dataFile("ab12_cover.png"), "outside");
  // This thumbnail does exist, so the 400 expected for its name below comes from the name rule and
  // not from a missing file.
  writeFile(dir + "/ab12_cover.png.t320.jpg", "thumb");

  net::Response r;
  EXPECT_EQ(get(b, "ab12_cover.png", &r), png);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(get(b, "0a-1_3.wm.jpg", &r), "jpeg-bytes");
  EXPECT_EQ(r.headers.get("Content-Type"), "image/jpeg");

  // Slashes, backslashes, dots and the zero byte are percent-encoded, so they show up in the name
  // only after decoding. The file outside the folder exists, so a name let through could be
  // answered with its contents.
  for (const char* bad : {"..%2Fab12_cover.png", "..%5Cab12_cover.png", "a_cover.gif", "ab12_cover.png.t320.jpg",
                          "g_cover.png", "ab12_cover.png%00", "%2E%2E%2Fab12_cover.png"}) {
    std::string body = get(b, bad, &r);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body, "{\"error\":\"文件名非法\"}\n") << bad;
  }

  // A well-formed name without a file is a 404, not a 400, and asking for a thumbnail of it gives
  // the same answer.
  EXPECT_EQ(get(b, "ab12_sku-9.png", &r), "404 page not found\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(get(b, "ab12_sku-9.png?w=320", &r), "404 page not found\n");
  EXPECT_EQ(r.status, 404);
}

TEST(GeneratedImageRoute, RangesAndConditionalRequestsOfTheSource) {
  TestBackend b;
  fs::create_directories(b.server().generatedDir);
  // The content is not a real WebP: without a width the route sends the bytes as they are, with
  // the type taken from the extension.
  writeFile(b.server().generatedDir + "/ab_cover.webp", "0123456789");
  auto call = [&](Headers h) { return b.call("GET", "/api/v1/images/generated/ab_cover.webp", "", kMemberToken, h); };

  Headers range;
  // Both ends of a range count, so 2-4 is three of the ten bytes. "-3" means the last three, and a
  // start of 20 lies past the end, which gives 416.
  range.set("Range", "bytes=2-4");
  net::Response r = call(range);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes 2-4/10");
  range.set("Range", "bytes=-3");
  EXPECT_EQ(call(range).body, "789");
  range.set("Range", "bytes=20-");
  EXPECT_EQ(call(range).status, 416);

  r = call({});
  EXPECT_EQ(r.headers.get("Content-Type"), "image/webp");
  Headers since;
  // The server's own Last-Modified is sent back, so the file is not newer than the date and the
  // answer has no body to send.
  since.set("If-Modified-Since", std::string(r.headers.get("Last-Modified")));
  EXPECT_EQ(call(since).status, 304);
}

// Addresses of these routes carry the login token ("?token="): a browser's
// disk cache must keep none of their answers, failures included.
TEST(TokenImageRoutes, NoAnswerIsStored) {
  TestBackend b;
  const std::string dir = b.server().generatedDir;
  fs::create_directories(dir);
  writeFile(dir + "/ab12_cover.png", encodeImage(640, 480, 3, solid({200, 30, 40, 255})));
  const std::string token = std::string("token=") + kMemberToken;
  // The cases cover a source, a thumbnail, a missing file, a bad name and three proxy refusals,
  // because the header has to be set on the error paths as well.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/api/v1/images/generated/ab12_cover.png?" + token, 200},
      {"/api/v1/images/generated/ab12_cover.png?w=320&" + token, 200},
      {"/api/v1/images/generated/ab12_0.png?" + token, 404},
      {"/api/v1/images/generated/..%2Fab12_cover.png?" + token, 400},
      {"/api/v1/images/proxy?" + token, 400},
      {"/api/v1/images/proxy?url=notaurl&" + token, 400},
      {"/api/v1/images/proxy?url=http%3A%2F%2F127.0.0.1%2Fa.jpg&" + token, 403},
  };
  for (const Case& c : cases) {
    // No token argument is given here; the login comes from the query, as it does for an address
    // placed in an image tag.
    net::Response r = b.call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.path;
  }
}

TEST(GeneratedImageRoute, ThumbnailIsAJPEGOfTheAskedWidthWrittenBesideTheSource) {
  TestBackend b;
  const std::string dir = b.server().generatedDir;
  fs::create_directories(dir);
  writeFile(dir + "/ab12_cover.png", encodeImage(640, 480, 3, solid({200, 30, 40, 255})));

  // Scaling 640x480 to a width of 320 halves both sides, hence the expected height of 240. The
  // source is a PNG, so the JPEG type shows that the thumbnail was sent.
  net::Response r = b.call("GET", std::string("/api/v1/images/generated/ab12_cover.png?w=320&token=") + kMemberToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  Decoded d = decode(r.body);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  expectNear(d.at(160, 120), {200, 30, 40, 255}, "colour kept");
  // The stored thumbnail must match the answer byte for byte, so that a later request served from
  // disk gives the same picture.
  EXPECT_EQ(slurp(dir + "/ab12_cover.png.t320.jpg"), r.body);

  // Height is rounded down: 640×481 at 100 wide → 75.
  writeFile(dir + "/ab12_0.png", encodeImage(640, 481, 3, solid({0, 0, 0, 255})));
  EXPECT_EQ(decode(get(b, "ab12_0.png?w=100")).height, 75);
}

TEST(GeneratedImageRoute, TransparencyBecomesWhite) {
  TestBackend b;
  const std::string dir = b.server().generatedDir;
  fs::create_directories(dir);
  // Left half fully transparent (black underneath), right half opaque blue.
  writeFile(dir + "/ab_cover.png", encodeImage(400, 200, 4, [](int x, int) {
              // The clear half is black underneath, so dropping alpha without blending onto white
              // would show up as black.
              return x < 200 ? Pixel{0, 0, 0, 0} : Pixel{20, 40, 220, 255};
            }));
  Decoded d = decode(get(b, "ab_cover.png?w=100"));
  // Stops the test on a wrong width, since at() would otherwise index outside the samples. The
  // result is 100x50, and x = 10 and x = 90 correspond to source columns near 40 and 360, well
  // away from the edge at 200.
  ASSERT_EQ(d.width, 100);
  EXPECT_EQ(d.bands, 3);
  expectNear(d.at(10, 25), {255, 255, 255, 255}, "transparent part");
  expectNear(d.at(90, 25), {20, 40, 220, 255}, "opaque part");
}

TEST(GeneratedImageRoute, SourceServedWhenNotWiderOrNotDecodable) {
  TestBackend b;
  const std::string dir = b.server().generatedDir;
  fs::create_directories(dir);
  // The source is 600 wide, so a request for 600 checks that an equal width counts as "not wider",
  // and 800 checks that nothing is enlarged.
  std::string narrow = encodeImage(600, 100, 3, solid({9, 9, 9, 255}));
  writeFile(dir + "/ab_cover.png", narrow);
  writeFile(dir + "/ab_0.png", "not really a png");
  writeFile(dir + "/ab_1.webp", "webp bytes");

  net::Response r;
  struct Case {
    std::string path, body;
  } cases[] = {{"ab_cover.png?w=800", narrow},
               {"ab_cover.png?w=600", narrow},
               {"ab_0.png?w=64", "not really a png"},
               {"ab_1.webp?w=64", "webp bytes"}};
  for (const Case& c : cases) {
    EXPECT_EQ(get(b, c.path, &r), c.body) << c.path;
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.path;
  }
  // Falling back to the source must not leave a thumbnail file behind, neither for a narrow source
  // nor for one that does not decode.
  EXPECT_FALSE(fs::exists(dir + "/ab_cover.png.t800.jpg"));
  EXPECT_FALSE(fs::exists(dir + "/ab_0.png.t64.jpg"));
}

TEST(GeneratedImageRoute, AFreshThumbnailIsServedFromDiskAndANewerSourceRebuildsIt) {
  TestBackend b;
  const std::string dir = b.server().generatedDir;
  fs::create_directories(dir);
  const std::string src = dir + "/ab_cover.jpg", thumb = src + ".t64.jpg";
  // The final argument asks for JPEG, to match the .jpg name. Red now and blue later let the
  // colour tell which source a thumbnail was built from.
  writeFile(src, encodeImage(256, 256, 3, solid({220, 20, 20, 255}), true));
  expectNear(decode(get(b, "ab_cover.jpg?w=64")).at(5, 5), {220, 20, 20, 255}, "first build");

  // Four bytes that are no JPEG stand in for the thumbnail; getting them back proves that the file
  // was served without a rebuild.
  writeFile(thumb, "kept");  // still not older than the source
  EXPECT_EQ(get(b, "ab_cover.jpg?w=64"), "kept");

  writeFile(src, encodeImage(256, 256, 3, solid({20, 20, 220, 255}), true));
  // Set five seconds ahead because two quick writes can share a timestamp, and a thumbnail of
  // equal age still counts as fresh.
  bumpMtime(src, std::chrono::seconds(5));
  Decoded d = decode(get(b, "ab_cover.jpg?w=64"));
  EXPECT_EQ(d.width, 64);
  expectNear(d.at(5, 5), {20, 20, 220, 255}, "rebuilt");
  // The rebuilt picture must also replace "kept" on disk, not just reach this one answer.
  EXPECT_EQ(decode(slurp(thumb)).width, 64);
}

TEST(GeneratedImageRoute, AFileOnlyInTheDataFoldersGeneratedIsFound) {
  TempDir elsewhere;
  TestBackendOptions o;
  // With gendir set, the backend's generated folder is no longer the one under its data folder, so
  // the two lookups can be told apart.
  o.flags.gendir = elsewhere.path();
  TestBackend b(o);
  ASSERT_EQ(b.server().generatedDir, elsewhere.path());
  fs::create_directories(b.dataFile("generated"));
  writeFile(b.dataFile("generated/ab_cover.png"), "from data");
  EXPECT_EQ(get(b, "ab_cover.png"), "from data");
  // The same name now exists in both folders with different contents, so the answer shows which
  // one is searched first.
  writeFile(elsewhere.file("ab_cover.png"), "from gendir");
  EXPECT_EQ(get(b, "ab_cover.png"), "from gendir") << "the generated folder comes first";
}

TEST(GeneratedThumb, MorePixelsThanTheCapServesTheSource) {
  TempDir d;
  std::string png = encodeImage(64, 64, 3, solid({5, 6, 7, 255}));
  writeFile(d.file("ab_cover.png"), png);
  http::Request r;
  r.method = "GET";
  {
    http::RecordingWriter w;
    // 64 * 64 is 4096 pixels, one more than this cap, so the source is sent and no thumbnail is
    // written. The second block allows exactly 4096 and gets a thumbnail, which makes the cap
    // inclusive.
    serveGeneratedThumb(r, w, d.file("ab_cover.png"), 32, ThumbOptions{.maxPixels = 4095});
    EXPECT_EQ(w.body(), png);
    EXPECT_FALSE(fs::exists(d.file("ab_cover.png.t32.jpg")));
  }
  {
    http::RecordingWriter w;
    serveGeneratedThumb(r, w, d.file("ab_cover.png"), 32, ThumbOptions{.maxPixels = 4096});
    EXPECT_EQ(decode(w.body()).width, 32);
  }
}

TEST(GeneratedThumb, AFailedThumbnailWriteStillAnswersTheJPEG) {
  TempDir d;
  writeFile(d.file("ab_cover.png"), encodeImage(128, 64, 3, solid({5, 6, 7, 255})));
  fs::create_directories(d.file("ab_cover.png.t64.jpg.tmp"));  // the atomic write cannot create its temp file
  http::Request r;
  r.method = "GET";
  http::RecordingWriter w;
  // Swallows what is logged during the call; the sink is reset before the checks so that later
  // tests log normally.
  setLogSink([](std::string_view) {});
  serveGeneratedThumb(r, w, d.file("ab_cover.png"), 64);
  setLogSink(nullptr);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "image/jpeg");
  // The body must be the 64-pixel picture: the source is 128 wide, so a fallback to it would fail
  // here.
  EXPECT_EQ(decode(w.body()).width, 64);
}

TEST(SaveGeneratedImage, PicksTheExtensionAndKeepsTheSmallerEncoding) {
  // Noise hardly compresses without loss, so a JPEG of it is smaller than the PNG. For a single
  // pixel the JPEG headers alone outweigh the PNG, which is then kept.
  const std::string noisy = encodeImage(128, 128, 3, noise());
  const std::string tiny = encodeImage(1, 1, 3, solid({1, 2, 3, 255}));
  struct Case {
    std::string url, file;
    bool jpegRewrite;  // the file holds a fresh JPEG, not the given bytes
    std::string bytes;
  } cases[] = {
      {dataURL("image/png", noisy), "ab12_cover.jpg", true, ""},
      {dataURL("image/png", tiny), "ab12_cover.png", false, tiny},
      {dataURL("image/png", "not a png"), "ab12_cover.png", false, "not a png"},
      {dataURL("image/jpeg", "jpeg"), "ab12_cover.wm.jpg", false, "jpeg"},
      {dataURL("image/jpg", "jpeg"), "ab12_cover.wm.jpg", false, "jpeg"},
      {dataURL("image/webp", "webp"), "ab12_cover.webp", false, "webp"},
      {dataURL("text/plain", "text"), "ab12_cover.png", false, "text"},
  };
  // A PNG that is re-encoded gets ".jpg", while data that arrives as JPEG gets ".wm.jpg".
  // Undecodable PNG data and an unrelated type such as text/plain are stored unchanged as ".png".
  for (const Case& c : cases) {
    TempDir d;
    // The folder does not exist yet, so the save has to create it.
    std::string folder = d.file("gen");
    EXPECT_EQ(saveGeneratedImageToDir(folder, "ab12", "cover", c.url, "/api/v1/images/generated/"),
              "/api/v1/images/generated/" + c.file)
        << c.file;
    std::string got = slurp(folder + "/" + c.file);
    if (c.jpegRewrite) {
      // A JPEG file begins with these three bytes, which shows that the content was converted and
      // not just the name.
      EXPECT_EQ(got.substr(0, 3), "\xFF\xD8\xFF") << c.file;
      EXPECT_LT(got.size(), noisy.size());
    } else {
      EXPECT_EQ(got, c.bytes) << c.file;
    }
    // Masking with perms::all leaves the permission bits alone; read and write for the owner means
    // mode 0600.
    EXPECT_EQ(fs::status(folder + "/" + c.file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(SaveGeneratedImage, ATransparentPNGStoredAsJPEGIsWhiteUnderneath) {
  TempDir d;
  std::string url = dataURL("image/png", encodeImage(128, 128, 4, noise(0)));
  // The .jpg in the address proves that the PNG was re-encoded; had the PNG been kept, the colour
  // check would say nothing about the conversion.
  ASSERT_EQ(saveGeneratedImageToDir(d.path(), "ab", "0", url, "/generated/"), "/generated/ab_0.jpg");
  expectNear(decode(slurp(d.file("ab_0.jpg"))).at(64, 64), {255, 255, 255, 255}, "no black where it was clear");
}

TEST(SaveGeneratedImage, RefusalsLeaveTheURLAndTheDiskAlone) {
  TempDir d;
  std::string folder = d.file("gen");
  std::string good = dataURL("image/webp", "webp");
  // Refused in turn: no folder, a data URL without a comma, invalid base64, an ordinary web
  // address, path characters in the id or the slot, an id that is not hex, and an unknown slot
  // name.
  struct Case {
    std::string folder, id, slot, url;
  } cases[] = {
      {"", "ab", "cover", good},
      {folder, "ab", "cover", "data:image/png;base64"},
      {folder, "ab", "cover", "data:image/png;base64,@@@"},
      {folder, "ab", "cover", "https://img.example/a.png"},
      {folder, "../ab", "cover", good},
      {folder, "ab", "cover/../../x", good},
      {folder, "ab/..", "cover", good},
      {folder, "xyz", "cover", good},
      {folder, "ab", "thumb", good},
  };
  for (const Case& c : cases) {
    // Both savers signal a refusal by returning the URL they were given, so callers can compare it
    // with the input.
    EXPECT_EQ(saveGeneratedImageToDir(c.folder, c.id, c.slot, c.url, "/generated/"), c.url) << c.id << " " << c.slot;
    EXPECT_EQ(saveMigratedImage(c.folder, c.id, c.slot, c.url, "/generated/"), c.url) << c.id << " " << c.slot;
  }
  EXPECT_FALSE(fs::exists(folder)) << "nothing was created";
  // Counting the entries of the parent folder also catches a file that a "../" in a name would
  // have placed beside the target folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 0);
}

TEST(InlineImageMigration, MovesEveryInlineSlotIntoAFile) {
  TempDir d;
  const std::string folder = d.file("gen");
  Product p;
  p.id = "0a1b-2c";
  // Each payload is a short label of its slot, so a file written under the wrong name shows up by
  // its contents. The web address in the middle keeps index 1, which makes the PNG after it
  // "img-2".
  p.images =
      std::vector<std::string>{dataURL("image/jpeg", "I0"), "https://cf.example/1.jpg", dataURL("image/png", "I2")};
  p.originalImages = {dataURL("image/webp", "O0")};
  p.sizeChart = dataURL("image/png", "SC");
  p.variations = std::vector<Variation>(1);
  (*p.variations)[0].images = {"", dataURL("image/jpeg", "V01")};
  p.models = std::vector<Model>(1);
  (*p.models)[0].image = dataURL("image/png", "M0");
  p.optimized.cover = dataURL("image/jpeg", "COVER");
  // The empty first entry still counts, so the second picture is saved under slot "1".
  p.optimized.suite = std::vector<std::string>{"", dataURL("image/jpeg", "S1")};
  p.optimized.sizeChart = "data:image/png;base64,!!!";  // stays inline
  Product plain;
  plain.id = "ffff";
  plain.images = std::vector<std::string>{"https://cf.example/2.jpg"};
  Product hostile;
  // This id cannot be part of a generated file name, so the cover stays inline and the product
  // does not count as changed.
  hostile.id = "../../etc";
  hostile.optimized.cover = dataURL("image/jpeg", "X");
  std::vector<Product> products{p, plain, hostile};

  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // Of the three products just the first changes: the second has nothing inline and the third is
  // refused.
  EXPECT_EQ(migrateInlineImages(products, folder, "/generated/"), 1);
  // The sink holds a reference to lines, so it must be removed before that vector goes away.
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "已迁移 1 件商品的 base64 图片为磁盘文件（瘦身）");

  const Product& m = products[0];
  struct Slot {
    std::string got, file, bytes;
  } slots[] = {
      {(*m.images)[0], "0a1b-2c_img-0.jpg", "I0"},
      {(*m.images)[2], "0a1b-2c_img-2.png", "I2"},
      {m.originalImages[0], "0a1b-2c_orig-0.webp", "O0"},
      {m.sizeChart, "0a1b-2c_sizechart.png", "SC"},
      {(*m.variations)[0].images[1], "0a1b-2c_var-0-1.jpg", "V01"},
      {(*m.models)[0].image, "0a1b-2c_sku-0.png", "M0"},
      {m.optimized.cover, "0a1b-2c_cover.jpg", "COVER"},
      {(*m.optimized.suite)[1], "0a1b-2c_1.jpg", "S1"},
  };
  for (const Slot& s : slots) {
    EXPECT_EQ(s.got, "/generated/" + s.file);
    EXPECT_EQ(slurp(folder + "/" + s.file), s.bytes) << s.file << ": written unchanged";
  }
  EXPECT_EQ((*m.images)[1], "https://cf.example/1.jpg");
  EXPECT_EQ((*m.variations)[0].images[0], "");
  EXPECT_EQ(m.optimized.sizeChart, "data:image/png;base64,!!!");
  EXPECT_EQ(products[2].optimized.cover, hostile.optimized.cover);
  // Eight files for the eight values moved; the broken size chart and the refused cover leave
  // nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 8);
  // Two inline values are still there, but they are refused again, so repeating the migration
  // neither counts nor rewrites them.
  EXPECT_EQ(migrateInlineImages(products, folder, "/generated/"), 0) << "a second run finds nothing";
}

TEST(InlineImageMigration, RunsAtStartWithTheAddressOfTheBackendsRole) {
  // A remote address switches the URL prefix to the one of a local backend. That case also sets
  // its own gendir, so the file must land there and not under the data folder.
  struct Case {
    std::string remote, prefix;
    bool ownGendir;
  } cases[] = {{"", "/api/v1/images/generated/", false}, {"http://127.0.0.1:9", "/generated/", true}};
  for (const Case& c : cases) {
    TempDir data, gendir;
    std::string jpeg = encodeImage(16, 16, 3, solid({1, 1, 1, 255}), true);
    // The base64 text can be pasted into the JSON without escaping, as its alphabet has neither
    // quotes nor backslashes.
    writeFile(data.file("products.json"), R"([{"id":"0a1b","owner":"alice","images":[],"optimized":{"cover":")" +
                                              dataURL("image/jpeg", jpeg) + R"("}}])");
    TestBackendOptions o;
    o.flags.data = data.path();
    o.flags.remote = c.remote;
    if (c.ownGendir) o.flags.gendir = gendir.path();
    std::vector<std::string> lines;
    // Log lines may arrive from threads of the backend while this one runs, so the vector is
    // filled under a lock.
    std::mutex mu;
    setLogSink([&](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l);
    });
    TestBackend b(o);
    // Records left undecoded at start are migrated as they are decoded.
    b.server().store->WaitDecoded();
    // Removed only after decoding has finished, so the migration line is caught even when the
    // product is decoded late. The vector is read below without the lock for the same reason.
    setLogSink(nullptr);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "已迁移 1 件商品的 base64 图片为磁盘文件（瘦身）"), lines.end());
    std::optional<Product> p = b.server().store->Get("0a1b");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->optimized.cover, c.prefix + "0a1b_cover.jpg");
    std::string folder = c.ownGendir ? gendir.path() : data.file("generated");
    EXPECT_EQ(slurp(folder + "/0a1b_cover.jpg"), jpeg);
    // The migrated record must have been written back as well; otherwise the next start would load
    // the inline picture again.
    EXPECT_EQ(slurp(data.file("products.json")).find("data:image"), std::string::npos) << "saved slimmed";
    // Fetching through the route is checked just for the backend without a remote, whose prefix is
    // the path that get() calls.
    if (c.remote.empty()) {
      EXPECT_EQ(get(b, "0a1b_cover.jpg"), jpeg);
    }
  }
}

}  // namespace
}  // namespace kelo
