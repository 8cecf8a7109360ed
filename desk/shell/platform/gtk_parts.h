// Pieces of the GTK window shell, one file each: serving the embedded page,
// the page's bridge, downloads, and the methods only tests bind. Main thread
// only, like everything that touches GTK.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::desk {

class Bridge;
class GtkShell;

// "app://kelo-desktop.localhost/": the only origin the page and the bridge use.
std::string appOriginPrefix();
// True when uri is on the app origin.
bool isAppUri(std::string_view uri);

// Serves the scheme "app" from the embedded front end and registers it secure
// and CORS-enabled.
void registerAppScheme(WebKitWebContext* context);

// The object goApp() answers, injected at document start into the top frame
// of app pages, and the one message handler that takes its calls to the
// Bridge. Calls answer on the main thread; answers for a view already gone
// are dropped.
class PageBridge {
 public:
  PageBridge(WebKitUserContentManager* content, WebKitWebView* view, Bridge* bridge);
  ~PageBridge();  // later answers are dropped
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  const std::string& nonce() const { return nonce_; }

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);

  WebKitUserContentManager* content_;
  WebKitWebView* view_;
  Bridge* bridge_;
  std::string nonce_;
  gulong handlerId_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Asks where a download goes with a save dialog (the suggested name kept);
// cancel cancels it.
void watchDownloads(WebKitWebContext* context, GtkWindow* parent);

// The page's alert, confirm, prompt and file input as the window's own modal dialogs.
void watchScriptDialogs(WebKitWebView* view, GtkWindow* parent);

// A modal Yes/No box with the question icon, answered like the page's
// dialogs in test builds; true for Yes.
bool runQuestionDialog(GtkWindow* parent, const std::string& title, const std::string& text);

// The title a dialog shows: its own, else the program's name.
const char* dialogTitle(const std::string& title);

// A modal message box with the type's icon and one button "确定".
void runMessageBox(GtkWindow* parent, const std::string& title, const std::string& text, GtkMessageType type);

// A modal file or folder chooser with our own labels ("打开", "选择" or
// acceptLabel; "取消"); filters are (name, pattern). A save chooser asks
// before an existing file is replaced. Answers the chosen path, "" when
// cancelled.
std::string runFileChooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                           const std::string& startDir, const std::vector<std::pair<std::string, std::string>>& filters,
                           const std::string& acceptLabel = "", const std::string& suggestedName = "");

// Runs a modal dialog that goes away with its parent window, so closing the
// main window while a box is up ends the box (answered GTK_RESPONSE_NONE)
// instead of leaving the process waiting on it. Then destroys it.
// `beforeDestroy` reads the dialog's fields while they still exist.
gint runModalDialog(GtkWidget* dialog, const std::function<void(gint)>& beforeDestroy = {});

// Test builds started with KELO_TEST_METHODS=1 bind a few methods the window
// tests and the benchmark drive: TestEmit, TestSlow, TestPid, TestQuit,
// TestOpen, TestEcho, TestAnswerNextFile.
void bindTestMethods(Bridge& bridge, GtkShell& shell);

}  // namespace kelo::desk
