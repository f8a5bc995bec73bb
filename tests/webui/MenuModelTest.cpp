// The menu bar's layout: the shell's own commands, separators, the Edit
// commands by position and the keys.
#include "webui/MenuModel.h"

#include <gtest/gtest.h>

namespace pl::webui {
namespace {

using Kind = MenuEntry::Kind;

// One line per entry: kind letter, label, key with "+" for Shift; "-" for a separator.
std::vector<std::string> Lines(const MenuModel& menu) {
  // Each entry becomes one string, so a whole menu can be compared in one EXPECT_EQ and a wrong
  // kind, label, key or shift shows up in the failure message.
  std::vector<std::string> out;
  for (const MenuEntry& e : menu.entries) {
    if (e.kind == Kind::Separator) {
      out.push_back("-");
      continue;
    }
    // Only Command entries show their id; Hide, Quit and every Edit or Window item print "own", so
    // the tests check those kinds separately through `entries[i].kind`.
    std::string line = e.kind == Kind::Command ? "cmd:" + e.id : "own";
    // The key comes last, and an empty key leaves a trailing space: the "about" item with key ""
    // prints as "cmd:about About ".
    line += " " + e.label + " " + (e.shift ? "+" : "") + e.key;
    out.push_back(line);
  }
  return out;
}

// Items with id "-" become separators, ignoring their label and key. "hide" and "quit" become the
// shell's own entries with keys h and q, whatever key was passed, and Quit gets a separator before
// it. Key "F" prints as "+f": an upper-case key means Shift plus the lower-case letter.
TEST(MenuModel, ApplicationMenuUsesTheShellsOwnQuitAndHide) {
  const auto bar = BuildMenuBar("Pellora",
                                {{"about", "About", ""}, {"-", "ignored", "x"}, {"settings", "Settings", ","},
                                 {"hide", "Hide Pellora", "x"}, {"quit", "Quit Pellora", "x"}, {"find", "Find", "F"}},
                                {}, "Sessions", "Edit", {"Undo", "Redo"}, "Window");
  // The second menu's item list is empty, so the bar has no "Sessions" menu and only three menus
  // remain.
  ASSERT_EQ(bar.size(), 3u) << "no second menu without its items";
  EXPECT_EQ(bar[0].title, "Pellora");
  EXPECT_EQ(Lines(bar[0]), (std::vector<std::string>{"cmd:about About ", "-", "cmd:settings Settings ,",
                                                     "own Hide Pellora h", "-", "own Quit Pellora q",
                                                     "cmd:find Find +f"}));
  EXPECT_EQ(bar[0].entries[3].kind, Kind::Hide);
  EXPECT_EQ(bar[0].entries[5].kind, Kind::Quit);
  EXPECT_EQ(bar[1].title, "Edit");
  // Only two labels are given, so the separator that follows Redo is left out.
  EXPECT_EQ(Lines(bar[1]), (std::vector<std::string>{"own Undo z", "own Redo +z"})) << "no separator for two";
  EXPECT_EQ(bar[2].title, "Window");
  // The Window menu always gets Minimize (m) and Close (w), whatever the caller passes.
  EXPECT_EQ(Lines(bar[2]), (std::vector<std::string>{"own Minimize m", "own Close w"}));
}

// Edit labels are matched by position: Undo, Redo, a separator, then Cut, Copy, Paste and Select
// All. The seventh and eighth labels are dropped.
TEST(MenuModel, EditMenuTakesAtMostSixLabelsByPosition) {
  const auto bar = BuildMenuBar("A", {}, {{"add", "Add", "N"}, {"-", "", ""}, {"connect", "Connect", "k"}}, "Sessions",
                                "Edit", {"U", "R", "X", "C", "V", "A", "7th", "8th"}, "Fenster");
  ASSERT_EQ(bar.size(), 4u);
  EXPECT_EQ(bar[1].title, "Sessions");
  // Here the second menu has items, so it appears. Its "N" key becomes "+n", the same rule as the
  // application menu.
  EXPECT_EQ(Lines(bar[1]), (std::vector<std::string>{"cmd:add Add +n", "-", "cmd:connect Connect k"}));
  EXPECT_EQ(Lines(bar[2]),
            (std::vector<std::string>{"own U z", "own R +z", "-", "own X x", "own C c", "own V v", "own A a"}));
  const Kind kinds[] = {Kind::Undo, Kind::Redo, Kind::Separator, Kind::Cut, Kind::Copy, Kind::Paste, Kind::SelectAll};
  ASSERT_EQ(bar[2].entries.size(), std::size(kinds));
  for (size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(bar[2].entries[i].kind, kinds[i]) << i;
  EXPECT_EQ(bar[3].title, "Fenster") << "the Window menu's title is given, its items are fixed";
  // An empty second menu is dropped, so index 1 is Edit, and an empty label list gives it no
  // entries.
  EXPECT_TRUE(BuildMenuBar("A", {}, {}, "", "Edit", {}, "W")[1].entries.empty());
}

}  // namespace
}  // namespace pl::webui
