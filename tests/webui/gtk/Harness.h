// Stand-ins for the world outside a GTK shell test: web servers on loopback
// that log every connection they accept and every request, a record of what
// the shell hands to the desktop's opener (one per test), and a real pointer
// click through the X server. Test-only; main thread.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <map>
#include <string>
#include <vector>

#include "webui/Window.h"

namespace pl::webui::test {

// An HTTP server on 127.0.0.1 that counts each TCP connection it accepts
// (so "no connection" is checked at the socket, TLS hello or not) and logs
// each request's path and Cookie header. A path in `redirects` answers with
// a redirect there, one in `files` with that reply, one in `pages` with that
// page, and any other with a page that sets window.pageReady.
struct LocalServer {
  struct File {
    std::string type;
    std::string body;
    std::string disposition;  // Content-Disposition, when not empty
  };

  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string base;  // "http://127.0.0.1:<port>"
  int connections = 0;
  std::vector<std::string> paths;
  std::vector<std::string> cookies;
  std::map<std::string, std::string> pages;
  std::map<std::string, std::string> redirects;
  std::map<std::string, File> files;

 private:
  static gboolean OnIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  SoupServer* server_ = nullptr;
  GSocketService* service_ = nullptr;
};

// What the desktop's opener is given while the recorder lives: the shell's
// default handler for every scheme and file type is a script that appends
// each address to this recorder's own file, so a test never sees another
// test's launches.
class OpenerRecorder {
 public:
  explicit OpenerRecorder(std::string file);
  ~OpenerRecorder();
  OpenerRecorder(const OpenerRecorder&) = delete;
  OpenerRecorder& operator=(const OpenerRecorder&) = delete;

  // The addresses handed over so far, in the order they arrived.
  std::vector<std::string> opened() const;
  // Waits until `url` has been handed over.
  bool waitOpened(const std::string& url) const;

 private:
  std::string file_;
};

// A real pointer click, through the X server, on the centre of the first
// element that matches `selector` (in the main frame's document).
void Click(Window& w, const std::string& selector);
// The parts of Click: where that centre is in the page, and a click there.
void CentreOf(Window& w, const std::string& selector, int& x, int& y);
void ClickAt(Window& w, int x, int y);

}  // namespace pl::webui::test
