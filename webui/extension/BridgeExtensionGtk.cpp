// The part of the page bridge that runs inside the web process.
//
// It gives the main frame, and only the main frame, the object
// window.chrome.webview; a message posted through it goes to the program
// together with the address of the main frame's document, whose origin the
// program checks against the window's allowed origins. Sub-frames get
// nothing, so a frame from another origin has no way to reach the program.
//
// It also stops a main-frame navigation to an origin the window does not
// allow before its request leaves (the program learns the allowed origins
// of each page from its own messages), and answers the program's question
// which origins the page's frames hold, which decides the microphone.
//
// Loaded by WebKit from the directory the shell names; everything here runs
// on the web process's main thread.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "webui/Shell.h"
#include "webui/extension/BridgeMessages.h"

namespace {

namespace bridge = pl::webui::bridge;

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

// The allowed origins of each page, by page id, as the program gave them.
std::map<guint64, std::vector<std::string>>& AllowedOrigins() {
  static std::map<guint64, std::vector<std::string>> origins;
  return origins;
}

struct FrameOf {
  guint64 pageId;
  bool main;
};

// Every frame that has run script, with its page; a frame leaves when
// WebKit drops it.
std::map<WebKitFrame*, FrameOf>& Frames() {
  static std::map<WebKitFrame*, FrameOf> frames;
  return frames;
}

WebKitFrame* MainFrame(guint64 pageId) {
  for (const auto& [frame, of] : Frames()) {
    if (of.pageId == pageId && of.main) return frame;
  }
  return nullptr;
}

// A script world of our own: what the page's scripts change on their
// window objects is not seen there.
WebKitScriptWorld* OwnWorld() {
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

std::vector<std::string> Strings(GVariant* list) {
  std::vector<std::string> out;
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) return out;
  GVariantIter iter;
  const gchar* text = nullptr;
  g_variant_iter_init(&iter, list);
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
  return out;
}

// Whether the main frame may load the document at `uri`: about, blob and
// data in every window, anything else only at an allowed origin. A page the
// program has not described loads nothing else.
bool MayLoad(guint64 pageId, const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);
  if (g_strcmp0(scheme, "about") == 0 || g_strcmp0(scheme, "blob") == 0 || g_strcmp0(scheme, "data") == 0) {
    return true;
  }
  const auto found = AllowedOrigins().find(pageId);
  if (found == AllowedOrigins().end()) return false;
  const std::string origin = pl::webui::OriginOf(uri);
  return !origin.empty() && std::find(found->second.begin(), found->second.end(), origin) != found->second.end();
}

// Two URIs of one document: equal up to their fragments.
bool SameDocument(const char* a, const char* b) {
  if (!a || !b) return false;
  const size_t lengthA = strcspn(a, "#");
  return lengthA == strcspn(b, "#") && strncmp(a, b, lengthA) == 0;
}

// The origin of the document a frame shows, read where the page's scripts
// cannot change the answer.
std::string FrameOrigin(WebKitFrame* frame) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, OwnWorld());
  g_autoptr(JSCValue) origin = context ? jsc_context_evaluate(context, "self.origin", -1) : nullptr;
  g_autofree char* text = origin && jsc_value_is_string(origin) ? jsc_value_to_string(origin) : nullptr;
  return text ? text : "null";
}

// The address of the document a frame shows (not of a navigation that has
// only started), read where the page's scripts cannot change the answer. A
// blob: or data: document keeps its own address here, not its creator's
// origin.
std::string FrameAddress(WebKitFrame* frame) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, OwnWorld());
  g_autoptr(JSCValue) url = context ? jsc_context_evaluate(context, "document.URL", -1) : nullptr;
  g_autofree char* text = url && jsc_value_is_string(url) ? jsc_value_to_string(url) : nullptr;
  return text ? text : "";
}

struct Sender {
  WebKitWebExtension* extension;
  guint64 pageId;
};

