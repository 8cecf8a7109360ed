// Where the desktop keeps its files. One root per process (the data folder),
// every other path below it; tests give their own root.
#pragma once

#include <string>

namespace kelo::desk {

inline constexpr const char* kAppName = "KELOVentu助手";
// Kept with the Windows name: the fixed copy, its shortcut and the backend keep
// the file names other programs and older copies look for.
inline constexpr const char* kFixedAppExeName = "KELOVentu助手.exe";
inline constexpr const char* kServerExeName = "kelo-erp.exe";
inline constexpr const char* kSingleInstanceName = "KELOVentu助手_SingleInstance";

struct DataPaths {
  std::string root;  // the data folder itself

  std::string appConfigPath() const;      // config.json
  std::string debugLogPath() const;       // debug.log
  std::string fixedAppDir() const;        // app
  std::string fixedAppExe() const;        // app/KELOVentu助手.exe
  std::string generatedDir() const;       // generated (the default image folder)
  std::string serverDir() const;          // server (kelo-erp.exe, backend.log)
  std::string serverDataDir() const;      // server-data
  std::string extensionDir() const;       // extension
  std::string updateDownloadDir() const;  // update
  std::string secretKeyPath() const;      // the key that protects the secrets of config.json
  std::string webDataDir() const;         // the window's local storage and caches
  std::string under(const std::string& name) const;
};

// $XDG_DATA_HOME/kelo-desktop, else ~/.local/share/kelo-desktop; empty when
// neither XDG_DATA_HOME nor HOME is set.
std::string defaultDataRoot();
DataPaths defaultDataPaths();

// XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs (or $XDG_CONFIG_HOME), else
// ~/Desktop; made (0700) when missing. Empty only when there is no home
// folder and user-dirs.dirs names no absolute folder.
std::string desktopDir();

}  // namespace kelo::desk
