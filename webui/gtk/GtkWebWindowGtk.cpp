#include "webui/gtk/GtkWebWindow.h"

#include <cairo.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "foundation/Common.h"
#include "webui/Bridge.h"
#include "webui/Shell.h"
#include "webui/Text.h"
#include "webui/extension/BridgeMessages.h"
#include "webui/gtk/GtkShell.h"

namespace pl::webui {
namespace {

constexpr const char kWindowKey[] = "pl-webui-window";
constexpr const char kOwnerKey[] = "pl-webui-owner";

std::set<const GtkWebWindow*>& Windows() {
  static std::set<const GtkWebWindow*> windows;
  return windows;
}

// The scheme of a URI in lower case; empty when it has none.
std::string SchemeOf(const std::string& uri) {
  const char* scheme = g_uri_peek_scheme(uri.c_str());
  return scheme ? scheme : "";
}

// A new-window request (a link with a target, window.open) never gets a
// window: a web address goes to the desktop's opener, anything else nowhere.
void OpenNewWindowRequest(WebKitNavigationAction* action) {
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string scheme = SchemeOf(uri);
  if (scheme == "http" || scheme == "https") OpenExternal(uri);
}

// "#rrggbb": the digits up to the first one that is not hexadecimal.
bool ParseBackground(const std::string& text, GdkRGBA& colour) {
  if (text.size() != 7 || text[0] != '#') return false;
  unsigned value = 0;
  for (size_t i = 1; i < 7; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  colour = {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, 1.0};
  return true;
}

// Characters that would end a cookie's value or name early or forge an
// attribute; such a cookie is refused rather than stored cut.
bool CookieText(std::string_view text, bool name) {
  if (!IsUtf8(text)) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == ';') return false;
    if (name && (c == '=' || c == ' ' || c == '\t')) return false;
  }
  return true;
}

// WebKit's features that reach a host before a page asks for it.
void DisableFeatures(WebKitSettings* settings) {
  static const char* const kAhead[] = {"LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch", "LinkPrefetch"};
  g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const char* name : kAhead) {
      if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
  }
}

// Whether WebKit would save the response rather than show it: of a type it
// cannot show, or sent as an attachment (the type before any parameter, as
// WebKit reads it).
bool WouldSave(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  g_autofree char* type = g_strndup(disposition, strcspn(disposition, ";"));
  return g_ascii_strcasecmp(g_strstrip(type), "attachment") == 0;
}

// Two URIs of one document: equal up to their fragments.
bool SameDocument(const std::string& a, const std::string& b) {
  return a.substr(0, a.find('#')) == b.substr(0, b.find('#'));
}

// A web view made ahead of time, with its web process started, so that the
// next window shows its page without waiting for a new process.
struct Spare {
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  guint source = 0;
};

Spare& TheSpare() {
  static Spare spare;
  return spare;
}

WebKitUserContentManager* NewContentManager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registered only so that a frame using the handler directly is seen and
  // refused: the bridge itself goes through the web-process extension.
  webkit_user_content_manager_register_script_message_handler(content, "pellora");
  return content;
}

WebKitWebView* NewView(WebKitUserContentManager* content) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gtk::State().context.get(),
                                            "user-content-manager", content, nullptr));
  g_object_ref_sink(view);
  return view;
}

