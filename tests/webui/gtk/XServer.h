// Asking the X server itself about a window, over a connection of the
// test's own, so that the answer depends neither on the program's main loop
// nor on what its own connection still holds back. Test-only; the test
// links Xlib.
#pragma once

#include <X11/Xlib.h>
#include <glib.h>

namespace pl::webui::test {

// Whether the server has unmapped `window`; waits up to 20 s for it.
inline bool ServerUnmapped(::Window window) {
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool unmapped = false;
  for (int i = 0; i < 2000 && !unmapped; ++i) {
    XWindowAttributes attributes{};
    unmapped = XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsUnmapped;
    if (!unmapped) g_usleep(10000);
  }
  XCloseDisplay(display);
  return unmapped;
}

}  // namespace pl::webui::test
