// The GTK window that shows one page: a GtkWindow holding a WebKitWebView
// (under an overlay that blocks the window while a modal child is open),
// and the page bridge's program side. The one implementation of
// pl::webui::Window in the desktop build.
//
// Created by pl::webui::Open and owned by the shell: after the native window
// has been destroyed, a task on the main queue runs the closed callback and
// deletes the record. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "foundation/GObjectPtr.h"
#include "webui/Window.h"

namespace pl::webui {

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(const Options& options, MessageCallback onMessage, ClosedCallback onClosed);
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  void post(const std::string& text) override;
  void navigate(const std::string& url) override;
  void setTitle(const std::string& title) override;
  void resize(int width, int height) override;
  void close() override;
  void focus() override;
  bool visible() override;
  void* native() override;
  void snapshot(const std::string& path, DoneCallback done) override;
  void setCookie(const std::string& name, const pl::SecretString& value, const std::string& domain, bool secure,
                 int64_t expiry, DoneCallback done) override;

  // RunModal: modal over the parent until this window closes.
  void makeModal();
  // The window of a web view, when it is one of ours and still open.
  static GtkWebWindow* ForView(WebKitWebView* view);
  // Whether `window` is an open window of the shell (not yet deleted).
  static bool Alive(const GtkWebWindow* window);

  bool allowsOrigin(const std::string& origin) const;
  // The allowed origins of every open window's page, by page id ("a{tas}",
  // floating), for a web process about to start.
  static GVariant* PageOrigins();
  WebKitWebView* view() const { return view_.get(); }
  GtkWindow* window() const { return window_.get(); }
  // The box above the page, where the menu bar goes.
  GtkBox* box() const { return box_; }
  bool closed() const { return closed_; }
  // A window without a parent, resizable and showing the program's pages
  // carries the menu bar.
  bool wantsMenuBar() const { return wantsMenuBar_; }

 private:
  ~GtkWebWindow() override;

  // The parent while it is open; null once it has closed.
  GtkWebWindow* openParent() const;
  void place(const Options& options);
  GVariant* originList() const;  // "as", floating
  // Navigations to addresses outside the window that the policy let on to
  // the bridge module, of any frame (the policy is not told which): the
  // module reports a request at the main frame's address, which goes to the
  // desktop only while a main-frame load is under way (mainLoading_).
  void noteOutbound(const std::string& uri);
  bool takeOutbound(const std::string& uri);
  void finished();
  void blockForChild(GtkWebWindow* child);
  void unblockForChild(GtkWebWindow* child);
  // The click-blocking box over the page, while a modal child or a page's
  // panel is open.
  void block();
  void unblock();
  bool blocked() const { return !modalChildren_.empty() || panel_; }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnBlockerClick(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnWindowKey(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static void OnFrameOrigins(GObject* view, GAsyncResult* result, gpointer request);
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static void OnPanelDestroyed(GtkWidget*, gpointer panel);
  static void OnProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);

  // Referenced until deletion, and released in the reverse order: the view
  // first, then its content manager, then the window.
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitWebView> view_;
  GtkOverlay* overlay_ = nullptr;
  GtkBox* box_ = nullptr;
  GtkWidget* blocker_ = nullptr;        // over this window while it is blocked
  GtkWidget* panel_ = nullptr;          // the page's alert or confirm, while open
  std::vector<std::string> allowedOrigins_;
  std::vector<std::string> outbound_;   // oldest first
  MessageCallback onMessage_;
  ClosedCallback onClosed_;
  GtkWebWindow* parent_ = nullptr;      // reached through openParent
  uint64_t parentId_ = 0;
  std::vector<GtkWebWindow*> modalChildren_;
  // A main-frame load has started and neither ended nor been handed to the
  // desktop yet.
  bool mainLoading_ = false;
  bool wantsMenuBar_ = false;
  bool modal_ = false;
  bool closed_ = false;
};

}  // namespace pl::webui
