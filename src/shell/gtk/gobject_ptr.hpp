// Ownership of one GObject reference, released on every path.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vessik::shell {

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace vessik::shell
