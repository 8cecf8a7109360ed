// A folder under the system's temporary folder for one test, removed with its
// contents. Not thread-safe; a test owns its own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/files.h"

namespace kelo::desk::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-desk-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return joinPath(path_, name); }

  // Writes name (folders made as needed); a failure is returned for the test to assert.
  Status write(std::string_view name, std::string_view bytes) const {
    std::string p = file(name);
    Status st = makeDirs(std::filesystem::path(p).parent_path().string());
    return st.ok() ? writeFilePlain(p, bytes) : st;
  }

 private:
  std::string path_;
};

}  // namespace kelo::desk::testing