// Makes the spare when the loop is idle; it starts its process on a blank page.
void PrepareSpare() {
  Spare& spare = TheSpare();
  if (spare.view || spare.source) return;
  spare.source = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        Spare& s = TheSpare();
        s.source = 0;
        if (!s.view && gtk::State().context) {
          s.content = NewContentManager();
          s.view = NewView(s.content);
          webkit_web_view_load_uri(s.view, "about:blank");
        }
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

struct SnapshotJob {
  std::string path;
  DoneCallback done;
};

void OnSnapshotReady(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  g_autoptr(GError) error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool ok = false;
  if (surface) {
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* bytes, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    ok = status == CAIRO_STATUS_SUCCESS && !png.empty() && !job->path.empty() &&
         WriteFileAtomic(ToWide(job->path), png);
    cairo_surface_destroy(surface);
  } else {
    LogWrite(LogLevel::WARN, "webui: snapshot failed: %s", error ? error->message : "no picture");
  }
  if (job->done) job->done(ok);
}

void OnCookieAdded(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DoneCallback> done(static_cast<DoneCallback*>(data));
  g_autoptr(GError) error = nullptr;
  const bool ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (!ok) LogWrite(LogLevel::WARN, "webui: cookie not stored: %s", error ? error->message : "refused");
  if (*done) (*done)(ok);
}

// A JavaScript alert or confirm shown without a nested loop: WebKit waits
// for webkit_script_dialog_close. The panel holds a reference to the
// dialog, which its destruction drops, and names its window by address and
// id (the window may be gone first).
struct Panel {
  WebKitScriptDialog* dialog;
  GtkWebWindow* window;
  uint64_t windowId;
};

void OnPanelResponse(GtkDialog* panel, gint response, gpointer data) {
  auto* p = static_cast<Panel*>(data);
  if (webkit_script_dialog_get_dialog_type(p->dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(p->dialog, response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(GTK_WIDGET(panel));
}

}  // namespace

GtkWebWindow::GtkWebWindow(const Options& options, MessageCallback onMessage, ClosedCallback onClosed)
    : onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)) {
  for (const std::string& origin : options.allowedOrigins) {
    if (std::find(allowedOrigins_.begin(), allowedOrigins_.end(), origin) == allowedOrigins_.end()) {
      allowedOrigins_.push_back(origin);
    }
  }
  auto* parent = static_cast<GtkWebWindow*>(options.parent);
  if (parent && Alive(parent) && !parent->closed_) {
    parent_ = parent;
    parentId_ = parent->id();
  }
  Windows().insert(this);

  window_.reset(GTK_WINDOW(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
  g_object_set_data(G_OBJECT(window()), kOwnerKey, this);
  gtk_window_set_title(window(), Utf8OrEmpty(options.title).c_str());
  gtk_window_set_default_size(window(), std::max(1, options.width), std::max(1, options.height));
  gtk_window_set_resizable(window(), options.resizable);
  // A fixed-size dialog gets no minimise button: the dialog hint.
  if (!options.resizable && parent_) gtk_window_set_type_hint(window(), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (parent_) gtk_window_set_transient_for(window(), parent_->window());
  if (options.minWidth > 0 || options.minHeight > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.minWidth;
    geometry.min_height = options.minHeight;
    gtk_window_set_geometry_hints(window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  Spare& spare = TheSpare();
  if (spare.view) {
    view_.reset(std::exchange(spare.view, nullptr));
    content_.reset(std::exchange(spare.content, nullptr));
  } else {
    content_.reset(NewContentManager());
    view_.reset(NewView(content_.get()));
  }
  PrepareSpare();
  g_signal_connect(content_.get(), "script-message-received::pellora", G_CALLBACK(OnScriptMessage), this);
  g_object_set_data(G_OBJECT(view()), kWindowKey, this);
  WebKitSettings* settings = webkit_web_view_get_settings(view());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, options.fullscreen);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Nothing connects ahead of the navigation policy: a refused host sees
  // no lookup, no connection and no TLS hello.
  DisableFeatures(settings);
  if (!options.background.empty()) {
    GdkRGBA colour{0, 0, 0, 0};  // not a colour: the window's own shows through
    ParseBackground(options.background, colour);
    webkit_web_view_set_background_color(view(), &colour);
  }

  g_signal_connect(view(), "user-message-received", G_CALLBACK(OnUserMessage), this);
  g_signal_connect(view(), "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view(), "permission-request", G_CALLBACK(OnPermission), this);
  g_signal_connect(view(), "script-dialog", G_CALLBACK(OnScriptDialog), this);
  g_signal_connect(view(), "web-process-terminated", G_CALLBACK(OnProcessTerminated), this);
  g_signal_connect(view(), "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view(), "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view(), "load-failed", G_CALLBACK(OnLoadFailed), this);

  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view()));
  box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(box_, GTK_WIDGET(overlay_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window()), GTK_WIDGET(box_));

  g_signal_connect(window(), "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window(), "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window(), "key-press-event", G_CALLBACK(OnWindowKey), this);

  wantsMenuBar_ = !parent_ && options.resizable && allowsOrigin("pellora://app");
  if (wantsMenuBar_) gtk::AttachMenuBar(*this);
  place(options);
  gtk_widget_show_all(GTK_WIDGET(window()));
  // The bridge module keeps the main frame to these origins; a web process
  // that starts later gets them from PageOrigins. Sent before the load.
  webkit_web_view_send_message_to_page(view(), webkit_user_message_new(bridge::kAllowedOrigins, originList()),
                                       nullptr, nullptr, nullptr);
  webkit_web_view_load_uri(view(), Utf8OrEmpty(options.url).c_str());
  gtk_window_present(window());
}

GtkWebWindow::~GtkWebWindow() {
  Windows().erase(this);
  g_object_set_data(G_OBJECT(view()), kWindowKey, nullptr);
  g_object_set_data(G_OBJECT(window()), kOwnerKey, nullptr);
}

GtkWebWindow* GtkWebWindow::ForView(WebKitWebView* view) {
  auto* window = static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
  return window && Alive(window) && !window->closed_ ? window : nullptr;
}

bool GtkWebWindow::Alive(const GtkWebWindow* window) {
  return window && Windows().count(window) > 0;
}

GtkWebWindow* GtkWebWindow::openParent() const {
  // A window opened after the parent was deleted may have its address.
  if (!parent_ || !Alive(parent_) || parent_->id() != parentId_ || parent_->closed_) return nullptr;
  return parent_;
}

bool GtkWebWindow::allowsOrigin(const std::string& origin) const {
  return OriginAllowed(origin, allowedOrigins_);
}

void GtkWebWindow::noteOutbound(const std::string& uri) {
  // A few at a time at most; an old one that never came back is dropped.
  constexpr size_t kKept = 16;
  if (outbound_.size() == kKept) outbound_.erase(outbound_.begin());
  outbound_.push_back(uri);
}

bool GtkWebWindow::takeOutbound(const std::string& uri) {
  const auto found = std::find_if(outbound_.begin(), outbound_.end(),
                                  [&uri](const std::string& u) { return SameDocument(u, uri); });
  if (found == outbound_.end()) return false;
  outbound_.erase(found);
  return true;
}

GVariant* GtkWebWindow::originList() const {
  GVariantBuilder origins;
  g_variant_builder_init(&origins, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& origin : allowedOrigins_) g_variant_builder_add(&origins, "s", origin.c_str());
  return g_variant_builder_end(&origins);
}

GVariant* GtkWebWindow::PageOrigins() {
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("a{tas}"));
  for (const GtkWebWindow* w : Windows()) {
    if (w->view_) g_variant_builder_add(&pages, "{t@as}", webkit_web_view_get_page_id(w->view()), w->originList());
  }
  return g_variant_builder_end(&pages);
}

void GtkWebWindow::place(const Options& options) {
  // Remembered places (frameName) are not kept: such windows open centred.
  if (options.frameName.empty() && parent_) {
    int px = 0;
    int py = 0;
    int pw = 0;
    int ph = 0;
    gtk_window_get_position(parent_->window(), &px, &py);
    gtk_window_get_size(parent_->window(), &pw, &ph);
    gtk_window_move(window(), px + pw / 2 - options.width / 2, py + ph / 2 - options.height / 2 - 30);
    return;
  }
  gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
}

void GtkWebWindow::post(const std::string& text) {
  if (closed_) return;
  std::string script = DeliverScript(text);
  if (script.empty()) return;
  // WebKit copies the script into its own memory; ours may carry a secret.
  webkit_web_view_evaluate_javascript(view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  SecureClear(script);
}

void GtkWebWindow::navigate(const std::string& url) {
  if (closed_) return;
  webkit_web_view_load_uri(view(), Utf8OrEmpty(url).c_str());
}

void GtkWebWindow::setTitle(const std::string& title) {
  if (closed_) return;
  gtk_window_set_title(window(), Utf8OrEmpty(title).c_str());
}

void GtkWebWindow::resize(int width, int height) {
  if (closed_) return;
  // The menu bar, when there is one, sits above the page.
  const int above = gtk_widget_get_allocated_height(GTK_WIDGET(box_)) -
                    gtk_widget_get_allocated_height(GTK_WIDGET(overlay_));
  gtk_window_resize(window(), std::max(1, width), std::max(1, height + std::max(0, above)));
}

void GtkWebWindow::close() {
  if (closed_) return;
  gtk_widget_destroy(GTK_WIDGET(window()));
}

void GtkWebWindow::focus() {
  if (closed_) return;
  gtk_window_present(window());
}

bool GtkWebWindow::visible() {
  if (closed_ || !gtk_widget_get_visible(GTK_WIDGET(window()))) return false;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window()));
  return !native || (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

void* GtkWebWindow::native() {
  return window();
}

void GtkWebWindow::snapshot(const std::string& path, DoneCallback done) {
  if (closed_) {
    if (done) done(false);
    return;
  }
  auto* job = new SnapshotJob{Utf8OrEmpty(path), std::move(done)};
  webkit_web_view_get_snapshot(view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               OnSnapshotReady, job);
}

void GtkWebWindow::setCookie(const std::string& name, const pl::SecretString& value, const std::string& domain,
                             bool secure, int64_t expiry, DoneCallback done) {
  if (closed_ || name.empty() || domain.empty() || !CookieText(name, true) || !CookieText(value.view(), false) ||
      !CookieText(domain, true)) {
    if (done) done(false);
    return;
  }
  g_autoptr(SoupCookie) cookie = soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(), "/", -1);
  g_autoptr(GDateTime) expires = g_date_time_new_from_unix_utc(expiry);
  if (!cookie || !expires) {
    if (done) done(false);
    return;
  }
  soup_cookie_set_expires(cookie, expires);
  soup_cookie_set_http_only(cookie, TRUE);
  soup_cookie_set_secure(cookie, secure);
  soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(
          gtk::State().context.get()));
  webkit_cookie_manager_add_cookie(manager, cookie, nullptr, OnCookieAdded, new DoneCallback(std::move(done)));
}

void GtkWebWindow::makeModal() {
  if (closed_ || modal_) return;
  modal_ = true;
  ++gtk::State().modalCount;
  GtkWebWindow* parent = openParent();
  if (!parent) return;
  parent->blockForChild(this);
  gtk_window_present(window());
}

void GtkWebWindow::blockForChild(GtkWebWindow* child) {
  modalChildren_.push_back(child);
  block();
}

void GtkWebWindow::block() {
  if (blocker_ || closed_) return;
  // An input-only box over the page: every click lands on it.
  blocker_ = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(blocker_), FALSE);
  gtk_event_box_set_above_child(GTK_EVENT_BOX(blocker_), TRUE);
  gtk_widget_add_events(blocker_, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(blocker_, "button-press-event", G_CALLBACK(OnBlockerClick), this);
  g_signal_connect(blocker_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }),
                   nullptr);
  gtk_overlay_add_overlay(overlay_, blocker_);
  gtk_widget_show(blocker_);
}

