/*
 * Test helpers for the GTK shell: a loopback HTTP server that answers from maps of redirects,
 * files and pages and records each request's path and Cookie header; a recorder for the URLs the
 * shell hands to the desktop's default opener; and a click on a page element made with synthetic X
 * events. The server takes connections on its own socket service, bound to an OS-chosen port
 * published in base, and passes each connection to libsoup. The opener runs a script that appends
 * each URL to the file named by an environment variable, so an OpenerRecorder must be alive while
 * the launch happens. Click finds an element's centre by script, then turns it into screen
 * coordinates.
 */
#include "tests/webui/gtk/Harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "foundation/Json.h"
#include "tests/support/desktop/Desktop.h"
#include "tests/webui/gtk/Page.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace pl::webui::test {
namespace {

constexpr const char kRecordVariable[] = "PL_TEST_OPENED_RECORD";

// The recorder script and its desktop entry, the default for every scheme
// and type the shell might hand over. Once per process: the file a launch
// writes to is named by the environment it inherits when it starts.
void InstallOpener() {
  // The files are written once per process; later recorders only change the environment variable.
  static bool installed = false;
  if (installed) return;
  installed = true;
  const std::string dir = pl::test::DesktopDirectory();
  // The script appends its first argument as one line, and writes nothing when the variable is
  // unset, so launches with no recorder alive leave no trace.
  std::ofstream(dir + "/record.sh") << "[ -n \"$" << kRecordVariable << "\" ] && printf '%s\\n' \"$1\" >> \"$"
                                    << kRecordVariable << "\"\n";
  const char* types[] = {"x-scheme-handler/http",   "x-scheme-handler/https", "x-scheme-handler/mailto",
                         "x-scheme-handler/file",   "x-scheme-handler/ftp",   "x-scheme-handler/javascript",
                         "x-scheme-handler/pellora", "x-scheme-handler/unknown-scheme", "x-scheme-handler/tel",
                         "text/plain", "text/html", "application/octet-stream"};
  ::mkdir((dir + "/data/applications").c_str(), 0700);
  // Exec passes %u, so the launched URL arrives as the script's $1.
  std::ofstream entry(dir + "/data/applications/pl-recorder.desktop");
  entry << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=/bin/sh " << dir
        << "/record.sh %u\nMimeType=";
  // The same loop fills both files, so every MIME type the entry lists also names the entry as its
  // default.
  std::ofstream defaults(dir + "/config/mimeapps.list");
  defaults << "[Default Applications]\n";
  for (const char* type : types) {
    entry << type << ';';
    defaults << type << "=pl-recorder.desktop\n";
  }
  entry << '\n';
}

void OnRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* self = static_cast<LocalServer*>(data);
  const char* cookie = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
  // The path and Cookie header, or "" when there is none, are recorded before the answer is
  // chosen, so redirected requests are counted too.
  self->cookies.push_back(cookie ? cookie : "");
  self->paths.push_back(path);
  // Redirects win over files, files over pages; any other path gets a default page.
  if (const auto to = self->redirects.find(path); to != self->redirects.end()) {
    soup_server_message_set_redirect(msg, 302, to->second.c_str());
    return;
  }
  soup_server_message_set_status(msg, 200, nullptr);
  if (const auto file = self->files.find(path); file != self->files.end()) {
    if (!file->second.disposition.empty()) {
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "Content-Disposition",
                                  file->second.disposition.c_str());
    }
    soup_server_message_set_response(msg, file->second.type.c_str(), SOUP_MEMORY_COPY, file->second.body.data(),
                                     file->second.body.size());
    return;
  }
  const auto listed = self->pages.find(path);
  const std::string page = listed != self->pages.end()
                               ? listed->second
                               : "<!doctype html><title>local</title><script>window.pageReady = true;</script>";
  soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, page.data(), page.size());
}

}  // namespace

gboolean LocalServer::OnIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  auto* server = static_cast<LocalServer*>(self);
  // Every accepted connection is counted before libsoup takes it over.
  ++server->connections;
  g_autoptr(GSocketAddress) local = g_socket_connection_get_local_address(connection, nullptr);
  g_autoptr(GSocketAddress) remote = g_socket_connection_get_remote_address(connection, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!soup_server_accept_iostream(server->server_, G_IO_STREAM(connection), local, remote, &error)) {
    ADD_FAILURE() << "loopback server: " << error->message;
  }
  // TRUE marks the connection as handled by this service.
  return TRUE;
}

LocalServer::LocalServer() {
  server_ = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server_, nullptr, OnRequest, this, nullptr);
  service_ = g_socket_service_new();
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the OS choose a free port; bound receives the address actually used.
  g_autoptr(GSocketAddress) any = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* bound = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), any, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                     nullptr, &bound, &error)) {
    ADD_FAILURE() << "loopback server: " << error->message;
    // On failure base stays empty and the service is never started.
    return;
  }
  base = "http://127.0.0.1:" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)));
  g_object_unref(bound);
  g_signal_connect(service_, "incoming", G_CALLBACK(OnIncoming), this);
  g_socket_service_start(service_);
}

LocalServer::~LocalServer() {
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  // Handlers are disconnected before the unref, so no late signal reaches this object once it is
  // destroyed.
  g_signal_handlers_disconnect_by_data(service_, this);
  g_object_unref(service_);
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

// setenv overwrites any earlier value, so the newest recorder's file receives the launches.
OpenerRecorder::OpenerRecorder(std::string file) : file_(std::move(file)) {
  InstallOpener();
  ::setenv(kRecordVariable, file_.c_str(), 1);
}

OpenerRecorder::~OpenerRecorder() {
  ::unsetenv(kRecordVariable);
}

// The file is read fresh on every call; while it does not exist yet, the list is empty.
std::vector<std::string> OpenerRecorder::opened() const {
  std::vector<std::string> lines;
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Pumps the main loop until the URL appears as a whole line of the record file.
bool OpenerRecorder::waitOpened(const std::string& url) const {
  return Pump([this, &url] {
    const auto all = opened();
    return std::find(all.begin(), all.end(), url) != all.end();
  });
}

void CentreOf(Window& w, const std::string& selector, int& x, int& y) {
  std::string json;
  ASSERT_TRUE(RunScript(w,
                        "const r = document.querySelector(" + json::Value(selector).dump(-1) +
                            ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];",
                        json))
      << json;
  json::Value at;
  ASSERT_TRUE(json::Value::tryParse(json, at) && at.size() == 2) << json;
  // Coordinates are relative to the page's viewport and truncated to whole pixels.
  x = static_cast<int>(at.at(0).asDouble());
  y = static_cast<int>(at.at(1).asDouble());
}

void ClickAt(Window& w, int x, int y) {
  GtkWidget* view = GTK_WIDGET(ViewOf(w));
  // The view's offset inside its top-level window plus that window's origin on screen turns page
  // coordinates into screen coordinates.
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int viewX = 0, viewY = 0, originX = 0, originY = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(view, top, 0, 0, &viewX, &viewY));
  gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // Screen -1 means the current screen; the pointer moves there, then button 1 is pressed and
  // released.
  XTestFakeMotionEvent(display, -1, originX + viewX + x, originY + viewY + y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  // XFlush sends the fake events without waiting for the server to handle them.
  XFlush(display);
}

void Click(Window& w, const std::string& selector) {
  // x and y start at -1, so when a failed ASSERT in CentreOf returns early, no click is made.
  int x = -1;
  int y = -1;
  CentreOf(w, selector, x, y);
  if (x >= 0 && y >= 0) ClickAt(w, x, y);
}

}  // namespace pl::webui::test
