// Downloads (the extension zip): where to save is asked with a save dialog.
#include <string>

#include "common/base/log.h"
#include "desk/shell/platform/gtk_parts.h"

namespace kelo::desk {

namespace {

gboolean decideDestination(WebKitDownload* download, const gchar* suggested, gpointer parent) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // The dialog runs inside the signal, so the download has its destination, or is cancelled, by
  // the time this handler returns.
  const std::string path = runFileChooser(GTK_WINDOW(parent), "保存文件", GTK_FILE_CHOOSER_ACTION_SAVE,
                                          downloads ? downloads : "", {}, "保存", suggested ? suggested : "");
  if (path.empty()) {
    webkit_download_cancel(download);
    // TRUE tells WebKit the destination is settled here, so its default handling does not follow
    // the cancel.
    return TRUE;
  }
  // The dialog already asked before replacing a file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, path.c_str());
  logf("【下载】保存到 {}", path);
  return TRUE;
}

// The cancel in decideDestination comes back as this error code, so a user who dismisses the
// dialog leaves no failure in the log.
void onFailed(WebKitDownload*, GError* error, gpointer) {
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    logf("【下载】失败：{}", error->message);
  }
}

void onStarted(WebKitWebContext*, WebKitDownload* download, gpointer parent) {
  // Connected while the download is only starting, before WebKit asks for its destination.
  g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), parent);
  g_signal_connect(download, "failed", G_CALLBACK(onFailed), nullptr);
}

}  // namespace

void watchDownloads(WebKitWebContext* context, GtkWindow* parent) {
  g_signal_connect(context, "download-started", G_CALLBACK(onStarted), parent);
}

}  // namespace kelo::desk
