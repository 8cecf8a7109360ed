// The window shell on GTK3 + WebKitGTK 4.1: one GtkWindow with one web view
// showing the embedded front end, native dialogs and boxes, events to the
// page, and the system opener.
//
// DESIGN: GTK lives on the thread that built the shell (main()). The window's
// objects are touched on that thread only. Calls from other threads hand
// their work to the default main context (g_main_context_invoke) and, where
// they answer something (a dialog), wait for it; while no main loop runs
// they cannot be served and fall back (a box is logged, a folder dialog
// answers ""). Bridge answers come back through post() and are dropped when
// the window that asked is gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/shell/platform/shell.h"

namespace kelo::desk {

struct GtkWindowState;

// Thread-safe as Shell says; runWindow on the building thread only.
class GtkShell final : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Status runWindow(const WindowSpec& spec, const WindowHost& host) override;
  void messageBox(const std::string& title, const std::string& text, BoxIcon icon) override;
  bool askYesNo(const std::string& title, const std::string& text) override;
  Result<std::string> chooseFolder(const std::string& title, const std::string& startDir) override;
  Result<std::string> chooseFile(const std::string& title, const std::string& startDir,
                                 const std::vector<FileFilter>& filters) override;
  Status openExternal(const std::string& target) override;
  void emitEvent(const std::string& name, const std::string& payloadJson) override;
  void quit() override;
  void post(std::function<void()> task) override;

  // Test builds: the next chooseFile answers path without showing a dialog.
  void answerNextFile(std::string path);
  // Test builds: the next chooseFolder answers path without showing a dialog.
  void answerNextFolder(std::string path);

 private:
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
  // REQUIRES: main thread. Starts GTK once; false when it cannot (no display).
  bool ensureGtk();
  // Runs fn on the main thread and waits for it (directly when called there).
  // false, fn not run, when no main loop is running to take it.
  bool runOnMain(const std::function<void()>& fn);
  // REQUIRES: main thread, its loop just ended. Answers the waiting calls.
  void endLoop();

  void boxNow(const std::string& title, const std::string& text, BoxIcon icon);
  // A folder dialog, or an open-file dialog offering filters.
  std::string chooseNow(const std::string& title, const std::string& startDir, bool folder,
                        const std::vector<FileFilter>& filters);

  // Constant after construction.
  const std::thread::id mainThread_;
  struct MainCall;
  std::mutex callsMu_;
  bool loopRunning_ = false;                      // guarded by callsMu_
  std::vector<std::shared_ptr<MainCall>> calls_;  // guarded by callsMu_
  std::optional<std::string> nextFile_;           // guarded by callsMu_
  std::optional<std::string> nextFolder_;         // guarded by callsMu_
  // Main thread only.
  int gtkState_ = 0;  // 0 not tried, 1 started, -1 cannot start
  GtkWindowState* window_ = nullptr;
};

}  // namespace kelo::desk
