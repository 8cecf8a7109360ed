// Every dialog of the window, with its title and button labels set here so
// they read the same whatever the locale (GTK's own are translated, English
// under LANG=C): the page's alert, confirm and prompt (the program's title,
// "确定" and "取消"), the core's message box ("确定") and Yes/No question box
// ("是", "否"), and the file and folder choosers ("打开" or "选择", "取消"),
// the page's file input included. A dialog given no title gets the program's.
//
// Test builds started with KELO_TEST_DIALOG_REPLY answer the dialogs by
// themselves shortly after each shows, in turn from a "|"-separated list
// ("ok", "cancel", or "ok:" and the text to enter; the last one repeats), and
// log what each dialog looked like: the page's script and a WebDriver both
// wait while one is open. A chooser answered "ok:" takes the text as its path.
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/log.h"
#include "common/json/json.h"
#include "desk/shell/build_settings.h"
#include "desk/shell/paths.h"
#include "desk/shell/platform/gtk_parts.h"

namespace kelo::desk {

namespace {

constexpr const char* kOk = "确定";
constexpr const char* kCancel = "取消";
constexpr const char* kYes = "是";
constexpr const char* kNo = "否";
constexpr const char* kOpen = "打开";
constexpr const char* kSelect = "选择";
// Long enough for the dialog to be mapped before the test answers it.
constexpr guint kTestReplyDelayMs = 300;

// The test reply for the next dialog. Main thread only.
std::string nextTestReply(const char* list) {
  static size_t used = 0;
  std::string_view rest(list);
  for (size_t i = 0; i < used; ++i) {
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  ++used;
  return std::string(rest.substr(0, rest.find('|')));
}

const char* kindName(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return "prompt";
    default:
      return "beforeunload";
  }
}

struct TestReply {
  GtkDialog* dialog;  // null for a file chooser: found once it shows
  GtkWidget* entry;   // prompt only
  std::string reply;
  std::string kind;
  bool fired = false;
  std::string text;  // the question box's text
};

// The labels of the dialog's buttons, cancel first.
std::string buttonLabels(GtkDialog* dialog) {
  std::string out;
  for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK, GTK_RESPONSE_ACCEPT}) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
    if (b == nullptr || !GTK_IS_BUTTON(b)) continue;
    if (!out.empty()) out += ",";
    out += gtk_button_get_label(GTK_BUTTON(b));
  }
  return out;
}

// The file chooser a native chooser shows (GTK's own dialog outside a portal).
GtkDialog* shownChooser() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  }
  g_list_free(all);
  return found;
}

gboolean answerForTest(gpointer data) {
  auto* t = static_cast<TestReply*>(data);
  if (t->dialog == nullptr && (t->dialog = shownChooser()) == nullptr) return G_SOURCE_CONTINUE;
  t->fired = true;
  GtkWindow* w = GTK_WINDOW(t->dialog);
  GtkWindow* parent = gtk_window_get_transient_for(w);
  json::Value seen = {
      {"kind", t->kind},
      {"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
      {"buttons", buttonLabels(t->dialog)},
      {"modal", gtk_window_get_modal(w) == TRUE},
      {"parent", parent && gtk_window_get_title(parent) ? gtk_window_get_title(parent) : ""},
      {"visible", gtk_widget_get_visible(GTK_WIDGET(w)) == TRUE},
      {"text", t->entry ? gtk_entry_get_text(GTK_ENTRY(t->entry)) : t->text.c_str()},
  };
  logf("【测试对话框】{}", seen.dump());
  const bool chooser = GTK_IS_FILE_CHOOSER_DIALOG(t->dialog);
  if (t->reply.rfind("ok", 0) == 0) {
    if (t->entry && t->reply.rfind("ok:", 0) == 0) gtk_entry_set_text(GTK_ENTRY(t->entry), t->reply.c_str() + 3);
    if (chooser && t->reply.rfind("ok:", 0) == 0)
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(t->dialog), t->reply.c_str() + 3);
    gtk_dialog_response(t->dialog, chooser ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_OK);
  } else {
    gtk_dialog_response(t->dialog, GTK_RESPONSE_CANCEL);
  }
  return G_SOURCE_REMOVE;
}

// Arms the test reply of a dialog about to run; answers the source to remove.
guint armTestReply(TestReply& test) {
  if (!build::kTestOverrides) return 0;
  const char* reply = std::getenv("KELO_TEST_DIALOG_REPLY");
  if (!reply) return 0;
  test.reply = nextTestReply(reply);
  return g_timeout_add(kTestReplyDelayMs, answerForTest, &test);
}

// The page's <input type="file">, asked without blocking the page: WebKit's
// own chooser would be titled and labelled in the locale's words.
struct PageChooser {
  WebKitFileChooserRequest* request;
  GtkFileChooserNative* dialog;
  TestReply test{nullptr, nullptr, "", "page-file"};
  guint testSource = 0;
};

