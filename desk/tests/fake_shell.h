// A Shell for core tests: records boxes, questions (answered as set), events and opened targets, answers
// chooseFolder and chooseFile with scripted values, and has no window. Thread-safe;
// internal mutex (methods may call it from bridge workers).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desk/shell/platform/shell.h"

namespace kelo::desk::testing {

class FakeShell : public Shell {
 public:
  struct Box {
    std::string title, text;
    BoxIcon icon;
  };
  struct Dialog {
    std::string title, startDir;
    std::vector<FileFilter> filters;  // open-file dialogs only
  };

  Status runWindow(const WindowSpec&, const WindowHost&) override { return Internal("no window in tests"); }

  void messageBox(const std::string& title, const std::string& text, BoxIcon icon) override {
    std::lock_guard lock(mu_);
    boxes_.push_back({title, text, icon});
  }

  bool askYesNo(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    questions_.push_back({title, text, BoxIcon::kInfo});
    return yes_;
  }

  Result<std::string> chooseFolder(const std::string& title, const std::string& startDir) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back({title, startDir});
    return folderAnswer_;
  }

  Result<std::string> chooseFile(const std::string& title, const std::string& startDir,
                                 const std::vector<FileFilter>& filters) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back({title, startDir, filters});
    return fileAnswer_;
  }

  Status openExternal(const std::string& target) override {
    std::lock_guard lock(mu_);
    opened_.push_back(target);
    return Status::OK();
  }

  void emitEvent(const std::string& name, const std::string& payloadJson) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, payloadJson});
  }

  void quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }

  // What every question box answers (true: Yes).
  void answerQuestions(bool yes) {
    std::lock_guard lock(mu_);
    yes_ = yes;
  }
  std::vector<Box> questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }

  // What the next chooseFolder answers ("" = cancelled).
  void answerFolder(Result<std::string> answer) {
    std::lock_guard lock(mu_);
    folderAnswer_ = std::move(answer);
  }

  // What the next chooseFile answers ("" = cancelled).
  void answerFile(Result<std::string> answer) {
    std::lock_guard lock(mu_);
    fileAnswer_ = std::move(answer);
  }

  std::vector<Box> boxes() const {
    std::lock_guard lock(mu_);
    return boxes_;
  }
  std::vector<Dialog> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  mutable std::mutex mu_;
  Result<std::string> folderAnswer_ = std::string();         // guarded by mu_
  Result<std::string> fileAnswer_ = std::string();           // guarded by mu_
  std::vector<Box> boxes_;                                   // guarded by mu_
  std::vector<Box> questions_;                               // guarded by mu_
  bool yes_ = false;                                         // guarded by mu_
  std::vector<Dialog> dialogs_;                              // guarded by mu_
  std::vector<std::string> opened_;                          // guarded by mu_
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by mu_
  int quits_ = 0;                                            // guarded by mu_
};

}  // namespace kelo::desk::testing
