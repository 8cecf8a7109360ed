// The extension's desktop copy: rebuilt whole from the data folder's copy,
// private modes, the version read back, and every failure with its text.
#include "desk/updates/extension_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "desk/tests/client_test_support.h"

namespace kelo::desk::extension_install_test {
namespace {

using testing::fileText;
using testing::TempDir;

unsigned modeOf(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0;
}

EmbeddedFile extFiles[] = {
    {"/js/bg.js", "text/javascript", "new bg"},
    {"/manifest.json", "application/json", R"({"version":" 1.8.103 "})"},
};
const EmbeddedFolder kExt{extFiles, 2};

TEST(ExtensionInstall, TheDesktopCopyIsTheDataFolderCopyAndNothingElse) {
  TempDir d;
  const std::string ext = d.file("data/extension");
  const std::string desktop = d.file("Desktop");
  // An older unpacked copy: the embedded one replaces its files and leaves
  // its own extra file, which the desktop copy then carries.
  ASSERT_TRUE(d.write("data/extension/manifest.json", R"({"version":"1.0"})").ok());
  ASSERT_TRUE(d.write("data/extension/popup/extra.css", "x").ok());
  // A copy from an earlier install holds a file the extension has dropped.
  ASSERT_TRUE(d.write("Desktop/kelo-erp-extension/dropped.js", "old").ok());
  ASSERT_TRUE(d.write("Desktop/other.txt", "the user's").ok());
  BackendPayloads p;
  p.extension = &kExt;

  ExtensionInstallOut out = installExtensionToDesktop(ext, p, desktop);
  ASSERT_TRUE(out.ok) << out.err;
  const std::string copy = desktop + "/kelo-erp-extension";
  EXPECT_EQ(out.path, copy);
  EXPECT_EQ(out.version, "1.8.103");
  EXPECT_EQ(fileText(copy + "/js/bg.js"), "new bg");
  EXPECT_EQ(fileText(copy + "/popup/extra.css"), "x");
  EXPECT_FALSE(std::filesystem::exists(copy + "/dropped.js"));
  EXPECT_EQ(fileText(desktop + "/other.txt"), "the user's");
  for (const char* folder : {"", "/js", "/popup"}) EXPECT_EQ(modeOf(copy + folder), 0700u) << folder;
  for (const char* file : {"/js/bg.js", "/manifest.json", "/popup/extra.css"}) {
    EXPECT_EQ(modeOf(copy + file), 0600u) << file;
  }
  EXPECT_EQ(json::marshalOrEmpty(out), R"({"ok":true,"path":")" + copy + R"(","version":"1.8.103"})");
}

TEST(ExtensionInstall, FailuresAnswerTheirTexts) {
  TempDir d;
  ASSERT_TRUE(d.write("a-file", "x").ok());
  BackendPayloads p;
  p.extension = &kExt;
  struct Case {
    const char* name;
    std::string extensionDir, desktop;
    std::string errPrefix;
  } cases[] = {
      {"no desktop folder", d.file("ext1"), "", "无法获取桌面路径"},
      {"the extension cannot be unpacked", d.file("a-file/extension"), d.file("Desktop"), "解压内置插件失败："},
      {"the old copy cannot be removed", d.file("ext2"), d.file("a-file"), "清理旧插件目录失败："},
  };
  for (const Case& c : cases) {
    ExtensionInstallOut out = installExtensionToDesktop(c.extensionDir, p, c.desktop);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << out.err;
    if (c.errPrefix != "无法获取桌面路径") {
      EXPECT_GT(out.err.size(), c.errPrefix.size()) << c.name;
    }
    EXPECT_EQ(json::marshalOrEmpty(out), R"({"ok":false,"err":")" + out.err + R"("})") << c.name;
  }
  // A copy that cannot be written: its folder is taken by a file.
  TempDir e;
  ASSERT_TRUE(e.write("src/manifest.json", R"({"version":"1"})").ok());
  ASSERT_TRUE(e.write("dst/manifest.json/x", "folder where a file goes").ok());
  Status st = copyTreePrivate(e.file("src"), e.file("dst"));
  EXPECT_FALSE(st.ok());
}

// The backend's start unpacks the extension into the same folder; a seller
// who clicks the install at once must get a whole copy, not a failure over
// the other writer's temporary files.
TEST(ExtensionInstall, AnInstallDuringTheStartsUnpackCopiesTheWholeExtension) {
  std::vector<std::string> paths;
  std::vector<EmbeddedFile> files;
  const std::string body(64 * 1024, 'x');
  for (int i = 0; i < 16; ++i) paths.push_back("/js/part" + std::to_string(i) + ".js");
  for (const std::string& path : paths) files.push_back({path.c_str(), "text/javascript", body});
  files.push_back({"/manifest.json", "application/json", R"({"version":"2.0"})"});
  const EmbeddedFolder ext{files.data(), files.size()};
  BackendPayloads p;
  p.extension = &ext;
  TempDir d;
  const std::string dir = d.file("data/extension");
  for (int round = 0; round < 40; ++round) {
    // An older copy on disk, so both the start and the install unpack.
    ASSERT_TRUE(d.write("data/extension/manifest.json", R"({"version":"1.0"})").ok());
    Status started;
    std::thread start([&] { started = ensureExtensionDir(dir, p); });
    ExtensionInstallOut out = installExtensionToDesktop(dir, p, d.file("Desktop"));
    start.join();
    ASSERT_TRUE(started.ok()) << "round " << round << ": " << started.message();
    ASSERT_TRUE(out.ok) << "round " << round << ": " << out.err;
    EXPECT_EQ(out.version, "2.0");
    size_t copied = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path)) copied += e.is_regular_file();
    ASSERT_EQ(copied, files.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace kelo::desk::extension_install_test
