// The shell's free functions on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "webui/Bridge.h"
#include "webui/Scheme.h"
#include "webui/Shell.h"
#include "webui/Text.h"
#include "webui/gtk/GtkShell.h"
#include "webui/gtk/GtkWebWindow.h"

namespace pl::webui {
namespace gtk {

ShellState& State() {
  // Never destroyed: the web context stays until exit, past the last window.
  static ShellState& state = *new ShellState;
  return state;
}

void Beep() {
  ++State().beeps;
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

namespace {

constexpr const char kBridgeLibrary[] = "libpellora-bridge.so";

bool HasBridge(const std::string& dir) {
  struct stat st {};
  return ::stat((dir + "/" + kBridgeLibrary).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Quit asked for while no loop ran: the next Run returns at once.
bool g_quitPending = false;

}  // namespace

std::string BridgeExtensionDirectory() {
  const std::string programDir = ToUtf8(GetModuleDirectory());
  // Installed: <prefix>/bin/program and <prefix>/lib/pellora/web-extensions.
  const std::string installed = programDir + "/../lib/pellora/web-extensions";
  if (HasBridge(installed)) return installed;
#ifdef PL_BUILD_TREE
  // A program anywhere inside the build tree uses the one built there.
  const std::string buildTree = PL_BUILD_TREE;
  const std::string built = buildTree + "/lib/pellora/web-extensions";
  if (programDir.compare(0, buildTree.size(), buildTree) == 0 &&
      (programDir.size() == buildTree.size() || programDir[buildTree.size()] == '/') && HasBridge(built)) {
    return built;
  }
#endif
  return {};
}

}  // namespace gtk

namespace {

void Respond(WebKitURISchemeRequest* request, const SchemeReply& reply) {
  g_autoptr(GBytes) bytes = g_bytes_new(reply.body.data(), reply.body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  const std::string type = reply.contentType();
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status),
                                        reply.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(reply.body.size()).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  std::string host;
  std::string rawPath;
  SchemeReply reply;
  if (SplitSchemeUrl(webkit_uri_scheme_request_get_uri(request), host, rawPath)) {
    // Program data (thumbnails of the user's screens) only for the program's own windows.
    GtkWebWindow* window = GtkWebWindow::ForView(webkit_uri_scheme_request_get_web_view(request));
    const bool dataAllowed = window && window->allowsOrigin("pellora://app");
    reply = Serve(host, rawPath, gtk::State().appDir, gtk::State().dataHandler, dataAllowed);
  }
  Respond(request, reply);
}

// No page may save a file: every download is cancelled as it starts,
// before a place for it is chosen, and none is ever given one.
void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer) -> gboolean {
                     webkit_download_cancel(d);
                     return TRUE;
                   }),
                   nullptr);
  webkit_download_cancel(download);
  LogWrite(LogLevel::WARN, "webui: download refused");
}

gboolean RunTask(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void FreeTask(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Takes every window of the program off the screen (the page windows,
// their panels, pickers and open menus), and sends that to the display
// server now: once the loop ends the program may still wait for its
// workers, and a window left mapped meanwhile neither redraws nor answers.
void HideEveryWindow() {
  GList* toplevels = gtk_window_list_toplevels();
  // Held while hiding, as one window's hiding may destroy another.
  for (GList* item = toplevels; item != nullptr; item = item->next) g_object_ref(item->data);
  for (GList* item = toplevels; item != nullptr; item = item->next) gtk_widget_hide(GTK_WIDGET(item->data));
  g_list_free_full(toplevels, g_object_unref);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

}  // namespace

bool Init(int& argc, char**& argv, std::string& error) {
  if (!gtk_init_check(&argc, &argv)) {
    error = "cannot open the display";
    return false;
  }
  const std::string extensions = gtk::BridgeExtensionDirectory();
  if (extensions.empty()) {
    error = "the page bridge (" + std::string(gtk::kBridgeLibrary) + ") is not installed beside the program";
    return false;
  }
  gtk::ShellState& state = gtk::State();
  state.context.reset(webkit_web_context_new());
  // Every answer of the scheme says "no-store"; nothing else is cached either.
  webkit_web_context_set_cache_model(state.context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_web_extensions_directory(state.context.get(), extensions.c_str());
  // Each new web process learns which origins the pages it may get allow.
  g_signal_connect(state.context.get(), "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* context, gpointer) {
                     webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                                    GtkWebWindow::PageOrigins());
                   }),
                   nullptr);
  g_signal_connect(state.context.get(), "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  webkit_web_context_register_uri_scheme(state.context.get(), "pellora", OnSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "pellora");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pellora");
  return true;
}

void Run() {
  if (gtk::g_quitPending) {
    gtk::g_quitPending = false;
    return;
  }
  gtk_main();
}

void Quit() {
  // On the main thread the windows go in this very turn of the loop; the
  // task below also takes those opened meanwhile, or asked for elsewhere.
  if (g_main_context_is_owner(g_main_context_default())) HideEveryWindow();
  Post([] {
    HideEveryWindow();
    if (gtk_main_level() > 0) {
      gtk_main_quit();
    } else {
      gtk::g_quitPending = true;
    }
  });
}

void Post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunTask, new std::function<void()>(std::move(fn)), FreeTask);
}

Window* Open(const Options& options, MessageCallback onMessage, ClosedCallback onClosed) {
  return new GtkWebWindow(options, std::move(onMessage), std::move(onClosed));
}

void RunModal(Window& window) {
  static_cast<GtkWebWindow&>(window).makeModal();
}

void SetAppDirectory(const std::string& dir) {
  gtk::State().appDir = dir;
}

void SetDataHandler(DataHandler handler) {
  gtk::State().dataHandler = std::move(handler);
}

void OpenExternal(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || !IsUtf8(url)) return;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return;
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace pl::webui
