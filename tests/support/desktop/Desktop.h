// A private desktop for one test or benchmark process: its own X server
// (Xvfb, on a display number the server picks itself, so parallel runs never
// collide), its own HOME and XDG directories, and the environment WebKitGTK
// needs to run as root without a GPU. Test-only.
#pragma once

#include <string>

namespace pl::test {

// Starts the desktop once per process and sets DISPLAY, HOME, XDG_* and the
// GTK/WebKit variables; false with a reason when Xvfb cannot start.
bool StartDesktop(std::string& error);
// Stops the X server and removes the private directories.
void StopDesktop();
// The private directory that holds HOME and the XDG directories.
std::string DesktopDirectory();

}  // namespace pl::test
