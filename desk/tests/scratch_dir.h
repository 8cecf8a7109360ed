// A fresh folder for one test, removed with everything in it afterwards.
// The test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/files.h"

namespace kelo::desk::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-desk-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~ScratchDir() {
    std::error_code ec;
    // A test may have taken the folder's own permissions away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return joinPath(path_, name); }
  std::string operator/(std::string_view name) const { return file(name); }

  // Writes name (folders made as needed); a failure is returned for the test to assert.
  Status write(std::string_view name, std::string_view bytes) const {
    std::string p = file(name);
    Status st = makeDirs(std::filesystem::path(p).parent_path().string());
    return st.ok() ? writeFilePlain(p, bytes) : st;
  }

 private:
  std::string path_;
};

// The permission bits of a path; -1 when it does not exist.
inline int modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The file's bytes, or "<missing>".
inline std::string textOf(const std::string& p) {
  Result<std::string> r = readFile(p);
  return r.ok() ? *r : "<missing>";
}

}  // namespace kelo::desk::testing
