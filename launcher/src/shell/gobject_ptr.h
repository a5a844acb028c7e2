// Owning pointers for GLib handles: every GObject through one deleter
// (g_object_unref), and the few non-object handles the shell keeps.
//
// Thread: as the wrapped object.
#ifndef LAUNCHER_SHELL_GOBJECT_PTR_H_
#define LAUNCHER_SHELL_GOBJECT_PTR_H_

#include <glib-object.h>

#include <memory>

namespace launcher {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// Owns one reference of a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return).
template <typename T>
GObjectPtr<T> adopt_gobject(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference and owns it.
template <typename T>
GObjectPtr<T> ref_gobject(T* object) {
  if (object) g_object_ref(object);
  return GObjectPtr<T>(object);
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace launcher

#endif  // LAUNCHER_SHELL_GOBJECT_PTR_H_
