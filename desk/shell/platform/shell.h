// What the desktop core asks of the window system: the window with its page,
// dialogs, message boxes, events to the page, opening with the system, and
// quitting. The GTK implementation is gtk_shell; core tests use a fake.
//
// Threads: runWindow on the main thread only. Every other call may come from
// any thread; the implementation hands GUI work to the main loop and, where a
// call answers something (a dialog), waits for it there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/status.h"

namespace kelo::desk {

class Bridge;

enum class BoxIcon { kInfo, kWarning, kError };

// One choice of an open-file dialog's type list: "Excel 文件 (*.xlsx)", "*.xlsx".
struct FileFilter {
  std::string name;
  std::string pattern;
};

struct WindowSpec {
  std::string title;
  int width = 1360, height = 900;
  int minWidth = 1080, minHeight = 700;
  std::string webDataDir;  // local storage and caches persist here
};

// The core's side of the window: the bound methods and the two hooks.
struct WindowHost {
  Bridge* bridge = nullptr;
  std::function<void()> startup;   // once the page is loading
  std::function<void()> shutdown;  // after the window closed, before runWindow returns
  // A followed http(s) link: opened in the system browser by OpenBrowser's rules.
  std::function<void(const std::string& url)> openLink;
};

// What a method that needs the window answers before the window exists.
inline constexpr const char* kNoWindow = "窗口尚未就绪";

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows the window and runs the main loop until it closes. Fails when the
  // window system cannot be used (no display).
  virtual Status runWindow(const WindowSpec& spec, const WindowHost& host) = 0;

  // A modal box with one OK button; returns when it is closed. Works before
  // the window exists too.
  virtual void messageBox(const std::string& title, const std::string& text, BoxIcon icon) = 0;

  // A modal Yes/No box with the question icon; true for Yes. Without a
  // window system it answers No.
  virtual bool askYesNo(const std::string& title, const std::string& text) {
    (void)title;
    (void)text;
    return false;
  }

  // A folder dialog opened at startDir. The chosen folder, or "" on cancel.
  virtual Result<std::string> chooseFolder(const std::string& title, const std::string& startDir) = 0;

  // An open-file dialog opened at startDir offering filters in order. The
  // chosen file, or "" on cancel.
  virtual Result<std::string> chooseFile(const std::string& title, const std::string& startDir,
                                         const std::vector<FileFilter>& filters) = 0;

  // Opens a path or an absolute URL with the user's default program; not
  // waited for. The target is one argument, never shell text.
  virtual Status openExternal(const std::string& target) = 0;

  // Calls the page function for this event with the payload (JSON) as its
  // argument. Dropped when no page is loaded.
  virtual void emitEvent(const std::string& name, const std::string& payloadJson) = 0;

  // Closes the window (the shutdown hook then runs).
  virtual void quit() = 0;

  // Runs task on the main loop; the bridge hands its answers back this way.
  // The default runs it at once on the calling thread, which suits shells
  // without a loop (tests); the window shell hands it to its main loop.
  virtual void post(std::function<void()> task) { task(); }
};

}  // namespace kelo::desk
