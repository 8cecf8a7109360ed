/*
 * Runs the one application window on the thread that built the shell, and lets other threads use
 * its dialogs, events and closing. runWindow builds the web objects around a state struct on its
 * own stack, then blocks in gtk_main until the window is destroyed. Other threads hand work over
 * through runOnMain, which waits for the result, or post, which does not. window_ points at that
 * stack state only while runWindow is active, whereas callsMu_ guards what threads share: the loop
 * flag, the waiting calls and the preset dialog answers. When the loop ends, endLoop frees the
 * waiting callers before the host's shutdown hook runs.
 */
#include "desk/shell/platform/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/base/files.h"
#include "common/base/log.h"
#include "desk/shell/bridge.h"
#include "desk/shell/build_settings.h"
#include "desk/shell/platform/gtk_parts.h"
#include "desk/shell/test_switches.h"
#include "desk/shell/web_drawing.h"

// posix_spawnp takes the child's environment as an argument; passing this one lets xdg-open
// inherit ours.
extern char** environ;

namespace kelo::desk {

// The live window's objects. Main thread only.
struct GtkWindowState {
  // Borrowed from runWindow's caller, which stays blocked in that call for as long as this state
  // exists.
  const WindowHost* host = nullptr;
  // Null again once the window is destroyed, so code that runs later must test it as well as
  // window_.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<PageBridge> bridge;
  // Limits the host's startup hook to the first load; a reload starts a load too.
  bool startupDone = false;
};

namespace {

// substr clamps its count, so a target shorter than the prefix just compares unequal. The match is
// case-sensitive.
bool isWebLink(std::string_view uri) { return uri.substr(0, 7) == "http://" || uri.substr(0, 8) == "https://"; }

// Addresses a frame of the page may show besides the app origin itself.
bool isPageLocal(std::string_view uri) {
  // A blob address carries the origin that made it after "blob:", so a blob made by another origin
  // fails this prefix.
  static const std::string kBlob = "blob:" + appOriginPrefix();
  return isAppUri(uri) || uri == "about:blank" || uri == "about:srcdoc" || uri.substr(0, kBlob.size()) == kBlob;
}

// Returns TRUE on every path because the decision has been made here; otherwise WebKit's default
// handler would go on to make its own.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  // Must come first: the cast to a navigation decision below does not fit a response decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // A type the view cannot show, such as a zip, becomes a download and so reaches the handlers
    // set by watchDownloads.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  // A new-window request is refused even for an app address: it fails this test, then isWebLink,
  // and ends up in the log.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isPageLocal(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the view; a link the user followed goes to
  // the system browser.
  webkit_policy_decision_ignore(decision);
  bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                  webkit_navigation_action_is_user_gesture(action);
  if (followed && isWebLink(target) && state->host->openLink) {
    state->host->openLink(std::string(target));
  } else {
    logf("【窗口】拒绝打开：{}", escapeLogText(target));
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  if (event == WEBKIT_LOAD_STARTED && !state->startupDone) {
    state->startupDone = true;
    if (state->host->startup) state->host->startup();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    logLine("【窗口】页面已加载");
  }
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer) {
  logLine("【窗口】已显示");
  return FALSE;
}

// Runs while gtk_main is still active. The bridge goes first because its destructor disconnects
// from the content manager, which runWindow releases later; the nulled pointers make events and
// dialogs that come afterwards skip the window.
void onDestroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  state->bridge.reset();  // answers still on their way are dropped
  state->window = nullptr;
  state->view = nullptr;
  gtk_main_quit();
}

// Logging out or a closed terminal ends the program like its close button,
// so the shutdown hook still stops the backend and the drivers.
gboolean onEndSignal(gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  logLine("【窗口】收到结束信号，关闭窗口");
  // GLib calls this from the main loop, not from the raw signal handler, so GTK calls are allowed.
  // A second signal after the window is gone finds null and does nothing.
  if (state->window) gtk_window_close(GTK_WINDOW(state->window));
  // Keeps the source alive, as runWindow removes all three by id after the loop.
  return G_SOURCE_CONTINUE;
}

// Hands the driver the window's existing view, which runWindow created with the automation
// property set, rather than a new one.
WebKitWebView* onCreateAutomationView(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkWindowState*>(data)->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kelo-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateAutomationView), data);
}

