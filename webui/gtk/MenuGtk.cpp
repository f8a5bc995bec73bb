// The menu bar on GTK: a GtkMenuBar above the page of each main window, with
// Ctrl in place of Command. Its keys work in every window of the program,
// also while a dialog is modal (the commands then beep), and its Window menu
// lists the open windows.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

#include "webui/MenuModel.h"
#include "webui/Shell.h"
#include "webui/Text.h"
#include "webui/gtk/GtkShell.h"
#include "webui/gtk/GtkWebWindow.h"

namespace pl::webui {
namespace {

constexpr const char kMenuBarKey[] = "pl-webui-menubar";

std::vector<MenuModel>& Bar() {
  static std::vector<MenuModel> bar;
  return bar;
}

struct ItemData {
  MenuEntry entry;
  GtkWebWindow* window;  // the window whose menu bar holds the item
};

bool IsEdit(MenuEntry::Kind kind) {
  using Kind = MenuEntry::Kind;
  return kind == Kind::Undo || kind == Kind::Redo || kind == Kind::Cut || kind == Kind::Copy ||
         kind == Kind::Paste || kind == Kind::SelectAll;
}

// What an entry does, for the window the user works in (null when it is gone).
void Act(const MenuEntry& entry, GtkWebWindow* owner) {
  using Kind = MenuEntry::Kind;
  switch (entry.kind) {
    case Kind::Command: {
      if (gtk::State().modalCount > 0) {
        gtk::Beep();
        return;
      }
      // A copy: the callback may replace the menu's callback while it runs.
      MenuCommand command = gtk::State().menuCommand;
      if (command) command(entry.id);
      return;
    }
    case Kind::Quit:
      Quit();
      return;
    case Kind::Hide: {
      g_autoptr(GList) toplevels = gtk_window_list_toplevels();
      for (GList* it = toplevels; it; it = it->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(it->data))) gtk_window_iconify(GTK_WINDOW(it->data));
      }
      return;
    }
    case Kind::Minimize:
      if (owner) gtk_window_iconify(owner->window());
      return;
    case Kind::Close:
      if (owner) gtk_window_close(owner->window());
      return;
    case Kind::Separator:
      return;
    default:
      break;
  }
  // The Edit commands act on the page of the window that holds the menu
  // bar: the one the user is working in when the menu is used.
  if (!owner) return;
  WebKitWebView* view = owner->view();
  const char* command = nullptr;
  switch (entry.kind) {
    case Kind::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case Kind::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case Kind::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case Kind::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case Kind::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case Kind::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    default: return;
  }
  webkit_web_view_execute_editing_command(view, command);
}

GtkWebWindow* Live(GtkWebWindow* window) {
  return GtkWebWindow::Alive(window) && !window->closed() ? window : nullptr;
}

void OnActivate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const ItemData*>(data);
  Act(item->entry, Live(item->window));
}

guint KeyOf(const MenuEntry& entry) {
  return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(entry.key[0])));
}

// The keys a key press stands for, lower-case, in the order they are
// tried: the one it gives now, then, when that is no Latin character (a
// Russian layout gives Cyrillic letters), what the same physical key gives
// unshifted in the other layouts of the keyboard, as GTK's accelerators
// match them: Ctrl+Q stays on the key marked Q and Й.
std::vector<guint> PressedKeys(const GdkEventKey& event) {
  std::vector<guint> keys{gdk_keyval_to_lower(event.keyval)};
  const guint32 typed = gdk_keyval_to_unicode(event.keyval);
  if (typed != 0 && typed < 0x80) return keys;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* entries = nullptr;
  guint* keyvals = nullptr;
  gint count = 0;
  if (!keymap || !gdk_keymap_get_entries_for_keycode(keymap, event.hardware_keycode, &entries, &keyvals, &count))
    return keys;
  for (gint i = 0; i < count; ++i) {
    const guint32 c = gdk_keyval_to_unicode(keyvals[i]);
    if (entries[i].level == 0 && static_cast<gint>(entries[i].group) != event.group && c > 0x20 && c < 0x7f)
      keys.push_back(gdk_keyval_to_lower(keyvals[i]));
  }
  g_free(entries);
  g_free(keyvals);
  return keys;
}

// The open windows of the program, in the order GTK keeps them.
std::vector<GtkWebWindow*> OpenWindows() {
  std::vector<GtkWebWindow*> out;
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    auto* window = static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(it->data), "pl-webui-owner"));
    if (Live(window) && gtk_widget_get_visible(GTK_WIDGET(it->data))) out.push_back(window);
  }
  return out;
}

constexpr const char kWindowItemKey[] = "pl-webui-window-item";

