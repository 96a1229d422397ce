// The GTK objects behind a Shell, for the GTK window's own tests, which check what only the
// toolkit can tell (window hints, the dialog's filter).
#pragma once

#include "shell/gtk/shell_parts.hpp"

namespace vessik::shell {

inline GtkWindow* native_window(const Shell& shell) {
    return shell.parts().window ? GTK_WINDOW(shell.parts().window) : nullptr;
}
inline WebKitWebView* native_view(const Shell& shell) {
    return shell.parts().view;
}

}  // namespace vessik::shell
