// The menu bar as lists of entries, built from what SetAppMenu receives:
// which entries are the shell's own commands (quit, hide, the Edit
// commands, minimise and close), which send their id to the program, where
// the separators go and which key each entry has. The GTK menu bar is made
// from it; tests read it directly.
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "webui/Window.h"

namespace pl::webui {

struct MenuEntry {
  enum class Kind { Command, Separator, Quit, Hide, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Close };
  Kind kind = Kind::Command;
  std::string id;     // Command only
  std::string label;
  // The key pressed with Ctrl (lower case); `shift` adds Shift. Empty: none.
  std::string key;
  bool shift = false;
};

struct MenuModel {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The menus in order: application, the second menu when extraItems is not
// empty, Edit (at most six commands, a separator after the second when a
// third follows), Window ("Minimize", "Close").
std::vector<MenuModel> BuildMenuBar(const std::string& appTitle, const std::vector<MenuItem>& appItems,
                                    const std::vector<MenuItem>& extraItems, const std::string& extraTitle,
                                    const std::string& editTitle, const std::vector<std::string>& editLabels,
                                    const std::string& windowTitle);

}  // namespace pl::webui
