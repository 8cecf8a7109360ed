// kelo-desktop's start-up with a shell that has no window: the window fails
// at once and a box is a log line, so tests can run the whole sequence as a
// real process.
#include "common/base/log.h"
#include "desk/shell/platform/shell.h"
#include "desk/startup.h"

namespace {

class HeadlessShell : public kelo::desk::Shell {
 public:
  kelo::Status runWindow(const kelo::desk::WindowSpec&, const kelo::desk::WindowHost&) override {
    return kelo::Status(kelo::Code::kInternal, "no window in the probe");
  }
  void messageBox(const std::string& title, const std::string& text, kelo::desk::BoxIcon) override {
    kelo::logf("box {}: {}", title, text);
  }
  kelo::Result<std::string> chooseFolder(const std::string&, const std::string&) override { return std::string(); }
  kelo::Result<std::string> chooseFile(const std::string&, const std::string&,
                                       const std::vector<kelo::desk::FileFilter>&) override {
    return std::string();
  }
  kelo::Status openExternal(const std::string&) override { return kelo::Status::OK(); }
  void emitEvent(const std::string&, const std::string&) override {}
  void quit() override {}
};

}  // namespace

int main(int argc, char** argv) {
  HeadlessShell shell;
  return kelo::desk::runDesktop(argc, argv, shell);
}
