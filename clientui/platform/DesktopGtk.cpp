// The desktop services on GTK: appearance, clipboard and the file picker.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "clientui/platform/Platform.h"
#include "foundation/GObjectPtr.h"

namespace pl::clientui::platform {
namespace {

// GTK takes only UTF-8; the callers use this test to drop invalid text, rather than pass it on.
bool Utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// Only "~" alone and "~/..." are expanded: "~/Pictures" becomes the home directory plus
// "/Pictures", while "~bob/x" stays as written.
std::string ExpandHome(const std::string& path) {
  if (path == "~") return g_get_home_dir();
  if (path.rfind("~/", 0) == 0) return std::string(g_get_home_dir()) + path.substr(1);
  return path;
}

// A file picker open on the screen and what to do with its answer.
struct Pick {
  pl::GObjectPtr<GtkFileChooserNative> chooser;
  std::function<void(const std::string&)> done;
};

void OnPickResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the Pick that PickFile released into the signal's user data, so it is
  // freed by the end of this call, together with its chooser.
  std::unique_ptr<Pick> pick(static_cast<Pick*>(data));
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name) path = name;
  }
  // Moved out first, because resetting the Pick destroys the callback it holds.
  auto done = std::move(pick->done);
  pick.reset();  // released before the answer runs, which may open the next picker
  done(path);
}

}  // namespace

bool DarkMode() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean preferDark = FALSE;
  g_autofree gchar* theme = nullptr;
  // Reads both settings in one call; the theme name comes back newly allocated and is freed by
  // g_autofree.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  bool dark = preferDark;
  if (theme) {
    g_autofree gchar* lower = g_ascii_strdown(theme, -1);
    // Compared in lower case: "Adwaita-Dark" becomes "adwaita-dark" and counts as dark.
    dark = dark || g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark");
  }
  return dark;
}

void ClipboardWrite(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Invalid UTF-8 clears the clipboard instead of setting those bytes.
  const std::string checked = Utf8(text) ? text : std::string();
  gtk_clipboard_set_text(clipboard, checked.c_str(), static_cast<gint>(checked.size()));
}

void PickFile(pl::webui::Window* window, const std::string& message, const std::string& directory,
              bool imagesOnly, std::function<void(const std::string& path)> done) {
  GtkWindow* parent = window ? static_cast<GtkWindow*>(window->native()) : nullptr;
  // An empty or non-UTF-8 message gives an empty title.
  const std::string title = !message.empty() && Utf8(message) ? message : std::string();
  auto pick = std::make_unique<Pick>();
  pick->chooser.reset(
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  pick->done = std::move(done);
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(pick->chooser.get());
  GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(files, FALSE);
  gtk_file_chooser_set_show_hidden(files, !imagesOnly);
  if (!directory.empty()) {
    const std::string start = ExpandHome(directory);
    // A directory that is missing or not a directory is ignored, and the picker opens at its own
    // default place.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(files, start.c_str());
  }
  if (imagesOnly) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_add_mime_type(filter, "image/*");
    gtk_file_chooser_set_filter(files, filter);
  }
  gtk_native_dialog_set_modal(dialog, TRUE);
  // The Pick, and with it the chooser, now belongs to the handler and stays alive until the
  // "response" signal runs.
  g_signal_connect(dialog, "response", G_CALLBACK(OnPickResponse), pick.release());
  // Shown without a nested loop: the answer comes through "response".
  gtk_native_dialog_show(dialog);
}

}  // namespace pl::clientui::platform
