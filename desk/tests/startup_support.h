// Helpers of the start-up tests: a scratch folder, environment and standard
// error put back after a test, log capture, and a small Shell that records
// boxes. Not thread-safe unless said so.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/testing/log_capture.h"
#include "desk/platform/shell.h"

namespace kelo::desk::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-desk-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) one variable and puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The code under test may put a file on standard error; this puts the
// test's own back.
class StderrRestorer {
 public:
  StderrRestorer() : saved_(::dup(STDERR_FILENO)) {}
  ~StderrRestorer() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  StderrRestorer(const StderrRestorer&) = delete;
  StderrRestorer& operator=(const StderrRestorer&) = delete;

 private:
  int saved_;
};

using kelo::testing::LogCapture;

struct Box {
  std::string title, text;
  BoxIcon icon;
};

// A shell without a window system: runWindow answers `windowStatus`, after
// running the hooks when runHooks is set. Boxes are recorded.
class StartupShell : public Shell {
 public:
  Status windowStatus = Status(Code::kInternal, "cannot open display");
  bool runHooks = false;
  std::vector<Box> boxes;
  std::optional<WindowSpec> spec;

  Status runWindow(const WindowSpec& s, const WindowHost& host) override {
    spec = s;
    if (runHooks) {
      host.startup();
      host.shutdown();
    }
    return windowStatus;
  }
  void messageBox(const std::string& title, const std::string& text, BoxIcon icon) override {
    boxes.push_back({title, text, icon});
  }
  Result<std::string> chooseFolder(const std::string&, const std::string&) override { return std::string(); }
  Result<std::string> chooseFile(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return std::string();
  }
  Status openExternal(const std::string&) override { return Status::OK(); }
  void emitEvent(const std::string&, const std::string&) override {}
  void quit() override {}
};

}  // namespace kelo::desk::testing
