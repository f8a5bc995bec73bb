// The menu bar on GTK: what the main window shows, the keys, commands that
// beep while a dialog is modal, and the Edit commands on the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/foundation/TestUtil.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"
#include "webui/gtk/GtkShell.h"

namespace pl::webui {
namespace {

using namespace std::chrono_literals;

class MenuGtkTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(Path("index.html")) << "<!doctype html><input id=\"t\" value=\"copied text\">"
                                         "<script>window.pageReady = true;</script>";
    int argc = 1;
    char arg0[] = "test";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    std::string error;
    ASSERT_TRUE(Init(argc, argv, error)) << error;
    SetAppDirectory(dir_);
    SetAppMenu("Pellora",
               {{"about", "About", ""}, {"-", "", ""}, {"hide", "Hide", "x"}, {"quit", "Quit", "x"}},
               {{"add", "Add", "N"}, {"connect", "Connect", "k"}}, "Sessions", "Edit",
               {"Undo", "Redo", "Cut", "Copy", "Paste", "Select All", "extra"}, "Window",
               [this](const std::string& id) { commands.push_back(id); });
  }

  Window* OpenMain(int* closed = nullptr) {
    Options o;
    o.url = "pellora://app/index.html";
    o.allowedOrigins = {"pellora://app"};
    o.width = 640;
    o.height = 480;
    Window* w = Open(o, {}, [closed](Window&) {
      if (closed) ++*closed;
    });
    EXPECT_TRUE(test::WaitFor(*w, "window.pageReady === true"));
    return w;
  }

  static GtkMenuShell* Bar(Window& w) {
    return GTK_MENU_SHELL(g_object_get_data(G_OBJECT(w.native()), "pl-webui-menubar"));
  }

  // "label" or "label ctrl+shift+key" per item, "-" for a separator.
  static std::vector<std::string> Describe(GtkMenuShell* shell) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* it = children; it; it = it->next) {
      GtkWidget* item = GTK_WIDGET(it->data);
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        out.push_back("-");
        continue;
      }
      std::string line = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
      if (key == 0) {
        GList* closures = gtk_widget_list_accel_closures(item);
        for (GList* c = closures; c && key == 0; c = c->next) {
          GtkAccelGroup* group = gtk_accel_group_from_accel_closure(static_cast<GClosure*>(c->data));
          GtkAccelKey* found = group ? gtk_accel_group_find(
                                           group,
                                           [](GtkAccelKey*, GClosure* closure, gpointer data) -> gboolean {
                                             return closure == data;
                                           },
                                           c->data)
                                     : nullptr;
          if (found) {
            key = found->accel_key;
            mods = found->accel_mods;
          }
        }
        g_list_free(closures);
      }
      if (key != 0) {
        line += std::string(" ctrl") + ((mods & GDK_SHIFT_MASK) ? "+shift" : "") + "+" + gdk_keyval_name(key);
        EXPECT_TRUE(mods & GDK_CONTROL_MASK) << line;
      }
      out.push_back(line);
    }
    g_list_free(children);
    return out;
  }

  static GtkMenuItem* Item(GtkMenuShell* bar, int menu, int index) {
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(g_list_nth_data(tops, static_cast<guint>(menu))));
    g_list_free(tops);
    GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
    auto* item = GTK_MENU_ITEM(g_list_nth_data(items, static_cast<guint>(index)));
    g_list_free(items);
    return item;
  }

  // Presses Ctrl (and Shift) with `key` in the window, as the keyboard would.
  static void Press(Window& w, guint key, bool shift = false) {
    GtkWidget* widget = GTK_WIDGET(w.native());
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    event->key.state = GDK_CONTROL_MASK | (shift ? GDK_SHIFT_MASK : 0);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }

  // A window of its own without a menu bar, as a help window is.
  Window* OpenHelp() {
    Options o;
    o.url = "pellora://app/index.html";
    o.allowedOrigins = {"pellora://app"};
    o.title = "Help for Maria";
    o.resizable = false;
    Window* w = Open(o, {}, {});
    EXPECT_TRUE(test::WaitFor(*w, "window.pageReady === true"));
    return w;
  }

  Window* OpenChild(Window* parent, const std::string& title, int* closed = nullptr) {
    Options o;
    o.url = "pellora://app/index.html";
    o.allowedOrigins = {"pellora://app"};
    o.parent = parent;
    o.title = title;
    Window* w = Open(o, {}, [closed](Window&) {
      if (closed) ++*closed;
    });
    EXPECT_TRUE(test::WaitFor(*w, "window.pageReady === true"));
    return w;
  }

  std::vector<std::string> commands;
};