// Collects the result of emitEvent's script call. The value is always of no interest, but it is an
// owned reference and must be released; an exception thrown by the page arrives as the error.
void onEventDone(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    logf("【窗口】事件未送达：{}", error->message);
    g_error_free(error);
  }
}

// The page function that receives events, called with (name, payload) as
// arguments: the payload arrives as JSON text and is parsed there, never
// pasted into script.
constexpr const char* kEventBody =
    "if (window.keloEvents) window.keloEvents.dispatch(name, payload === \"\" ? null : JSON.parse(payload));"
    " return null;";

}  // namespace

GtkShell::GtkShell() : mainThread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() = default;

bool GtkShell::ensureGtk() {
  // Both outcomes are remembered, so a failed start is not tried again. gtk_init_check reports a
  // missing display, where gtk_init would end the process.
  if (gtkState_ == 0) gtkState_ = gtk_init_check(nullptr, nullptr) ? 1 : -1;
  return gtkState_ == 1;
}

// Either early return happens before the host's hooks are used, so neither startup nor shutdown
// has run when it fails there.
Status GtkShell::runWindow(const WindowSpec& spec, const WindowHost& host) {
  if (!onMainThread()) return Internal("窗口只能在主线程运行");
  if (!ensureGtk()) return Internal("无法启动窗口：没有可用的图形界面（DISPLAY）");

  std::string dataDir = joinPath(spec.webDataDir, "data");
  std::string cacheDir = joinPath(spec.webDataDir, "cache");
  // A folder that cannot be made is only logged; the window still opens.
  for (const std::string& dir : {spec.webDataDir, dataDir, cacheDir}) {
    Status st = makeDirs(dir, 0700);
    if (!st.ok()) logf("【窗口】网页数据目录不可用：{}", st.message());
  }
  const bool automation = testSwitchOn(kWebDriverEnv);
  // Must precede the PageBridge below: its constructor copies the bridge's method names into the
  // page script, and a name bound later would be rejected there as unknown.
  if (host.bridge && testSwitchOn(kTestMethodsEnv)) bindTestMethods(*host.bridge, *this);

  // Signal handlers get this address as their data, which holds because the function does not
  // return until the loop is over.
  GtkWindowState state;
  state.host = &host;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                   "base-cache-directory", cacheDir.c_str(), nullptr);
  state.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  registerAppScheme(state.context);
  if (automation) {
    webkit_web_context_set_automation_allowed(state.context, TRUE);
    g_signal_connect(state.context, "automation-started", G_CALLBACK(onAutomationStarted), &state);
  }
  state.content = webkit_user_content_manager_new();
  // Built with g_object_new because these properties can be set only at construction.
  state.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context, "user-content-manager",
                                   state.content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (drawWithoutGl(machineDrawingFacts())) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(state.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    logLine("【窗口】GL 为软件渲染，网页不经 GL 合成");
  }
  // Has to exist before the load starts, since its script is injected at document start.
  state.bridge = std::make_unique<PageBridge>(state.content, state.view, host.bridge);

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.minWidth;
  hints.min_height = spec.minHeight;
  // The mask makes GDK read only the two minimum fields; the zeros in the rest of hints mean
  // nothing.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
  watchDownloads(state.context, window);
  watchScriptDialogs(state.view, window);

  g_signal_connect(state.view, "decide-policy", G_CALLBACK(onDecidePolicy), &state);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(onLoadChanged), &state);
  g_signal_connect(state.window, "map-event", G_CALLBACK(onMapped), nullptr);
  g_signal_connect(state.window, "destroy", G_CALLBACK(onDestroy), &state);

  window_ = &state;
  webkit_web_view_load_uri(state.view, appOriginPrefix().c_str());
  gtk_widget_show_all(state.window);
  {
    std::lock_guard<std::mutex> lock(callsMu_);
    // Until this is set, runOnMain turns calls from other threads away at once.
    loopRunning_ = true;
  }
  const guint endSignals[] = {g_unix_signal_add(SIGTERM, onEndSignal, &state),
                              g_unix_signal_add(SIGINT, onEndSignal, &state),
                              g_unix_signal_add(SIGHUP, onEndSignal, &state)};
  gtk_main();
  // The sources hold the address of state, so they must not outlive this function.
  for (guint id : endSignals) g_source_remove(id);
  // Comes before the shutdown hook: a hook that joins a thread still waiting in runOnMain would
  // otherwise hang.
  endLoop();
  window_ = nullptr;

  // These two references are ours. The view has none to release here, because the window's
  // container took its floating one.
  g_object_unref(state.content);
  g_object_unref(state.context);
  if (host.shutdown) host.shutdown();
  return Status::OK();
}