void GtkWebWindow::unblockForChild(GtkWebWindow* child) {
  std::erase(modalChildren_, child);
  unblock();
}

void GtkWebWindow::unblock() {
  if (blocked() || closed_) return;
  if (blocker_) gtk_widget_destroy(blocker_);
  blocker_ = nullptr;
  gtk_window_present(window());
}

gboolean GtkWebWindow::OnBlockerClick(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  gtk::Beep();
  if (w->panel_) {
    gtk_window_present(GTK_WINDOW(w->panel_));
  } else if (!w->modalChildren_.empty()) {
    gtk_window_present(w->modalChildren_.back()->window());
  }
  return TRUE;
}

gboolean GtkWebWindow::OnWindowKey(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // The menu's keys work in every window, before the page sees them; while
  // a modal child or a page's panel is open nothing else reaches this window.
  if (gtk::MenuShortcut(*w, event->key)) return TRUE;
  return w->blocked() ? TRUE : FALSE;
}

gboolean GtkWebWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<GtkWebWindow*>(self)->blocked() ? TRUE : FALSE;
}

void GtkWebWindow::OnDestroy(GtkWidget*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->finished();
}

void GtkWebWindow::finished() {
  if (closed_) return;
  closed_ = true;
  if (modal_) {
    modal_ = false;
    --gtk::State().modalCount;
    if (GtkWebWindow* parent = openParent()) parent->unblockForChild(this);
  }
  // From here no page message, decision or window event reaches the record.
  g_signal_handlers_disconnect_by_data(view(), this);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(window(), this);
  webkit_user_content_manager_unregister_script_message_handler(content_.get(), "pellora");
  Post([this] {
    if (onClosed_) onClosed_(*this);
    delete this;
  });
}