TEST_F(MenuGtkTest, MainWindowShowsTheMenusItemsAndKeys) {
  Window* w = OpenMain();
  GtkMenuShell* bar = Bar(*w);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(Describe(bar), (std::vector<std::string>{"Pellora", "Sessions", "Edit", "Window"}));
  std::vector<std::vector<std::string>> menus;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* it = tops; it; it = it->next) {
    menus.push_back(Describe(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(it->data)))));
  }
  g_list_free(tops);
  ASSERT_EQ(menus.size(), 4u);
  EXPECT_EQ(menus[0], (std::vector<std::string>{"About", "-", "Hide ctrl+h", "-", "Quit ctrl+q"}));
  EXPECT_EQ(menus[1], (std::vector<std::string>{"Add ctrl+shift+n", "Connect ctrl+k"}));
  EXPECT_EQ(menus[2], (std::vector<std::string>{"Undo ctrl+z", "Redo ctrl+shift+z", "-", "Cut ctrl+x", "Copy ctrl+c",
                                                "Paste ctrl+v", "Select All ctrl+a"}));
  EXPECT_EQ(menus[3], (std::vector<std::string>{"Minimize ctrl+m", "Close ctrl+w"}));

  // A dialog with a parent gets no menu bar.
  Options o;
  o.url = "pellora://app/index.html";
  o.allowedOrigins = {"pellora://app"};
  o.parent = w;
  Window* dialog = Open(o, {}, {});
  EXPECT_EQ(Bar(*dialog), nullptr);
  dialog->close();
  w->close();
}

TEST_F(MenuGtkTest, CommandsArriveByMenuAndKeyAndBeepWhileModal) {
  int mainClosed = 0;
  Window* w = OpenMain(&mainClosed);
  GtkMenuShell* bar = Bar(*w);
  ASSERT_NE(bar, nullptr);
  gtk_menu_item_activate(Item(bar, 0, 0));
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w->native()), GDK_KEY_n,
                                        GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_EQ(commands, (std::vector<std::string>{"about", "add"}));
  // The Edit keys are left to the page's text fields.
  EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(w->native()), GDK_KEY_c, GDK_CONTROL_MASK));

  Options o;
  o.url = "pellora://app/index.html";
  o.allowedOrigins = {"pellora://app"};
  o.parent = w;
  int dialogClosed = 0;
  Window* dialog = Open(o, {}, [&dialogClosed](Window&) { ++dialogClosed; });
  RunModal(*dialog);
  const int beeps = gtk::State().beeps;
  gtk_menu_item_activate(Item(bar, 1, 1));
  EXPECT_EQ(gtk::State().beeps, beeps + 1);
  EXPECT_EQ(commands.size(), 2u) << "not delivered while modal";
  dialog->close();
  ASSERT_TRUE(test::Pump([&dialogClosed] { return dialogClosed == 1; }));
  gtk_menu_item_activate(Item(bar, 1, 1));
  EXPECT_EQ(commands.back(), "connect");

  // Close in the Window menu closes the window that holds the bar.
  gtk_menu_item_activate(Item(bar, 3, 1));
  EXPECT_TRUE(test::Pump([&mainClosed] { return mainClosed == 1; }));
}

TEST_F(MenuGtkTest, TheKeysWorkInEveryWindowAndBesideAModalDialog) {
  int mainClosed = 0;
  Window* w = OpenMain(&mainClosed);
  // A window without a menu bar (a help window) takes the keys too.
  Window* help = OpenHelp();
  Press(*help, GDK_KEY_k);
  Press(*w, GDK_KEY_N, true);
  EXPECT_EQ(commands, (std::vector<std::string>{"connect", "add"}));

  // A modal dialog: the keys of commands beep in the dialog and in the
  // blocked window alike, and reach nothing.
  int dialogClosed = 0;
  Window* dialog = OpenChild(w, "Settings", &dialogClosed);
  RunModal(*dialog);
  const int beeps = gtk::State().beeps;
  Press(*dialog, GDK_KEY_k);
  Press(*w, GDK_KEY_k);
  EXPECT_EQ(gtk::State().beeps, beeps + 2);
  EXPECT_EQ(commands.size(), 2u);

  // The Window menu lists the open windows by title.
  GtkMenuShell* bar = Bar(*w);
  ASSERT_NE(bar, nullptr);
  GtkWidget* windowMenu = gtk_widget_get_parent(GTK_WIDGET(Item(bar, 3, 0)));
  gtk_widget_show(windowMenu);
  std::vector<std::string> items = Describe(GTK_MENU_SHELL(windowMenu));
  for (const char* title : {"Help for Maria", "Settings"}) {
    EXPECT_NE(std::find(items.begin(), items.end(), title), items.end()) << title;
  }
  EXPECT_EQ(std::count(items.begin(), items.end(), "-"), 1) << "one separator before the list";
  gtk_widget_hide(windowMenu);

  // Close (Ctrl+W) closes the dialog it is pressed in, not its parent.
  Press(*dialog, GDK_KEY_w);
  ASSERT_TRUE(test::Pump([&dialogClosed] { return dialogClosed == 1; }));
  EXPECT_EQ(mainClosed, 0);
  gtk_widget_show(windowMenu);
  items = Describe(GTK_MENU_SHELL(windowMenu));
  EXPECT_EQ(std::find(items.begin(), items.end(), "Settings"), items.end()) << "a closed window leaves the list";
  gtk_widget_hide(windowMenu);

  // Quit from the window that was blocked ends the loop.
  RunModal(*OpenChild(w, "Editor"));
  Press(*w, GDK_KEY_q);
  pl::webui::Run();  // returns because of the quit
  EXPECT_EQ(commands.size(), 2u);
}

