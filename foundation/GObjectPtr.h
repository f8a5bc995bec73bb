// An owner for one reference to a GLib object that a C++ object or a
// process-wide record holds past one scope (g_autoptr covers a single
// scope): the reference is dropped when the owner goes. Main thread only,
// as the objects it holds.
#pragma once

#include <glib-object.h>

#include <memory>

namespace pl::webui::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace pl::webui::gtk