gboolean GtkWebWindow::OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, bridge::kRefused) == 0) {
    // A request at the main frame's address stopped in the web process
    // before it left. The module cannot tell which frame asked, and that
    // address stays put after a refusal; so only while a main-frame load is
    // under way, and when the policy let a navigation to it through (not a
    // sub-resource), does the web page or mail address go to the desktop,
    // once for that load. A sub-frame at the same address hands over nothing.
    if (w->closed_ || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) return TRUE;
    const std::string uri = g_variant_get_string(params, nullptr);
    if (w->takeOutbound(uri) && std::exchange(w->mainLoading_, false) && !w->allowsOrigin(OriginOf(uri))) {
      OpenExternal(uri);
    }
    return TRUE;
  }
  if (g_strcmp0(name, bridge::kPageMessage) != 0) return FALSE;
  if (w->closed_ || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const gchar* sender = nullptr;  // the address of the sending document, as the module read it
  const gchar* text = nullptr;
  g_variant_get(params, "(&s&s)", &sender, &text);
  // Judged by the document's own address: a blob: or data: document, even
  // one the page made, is at no allowed origin.
  const std::string origin = OriginOf(sender);
  if (!w->allowsOrigin(origin)) {
    const std::string named = origin.empty() ? SchemeOf(sender) + ":" : origin;
    LogWrite(LogLevel::WARN, "webui: message from %s ignored", LogSafeText(named).c_str());
    return TRUE;
  }
  if (w->onMessage_) {
    // The page's text may carry what the user typed: the program's copy of
    // it is wiped once handled, and so is the message's own.
    std::string body(text);
    w->onMessage_(*w, body, origin);
    SecureClear(body);
    SecureZero(const_cast<gchar*>(text), std::strlen(text));
  }
  return TRUE;
}

