/*
 * Tests how the desktop folder is chosen and created from HOME, XDG_CONFIG_HOME and the user-dirs
 * file. Each test points or unsets those variables first and then calls desktopDir, which reads
 * them, may create a folder and returns its path or an empty string. A folder it makes is private
 * to the owner, while one that already exists keeps its mode.
 */
#include "desk/shell/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desk/tests/startup_support.h"

namespace kelo::desk {
namespace {

using testing::modeOf;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DesktopDir, TheFolderIsMadeWhereTheUserDirsOrHomeSayAndOnlyNoHomeAnswersEmpty) {
  struct Case {
    const char* name;
    bool homeExists;
    std::optional<std::string> userDirs;  // the XDG_DESKTOP_DIR line, nullopt for no file
    std::string expect;                   // under the scratch folder; "" for none
  };
  // A user-dirs entry equal to the home folder itself means no desktop is set, so the answer falls
  // back to home/Desktop. A missing home is not created, yet an absolute entry still works without
  // it.
  const Case cases[] = {
      {"a fresh account", true, std::nullopt, "home/Desktop"},
      {"the user-dirs folder", true, "XDG_DESKTOP_DIR=\"$HOME/桌面\"", "home/桌面"},
      {"an absolute user-dirs folder", true, "XDG_DESKTOP_DIR=\"@/elsewhere/desk\"", "elsewhere/desk"},
      {"the desktop turned off", true, "XDG_DESKTOP_DIR=\"$HOME/\"", "home/Desktop"},
      {"no home folder", false, std::nullopt, ""},
      {"no home folder but an absolute one", false, "XDG_DESKTOP_DIR=\"@/abs\"", "abs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.homeExists) {
      ASSERT_TRUE(dir.write("home/.keep", "").ok());
    }
    if (c.userDirs) {
      std::string line = *c.userDirs;
      // The scratch path is unknown when the table is built, so @ marks its place; $HOME stays in
      // the line for desktopDir to expand.
      if (size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, dir.path());
      ASSERT_TRUE(dir.write("config/user-dirs.dirs", "# written by xdg-user-dirs-update\n" + line + "\n").ok());
    }
    ScopedEnv home{"HOME", dir / "home"};
    ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
    const std::string want = c.expect.empty() ? "" : dir / c.expect;
    EXPECT_EQ(desktopDir(), want);
    if (!want.empty()) {
      EXPECT_EQ(modeOf(want), 0700);
    }
  }
}

TEST(DesktopDir, AnExistingFolderIsLeftAsItIs) {
  TempDir dir;
  ASSERT_TRUE(dir.write("home/Desktop/note.txt", "mine").ok());
  // 0755 differs from the 0700 given to new folders, so a reset of the mode would show.
  ASSERT_EQ(::chmod((dir / "home/Desktop").c_str(), 0755), 0);
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  EXPECT_EQ(desktopDir(), dir / "home/Desktop");
  EXPECT_EQ(modeOf(dir / "home/Desktop"), 0755);
}

TEST(DesktopDir, NoHomeVariableAnswersEmpty) {
  ScopedEnv home{"HOME", std::nullopt};
  ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  EXPECT_EQ(desktopDir(), "");
}

}  // namespace
}  // namespace kelo::desk
