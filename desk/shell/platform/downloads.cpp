// Downloads (the extension zip): where to save is asked with a save dialog.
#include <string>

#include "common/base/log.h"
#include "desk/shell/platform/gtk_parts.h"

namespace kelo::desk {

namespace {

gboolean decideDestination(WebKitDownload* download, const gchar* suggested, gpointer parent) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("保存文件", GTK_WINDOW(parent), GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads) gtk_file_chooser_set_current_folder(chooser, downloads);
  gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  char* path = answer == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(chooser) : nullptr;
  g_object_unref(dialog);
  if (!path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The dialog already asked before replacing a file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, path);
  logf("【下载】保存到 {}", path);
  g_free(path);
  return TRUE;
}

void onFailed(WebKitDownload*, GError* error, gpointer) {
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    logf("【下载】失败：{}", error->message);
  }
}

void onStarted(WebKitWebContext*, WebKitDownload* download, gpointer parent) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), parent);
  g_signal_connect(download, "failed", G_CALLBACK(onFailed), nullptr);
}

}  // namespace

void watchDownloads(WebKitWebContext* context, GtkWindow* parent) {
  g_signal_connect(context, "download-started", G_CALLBACK(onStarted), parent);
}

}  // namespace kelo::desk
