/*
 * Builds the menu bar's entry lists from the items given to the shell. BuildMenuBar maps the app
 * items "quit" and "hide" to the shell's own commands with fixed keys, and passes every other app
 * item and every extra item through FromItem. It then appends an Edit menu from a fixed command
 * table paired with the given labels, and a fixed Window menu. Entry is the one constructor all of
 * these share.
 */
#include "webui/MenuModel.h"

#include "foundation/Common.h"

namespace pl::webui {
namespace {

// Leaves id empty; only FromItem sets it, and only for commands.
MenuEntry Entry(MenuEntry::Kind kind, const std::string& label, const std::string& key, bool shift = false) {
  MenuEntry e;
  e.kind = kind;
  e.label = label;
  e.key = key;
  e.shift = shift;
  return e;
}

// The common rule: "-" is a separator, anything else a command whose key is
// pressed with Ctrl, and with Shift when it is an upper-case letter.
MenuEntry FromItem(const MenuItem& item) {
  if (item.id == "-") return Entry(MenuEntry::Kind::Separator, "", "");
  MenuEntry e = Entry(MenuEntry::Kind::Command, item.label, item.key);
  e.id = item.id;
  // A single upper-case key is stored lower-cased with Shift, so "N" becomes key "n" with shift
  // true. "n", or a key longer than one character, is kept as given without Shift.
  if (e.key.size() == 1 && e.key[0] >= 'A' && e.key[0] <= 'Z') {
    e.key[0] = AsciiLower(e.key[0]);
    e.shift = true;
  }
  return e;
}

}  // namespace

std::vector<MenuModel> BuildMenuBar(const std::string& appTitle, const std::vector<MenuItem>& appItems,
                                    const std::vector<MenuItem>& extraItems, const std::string& extraTitle,
                                    const std::string& editTitle, const std::vector<std::string>& editLabels,
                                    const std::string& windowTitle) {
  using Kind = MenuEntry::Kind;
  std::vector<MenuModel> bar;

  MenuModel app{appTitle, {}};
  for (const MenuItem& item : appItems) {
    // A separator is always pushed before Quit. The item's own key is ignored for "quit" and
    // "hide"; "q" and "h" are used instead.
    if (item.id == "quit") {
      app.entries.push_back(Entry(Kind::Separator, "", ""));
      app.entries.push_back(Entry(Kind::Quit, item.label, "q"));
    } else if (item.id == "hide") {
      app.entries.push_back(Entry(Kind::Hide, item.label, "h"));
    } else {
      app.entries.push_back(FromItem(item));
    }
  }
  bar.push_back(std::move(app));

  if (!extraItems.empty()) {
    MenuModel extra{extraTitle, {}};
    for (const MenuItem& item : extraItems) extra.entries.push_back(FromItem(item));
    bar.push_back(std::move(extra));
  }

  struct EditCommand {
    Kind kind;
    const char* key;
    bool shift;
  };
  static constexpr EditCommand kEdit[] = {
      {Kind::Undo, "z", false}, {Kind::Redo, "z", true},  {Kind::Cut, "x", false},
      {Kind::Copy, "c", false}, {Kind::Paste, "v", false}, {Kind::SelectAll, "a", false},
  };
  MenuModel edit{editTitle, {}};
  // Labels pair with kEdit by index: labels past the sixth are dropped, and fewer labels give
  // fewer commands. For example, three labels give Undo, Redo, a separator, then Cut.
  for (size_t i = 0; i < editLabels.size() && i < std::size(kEdit); ++i) {
    if (i == 2) edit.entries.push_back(Entry(Kind::Separator, "", ""));
    edit.entries.push_back(Entry(kEdit[i].kind, editLabels[i], kEdit[i].key, kEdit[i].shift));
  }
  bar.push_back(std::move(edit));

  // The Window menu's entry labels are fixed here and do not come from the parameters.
  bar.push_back({windowTitle, {Entry(Kind::Minimize, "Minimize", "m"), Entry(Kind::Close, "Close", "w")}});
  return bar;
}

}  // namespace pl::webui