TEST_F(MenuGtkTest, EditCommandsActOnThePage) {
  Window* w = OpenMain();
  std::string json;
  ASSERT_TRUE(test::RunScript(*w, "const t = document.getElementById('t'); t.focus(); t.select(); return true;", json));
  gtk_widget_grab_focus(GTK_WIDGET(test::ViewOf(*w)));
  gtk_menu_item_activate(Item(Bar(*w), 2, 4));  // Copy
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  std::string copied;
  ASSERT_TRUE(test::Pump([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    copied = text ? text : "";
    g_free(text);
    return copied == "copied text";
  }, 10s)) << copied;
  // Select All then Cut empties the field.
  gtk_menu_item_activate(Item(Bar(*w), 2, 6));
  gtk_menu_item_activate(Item(Bar(*w), 2, 3));
  ASSERT_TRUE(test::WaitFor(*w, "document.getElementById('t').value === ''"));
  w->close();
}

TEST_F(MenuGtkTest, QuitItemEndsTheLoop) {
  Window* w = OpenMain();
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w->native()), GDK_KEY_q, GDK_CONTROL_MASK));
  pl::webui::Run();  // returns because of the quit
  EXPECT_TRUE(commands.empty()) << "quit never reaches the command callback";
}

// The physical key that gives `latin` unshifted in some layout.
guint KeycodeOf(GdkKeymap* keymap, guint latin) {
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint code = 0;
  if (gdk_keymap_get_entries_for_keyval(keymap, latin, &keys, &n)) {
    for (gint i = 0; i < n && code == 0; ++i) {
      if (keys[i].level == 0) code = keys[i].keycode;
    }
    g_free(keys);
  }
  return code;
}

// The Russian interface is used with a Russian layout: the menu's keys
// follow the physical key, as the keyboard sends it with that layout on.
TEST_F(MenuGtkTest, TheKeysWorkWithARussianLayout) {
  Window* main = OpenMain();
  // A window without a menu bar (a help window): only the shell's own
  // matching gives it the keys.
  Window* help = OpenHelp();
  ASSERT_EQ(Bar(*help), nullptr);
  // Russian first (the active group), Latin second, on this test's own X server.
  ASSERT_EQ(std::system("setxkbmap -layout ru,us"), 0);
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  ASSERT_TRUE(test::Pump([&] {
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    const bool has = gdk_keymap_get_entries_for_keyval(keymap, GDK_KEY_Cyrillic_shorti, &keys, &n);
    g_free(keys);
    return has && n > 0;
  }));
  // Ctrl with the key marked K and Л, Ctrl+Shift with N and Т, as X sends
  // them in the Russian group: the Cyrillic letter and the key's code.
  const auto press = [&](Window* w, guint latin, bool shift, guint cyrillic) {
    const guint code = KeycodeOf(keymap, latin);
    ASSERT_NE(code, 0u) << gdk_keyval_name(latin);
    guint keyval = 0;
    gint group = -1;
    ASSERT_TRUE(gdk_keymap_translate_keyboard_state(keymap, code, shift ? GDK_SHIFT_MASK : GdkModifierType(0), 0,
                                                    &keyval, &group, nullptr, nullptr));
    EXPECT_EQ(gdk_keyval_to_lower(keyval), cyrillic) << gdk_keyval_name(keyval);
    GtkWidget* widget = GTK_WIDGET(w->native());
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(code);
    event->key.group = static_cast<guint8>(group);
    event->key.state = GDK_CONTROL_MASK | (shift ? GDK_SHIFT_MASK : 0);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  };
  for (Window* w : {main, help}) {
    press(w, GDK_KEY_k, false, GDK_KEY_Cyrillic_el);
    press(w, GDK_KEY_n, true, GDK_KEY_Cyrillic_te);
    // Without Shift the N key is no command here (Add wants Ctrl+Shift+N).
    press(w, GDK_KEY_n, false, GDK_KEY_Cyrillic_te);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"connect", "add", "connect", "add"}));
  // Quit, on the key marked Q and Й.
  press(help, GDK_KEY_q, false, GDK_KEY_Cyrillic_shorti);
  // A key that quit nothing must not leave the test waiting for good.
  static bool quitByKey;
  quitByKey = true;
  const guint guard = g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    quitByKey = false;
    pl::webui::Quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  pl::webui::Run();  // returns because of the quit
  if (quitByKey) g_source_remove(guard);
  EXPECT_TRUE(quitByKey);
  EXPECT_EQ(std::system("setxkbmap -layout us"), 0);
}

}  // namespace
}  // namespace pl::webui
