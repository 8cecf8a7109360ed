// The desktop shortcut: "KELOVentu助手.desktop" in the user's desktop folder,
// starting the fixed copy, with an icon of ours beside it in "app". Written on
// every start, so a moved data folder or a changed icon is picked up.
// Thread-safe: touches only its own files (one writer: the start-up task).
#pragma once

#include <string>
#include <string_view>

#include "desk/shell/paths.h"

namespace kelo::desk {

inline constexpr const char* kShortcutFileName = "KELOVentu助手.desktop";
inline constexpr const char* kIconFileName = "kelo-desktop.svg";

// One argument of an Exec line, quoted by the Desktop Entry rules and then
// escaped for the string-value level of the file.
std::string desktopExecArg(std::string_view arg);
// A string value of a desktop entry: \s (leading space), \n, \t, \r, \\.
std::string desktopStringValue(std::string_view value);

// The whole entry for the fixed copy.
std::string desktopEntryText(const std::string& exe, const std::string& workDir, const std::string& icon);

// desktop: the user's desktop folder (desktopDir()); "" when there is none.
// Logs what it did; failures are logged only.
void createDesktopShortcut(const DataPaths& paths, const std::string& desktop);

}  // namespace kelo::desk
