/*
 * Tests the desktop entry that starts the installed copy of the program, and the cases in which
 * none is written. The entry is read back by a small parser kept here: parseEntry splits the text
 * into raw values, unescapeString undoes the string escapes, and parseExec then undoes the quoting
 * and the percent signs. That order must hold, as each layer is written around the one inside it.
 * Creation returns nothing to the tests, so success, skip and failure are told apart by the
 * captured log lines and the files on disk.
 */
#include "desk/shell/shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/base/files.h"
#include "desk/tests/startup_support.h"

namespace kelo::desk {
namespace {

using testing::LogCapture;
using testing::TempDir;

// A reader of desktop entries written from the format's rules, independent
// of the writer: string-value escapes first, then the Exec quoting, then
// field codes.
std::string unescapeString(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // An unknown escape keeps its backslash, so a writer's mistake stays visible in the
        // comparison.
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// Exec after the string level: arguments split on blanks; a quoted one may
// escape " ` $ \ with a backslash; "%%" is a literal %. Empty on a malformed line.
std::vector<std::string> parseExec(const std::string& exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        char c = exec[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // The line ends in the middle of an escape, which makes it malformed.
          if (i == exec.size()) return {};
          char e = exec[i++];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return {};
          arg.push_back(e);
        } else if (c == '`' || c == '$') {
          return {};  // reserved: must be escaped inside quotes
        } else {
          arg.push_back(c);
        }
      }
      // A missing closing quote rejects the whole line, not just this argument.
      if (!closed) return {};
    } else {
      while (i < exec.size() && exec[i] != ' ') arg.push_back(exec[i++]);
    }
    // Percent signs are handled after the quoting, for quoted and bare arguments alike: "100%%
    // sure" gives 100% sure, while a single % rejects the line.
    std::string expanded;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        expanded.push_back(arg[k]);
      } else if (k + 1 < arg.size() && arg[k + 1] == '%') {
        expanded.push_back('%');
        ++k;
      } else {
        return {};  // a field code: not ours
      }
    }
    args.push_back(expanded);
  }
  return args;
}

// Key → raw value of the [Desktop Entry] group.
std::map<std::string, std::string> parseEntry(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other group header turns reading off again, so keys of other groups are not mixed in.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    // The split is at the first equals sign, so a value may contain more of them.
    size_t eq = line.find('=');
    if (!inGroup || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Raw blanks before a value are skipped, so a leading space survives only if it was written as
    // \s. A value of blanks alone reads as empty.
    size_t v = line.find_first_not_of(' ', eq + 1);
    out[key] = v == std::string::npos ? std::string() : line.substr(v);
  }
  return out;
}

TEST(DesktopShortcut, ExecAndPathParseBackToTheFixedCopy) {
  // The names hold characters that are special in one layer or another. In memory the second has
  // two backslashes before "twice", which must not turn into a tab, and the third has a real
  // newline, which would break the entry if written raw.
  const std::string names[] = {
      "it's a \"quoted\" $HOME `x` \\dir",
      "100% sure\\\\twice",
      "line\nbreak\ttab",
      " leading space",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    TempDir desktop;
    DataPaths paths{dir / name};
    ASSERT_TRUE(makeDirs(paths.fixedAppDir()).ok());
    { std::ofstream(paths.fixedAppExe()) << "program"; }
    LogCapture log;
    createDesktopShortcut(paths, desktop.path());
    const std::string file = desktop / kShortcutFileName;
    // The name may contain a newline, so the expected line is escaped in the same way as the
    // logged one.
    EXPECT_TRUE(log.has(escapeLogText("【快捷方式】已创建/更新：" + file + " → " + paths.fixedAppExe())));

    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> entry = parseEntry(text);
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_EQ(entry["Name"], "KELOVentu助手");
    // For a $ in the path the file holds two backslashes and the $. The string level leaves one
    // backslash, and the quoting level then gives the bare $. The result must be one argument even
    // when the path has blanks.
    EXPECT_EQ(parseExec(unescapeString(entry["Exec"])), std::vector<std::string>{paths.fixedAppExe()}) << entry["Exec"];
    EXPECT_EQ(unescapeString(entry["Path"]), paths.fixedAppDir());
    const std::string icon = unescapeString(entry["Icon"]);
    EXPECT_EQ(icon, paths.fixedAppDir() + "/" + kIconFileName);
    std::ifstream iconIn(icon);
    std::string svg((std::istreambuf_iterator<char>(iconIn)), std::istreambuf_iterator<char>());
    // Finding the tag at position 0 shows that the icon was written as SVG text.
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0755, executable
    // by all.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST(DesktopShortcut, SkippedWithoutADesktopOrAFixedCopy) {
  TempDir dir;
  TempDir desktop;
  DataPaths paths{dir / "data"};
  {
    LogCapture log;
    createDesktopShortcut(paths, "");
    // The whole list is compared, so the skip must log this line and nothing more.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"【快捷方式】拿不到桌面路径，跳过"});
  }
  {
    LogCapture log;
    createDesktopShortcut(paths, desktop.path());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"【快捷方式】固定位置 exe 不存在，跳过：" + paths.fixedAppExe()});
  }
  // A folder in the program's place is not a program.
  ASSERT_TRUE(makeDirs(paths.fixedAppExe()).ok());
  {
    LogCapture log;
    createDesktopShortcut(paths, desktop.path());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"【快捷方式】固定位置 exe 不存在，跳过：" + paths.fixedAppExe()});
  }
  // Checked once at the end, this covers both calls that were given the folder.
  EXPECT_TRUE(std::filesystem::is_empty(desktop.path()));
}

TEST(DesktopShortcut, AFailedWriteIsLogged) {
  TempDir dir;
  DataPaths paths{dir / "data"};
  ASSERT_TRUE(makeDirs(paths.fixedAppDir()).ok());
  { std::ofstream(paths.fixedAppExe()) << "program"; }
  LogCapture log;
  // The program exists, so the call gets past the skips and fails only at writing, because the
  // desktop folder is not created for it.
  createDesktopShortcut(paths, dir / "no-such-desktop");
  // This check is fatal because the next line reads the first entry.
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string line = log.lines()[0];
  EXPECT_EQ(line.rfind("【快捷方式】创建失败：", 0), 0u) << line;
  EXPECT_NE(line.find(dir / "no-such-desktop/" + kShortcutFileName), std::string::npos) << line;
}

}  // namespace
}  // namespace kelo::desk
