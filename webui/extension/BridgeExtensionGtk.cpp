// The part of the page bridge that runs inside the web process. It gives
// the main frame, and only the main frame, the object
// window.chrome.webview; a message posted through it goes to the program
// together with the URI of the main frame's document, which the program
// checks against the window's allowed origins. Sub-frames get nothing, so a
// frame from another origin has no way to reach the program.
//
// Loaded by WebKit from the directory the shell names; everything here runs
// on the web process's main thread.
#include <webkit2/webkit-web-extension.h>

namespace {

// Builds the bridge object around `send`, the native sender, which the page
// never sees by itself. Leaves an existing bridge alone.
constexpr const char kBridge[] = R"JS((function (send) {
  if (window.chrome && window.chrome.webview) return;
  var listeners = [];
  var bridge = {
    postMessage: function (value) {
      var text = JSON.stringify(value === undefined ? null : value);
      if (typeof text === 'string') send(text);
    },
    addEventListener: function (type, fn) {
      if (type === 'message' && listeners.indexOf(fn) < 0) listeners.push(fn);
    },
    removeEventListener: function (type, fn) {
      var at = listeners.indexOf(fn);
      if (at >= 0) listeners.splice(at, 1);
    },
    __deliver: function (text) {
      var data;
      try { data = JSON.parse(text); } catch (e) { return; }
      var event = { data: data, source: location.href };
      listeners.slice().forEach(function (fn) {
        try { fn(event); } catch (e) { console.error(e); }
      });
    }
  };
  if (!window.chrome) window.chrome = {};
  window.chrome.webview = bridge;
}))JS";

struct Sender {
  WebKitWebExtension* extension;
  guint64 pageId;
};

void Send(const char* text, gpointer data) {
  const auto* sender = static_cast<const Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(sender->extension, sender->pageId);
  if (!page || !text) return;
  const char* uri = webkit_web_page_get_uri(page);  // the main frame's document
  WebKitUserMessage* message = webkit_user_message_new("pellora", g_variant_new("(ss)", uri ? uri : "", text));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void WindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer extension) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* sender = g_new0(Sender, 1);
  sender->extension = static_cast<WebKitWebExtension*>(extension);
  sender->pageId = webkit_web_page_get_id(page);
  JSCValue* send = jsc_value_new_function(context, nullptr, G_CALLBACK(Send), sender, g_free, G_TYPE_NONE, 1,
                                          G_TYPE_STRING);
  JSCValue* install = jsc_context_evaluate(context, kBridge, -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, send, G_TYPE_NONE);
    if (result) g_object_unref(result);
  }
  if (install) g_object_unref(install);
  g_object_unref(send);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(WindowObjectCleared),
                   extension);
}
