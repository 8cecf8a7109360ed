// Thumbnails beside their source: built once, reused while fresh, rebuilt for
// a newer source, the source itself when no thumbnail fits, the built bytes
// when the file cannot be written; builds of other files are not held up by
// a slow one, and one source keeps a bounded number of widths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/image/image_codec.h"
#include "common/image/thumbnails.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

// A grey w×h PNG.
std::string png(int w, int h) {
  // libvips must be initialised before its other calls. The lambda also gives ASSERT_EQ a void
  // function to return from, which png itself is not.
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_EQ(vips_init("image_thumbnails_test"), 0); });
  std::vector<uint8_t> buf(static_cast<size_t>(w) * h * 3, 128);
  // libvips does not copy this memory, so buf has to outlive raw; the save below finishes while
  // both are alive.
  VipsImage* raw = vips_image_new_from_memory(buf.data(), buf.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  void* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_pngsave_buffer(raw, &out, &len, nullptr), 0);
  std::string bytes(static_cast<const char*>(out), len);
  g_free(out);
  g_object_unref(raw);
  return bytes;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ThumbnailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelo-thumbs-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so it needs a mutable buffer; tmpl holds
    // the created directory afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    source_ = dir_ + "/ab_cover.png";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next call reads it.
  void writeSource(const std::string& bytes) { std::ofstream(source_, std::ios::binary) << bytes; }

  std::string dir_, source_;
};

TEST(Thumbnails, WidthParameter) {
  struct Case {
    const char* w;
    // 32 and 1024 are the accepted ends. One step outside them, an empty text or a stray space
    // gives the default of 320, not the nearest limit.
    int want;
  } cases[] = {{"", 320}, {"32", 32}, {"1024", 1024}, {"31", 320}, {"1025", 320}, {" 64", 320}, {"64 ", 320}};
  for (const Case& c : cases) EXPECT_EQ(thumbWidthFor(c.w), c.want) << c.w;
}

TEST_F(ThumbnailsTest, BuiltOnceThenReusedUntilTheSourceIsNewer) {
  writeSource(png(128, 64));
  const std::string thumb = source_ + ".t64.jpg";
  EXPECT_FALSE(thumbFresh(thumb, source_));

  Thumb built = thumbnailFor(source_, 64);
  EXPECT_EQ(built.path, thumb);
  // jpeg stays empty when path names a usable file; it is set when the bytes could not be stored.
  EXPECT_FALSE(built.jpeg);
  ASSERT_TRUE(thumbFresh(thumb, source_));

  // A fresh file is answered as it is, whatever it holds.
  std::ofstream(thumb, std::ios::binary) << "kept";
  // Equal times still count as fresh, so the planted text must survive the next call.
  fs::last_write_time(thumb, fs::last_write_time(source_));
  EXPECT_EQ(thumbnailFor(source_, 64).path, thumb);
  EXPECT_EQ(slurp(thumb), "kept");

  fs::last_write_time(thumb, fs::last_write_time(source_) - std::chrono::seconds(5));
  EXPECT_FALSE(thumbFresh(thumb, source_));
  EXPECT_EQ(thumbnailFor(source_, 64).path, thumb);
  EXPECT_NE(slurp(thumb), "kept") << "an older thumbnail is rebuilt";
}

TEST_F(ThumbnailsTest, SourceItselfWhenNoThumbnailFits) {
  struct Case {
    const char* what;
    std::string bytes;
    int width;
    ThumbOptions options;
  };
  // The last case is one pixel over its cap: 128 × 64 = 8192 against 8191. In the second, a 64
  // pixel source asked for at 64 has nothing to shrink.
  const Case cases[] = {
      {"not an image", "plain text", 64, {}},
      {"not wider than asked", png(64, 64), 64, {}},
      {"more pixels than the cap", png(128, 64), 64, {.maxPixels = 8191}},
  };
  for (const Case& c : cases) {
    writeSource(c.bytes);
    Thumb t = thumbnailFor(source_, c.width, c.options);
    EXPECT_EQ(t.path, source_) << c.what;
    EXPECT_FALSE(t.jpeg) << c.what;
    EXPECT_FALSE(fs::exists(source_ + ".t" + std::to_string(c.width) + ".jpg")) << c.what;
  }
  // A missing source is no error here: its path comes back unchanged.
  EXPECT_EQ(thumbnailFor(dir_ + "/missing.png", 64).path, dir_ + "/missing.png");
}

