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
#include "desk/shell/platform/shell.h"
#include "desk/tests/scratch_dir.h"

namespace kelo::desk::testing {

using TempDir = ScratchDir;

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