void onPageChooserResponse(GtkNativeDialog* native, gint answer, gpointer data) {
  auto* c = static_cast<PageChooser*>(data);
  if (c->testSource != 0 && !c->test.fired) g_source_remove(c->testSource);
  std::vector<std::string> paths;
  if (answer == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* f = files; f != nullptr; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
    g_slist_free_full(files, g_free);
  }
  if (paths.empty()) {
    webkit_file_chooser_request_cancel(c->request);
  } else {
    std::vector<const gchar*> list;
    for (const std::string& p : paths) list.push_back(p.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(c->request, list.data());
  }
  g_object_unref(c->request);
  g_object_unref(c->dialog);
  delete c;
}

gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer parent) {
  auto* c = new PageChooser{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), nullptr};
  c->dialog = gtk_file_chooser_native_new(kAppName, GTK_WINDOW(parent), GTK_FILE_CHOOSER_ACTION_OPEN, kOpen, kCancel);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(c->dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(c->dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_set_filter(chooser, filter);
  }
  g_signal_connect(c->dialog, "response", G_CALLBACK(onPageChooserResponse), c);
  c->testSource = armTestReply(c->test);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(c->dialog));
  return TRUE;
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* sd, gpointer parent) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(sd);
  const char* message = webkit_script_dialog_get_message(sd);
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message ? message : "");
  gtk_window_set_title(GTK_WINDOW(dialog), kAppName);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), kCancel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kOk, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(sd);
    gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
  }

  TestReply test{GTK_DIALOG(dialog), entry, "", kindName(type)};
  const guint testSource = armTestReply(test);
  runModalDialog(dialog, [&](gint answer) {
    if (testSource != 0 && !test.fired) g_source_remove(testSource);  // the user answered first
    const bool ok = answer == GTK_RESPONSE_OK;
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(sd, ok);
    } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) {
      webkit_script_dialog_prompt_set_text(sd, gtk_entry_get_text(GTK_ENTRY(entry)));
    }
  });
  return TRUE;
}

}  // namespace

const char* dialogTitle(const std::string& title) { return title.empty() ? kAppName : title.c_str(); }

void runMessageBox(GtkWindow* parent, const std::string& title, const std::string& text, GtkMessageType type) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), dialogTitle(title));
  gtk_dialog_add_button(GTK_DIALOG(dialog), kOk, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  TestReply test{GTK_DIALOG(dialog), nullptr, "", "box"};
  test.text = text;
  guint testSource = armTestReply(test);
  runModalDialog(dialog, [&](gint) {
    if (testSource != 0 && !test.fired) g_source_remove(testSource);
  });
}

std::string runFileChooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                           const std::string& startDir, const std::vector<std::pair<std::string, std::string>>& filters,
                           const std::string& acceptLabel, const std::string& suggestedName) {
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const std::string accept = !acceptLabel.empty()                              ? acceptLabel
                             : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? kSelect
                                                                               : kOpen;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(dialogTitle(title), parent, action, accept.c_str(), kCancel);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
  if (!startDir.empty()) gtk_file_chooser_set_current_folder(chooser, startDir.c_str());
  for (const auto& [name, pattern] : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  TestReply test{nullptr, nullptr, "",
                 save                                              ? "save"
                 : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                   : "open"};
  std::string chosen;
  for (;;) {
    const guint testSource = armTestReply(test);
    const gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    if (testSource != 0 && !test.fired) g_source_remove(testSource);
    test.dialog = nullptr;
    test.fired = false;
    chosen.clear();
    if (answer == GTK_RESPONSE_ACCEPT) {
      char* path = gtk_file_chooser_get_filename(chooser);
      if (path) chosen = path;
      g_free(path);
    }
    // GTK's own replace question would be in the locale's words.
    if (!save || chosen.empty() || !g_file_test(chosen.c_str(), G_FILE_TEST_EXISTS)) break;
    gchar* base = g_path_get_basename(chosen.c_str());
    const bool replace =
        runQuestionDialog(parent, dialogTitle(title), std::string("“") + base + "”已存在，要替换它吗？");
    g_free(base);
    if (replace) break;
  }
  g_object_unref(dialog);
  return chosen;
}

bool runQuestionDialog(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), dialogTitle(title));
  gtk_dialog_add_button(GTK_DIALOG(dialog), kNo, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kYes, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  TestReply test{GTK_DIALOG(dialog), nullptr, "", "question"};
  test.text = text;
  guint testSource = armTestReply(test);
  const gint answer = runModalDialog(dialog, [&](gint) {
    if (testSource != 0 && !test.fired) g_source_remove(testSource);
  });
  return answer == GTK_RESPONSE_OK;
}

gint runModalDialog(GtkWidget* dialog, const std::function<void(gint)>& beforeDestroy) {
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Held across the run: the parent's destruction may destroy the dialog.
  g_object_ref(dialog);
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  if (beforeDestroy) beforeDestroy(answer);
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return answer;
}

void watchScriptDialogs(WebKitWebView* view, GtkWindow* parent) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), parent);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onFileChooser), parent);
}

}  // namespace kelo::desk