void Send(const char* text, gpointer data) {
  const auto* sender = static_cast<const Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(sender->extension, sender->pageId);
  if (!page || !text) return;
  // The document that sent it: the page's and the frame's URIs already name
  // a navigation that has only started and may yet be refused.
  WebKitFrame* main = MainFrame(sender->pageId);
  const std::string address = main ? FrameAddress(main) : "";
  WebKitUserMessage* message =
      webkit_user_message_new(bridge::kPageMessage, g_variant_new("(ss)", address.c_str(), text));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void ForgetFrame(gpointer, GObject* frame) {
  Frames().erase(reinterpret_cast<WebKitFrame*>(frame));
}

void WindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer extension) {
  // Seen here before the frame's first script runs.
  const bool main = webkit_frame_is_main_frame(frame);
  if (Frames().emplace(frame, FrameOf{webkit_web_page_get_id(page), main}).second) {
    g_object_weak_ref(G_OBJECT(frame), ForgetFrame, nullptr);
  }
  if (!main) return;
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* sender = g_new0(Sender, 1);
  sender->extension = static_cast<WebKitWebExtension*>(extension);
  sender->pageId = webkit_web_page_get_id(page);
  g_autoptr(JSCValue) send = jsc_value_new_function(context, nullptr, G_CALLBACK(Send), sender, g_free, G_TYPE_NONE,
                                                    1, G_TYPE_STRING);
  g_autoptr(JSCValue) install = jsc_context_evaluate(context, kBridge, -1);
  if (install && jsc_value_is_function(install)) {
    // The installer returns nothing of use; its value is only released.
    [[maybe_unused]] g_autoptr(JSCValue) result = jsc_value_function_call(install, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  }
}

// Every request of the page passes here before it leaves. The main
// document's request carries the URI the page has just taken on (or, after
// a redirect, the response it follows does). WebKit does not say which
// frame asks, and the page keeps a refused URI until its next navigation:
// any request at that address is stopped and reported, and the program
// hands over only the main frame's navigation.
gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* pageUri = webkit_web_page_get_uri(page);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool mainDocument =
      SameDocument(uri, pageUri) || (redirected && SameDocument(webkit_uri_response_get_uri(redirected), pageUri));
  if (!mainDocument || !uri || MayLoad(webkit_web_page_get_id(page), uri)) return FALSE;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(bridge::kRefused, g_variant_new_string(uri)),
                                       nullptr, nullptr, nullptr);
  webkit_uri_request_set_uri(request, bridge::kDeadEnd);
  return FALSE;
}

gboolean OnPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  const guint64 pageId = webkit_web_page_get_id(page);
  if (g_strcmp0(name, bridge::kAllowedOrigins) == 0) {
    AllowedOrigins()[pageId] = Strings(webkit_user_message_get_parameters(message));
    return TRUE;
  }
  if (g_strcmp0(name, bridge::kFrameOrigins) == 0) {
    WebKitFrame* main = MainFrame(pageId);
    GVariantBuilder origins;
    g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&origins, "s", main ? FrameOrigin(main).c_str() : "null");
    for (const auto& [frame, of] : Frames()) {
      if (of.pageId == pageId && !of.main) g_variant_builder_add(&origins, "s", FrameOrigin(frame).c_str());
    }
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(bridge::kFrameOrigins, g_variant_builder_end(&origins)));
    return TRUE;
  }
  return FALSE;
}

void PageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnPageMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                             const GVariant* data) {
  // The pages this process may be given, as known when it started.
  auto* pages = const_cast<GVariant*>(data);
  if (pages && g_variant_is_of_type(pages, G_VARIANT_TYPE("a{tas}"))) {
    GVariantIter iter;
    guint64 pageId = 0;
    GVariant* origins = nullptr;
    g_variant_iter_init(&iter, pages);
    // Each round releases the previous round's origins.
    while (g_variant_iter_loop(&iter, "{t@as}", &pageId, &origins)) AllowedOrigins()[pageId] = Strings(origins);
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(PageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(WindowObjectCleared),
                   extension);
}