TEST_F(ThumbnailsTest, UnwritableThumbnailIsAnsweredFromMemory) {
  writeSource(png(128, 64));
  fs::create_directories(source_ + ".t64.jpg.tmp");  // the atomic write cannot create its temp file
  Thumb t = thumbnailFor(source_, 64);
  ASSERT_TRUE(t.jpeg);
  // The JPEG signature shows that these are the built bytes and not the PNG source.
  EXPECT_EQ(t.jpeg->substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_FALSE(fs::exists(source_ + ".t64.jpg"));
}

TEST_F(ThumbnailsTest, AnotherImageIsBuiltWhileOneBuildIsHeld) {
  writeSource(png(128, 64));
  const std::string other = dir_ + "/cd_cover.png";
  std::ofstream(other, std::ios::binary) << png(128, 64);

  // The held build signals entered, then blocks on released. A second run of it would throw, since
  // a promise can be set once.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  ThumbOptions held;
  held.build = [&](const std::string& path, int width) {
    entered.set_value();
    released.wait();
    return jpegThumbnail(path, width, held.quality, held.maxPixels);
  };
  std::thread slow([&] { EXPECT_EQ(thumbnailFor(source_, 64, held).path, source_ + ".t64.jpg"); });
  // Without this wait the other build could finish before the held one had begun, and the test
  // would prove nothing.
  entered.get_future().wait();

  // A bound only so that a serialised build fails the test instead of hanging it.
  auto quick = std::async(std::launch::async, [&] { return thumbnailFor(other, 64); });
  // EXPECT rather than ASSERT: returning here would skip the release and destroy a joinable
  // thread, which ends the process.
  EXPECT_EQ(quick.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a build of another image waited for the held one";
  // Must come before the join, as the slow thread cannot finish until it is released.
  release.set_value();
  slow.join();
  EXPECT_EQ(quick.get().path, other + ".t64.jpg");
  EXPECT_TRUE(thumbFresh(source_ + ".t64.jpg", source_));
}

TEST_F(ThumbnailsTest, OneSourceKeepsItsMostRecentlyUsedWidths) {
  writeSource(png(400, 40));
  // Reads the widths back from the file names: for ab_cover.png.t64.jpg, stoi starts after the
  // prefix and stops at the dot, giving 64.
  auto onDisk = [&] {
    std::set<int> widths;
    const std::string prefix = fs::path(source_).filename().string() + ".t";
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) widths.insert(std::stoi(n.substr(prefix.size())));
    }
    return widths;
  };
  std::vector<int> asked;
  // The widths run 32, 40, 48 and so on, four more than may be kept, so the four oldest (32 to 56)
  // must go.
  for (int i = 0; i < kMaxThumbWidths + 4; ++i) asked.push_back(32 + 8 * i);
  for (int w : asked) ASSERT_EQ(thumbnailFor(source_, w).path, source_ + ".t" + std::to_string(w) + ".jpg");
  EXPECT_EQ(onDisk(), std::set<int>(asked.end() - kMaxThumbWidths, asked.end()));

  // A use counts: the oldest width, used again, outlives the next one.
  const int reused = asked[asked.size() - kMaxThumbWidths];
  // The list is four longer than the limit, so reused is asked[4] = 64, the oldest width still on
  // disk, and next is asked[5] = 72.
  const int next = asked[asked.size() - kMaxThumbWidths + 1];
  EXPECT_EQ(thumbnailFor(source_, reused).path, source_ + ".t" + std::to_string(reused) + ".jpg");
  // 300 is not of the form 32 + 8i, so it is a new width and forces one out: 72, because 64 has
  // just been used.
  EXPECT_EQ(thumbnailFor(source_, 300).path, source_ + ".t300.jpg");
  std::set<int> kept = onDisk();
  EXPECT_EQ(kept.size(), static_cast<size_t>(kMaxThumbWidths));
  EXPECT_TRUE(kept.count(reused));
  EXPECT_TRUE(kept.count(300));
  EXPECT_FALSE(kept.count(next));
  // A width that was let go is built again on request.
  EXPECT_EQ(thumbnailFor(source_, asked[0]).path, source_ + ".t" + std::to_string(asked[0]) + ".jpg");
  EXPECT_TRUE(fs::exists(source_ + ".t" + std::to_string(asked[0]) + ".jpg"));
}

}  // namespace
}  // namespace kelo
