#include "clientui/HelpWindow.h"

namespace pl::clientui {

void OpenHelpWindow(const HelpRequest&, HelpEventCallback) {}
bool HelpWindowOpen(const std::string&) { return false; }
void CloseHelpWindows() {}

}  // namespace pl::clientui
