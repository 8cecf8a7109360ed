// The scheme "app": the embedded front end, answered from memory.
#include <string>

#include "common/http/local_origin.h"
#include "desk/shell/embedded_files.h"
#include "desk/shell/platform/gtk_parts.h"

namespace kelo::desk {

namespace {

constexpr const char* kScheme = "app";

// The type as a header too, so fetch() sees it (the response's MIME type alone
// is not one).
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status, const char* reason,
            const char* mime) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void answerNotFound(WebKitURISchemeRequest* request) {
  // A response with status 404 rather than a load error, so fetch() sees it.
  static constexpr char kBody[] = "404 not found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof(kBody) - 1, nullptr);
  finish(request, stream, sizeof(kBody) - 1, 404, "Not Found", "text/plain; charset=utf-8");
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const EmbeddedFile* file = nullptr;
  if (parsed) {
    const char* host = g_uri_get_host(parsed);
    if (host && g_ascii_strcasecmp(host, std::string(kDesktopPageHost).c_str()) == 0) {
      file = findPageFile(kWebFiles, g_uri_get_path(parsed));
    }
    g_uri_unref(parsed);
  }
  if (!file) {
    answerNotFound(request);
    return;
  }
  // The bytes are static: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), gssize(file->bytes.size()), nullptr);
  finish(request, stream, gint64(file->bytes.size()), 200, "OK", std::string(file->mime).c_str());
}

}  // namespace

std::string appOriginPrefix() { return std::string(kScheme) + "://" + std::string(kDesktopPageHost) + "/"; }

bool isAppUri(std::string_view uri) {
  static const std::string kPrefix = appOriginPrefix();
  return uri.substr(0, kPrefix.size()) == kPrefix;
}

void registerAppScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace kelo::desk
