/*
 * Builds the paths inside the data folder and works out where that folder and the user's desktop
 * are. The DataPaths methods only join names onto root and touch no disk. The default root comes
 * from XDG_DATA_HOME or HOME. desktopDir() reads the user's user-dirs.dirs, falls back to Desktop
 * in the home folder, and may create the folder it returns.
 */
#include "desk/shell/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/base/files.h"

namespace kelo::desk {

std::string DataPaths::under(const std::string& name) const { return joinPath(root, name); }
std::string DataPaths::appConfigPath() const { return under("config.json"); }
std::string DataPaths::debugLogPath() const { return under("debug.log"); }
std::string DataPaths::fixedAppDir() const { return under("app"); }
std::string DataPaths::fixedAppExe() const { return joinPath(fixedAppDir(), kFixedAppExeName); }
std::string DataPaths::generatedDir() const { return under("generated"); }
std::string DataPaths::serverDir() const { return under("server"); }
std::string DataPaths::serverDataDir() const { return under("server-data"); }
std::string DataPaths::extensionDir() const { return under("extension"); }
std::string DataPaths::updateDownloadDir() const { return under("update"); }
std::string DataPaths::secretKeyPath() const { return under("secret.key"); }
std::string DataPaths::webDataDir() const { return under("webview"); }

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool isDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One value of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop". Only "$HOME/"
// prefixes and absolute paths are meaningful there.
std::string userDirsValue(const std::string& file, const std::string& key, const std::string& home) {
  // A file that cannot be opened yields no lines, so it ends in the same empty answer as a file
  // without the key.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    if (line.compare(i, key.size(), key) != 0) continue;
    size_t eq = line.find('=', i + key.size());
    // The first character after the key that is not a blank must be the = sign. Otherwise a longer
    // name such as XDG_DESKTOP_DIR_OLD would match too.
    if (eq == std::string::npos || line.find_first_not_of(" \t", i + key.size()) != eq) continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Only the five characters of $HOME are replaced and the slash stays: with a home of /home/u,
    // $HOME/Desktop becomes /home/u/Desktop.
    if (v.rfind("$HOME", 0) == 0) {
      if (home.empty()) return {};
      v = home + v.substr(5);
    }
    // The first line that sets the key decides; a relative value there gives an empty answer and
    // later lines are not tried.
    if (v.empty() || v.front() != '/') return {};
    return v;
  }
  return {};
}

}  // namespace

std::string defaultDataRoot() {
  std::string base = env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored like an unset one, since it would make the data folder
  // depend on the working directory. Without HOME as well the root is empty.
  if (base.empty() || base.front() != '/') {
    std::string home = env("HOME");
    if (home.empty()) return {};
    base = joinPath(home, ".local/share");
  }
  return joinPath(base, "kelo-desktop");
}

DataPaths defaultDataPaths() { return DataPaths{defaultDataRoot()}; }

std::string desktopDir() {
  std::string home = env("HOME");
  // A home that is not an existing folder is dropped, so that makeDirs below does not create a
  // Desktop under it.
  if (!isDir(home)) home.clear();
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') config = home.empty() ? std::string() : joinPath(home, ".config");
  std::string d;
  if (!config.empty()) {
    d = userDirsValue(joinPath(config, "user-dirs.dirs"), "XDG_DESKTOP_DIR", home);
    // "$HOME/" alone means the user turned the desktop folder off.
    if (d == home || d == home + "/") d.clear();
  }
  // Reached with an empty d when the file or the key is missing, when its value was refused, and
  // also when it named the home folder itself.
  if (d.empty() && !home.empty()) d = joinPath(home, "Desktop");
  if (d.empty()) return {};
  // A fresh account has no desktop folder until a desktop session makes one;
  // make it as they do. When that fails the caller's own write names the cause.
  if (!isDir(d)) (void)makeDirs(d, 0700);
  // The path is returned even when the folder could not be made, so the caller must be ready for a
  // failing write.
  return d;
}

}  // namespace kelo::desk
