// The desktop services under a private X server: screen and window
// captures, the file picker driven and cancelled by the test, the
// clipboard and the appearance.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "clientui/platform/Platform.h"
#include "tests/foundation/TestUtil.h"

namespace pl::clientui::platform {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until done() holds or the timeout passes, then returns done(). The
// 10 ms timer wakes the blocking iteration, so the deadline is rechecked even when no other event
// arrives.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Decodes any picture format and sets both sizes to 0 when nothing decodes, so a failed capture
// shows as a size mismatch.
void Size(const std::string& jpeg, int& w, int& h) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  w = p ? gdk_pixbuf_get_width(p) : 0;
  h = p ? gdk_pixbuf_get_height(p) : 0;
}

class PlatformGtkTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Without a reachable display the fixture stops each test here.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  // A window of this process, mapped, of the given size.
  GtkWidget* ShowWindow(int w, int h) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    // A fixed, non-resizable size keeps the window at the dimensions the checks expect.
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_widget_set_size_request(window, w, h);
    gtk_widget_show_all(window);
    EXPECT_TRUE(Pump([window] { return gtk_widget_get_mapped(window); }));
    // Waits a further 200 ms after mapping so pending events are handled before any capture.
    Pump([] { return false; }, 200ms);
    return window;
  }

  // The file chooser dialog currently shown, if any.
  static GtkWidget* Chooser() {
    GtkWidget* found = nullptr;
    // The list is freed at scope exit but its windows are not, since the list holds no references
    // to them. If several choosers are visible, the last one in the list is returned.
    g_autoptr(GList) toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        found = GTK_WIDGET(it->data);
      }
    }
    return found;
  }
};

TEST_F(PlatformGtkTest, ScreenCaptureIsScaledToTheLongerSide) {
  GtkWidget* window = ShowWindow(400, 300);
  std::string jpeg;
  std::string error;
  ASSERT_TRUE(ScreenToJpeg(1280, jpeg, error)) << error;
  int w = 0;
  int h = 0;
  Size(jpeg, w, h);
  GdkWindow* root = gdk_get_default_root_window();
  const int sw = gdk_window_get_width(root);
  const int sh = gdk_window_get_height(root);
  EXPECT_EQ(w, 1280);
  // A 1920 x 1080 root window, for example, gives 1080 * 1280 / 1920 = 720, rounded to the nearest
  // pixel.
  EXPECT_EQ(h, static_cast<int>(sh * 1280.0 / sw + 0.5));
  gtk_widget_destroy(window);
}

TEST_F(PlatformGtkTest, WindowCaptureFindsTheLargestNormalWindowOfAProcess) {
  GtkWidget* small = ShowWindow(200, 150);
  std::string jpeg = "untouched";
  std::string error;
  // The 200 x 150 window is expected not to count, while 300 x 200 later does.
  EXPECT_FALSE(WindowToJpeg(getpid(), 1280, jpeg, error));
  EXPECT_EQ(error, "no visible window") << "200 x 150 is too small";
  EXPECT_EQ(jpeg, "untouched");

  GtkWidget* large = ShowWindow(300, 200);
  ASSERT_TRUE(WindowToJpeg(getpid(), 1280, jpeg, error)) << error;
  int w = 0;
  int h = 0;
  Size(jpeg, w, h);
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
  // 200 * 100 / 300 = 66.7, which rounds to 67.
  EXPECT_TRUE(WindowToJpeg(getpid(), 100, jpeg, error)) << error;
  Size(jpeg, w, h);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 67);

  error.clear();
  // A process id with no windows fails with the same text.
  EXPECT_FALSE(WindowToJpeg(999999999, 1280, jpeg, error));
  EXPECT_EQ(error, "no visible window");
  gtk_widget_destroy(small);
  gtk_widget_destroy(large);
}

TEST_F(PlatformGtkTest, FilePickerIsAnsweredAsynchronously) {
  std::ofstream(Path("a.png")) << "x";
  std::ofstream(Path(".hidden")) << "x";
  struct Case {
    bool imagesOnly;
    std::string directory;
    bool accept;
  } cases[] = {{false, dir_, true}, {true, dir_, false}, {false, dir_ + "/missing", false}};
  for (const auto& c : cases) {
    int calls = 0;
    std::string picked = "unset";
    PickFile(nullptr, "Choose a file", c.directory, c.imagesOnly, [&](const std::string& path) {
      ++calls;
      picked = path;
    });
    // The callback must not run inside PickFile; the dialog stays open until it gets a response.
    EXPECT_EQ(calls, 0) << "returns before the choice";
    ASSERT_TRUE(Pump([] { return Chooser() != nullptr; }));
    GtkWidget* chooser = Chooser();
    // Hidden files are expected to show only when any file may be picked, and a filter only when
    // only pictures may be.
    EXPECT_EQ(gtk_file_chooser_get_show_hidden(GTK_FILE_CHOOSER(chooser)), !c.imagesOnly);
    EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser)) != nullptr, c.imagesOnly);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a file");
    if (c.accept) {
      // The chooser reads the folder in the background; the choice holds once it has.
      const std::string wanted = Path("a.png");
      // The filename is set again on each pump until the chooser reports it back, because it may
      // not take before the folder has been read.
      ASSERT_TRUE(Pump([chooser, &wanted] {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), wanted.c_str());
        g_autofree gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        return name && wanted == name;
      }));
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(Pump([&calls] { return calls > 0; }));
    // Keeps pumping briefly so that a second callback would be caught by the count.
    Pump([] { return false; }, 100ms);
    EXPECT_EQ(calls, 1);
    // Cancelling delivers an empty path.
    EXPECT_EQ(picked, c.accept ? Path("a.png") : "");
  }
}

TEST_F(PlatformGtkTest, ClipboardRoundTrip) {
  ClipboardWrite("caf\xC3\xA9 \xE2\x80\x94 copied");
  // Waits in a nested main loop for the clipboard owner, here this same process, to answer; the
  // exact bytes must come back.
  g_autofree gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "caf\xC3\xA9 \xE2\x80\x94 copied");
}

TEST_F(PlatformGtkTest, DarkModeFollowsGtkSettings) {
  GtkSettings* settings = gtk_settings_get_default();
  struct Case {
    gboolean preferDark;
    const char* theme;
    bool dark;
  } cases[] = {{FALSE, "Adwaita", false}, {TRUE, "Adwaita", true}, {FALSE, "Adwaita-dark", true},
               {FALSE, "Yaru-Dark", true}, {FALSE, "Darkroom", false}};
  for (const auto& c : cases) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", c.preferDark, "gtk-theme-name", c.theme, nullptr);
    EXPECT_EQ(DarkMode(), c.dark) << c.theme << " " << c.preferDark;
  }
}

}  // namespace
}  // namespace pl::clientui::platform
