#pragma once
// Owning handles for GLib objects, so every reference taken is dropped once, on every path.

#include <glib-object.h>

#include <memory>

namespace nuvex::shell::detail {

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};

/// Holds one reference to a GObject and drops it when it goes.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

}  // namespace nuvex::shell::detail
