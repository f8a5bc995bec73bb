// Process-wide state of the GTK shell, shared by the shell's functions, its
// windows and its menu. Everything lives from Init to exit and is touched on
// the main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "foundation/GObjectPtr.h"
#include "webui/Window.h"

namespace pl::webui::gtk {

struct ShellState {
  GObjectPtr<WebKitWebContext> context;  // shared by every web view
  std::string appDir;
  DataHandler dataHandler;
  MenuCommand menuCommand;
  int modalCount = 0;                   // windows currently modal
  int beeps = 0;                        // beeps sounded, for tests
};

ShellState& State();

// Sounds the system beep.
void Beep();

// The directory holding the web-process part of the page bridge, found from
// the running program's directory; empty when it is nowhere.
std::string BridgeExtensionDirectory();

}  // namespace pl::webui::gtk

namespace pl::webui {
class GtkWebWindow;
}

namespace pl::webui::gtk {

// Puts the menu bar (once SetAppMenu has built it) into a window that takes
// one: a window without a parent, resizable, showing the program's pages.
void AttachMenuBar(GtkWebWindow& window);

// Runs the menu entry whose key this is (Ctrl, maybe Shift, and the entry's
// key; the Edit keys are left to the page) for `window`, the one the key was
// pressed in; false when no entry has it.
bool MenuShortcut(GtkWebWindow& window, const GdkEventKey& event);

}  // namespace pl::webui::gtk
