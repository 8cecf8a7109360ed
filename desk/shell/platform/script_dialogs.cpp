// The page's alert, confirm and prompt as the window's own dialogs: the
// program's title, "确定" and "取消", modal to the window; and the core's
// Yes/No question box ("是", "否").
//
// Test builds started with KELO_TEST_DIALOG_REPLY answer the dialogs by
// themselves shortly after each shows, in turn from a "|"-separated list
// ("ok", "cancel", or "ok:" and the text to enter; the last one repeats), and
// log what each dialog looked like: the page's script and a WebDriver both
// wait while one is open.
#include <cstdlib>
#include <string>
#include <string_view>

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
  GtkDialog* dialog;
  GtkWidget* entry;  // prompt only
  std::string reply;
  std::string kind;
  bool fired = false;
  std::string text;  // the question box's text
};

// The labels of the dialog's buttons, cancel first.
std::string buttonLabels(GtkDialog* dialog) {
  std::string out;
  for (gint response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
    if (b == nullptr || !GTK_IS_BUTTON(b)) continue;
    if (!out.empty()) out += ",";
    out += gtk_button_get_label(GTK_BUTTON(b));
  }
  return out;
}

gboolean answerForTest(gpointer data) {
  auto* t = static_cast<TestReply*>(data);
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
  if (t->reply.rfind("ok", 0) == 0) {
    if (t->entry && t->reply.rfind("ok:", 0) == 0) gtk_entry_set_text(GTK_ENTRY(t->entry), t->reply.c_str() + 3);
    gtk_dialog_response(t->dialog, GTK_RESPONSE_OK);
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

bool runQuestionDialog(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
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
}

}  // namespace kelo::desk
