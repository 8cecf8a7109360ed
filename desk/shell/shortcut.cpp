/*
 * Writes a desktop entry that starts the fixed copy of the program, together with its icon.
 * createDesktopShortcut() first checks that there is a desktop folder and a program to start, then
 * writes the icon and last the entry that refers to it. desktopEntryText() builds the text,
 * escaping paths through desktopStringValue() and the command through desktopExecArg(), which adds
 * a quoting level beneath it. Each way out leaves a log line.
 */
#include "desk/shell/shortcut.h"

#include <sys/stat.h>

#include "common/base/files.h"
#include "common/base/log.h"

namespace kelo::desk {
namespace {

// Our own mark: a rounded square with a "K", drawn for this program.
constexpr std::string_view kIconSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<rect x="4" y="4" width="56" height="56" rx="12" fill="#1f6feb"/>
<path d="M22 16v32M22 33l18-17M27 29l15 19" stroke="#fff" stroke-width="6" stroke-linecap="round" fill="none"/>
</svg>
)";

bool isRegularFile(const std::string& p) {
  // stat follows symbolic links, so a link to a regular file passes too.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string desktopStringValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      // Only a blank at the very start needs this: " a b" becomes "\sa b".
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      out += "\\s";  // readers drop the blanks after "="
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Two levels, innermost first: Exec quoting, then string escaping of the result. A $ becomes \$
// and then \\$; a single backslash ends up as four. Swapping the levels would give readers a
// different argument.
std::string desktopExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '%') {
      quoted += "%%";  // a lone % would start a field code
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return desktopStringValue(quoted);
}

std::string desktopEntryText(const std::string& exe, const std::string& workDir, const std::string& icon) {
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += std::string("Name=") + kAppName + "\n";
  t += std::string("Comment=") + kAppName + "\n";
  // The whole path is one quoted argument, so blanks in it do not split the command. Path and Icon
  // are plain strings and take the string level only.
  t += "Exec=" + desktopExecArg(exe) + "\n";
  t += "Path=" + desktopStringValue(workDir) + "\n";
  t += "Icon=" + desktopStringValue(icon) + "\n";
  t += "Terminal=false\n";
  return t;
}

void createDesktopShortcut(const DataPaths& paths, const std::string& desktop) {
  if (desktop.empty()) {
    logLine("【快捷方式】拿不到桌面路径，跳过");
    return;
  }
  const std::string exe = paths.fixedAppExe();
  if (!isRegularFile(exe)) {
    logf("【快捷方式】固定位置 exe 不存在，跳过：{}", exe);
    return;
  }
  const std::string shortcut = joinPath(desktop, kShortcutFileName);
  const std::string icon = joinPath(paths.fixedAppDir(), kIconFileName);
  ReplaceOptions iconOptions;
  iconOptions.mode = 0644;
  // If the icon cannot be written, the entry is left as it was, and st carries the cause to the
  // shared failure branch.
  Status st = replaceFile(icon, kIconSvg, iconOptions);
  if (st.ok()) {
    ReplaceOptions options;
    // Desktops start only entries marked executable.
    options.mode = 0755;
    st = replaceFile(shortcut, desktopEntryText(exe, paths.fixedAppDir(), icon), options);
  }
  if (!st.ok()) {
    logf("【快捷方式】创建失败：{} {}", st.message(), shortcut);
    return;
  }
  logf("【快捷方式】已创建/更新：{} → {}", shortcut, exe);
}

}  // namespace kelo::desk