void GtkWebWindow::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  // Only a frame without the bridge (a sub-frame) posts this way; WebKit
  // does not say which frame, so it is refused whatever it claims.
  LogWrite(LogLevel::WARN, "webui: message from %s ignored", "a frame without the bridge");
}

gboolean GtkWebWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    OpenNewWindowRequest(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // WebKitGTK does not say here whether the main frame navigates: a web
    // or mail address goes on to the bridge module, which stops the main
    // frame's request before it leaves and says so; only then does the
    // desktop get it. A sub-frame's goes on quietly.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string scheme = SchemeOf(uri);
    if (scheme == "about" || scheme == "blob" || scheme == "data" || w->allowsOrigin(OriginOf(uri))) return FALSE;
    if (scheme == "http" || scheme == "https" || scheme == "mailto") {
      w->noteOutbound(uri);
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string scheme = SchemeOf(uri);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) && scheme != "about" &&
        scheme != "blob" && scheme != "data" && !w->allowsOrigin(OriginOf(uri))) {
      webkit_policy_decision_ignore(decision);
      if (scheme == "http" || scheme == "https") OpenExternal(uri);
      return TRUE;
    }
    // What WebKit would save is never taken, in any frame: no page downloads.
    if (WouldSave(response)) {
      webkit_policy_decision_ignore(decision);
      LogWrite(LogLevel::WARN, "webui: download refused");
      return TRUE;
    }
    return FALSE;
  }
  return FALSE;
}