// A call waiting for the main loop.
struct GtkShell::MainCall {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  // Tells endLoop that fn has begun, so the call must finish rather than be answered "not run".
  bool running = false;  // guarded by mu
  bool done = false;     // guarded by mu
  // Separates the two ways to be done: true when fn finished, false when endLoop gave the call up.
  bool ran = false;      // guarded by mu
};

bool GtkShell::runOnMain(const std::function<void()>& fn) {
  if (onMainThread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<MainCall>();
  call->fn = fn;
  {
    std::lock_guard<std::mutex> lock(callsMu_);
    // The check and the push share one lock with endLoop. Either the call is in the list when
    // endLoop walks it, or it sees the flag down here; it cannot fall between and wait for ever.
    if (!loopRunning_) return false;
    calls_.push_back(call);
  }
  // The source owns a share of its own, so the call stays valid even if endLoop releases the
  // caller while the source is still queued.
  auto* held = new std::shared_ptr<MainCall>(call);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        MainCall& c = **static_cast<std::shared_ptr<MainCall>*>(p);
        {
          std::lock_guard<std::mutex> lock(c.mu);
          // The caller has already been told "not run" and has left, so the locals that fn
          // captured by reference are gone; running it now would touch dead stack.
          if (c.done) return G_SOURCE_REMOVE;
          c.running = true;
        }
        // Runs without the lock, as a dialog can stay open for as long as the user likes.
        c.fn();
        std::lock_guard<std::mutex> lock(c.mu);
        c.done = c.ran = true;
        c.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<MainCall>*>(p); });
  std::unique_lock<std::mutex> lock(call->mu);
  call->cv.wait(lock, [&] { return call->done; });
  bool ran = call->ran;
  // Released before callsMu_ is taken: endLoop locks callsMu_ first and then the call's mu, and
  // the opposite order here could deadlock.
  lock.unlock();
  std::lock_guard<std::mutex> listLock(callsMu_);
  std::erase(calls_, call);
  return ran;
}

void GtkShell::endLoop() {
  std::lock_guard<std::mutex> lock(callsMu_);
  loopRunning_ = false;
  // Calls the loop never reached are answered "not run"; none is mid-run, as
  // a dialog's own loop keeps gtk_main from returning.
  for (auto& call : calls_) {
    std::lock_guard<std::mutex> callLock(call->mu);
    if (!call->running) {
      // ran stays false, so the waiting runOnMain returns false and its caller uses its fallback.
      call->done = true;
      call->cv.notify_all();
    }
  }
}

