// The screen and another program's window as JPEG, on X11.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "clientui/platform/Platform.h"

namespace pl::clientui::platform {
namespace {

// The error text of both capture functions when the default display is not an X11 one.
constexpr const char kNotX11[] = "screen capture needs an X11 session";

// Null when there is no default display or it belongs to another GDK backend; the callers turn
// null into kNotX11.
GdkDisplay* X11Display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

// The 32-bit values of a window property, or nothing.
std::vector<unsigned long> Cardinals(Display* dpy, ::Window w, Atom property, Atom type) {
  std::vector<unsigned long> out;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Asks for up to 1 << 16 32-bit items. Xlib hands format-32 data to the client as one unsigned
  // long per item, even where long is 64 bits, so the cast below reads them rightly. Any other
  // type or format gives an empty result.
  if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && actualType == type) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  // Xlib may return data even when the type did not match, so whatever came back is freed.
  if (data) XFree(data);
  return out;
}

// The windows to look through: the window manager's client list, or,
// without a window manager, the top-level windows themselves.
bool Candidates(Display* dpy, ::Window root, std::vector<::Window>& out) {
  // The window list that EWMH window managers keep on the root window.
  for (unsigned long w : Cardinals(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW)) {
    out.push_back(static_cast<::Window>(w));
  }
  if (!out.empty()) return true;
  ::Window rootReturn = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  // Only a failed tree query makes this false, which WindowToJpeg reports as "no window list".
  if (!XQueryTree(dpy, root, &rootReturn, &parent, &children, &count)) return false;
  out.assign(children, children + count);
  if (children) XFree(children);
  return true;
}

// A window without a type property counts as normal; otherwise only its first listed type is
// checked, so a window typed as a dialog first is skipped.
bool IsNormal(Display* dpy, ::Window w) {
  const Atom normal = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  const auto types = Cardinals(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM);
  return types.empty() || types.front() == normal;
}

}  // namespace

bool ScreenToJpeg(int maxSide, std::string& jpeg, std::string& error) {
  GdkDisplay* display = X11Display();
  if (!display) {
    error = kNotX11;
    return false;
  }
  // Falls back to monitor 0. With a monitor, only that monitor's rectangle is read.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkWindow* root = gdk_get_default_root_window();
  // The root window's full size, kept only when no monitor is found.
  GdkRectangle area{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  if (monitor) gdk_monitor_get_geometry(monitor, &area);
  g_autoptr(GdkPixbuf) shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
  if (!shot) {
    error = "the screen cannot be read";
    return false;
  }
  return ImageToJpeg(shot, maxSide, jpeg, error);
}

bool WindowToJpeg(int pid, int maxSide, std::string& jpeg, std::string& error) {
  GdkDisplay* display = X11Display();
  if (!display) {
    error = kNotX11;
    return false;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = DefaultRootWindow(dpy);
  // Windows may go away while they are looked at.
  gdk_x11_display_error_trap_push(display);
  std::vector<::Window> candidates;
  const bool listed = Candidates(dpy, root, candidates);
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  ::Window best = 0;
  long bestArea = 0;
  int bestW = 0;
  int bestH = 0;
  for (::Window w : candidates) {
    const auto pids = Cardinals(dpy, w, pidAtom, XA_CARDINAL);
    // Matches on _NET_WM_PID, which the owning client sets itself; windows without it never match.
    if (pids.empty() || pids.front() != static_cast<unsigned long>(pid) || !IsNormal(dpy, w)) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy, w, &attributes) || attributes.map_state != IsViewable) continue;
    // Both sides must exceed the limits: a 200x400 window is skipped because its width is not
    // above 200.
    if (attributes.width <= 200 || attributes.height <= 150) continue;
    // Computed in long, so that width times height cannot overflow int.
    const long area = static_cast<long>(attributes.width) * attributes.height;
    // A strict comparison: of two equal areas, the first one listed wins.
    if (area > bestArea) {
      best = w;
      bestArea = area;
      bestW = attributes.width;
      bestH = attributes.height;
    }
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  // Checked only after the trap is popped, so every path pops it.
  if (!listed) {
    error = "no window list";
    return false;
  }
  if (!best) {
    error = "no visible window";
    return false;
  }
  g_autoptr(GdkPixbuf) shot = nullptr;
  gdk_x11_display_error_trap_push(display);
  {
    // Released inside the trap too: the window may be gone by now.
    g_autoptr(GdkWindow) foreign = gdk_x11_window_foreign_new_for_display(display, best);
    // Reads the size recorded during the search, from the window's top-left corner.
    if (foreign) shot = gdk_pixbuf_get_from_window(foreign, 0, 0, bestW, bestH);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!shot) {
    error = "the window cannot be read";
    return false;
  }
  return ImageToJpeg(shot, maxSide, jpeg, error);
}

}  // namespace pl::clientui::platform
