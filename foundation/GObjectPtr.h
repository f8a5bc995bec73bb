// An owner for one reference to a GLib object held past one scope
// (g_autoptr covers a single scope): the reference is dropped when the owner
// goes. Used on the thread that uses the object it holds.
//
// For the files built against GLib only (the desktop platform files and the
// keyring's libsecret backend, whose libraries bring GLib's headers); the
// foundation library itself neither includes nor links GLib.
#pragma once

#include <glib-object.h>

#include <memory>

namespace pl {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace pl
