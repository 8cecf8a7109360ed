// The page's bridge: the object goApp() answers and the one message handler
// that takes its calls.
//
// Conventions (once, for every bound method): the page calls
// goApp().Name(arg, ...) and gets a promise. The arguments travel as one JSON
// array; the promise resolves with the method's JSON result as a value (a
// large result crosses as its text, which the page parses itself, so no value
// graph of it is built on this thread), or
// rejects with the error's text (a string). An unbound name rejects with
// "未知方法：" and the name, in the page and again here. Only the top frame of
// an app page gets the object; the handler answers only while the view shows
// the app origin and only messages carrying this run's nonce, which no other
// frame can read.
#include <string>

#include "common/base/files.h"
#include "common/base/log.h"
#include "common/json/json.h"
#include "desk/shell/bridge.h"
#include "desk/shell/platform/gtk_parts.h"

namespace kelo::desk {

namespace {

constexpr const char* kHandlerName = "keloBridge";
// Bytes of randomness in the nonce: too many to guess.
constexpr size_t kNonceBytes = 16;
constexpr const char* kRefused = "拒绝：调用不是来自应用页面";
// Results from this size on reach the page as text: turning them into a value
// here would hold the window for as long as they take to parse.
constexpr size_t kTextFrom = 64 * 1024;

std::string randomNonce() {
  unsigned char bytes[kNonceBytes];
  randomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The injected script. Everything it needs is captured at document start, so
// later page code cannot swap the channel out from under it.
std::string pageScript(const std::string& nonce, const std::vector<std::string>& names) {
  json::Value list = json::Value::array();
  for (const auto& n : names) list.push_back(n);
  std::string script = R"JS((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.)JS";
  script += kHandlerName;
  script += R"JS(;
  var send = handler.postMessage.bind(handler);
  var parse = JSON.parse;
  var nonce = )JS";
  script += json::Value(nonce).dump();
  script += ";\n  var names = ";
  script += list.dump();
  script += ";\n  var unknownPrefix = ";
  script += json::Value(kUnknownMethodPrefix).dump();
  script += R"JS(;
  var known = Object.create(null);
  var methods = Object.create(null);
  names.forEach(function (name) {
    known[name] = true;
    methods[name] = function () {
      var args = JSON.stringify(Array.prototype.slice.call(arguments));
      return send({ n: nonce, m: name, a: args }).then(
        function (v) {
          // A large result comes as its text under the nonce's name.
          if (v === null || typeof v !== "object" || typeof v[nonce] !== "string") return v;
          try {
            return parse(v[nonce]);
          } catch (e) {
            return null;
          }
        },
        function (e) {
          throw e instanceof Error ? e.message : String(e);
        },
      );
    };
  });
  var app = new Proxy(methods, {
    get: function (target, prop) {
      if (typeof prop !== "string" || prop === "then" || prop === "toJSON") return undefined;
      if (known[prop]) return target[prop];
      return function () {
        return Promise.reject(unknownPrefix + prop);
      };
    },
    set: function () {
      return false;
    },
  });
  Object.defineProperty(window, "keloApp", { value: app, writable: false, configurable: false });
})();
)JS";
  return script;
}

std::string memberText(JSCValue* message, const char* name) {
  JSCValue* v = jsc_value_object_get_property(message, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

void replyError(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// A call's reply held until its answer; released on the main thread, where
// the bridge drops unanswered calls.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    g_object_unref(context);
    webkit_script_message_reply_unref(reply);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* content, WebKitWebView* view, Bridge* bridge)
    : content_(content), view_(view), bridge_(bridge), nonce_(randomNonce()) {
  std::string allowed = appOriginPrefix() + "*";
  const char* allowList[] = {allowed.c_str(), nullptr};
  std::string source = pageScript(nonce_, bridge_ ? bridge_->names() : std::vector<std::string>{});
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  handlerId_ = g_signal_connect(content_, signal.c_str(), G_CALLBACK(onMessage), this);
}

PageBridge::~PageBridge() {
  *alive_ = false;
  g_signal_handler_disconnect(content_, handlerId_);
  webkit_user_content_manager_unregister_script_message_handler(content_, kHandlerName);
}

gboolean PageBridge::onMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) {
  static_cast<PageBridge*>(self)->handle(message, reply);
  return TRUE;
}

void PageBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !isAppUri(uri) || !jsc_value_is_object(message) || memberText(message, "n") != nonce_) {
    replyError(reply, kRefused);
    return;
  }
  std::string name = memberText(message, "m");
  Result<json::Value> args = json::parse(memberText(message, "a"));
  if (!args.ok() || !args->is_array()) {
    replyError(reply, "参数不是 JSON 数组");
    return;
  }
  if (!bridge_) {
    replyError(reply, kUnknownMethodPrefix + name);
    return;
  }
  std::shared_ptr<PendingReply> pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  std::shared_ptr<bool> alive = alive_;
  bridge_->call(name, std::move(*args), [pending, alive, nonce = nonce_](bool ok, const std::string& text) {
    if (!*alive) return;  // the view that asked is gone
    if (!ok) {
      replyError(pending->reply, text);
      return;
    }
    JSCValue* value = nullptr;
    if (text.size() >= kTextFrom) {
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* str = jsc_value_new_string_from_bytes(pending->context, bytes);
      g_bytes_unref(bytes);
      value = jsc_value_new_object(pending->context, nullptr, nullptr);
      jsc_value_object_set_property(value, nonce.c_str(), str);
      g_object_unref(str);
    } else {
      value = jsc_value_new_from_json(pending->context, text.c_str());
    }
    if (!value) value = jsc_value_new_null(pending->context);
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  });
}

}  // namespace kelo::desk