gboolean GtkWebWindow::OnPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  auto* media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ? WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)
                                                                  : nullptr;
  if (w->closed_ || !media || !webkit_user_media_permission_is_for_audio_device(media) ||
      webkit_user_media_permission_is_for_video_device(media) ||
      webkit_user_media_permission_is_for_display_device(media)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // WebKitGTK does not name the frame that asks, so the page says which
  // origins its frames hold: the microphone only when every one is allowed.
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(bridge::kFrameOrigins, nullptr), nullptr,
                                       OnFrameOrigins, g_object_ref(request));
  return TRUE;
}

void GtkWebWindow::OnFrameOrigins(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(WebKitPermissionRequest) request = static_cast<WebKitPermissionRequest*>(data);
  auto* view = WEBKIT_WEB_VIEW(source);
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply = webkit_web_view_send_message_to_page_finish(view, result, &error);
  GVariant* origins = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  const GtkWebWindow* w = ForView(view);
  bool grant = w && origins && g_variant_is_of_type(origins, G_VARIANT_TYPE("as")) && g_variant_n_children(origins) > 0;
  if (grant) {
    GVariantIter iter;
    const gchar* origin = nullptr;
    g_variant_iter_init(&iter, origins);
    while (g_variant_iter_next(&iter, "&s", &origin)) grant = grant && w->allowsOrigin(origin);
  }
  if (error) LogWrite(LogLevel::WARN, "webui: microphone refused: %s", error->message);
  if (grant) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

void GtkWebWindow::OnPanelDestroyed(GtkWidget*, gpointer data) {
  const std::unique_ptr<Panel> p(static_cast<Panel*>(data));
  webkit_script_dialog_close(p->dialog);
  webkit_script_dialog_unref(p->dialog);
  if (Alive(p->window) && p->window->id() == p->windowId) {
    p->window->panel_ = nullptr;
    p->window->unblock();
  }
}

gboolean GtkWebWindow::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) return TRUE;  // not offered: the page gets null
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* panel = gtk_message_dialog_new(w->window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
  // Like a sheet, it holds only its own window: a modal window would hold
  // every window of the program.
  auto* p = new Panel{webkit_script_dialog_ref(dialog), w, w->id()};
  g_signal_connect(panel, "response", G_CALLBACK(OnPanelResponse), p);
  g_signal_connect(panel, "destroy", G_CALLBACK(OnPanelDestroyed), p);
  w->panel_ = panel;
  w->block();
  gtk_widget_show(panel);
  return TRUE;
}

void GtkWebWindow::OnProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  LogWrite(LogLevel::WARN, "webui: the page's process ended - reloading");
  webkit_web_view_reload(view);
}

void GtkWebWindow::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // WebKitGTK reports only the main frame's loads here: one starts, or its
  // request ends (the document came, or not at all).
  auto* w = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) w->mainLoading_ = true;
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) w->mainLoading_ = false;
}

gboolean GtkWebWindow::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->mainLoading_ = false;
  // A page of another origin was refused: the window keeps the page it
  // shows instead of an error page.
  return uri && !w->allowsOrigin(OriginOf(uri));
}

GtkWidget* GtkWebWindow::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // window.open: the script gets null, whatever the address.
  OpenNewWindowRequest(action);
  return nullptr;
}

}  // namespace pl::webui