// Fills the Window menu's list of open windows afresh each time it opens.
void OnWindowMenuShow(GtkWidget* menu, gpointer) {
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it; it = it->next) {
    if (g_object_get_data(G_OBJECT(it->data), kWindowItemKey)) gtk_widget_destroy(GTK_WIDGET(it->data));
  }
  const std::vector<GtkWebWindow*> windows = OpenWindows();
  if (windows.empty()) return;
  GtkWidget* separator = gtk_separator_menu_item_new();
  g_object_set_data(G_OBJECT(separator), kWindowItemKey, GINT_TO_POINTER(1));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
  for (GtkWebWindow* window : windows) {
    const char* title = gtk_window_get_title(window->window());
    GtkWidget* item = gtk_menu_item_new_with_label(title ? title : "");
    g_object_set_data(G_OBJECT(item), kWindowItemKey, GINT_TO_POINTER(1));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer w) {
                       if (auto* target = Live(static_cast<GtkWebWindow*>(w))) gtk_window_present(target->window());
                     }),
                     window);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
}

GtkWidget* MakeItem(const MenuEntry& entry, GtkWebWindow& window, GtkAccelGroup* accel) {
  if (entry.kind == MenuEntry::Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(Utf8OrEmpty(entry.label).c_str());
  auto* data = new ItemData{entry, &window};
  g_signal_connect_data(item, "activate", G_CALLBACK(OnActivate), data,
                        [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
  if (entry.key.empty()) return item;
  const guint key = KeyOf(entry);
  const auto mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | (entry.shift ? GDK_SHIFT_MASK : 0));
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (IsEdit(entry.kind)) {
    // Shown only: the page's text fields keep their own Ctrl+C, Ctrl+V ...
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  } else {
    gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  }
  return item;
}

}  // namespace

namespace gtk {

void AttachMenuBar(GtkWebWindow& window) {
  if (Bar().empty() || window.closed() || g_object_get_data(G_OBJECT(window.window()), kMenuBarKey)) return;
  g_autoptr(GtkAccelGroup) accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window.window(), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const MenuModel& model : Bar()) {
    GtkWidget* top = gtk_menu_item_new_with_label(Utf8OrEmpty(model.title).c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    bool windowMenu = false;
    for (const MenuEntry& entry : model.entries) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), MakeItem(entry, window, accel));
      windowMenu = windowMenu || entry.kind == MenuEntry::Kind::Minimize;
    }
    if (windowMenu) g_signal_connect(menu, "show", G_CALLBACK(OnWindowMenuShow), nullptr);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  g_object_set_data(G_OBJECT(window.window()), kMenuBarKey, bar);
  gtk_box_pack_start(window.box(), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  // The page keeps its size: the window grows by the bar's height.
  int barHeight = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &barHeight);
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(window.window(), &width, &height);
  if (gtk_widget_get_realized(GTK_WIDGET(window.window()))) gtk_window_get_size(window.window(), &width, &height);
  gtk_window_set_default_size(window.window(), width, height + barHeight);
  gtk_window_resize(window.window(), width, height + barHeight);
}

bool MenuShortcut(GtkWebWindow& window, const GdkEventKey& event) {
  constexpr guint kMods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  const guint mods = event.state & kMods;
  if ((mods & GDK_CONTROL_MASK) == 0) return false;
  for (const guint pressed : PressedKeys(event)) {
    for (const MenuModel& model : Bar()) {
      for (const MenuEntry& entry : model.entries) {
        // The Edit keys stay with the page's text fields.
        if (entry.key.empty() || IsEdit(entry.kind)) continue;
        const guint want = GDK_CONTROL_MASK | (entry.shift ? GDK_SHIFT_MASK : 0);
        if (mods != want || gdk_keyval_to_lower(KeyOf(entry)) != pressed) continue;
        Act(entry, &window);
        return true;
      }
    }
  }
  return false;
}

}  // namespace gtk

void SetAppMenu(const std::string& appTitle, const std::vector<MenuItem>& appItems,
                const std::vector<MenuItem>& extraItems, const std::string& extraTitle,
                const std::string& editTitle, const std::vector<std::string>& editLabels,
                const std::string& windowTitle, MenuCommand onCommand) {
  gtk::State().menuCommand = std::move(onCommand);
  Bar() = BuildMenuBar(appTitle, appItems, extraItems, extraTitle, editTitle, editLabels, windowTitle);
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    auto* window = static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(it->data), "pl-webui-owner"));
    if (window && GtkWebWindow::Alive(window) && window->wantsMenuBar()) gtk::AttachMenuBar(*window);
  }
}

}  // namespace pl::webui