// Does not check whether a loop is running; a task simply stays queued until one does. Tasks must
// therefore test window_ when they run, not when they are posted.
void GtkShell::post(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // One run per task. The destroy notify frees the copy afterwards, and also if the source
        // is dropped without running.
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkShell::boxNow(const std::string& title, const std::string& text, BoxIcon icon) {
  if (!ensureGtk()) {
    logf("【提示框】{}：{}", title, text);
    return;
  }
  GtkMessageType type = icon == BoxIcon::kError     ? GTK_MESSAGE_ERROR
                        : icon == BoxIcon::kWarning ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
  // window_ is null outside runWindow, and its window is null after onDestroy. In both cases the
  // box opens without a parent.
  runMessageBox(window_ && window_->window ? GTK_WINDOW(window_->window) : nullptr, title, text, type);
}

void GtkShell::messageBox(const std::string& title, const std::string& text, BoxIcon icon) {
  if (!runOnMain([&] { boxNow(title, text, icon); })) logf("【提示框】{}：{}", title, text);
}

bool GtkShell::askYesNo(const std::string& title, const std::string& text) {
  // Stays false, meaning No, when GTK cannot start or no loop takes the call. The lambda may
  // capture it by reference because runOnMain returns only when fn has finished or will not run.
  bool yes = false;
  if (!runOnMain([&] {
        if (!ensureGtk()) return;
        yes = runQuestionDialog(window_ && window_->window ? GTK_WINDOW(window_->window) : nullptr, title, text);
      }))
    logf("【提示框】{}：{}（无窗口，按“否”处理）", title, text);
  return yes;
}

std::string GtkShell::chooseNow(const std::string& title, const std::string& startDir, bool folder,
                                const std::vector<FileFilter>& filters) {
  if (!ensureGtk()) return {};
  std::vector<std::pair<std::string, std::string>> patterns;
  for (const FileFilter& f : filters) patterns.emplace_back(f.name, f.pattern);
  return runFileChooser(window_ && window_->window ? GTK_WINDOW(window_->window) : nullptr, title,
                        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, startDir,
                        patterns);
}

Result<std::string> GtkShell::chooseFolder(const std::string& title, const std::string& startDir) {
  if (build::kTestOverrides) {
    std::lock_guard lock(callsMu_);
    // A preset answer is used once and then cleared, so the following call shows a dialog again.
    // An empty preset still counts as set and acts like a cancel.
    if (nextFolder_) {
      std::string path = std::move(*nextFolder_);
      nextFolder_.reset();
      return path;
    }
  }
  std::string chosen;
  // No running loop gives the same successful empty result as a cancelled dialog, so the caller
  // cannot tell them apart.
  if (!runOnMain([&] { chosen = chooseNow(title, startDir, true, {}); })) return std::string();
  return chosen;
}

Result<std::string> GtkShell::chooseFile(const std::string& title, const std::string& startDir,
                                         const std::vector<FileFilter>& filters) {
  if (build::kTestOverrides) {
    std::lock_guard lock(callsMu_);
    if (nextFile_) {
      std::string path = std::move(*nextFile_);
      nextFile_.reset();
      return path;
    }
  }
  std::string chosen;
  if (!runOnMain([&] { chosen = chooseNow(title, startDir, false, filters); })) return std::string();
  return chosen;
}

// A second preset stored before chooseFile takes the first one replaces it.
void GtkShell::answerNextFile(std::string path) {
  std::lock_guard lock(callsMu_);
  nextFile_ = std::move(path);
}

void GtkShell::answerNextFolder(std::string path) {
  std::lock_guard lock(callsMu_);
  nextFolder_ = std::move(path);
}

Status GtkShell::openExternal(const std::string& target) {
  // The target is a single argument and no shell parses it, so spaces or quotes in it need no
  // escaping.
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawnp returns the error number instead of setting errno. OK means only that xdg-open
  // was started, not that it opened the target.
  if (err != 0) return osError("启动 xdg-open", target, err);
  // Not waited for by the caller; reaped here so no zombie stays.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return Status::OK();
}

void GtkShell::emitEvent(const std::string& name, const std::string& payloadJson) {
  // The strings are captured by value, since the caller has usually returned by the time the task
  // runs.
  post([this, name, payloadJson] {
    if (!window_ || !window_->view) return;
    const char* uri = webkit_web_view_get_uri(window_->view);
    // An event is dropped without a log line when there is no view or the view is not on the app
    // origin.
    if (!uri || !isAppUri(uri)) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The keys become the parameter names that kEventBody uses. An empty payload reaches the page
    // as null, and other text goes through JSON.parse.
    g_variant_dict_insert(&args, "name", "s", name.c_str());
    g_variant_dict_insert(&args, "payload", "s", payloadJson.c_str());
    webkit_web_view_call_async_javascript_function(window_->view, kEventBody, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, onEventDone, nullptr);
  });
}

// Closes the window as its close button would, so runWindow still leaves through onDestroy and
// runs the shutdown hook. Without a window it does nothing.
void GtkShell::quit() {
  post([this] {
    if (window_ && window_->window) gtk_window_close(GTK_WINDOW(window_->window));
  });
}

}  // namespace kelo::desk
